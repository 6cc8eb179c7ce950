#include "orvparamfile.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "orvpidlimits.h"
#include "orvtext.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

s32 ToInt(const std::string& text)
{
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<s32>(value);
}

bool IsChannel(s32 channel)
{
    return channel >= 0 && channel < ORV_CHANNEL_COUNT;
}

char* MemberOf(void* data, const ST_PARAM_FIELD_T& field)
{
    return static_cast<char*>(data) + field.offset;
}

const char* MemberOf(const void* data, const ST_PARAM_FIELD_T& field)
{
    return static_cast<const char*>(data) + field.offset;
}

bool InElement(const ST_PARAM_FIELD_T& field, unsigned flag, unsigned omit)
{
    return (field.flags & flag) != 0 && (field.flags & omit) == 0;
}

// A value as the file holds it into its member. Texts are cleared first, so
// records read from a file compare equal member by member.
void StoreValue(const ST_PARAM_FIELD_T& field, void* data, const std::string& value)
{
    char* member = MemberOf(data, field);
    switch (field.kind) {
    case ORV_PARAM_S32: {
        const s32 number = ToInt(value);
        memcpy(member, &number, sizeof(number));
        break;
    }
    case ORV_PARAM_S16: {
        const s16 number = static_cast<s16>(ToInt(value));
        memcpy(member, &number, sizeof(number));
        break;
    }
    case ORV_PARAM_TEXT:
        memset(member, 0, field.size);
        g_CopyText(member, field.size, value.c_str());
        break;
    default:
        // Live members (bytes, readings, nested records) are never in the file.
        ORV_LOGE("member %s can't be read from a file", field.name);
        break;
    }
}

// The one place a member meets its attribute in a loaded file.
void LoadField(const CXmlDocument& doc, const ST_PARAM_FIELD_T& field, void* data)
{
    const int32_t position = doc.GetCurrentPosition();
    char probe[1];
    if (!doc.GetAttribute(position, field.name, probe, sizeof(probe))) {
        // A missing attribute leaves the member as it is: the reader starts
        // from the defaults, so an element naming only some attributes (a
        // hand-edited file, an older firmware's) changes only those.
        return;
    }
    StoreValue(field, data, doc.GetAttribute(position, field.name));
}

void SaveField(CXmlDocument& doc, const ST_PARAM_FIELD_T& field, const void* data)
{
    const int32_t position = doc.GetCurrentPosition();
    const char* member = MemberOf(data, field);
    switch (field.kind) {
    case ORV_PARAM_S32: {
        s32 number = 0;
        memcpy(&number, member, sizeof(number));
        doc.SetAttributeInt(position, field.name, number);
        break;
    }
    case ORV_PARAM_S16: {
        s16 number = 0;
        memcpy(&number, member, sizeof(number));
        doc.SetAttributeInt(position, field.name, number);
        break;
    }
    case ORV_PARAM_TEXT:
        // Members are NUL-terminated by every path that fills them; the bound
        // keeps a damaged one from running past its field.
        doc.SetAttribute(position, field.name, std::string(member, strnlen(member, field.size)).c_str());
        break;
    default:
        ORV_LOGE("member %s can't be written to a file", field.name);
        break;
    }
}

void AppendRecord(CXmlDocument& doc, const char* element, const ST_PARAM_RECORD_T& record, const void* data,
                  unsigned omit)
{
    doc.AppendElement(element);
    g_WriteParamAttributes(doc, record, data, omit);
}

// Calls read(channel) for every child of the current element named child
// whose channel attribute is 0 or 1; the others are logged and skipped.
template <typename Read>
void ReadChannelElements(CXmlDocument& doc, const char* parent, const char* child, const char* attribute, Read read)
{
    doc.EnterElement();
    while (doc.NextElement(child)) {
        const s32 channel = g_ReadParamInt(doc, attribute);
        if (!IsChannel(channel)) {
            ORV_LOGE("%s/%s with %s %d ignored", parent, child, attribute, channel);
            continue;
        }
        read(channel);
    }
    doc.LeaveElement();
}

// Appends parent with one child for each channel, channel 0 first, named by
// its channel attribute; write fills the child.
template <typename Write>
void WriteChannelElements(CXmlDocument& doc, const char* parent, const char* child, const char* attribute, Write write)
{
    doc.AppendElement(parent);
    doc.EnterElement();
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        doc.AppendElement(child);
        doc.SetAttributeInt(doc.GetCurrentPosition(), attribute, channel);
        write(channel);
    }
    doc.LeaveElement();
}

