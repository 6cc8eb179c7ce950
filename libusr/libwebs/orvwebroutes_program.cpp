// The channels' program pages: service name and id, PIDs, output protocol
// and destination, SRT settings, and the video encoder's rate control.
#include <stdint.h>
#include <string.h>

#include <string>

#include "orvmsg.h"
#include "orvpidlimits.h"
#include "orvtext.h"
#include "orvvenclimits.h"
#include "orvwebroute.h"
#include "orvwebroutes.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

const char kNotXml[] = "Not in XML format!";
const char kNoProgram[] = "The key \"PROGRAM\" could not be found!";
const char kIdMismatch[] = "The serial Numbers don't match !";

const s32 kLowestPort = 1;
const s32 kHighestPort = 65535;
// The SRT library refuses a negative latency, and its handshake carries the
// latency in milliseconds in 16 bits: a larger value would reach the peer cut.
const s32 kSrtLatencyMaxMs = 65535;

// Result codes of the encoder pages, in the VENC element's CODE.
const s32 kVencDone = 0;
const s32 kVencNotXml = -1;
const s32 kVencNoElement = -2;
const s32 kVencWrongDevice = -3;
const s32 kVencRefused = -4;   // an RC element the encoder cannot take
const s32 kVencNotSaved = -5;  // the file could not take it: nothing taken

// The encoder record's members, named as the documents name them, in the
// order the page lists them.
struct VencNumber {
    const char* attribute;
    s32 ST_VENC_PARAM_T::*field;
};
const VencNumber kVencNumbers[] = {
    {"ENC_TYPE", &ST_VENC_PARAM_T::ENC_TYPE},   {"FPS", &ST_VENC_PARAM_T::FPS},
    {"VBPS", &ST_VENC_PARAM_T::VBPS},           {"GOP", &ST_VENC_PARAM_T::GOP},
    {"RC_MODE", &ST_VENC_PARAM_T::RC_MODE},     {"MIN_IPROP", &ST_VENC_PARAM_T::MIN_IPROP},
    {"MAX_IPROP", &ST_VENC_PARAM_T::MAX_IPROP}, {"MAX_QP", &ST_VENC_PARAM_T::MAX_QP},
    {"MIN_QP", &ST_VENC_PARAM_T::MIN_QP},       {"MAX_IQP", &ST_VENC_PARAM_T::MAX_IQP},
    {"MIN_IQP", &ST_VENC_PARAM_T::MIN_IQP},     {"Q_LEVEL", &ST_VENC_PARAM_T::Q_LEVEL},
};

// A number attribute that replaces its field when it lies in [low, high]
// and differs; true when it did.
bool TakeNumber(const CXmlDocument& doc, const char* name, s32 low, s32 high, s32* field)
{
    s32 value = 0;
    if (!WebNumberAttribute(doc, name, &value) || value < low || value > high || value == *field) {
        return false;
    }
    *field = value;
    return true;
}

bool TakeNumber(const CXmlDocument& doc, const char* name, s32* field)
{
    return TakeNumber(doc, name, INT32_MIN, INT32_MAX, field);
}

template <size_t N>
bool TakeText(const CXmlDocument& doc, const char* name, char (&field)[N])
{
    char value[N] = {0};
    if (!WebTextAttribute(doc, name, value) || strcmp(value, field) == 0) {
        return false;
    }
    memcpy(field, value, N);
    return true;
}

// An address replaces its field only when the whole text, as sent, is
// usable: a text longer than the field is never cut down into an address.
template <size_t N>
bool TakeAddress(const CXmlDocument& doc, const char* name, bool (*usable)(const std::string&), char (&field)[N])
{
    const std::string value = doc.GetAttribute(doc.GetCurrentPosition(), name);
    if (value.empty() || !usable(value)) {
        return false;
    }
    return TakeText(doc, name, field);
}

// A stream PID that replaces its field when a stream may go out on it and
// it differs; true when it did.
bool TakeStreamPid(const CXmlDocument& doc, const char* name, s32* field)
{
    s32 value = 0;
    if (!WebNumberAttribute(doc, name, &value) || !g_IsStreamPid(value) || value == *field) {
        return false;
    }
    *field = value;
    return true;
}

// The elementary stream PIDs. A PID the muxer cannot send (the null
// packets' PID, the PMT's own PID, or both streams on one PID) would keep the
// channel's output from starting, so such a value is ignored like one out of
// range.
bool TakeStreamPids(const CXmlDocument& doc, ST_PROGRAM_PARAM_T* program)
{
    s32 audio = program->AUDIO;
    s32 video = program->VIDEO;
    bool audioTaken = TakeStreamPid(doc, "AUDIOPID", &audio);
    bool videoTaken = TakeStreamPid(doc, "VIDEOPID", &video);
    if (!audioTaken) {
        audio = program->AUDIO;
    }
    if (!videoTaken) {
        video = program->VIDEO;
    }
    if (audio == video) {
        return false;
    }
    program->AUDIO = audio;
    program->VIDEO = video;
    return audioTaken || videoTaken;
}