// A stream PID the program page would refuse (from an older firmware, which
// took 8191, or a file edited by hand) is loaded as the channel's factory PID:
// 8191 and up the muxer refuses, so the channel would never start, and on a
// table's PID (16 the NIT, 17 the SDT, 0x1000 the PMT) the stream would go out
// mixed with that table.
void UseFactoryPid(s32 channel, const char* name, s32 factory, s32* pid)
{
    if (g_IsStreamPid(*pid)) {
        return;
    }
    ORV_LOGE("ch%d %s %d can't be carried, factory PID %d loaded", channel, name, *pid, factory);
    *pid = factory;
}

// Both streams on one PID is a pair the muxer refuses, so it would send its
// factory pair while the pages show the stored one: a file edited by hand
// (VIDEO 100 beside AUDIO 100), or a factory PID that replaced one stream's
// and is the one the other holds (VIDEO 8191 beside AUDIO 33 on the first
// channel). Such a pair is loaded as the factory pair, which the muxer sends
// as it is.
void UseFactoryPids(s32 channel, const ST_PROGRAM_PARAM_T& factory, ST_PROGRAM_PARAM_T* program)
{
    UseFactoryPid(channel, "VIDEO", factory.VIDEO, &program->VIDEO);
    UseFactoryPid(channel, "AUDIO", factory.AUDIO, &program->AUDIO);
    if (program->VIDEO == program->AUDIO) {
        ORV_LOGE("ch%d VIDEO and AUDIO would share PID %d, factory PIDs %d and %d loaded", channel, program->VIDEO,
                 factory.VIDEO, factory.AUDIO);
        program->VIDEO = factory.VIDEO;
        program->AUDIO = factory.AUDIO;
    }
}

void ReadPrograms(CXmlDocument& doc, ST_WORK_PARAM_T* block)
{
    ReadChannelElements(doc, "PROGRAM", "CH", "ID", [&](s32 channel) {
        ST_PROGRAM_PARAM_T& program = block->program[channel];
        g_ReadParamAttributes(doc, g_ProgramParamRecord, &program, 0);
        doc.EnterElement();
        // Only the first SRT child counts.
        if (doc.NextElement("SRT")) {
            g_ReadParamAttributes(doc, g_SrtParamRecord, &program.SRT, 0);
        }
        doc.LeaveElement();
        ST_PROGRAM_PARAM_T factory;
        memset(&factory, 0, sizeof(factory));
        g_SetParamDefaults(g_ProgramParamRecord, &factory, channel);
        UseFactoryPids(channel, factory, &program);
    });
}

void ReadEncoders(CXmlDocument& doc, ST_WORK_PARAM_T* block)
{
    ReadChannelElements(doc, "VENC", "RC", "CH", [&](s32 channel) {
        g_ReadParamAttributes(doc, g_VencParamRecord, &block->program[channel].RC, 0);
    });
}

void ReadOverlays(CXmlDocument& doc, ST_WORK_PARAM_T* block)
{
    ReadChannelElements(doc, "OSD", "CH", "ID", [&](s32 channel) {
        ST_CHANNEL_OSD_T& osd = block->osd[channel];
        doc.EnterElement();
        while (doc.NextElement(nullptr)) {
            const std::string overlay = doc.GetCurrentName();
            if (overlay == "MSG") {
                g_ReadParamAttributes(doc, g_OsdParamRecord, &osd.msg, ORV_PARAM_LOGO_ONLY);
            } else if (overlay == "LOGO") {
                g_ReadParamAttributes(doc, g_OsdParamRecord, &osd.logo, ORV_PARAM_BANNER_ONLY);
            }
        }
        doc.LeaveElement();
    });
}

}  // namespace

s32 g_ReadParamInt(const CXmlDocument& doc, const char* name)
{
    return ToInt(doc.GetAttribute(doc.GetCurrentPosition(), name));
}

void g_WriteParamAttributes(CXmlDocument& doc, const ST_PARAM_RECORD_T& record, const void* data, unsigned omit)
{
    for (size_t i = 0; i < record.count; ++i) {
        if (InElement(record.fields[i], ORV_PARAM_SAVED, omit)) {
            SaveField(doc, record.fields[i], data);
        }
    }
}

void g_ReadParamAttributes(const CXmlDocument& doc, const ST_PARAM_RECORD_T& record, void* data, unsigned omit)
{
    for (size_t i = 0; i < record.count; ++i) {
        if (InElement(record.fields[i], ORV_PARAM_LOADED, omit)) {
            LoadField(doc, record.fields[i], data);
        }
    }
}