// Takes one CHANNEL element into the channel's record; true when a value changed.
bool TakeChannel(CXmlDocument& doc, ST_PROGRAM_PARAM_T* program)
{
    bool changed = false;
    changed |= TakeText(doc, "SERVICENAME", program->SERVICENAME);
    changed |= TakeStreamPids(doc, program);
    changed |= TakeNumber(doc, "PMTPID", ORV_PID_LOWEST, ORV_PID_HIGHEST, &program->PMT);
    changed |= TakeNumber(doc, "SERVICEID", 0, 65535, &program->PROGRAM);
    // A destination or port the output cannot open would stop the channel's
    // stream and restart its muxer every second: ignored like a value out of
    // range, so the stored record always holds one the output can use.
    changed |= TakeAddress(doc, "IP", WebIsStreamDestination, program->IP);
    changed |= TakeNumber(doc, "PROTOCOL", ORV_PROTOCOL_UDP, ORV_PROTOCOL_SRT, &program->PROTOCOL);
    changed |= TakeNumber(doc, "PORT", kLowestPort, kHighestPort, &program->PORT);

    doc.EnterElement();
    while (doc.NextElement(nullptr)) {
        if (doc.GetCurrentName() != "SRT") {
            continue;
        }
        changed |= TakeNumber(doc, "MODE", &program->SRT.MODE);
        // an SRT caller connects to one peer, never to a group
        changed |= TakeAddress(doc, "IP", WebIsHostAddress, program->SRT.IP);
        changed |= TakeNumber(doc, "PORT", kLowestPort, kHighestPort, &program->SRT.PORT);
        changed |= TakeNumber(doc, "DELAY", 0, kSrtLatencyMaxMs, &program->SRT.DELAY);
    }
    doc.LeaveElement();
    return changed;
}

void FetchProgram(COrvwebs* module, int channel, LPST_PROGRAM_PARAM_T program)
{
    memset(program, 0, sizeof(*program));
    module->SendMessage(ORV_MSG_GET_PROGRAM_PARAM, program, &channel);
    g_TerminateText(program->IP);
    g_TerminateText(program->SERVICENAME);
    g_TerminateText(program->SRT.IP);
}

void FetchVenc(COrvwebs* module, int channel, LPST_VENC_PARAM_T rc)
{
    memset(rc, 0, sizeof(*rc));
    module->SendMessage(ORV_MSG_GET_VENC_PARAM, rc, &channel);
}

// The encoder pages' request: -1 not a well-formed document, -2 no VENC
// element, -3 its DEVID is not this unit's, 0 usable (VENC is current).
s32 CheckVencRequest(COrvwebs* module, CXmlDocument& doc, const std::string& text)
{
    if (!doc.SetDocumentText(text.c_str())) {
        return kVencNotXml;
    }
    if (!doc.NextElement("VENC")) {
        return kVencNoElement;
    }
    const std::string device = doc.GetAttribute(doc.GetCurrentPosition(), "DEVID");
    const char* deviceId = module->GetDeviceId();
    if (device.empty() || device != deviceId) {
        return kVencWrongDevice;
    }
    return kVencDone;
}

// The answer of the encoder pages: the request document itself with the
// result in its VENC element's CODE.
void ReplyVencDocument(struct evhttp_request* request, COrvwebs* module, CXmlDocument& doc, s32 code)
{
    doc.SetPosition(0, 0, 0);
    if (doc.NextElement("VENC")) {
        WebSetNumber(doc, "CODE", code);
    }
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

}  // namespace

void htmlGetProgramInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("CHANNELS");
    WebSetText(doc, "ID", basic.ID);
    doc.EnterElement();
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        ST_PROGRAM_PARAM_T program;
        FetchProgram(module, channel, &program);
        doc.AppendElement("CHANNEL");
        WebSetNumber(doc, "CH", channel + 1);
        WebSetText(doc, "SERVICENAME", program.SERVICENAME);
        WebSetNumber(doc, "SERVICEID", program.PROGRAM);
        WebSetNumber(doc, "PMTPID", program.PMT);
        WebSetNumber(doc, "VIDEOPID", program.VIDEO);
        WebSetNumber(doc, "AUDIOPID", program.AUDIO);
        WebSetNumber(doc, "PROTOCOL", program.PROTOCOL);
        WebSetText(doc, "IP", program.IP);
        WebSetNumber(doc, "PORT", program.PORT);
        doc.EnterElement();
        doc.AppendElement("SRT");
        WebSetNumber(doc, "MODE", program.SRT.MODE);
        WebSetText(doc, "IP", program.SRT.IP);
        WebSetNumber(doc, "PORT", program.SRT.PORT);
        WebSetNumber(doc, "DELAY", program.SRT.DELAY);
        doc.LeaveElement();
    }
    doc.LeaveElement();
    module->ReplyText(request, doc.GetDocumentText().c_str());
}