void g_ParamDefaults(const ST_CUSTOMER_INFO_T& customer, ST_WORK_PARAM_T* block)
{
    memset(block, 0, sizeof(*block));
    ST_BASIC_INFO_T& basic = block->basic;
    g_SetParamDefaults(g_BasicInfoRecord, &basic, 0);
    g_CopyText(basic.NAME, customer.DEVICENAME);
    basic.LANGUAGE = customer.LANGUAGE;

    for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        ST_PROGRAM_PARAM_T& program = block->program[i];
        g_SetParamDefaults(g_ProgramParamRecord, &program, i);
        g_CopyText(program.NETWORKNAME, customer.SERVICENAME);
        g_CopyText(program.SERVICEPROVIDER, customer.SERVICENAME);
        char serviceName[sizeof(customer.SERVICENAME) + 16];
        snprintf(serviceName, sizeof(serviceName), "%s-%d", customer.SERVICENAME, i + 1);
        g_CopyText(program.SERVICENAME, serviceName);

        g_SetParamDefaults(g_OsdParamRecord, &block->osd[i].msg, i);
        g_SetParamDefaults(g_OsdParamRecord, &block->osd[i].logo, i);
        g_SetParamDefaults(g_LogoDefaultsRecord, &block->osd[i].logo, i);
        g_SetParamDefaults(g_InputStatusRecord, &block->inputStatus[i], i);
    }
    g_SetParamDefaults(g_NetParamRecord, &block->net, 0);
    g_SetParamDefaults(g_WebAccountRecord, &block->account, 0);
    g_SetParamDefaults(g_StreamProtocolRecord, &block->streamProtocol, 0);
}

void g_ReadParamFile(CXmlDocument& doc, ST_WORK_PARAM_T* block)
{
    doc.SetPosition(0, 0, 0);
    if (!doc.NextElement("MESSAGE") || !doc.EnterElement()) {
        return;
    }
    while (doc.NextElement(nullptr)) {
        const std::string name = doc.GetCurrentName();
        if (name == "BASIC") {
            g_ReadParamAttributes(doc, g_BasicInfoRecord, &block->basic, 0);
        } else if (name == "WEB") {
            g_ReadParamAttributes(doc, g_WebAccountRecord, &block->account, 0);
        } else if (name == "NET") {
            g_ReadParamAttributes(doc, g_NetParamRecord, &block->net, 0);
        } else if (name == "STREAMPROTOCOL") {
            g_ReadParamAttributes(doc, g_StreamProtocolRecord, &block->streamProtocol, 0);
        } else if (name == "PROGRAM") {
            ReadPrograms(doc, block);
        } else if (name == "VENC") {
            ReadEncoders(doc, block);
        } else if (name == "OSD") {
            ReadOverlays(doc, block);
        }
    }
}

void g_WriteParamFile(const ST_WORK_PARAM_T& block, CXmlDocument& doc)
{
    doc.SetDocumentText(nullptr);
    doc.AppendElement("MESSAGE");
    doc.EnterElement();

    AppendRecord(doc, "BASIC", g_BasicInfoRecord, &block.basic, 0);
    AppendRecord(doc, "WEB", g_WebAccountRecord, &block.account, 0);
    AppendRecord(doc, "NET", g_NetParamRecord, &block.net, 0);
    AppendRecord(doc, "STREAMPROTOCOL", g_StreamProtocolRecord, &block.streamProtocol, 0);

    WriteChannelElements(doc, "PROGRAM", "CH", "ID", [&](s32 channel) {
        const ST_PROGRAM_PARAM_T& program = block.program[channel];
        g_WriteParamAttributes(doc, g_ProgramParamRecord, &program, 0);
        doc.EnterElement();
        AppendRecord(doc, "SRT", g_SrtParamRecord, &program.SRT, 0);
        doc.LeaveElement();
    });
    WriteChannelElements(doc, "VENC", "RC", "CH", [&](s32 channel) {
        g_WriteParamAttributes(doc, g_VencParamRecord, &block.program[channel].RC, 0);
    });
    WriteChannelElements(doc, "OSD", "CH", "ID", [&](s32 channel) {
        doc.EnterElement();
        AppendRecord(doc, "MSG", g_OsdParamRecord, &block.osd[channel].msg, ORV_PARAM_LOGO_ONLY);
        AppendRecord(doc, "LOGO", g_OsdParamRecord, &block.osd[channel].logo, ORV_PARAM_BANNER_ONLY);
        doc.LeaveElement();
    });

    doc.LeaveElement();
}