void htmlSetProgramInfo(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetProgramInfo", &text)) {
        return;
    }
    ST_BASIC_INFO_T basic;
    WebFetchBasicInfo(module, ORV_MSG_GET_BASIC_INFO, &basic);

    const char* reply = kWebSuccess;
    ST_PROGRAM_PARAM_T programs[ORV_CHANNEL_COUNT];
    bool fetched[ORV_CHANNEL_COUNT] = {false, false};
    ST_PARAM_CHANGES_T changes;
    memset(&changes, 0, sizeof(changes));
    CXmlDocument doc;
    if (!doc.SetDocumentText(text.c_str())) {
        reply = kNotXml;
    } else if (!doc.NextElement("CHANNELS")) {
        reply = kNoProgram;
    } else if (!WebIdMatches(doc, basic)) {
        reply = kIdMismatch;
    } else {
        // Once a channel has changed, every later channel of the request is
        // stored again too; its muxer sees the same record and keeps running.
        // A channel named twice builds on what its first element took.
        bool changed = false;
        doc.EnterElement();
        while (doc.NextElement(nullptr)) {
            if (doc.GetCurrentName() != "CHANNEL") {
                continue;
            }
            s32 number = 0;
            WebNumberAttribute(doc, "CH", &number);
            int channel = number - 1;
            if (channel < 0 || channel >= ORV_CHANNEL_COUNT) {
                break;
            }
            if (!fetched[channel]) {
                FetchProgram(module, channel, &programs[channel]);
                fetched[channel] = true;
            }
            changed |= TakeChannel(doc, &programs[channel]);
            if (changed) {
                WebAddChange(&changes, ORV_MSG_SET_PROGRAM_PARAM, &programs[channel], channel);
            }
        }
        doc.LeaveElement();
    }
    // saved before it is taken: a muxer restarts only on a record the file
    // holds, and a request the file does not hold is not answered "success"
    if (!WebSaveAndSend(module, changes) && reply == kWebSuccess) {
        reply = kWebFaild;
    }
    module->ReplyText(request, reply);
}

void htmlGetVencAdvancedParam(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlGetVencAdvancedParam", &text)) {
        return;
    }
    CXmlDocument doc;
    s32 code = CheckVencRequest(module, doc, text);
    if (code == kVencDone) {
        doc.EnterElement();
        for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
            ST_VENC_PARAM_T rc;
            FetchVenc(module, channel, &rc);
            doc.AppendElement("RC");
            WebSetNumber(doc, "CH", channel + 1);
            for (const VencNumber& item : kVencNumbers) {
                WebSetNumber(doc, item.attribute, rc.*item.field);
            }
        }
    }
    ReplyVencDocument(request, module, doc, code);
}

void htmlSetVencAdvancedParam(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    std::string text;
    if (!WebBeginSetRoute(request, module, "htmlSetVencAdvancedParam", &text)) {
        return;
    }
    CXmlDocument doc;
    ST_VENC_PARAM_T taken[ORV_CHANNEL_COUNT];
    bool fetched[ORV_CHANNEL_COUNT] = {false, false};
    ST_PARAM_CHANGES_T changes;
    memset(&changes, 0, sizeof(changes));
    s32 code = CheckVencRequest(module, doc, text);
    if (code == kVencDone) {
        doc.EnterElement();
        while (doc.NextElement(nullptr)) {
            if (doc.GetCurrentName() != "RC") {
                continue;
            }
            s32 number = 0;
            WebNumberAttribute(doc, "CH", &number);
            int channel = number - 1;
            if (channel < 0 || channel >= ORV_CHANNEL_COUNT) {
                continue;
            }
            if (!fetched[channel]) {
                FetchVenc(module, channel, &taken[channel]);
                fetched[channel] = true;
            }
            ST_VENC_PARAM_T rc = taken[channel];
            for (const VencNumber& item : kVencNumbers) {
                WebNumberAttribute(doc, item.attribute, &(rc.*item.field));
            }
            // A setting the encoder refuses would leave the channel without a
            // picture until the next reset: the stored record stays.
            char refused[128];
            if (g_CheckVencParam(&rc, refused, sizeof(refused)) != 0) {
                ORV_LOGE("channel %d encoder settings refused: %s", channel, refused);
                code = kVencRefused;
                continue;
            }
            taken[channel] = rc;
            WebAddChange(&changes, ORV_MSG_SET_VENC_PARAM, &taken[channel], channel);
        }
        doc.LeaveElement();
    }
    // saved before it is taken: an encoder is rebuilt only for settings the
    // file holds
    if (!WebSaveAndSend(module, changes) && (code == kVencDone || code == kVencRefused)) {
        code = kVencNotSaved;
    }
    ReplyVencDocument(request, module, doc, code);
}
