// The record tables that drive the parameter file, the defaults and the
// comparisons: a member left out of its table would be silently lost by the
// file and never compared, so every table must account for every member.

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvparamfields.h"
#include "orvparamfile.h"
#include "xmldocument.h"

namespace {

size_t AlignmentOf(const ST_PARAM_FIELD_T& field)
{
    switch (field.kind) {
    case ORV_PARAM_S32:
    case ORV_PARAM_FLOAT:
        return 4;
    case ORV_PARAM_S16:
        return 2;
    case ORV_PARAM_DOUBLE:
        return 8;
    case ORV_PARAM_RECORD:
        return field.record->alignment;
    default:
        return 1;
    }
}

size_t SizeOf(ORV_PARAM_KIND kind)
{
    switch (kind) {
    case ORV_PARAM_S32:
    case ORV_PARAM_FLOAT:
        return 4;
    case ORV_PARAM_S16:
        return 2;
    case ORV_PARAM_U8:
        return 1;
    case ORV_PARAM_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

std::vector<const ST_PARAM_FIELD_T*> ByOffset(const ST_PARAM_RECORD_T& record)
{
    std::vector<const ST_PARAM_FIELD_T*> fields;
    for (size_t i = 0; i < record.count; ++i) {
        fields.push_back(&record.fields[i]);
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const ST_PARAM_FIELD_T* a, const ST_PARAM_FIELD_T* b) { return a->offset < b->offset; });
    return fields;
}

// The bytes between two listed members, and after the last, may only be the
// padding the compiler puts there; anything wider is a member the table
// lacks. (A byte-sized member the compiler could have placed in padding
// is the one loss this cannot see.)
TEST(ParamFields, EveryTableListsEveryMember)
{
    for (size_t r = 0; r < g_ParamRecordCount; ++r) {
        const ST_PARAM_RECORD_T& record = *g_ParamRecords[r];
        SCOPED_TRACE(record.name);
        size_t end = 0;
        size_t previousOffset = SIZE_MAX;
        for (const ST_PARAM_FIELD_T* field : ByOffset(record)) {
            SCOPED_TRACE(field->name);
            if (field->offset == previousOffset) {
                continue;  // a second name for the same member (the customer's NAME)
            }
            if (SizeOf(field->kind) != 0) {
                EXPECT_EQ(field->size, SizeOf(field->kind));
            }
            if (field->kind == ORV_PARAM_RECORD) {
                ASSERT_NE(field->record, nullptr);
                EXPECT_EQ(field->size, field->record->size);
            }
            EXPECT_GE(field->offset, end) << "overlaps the member before it";
            EXPECT_LT(field->offset - end, AlignmentOf(*field)) << "a member before it is missing";
            end = field->offset + field->size;
            previousOffset = field->offset;
        }
        EXPECT_LE(end, record.size);
        EXPECT_LT(record.size - end, record.alignment) << "a member at the end is missing";
    }
}

// Bytes that hold no value: padding between members and what follows the NUL
// of a text.
std::vector<bool> Unused(const ST_PARAM_RECORD_T& record, const char* data)
{
    std::vector<bool> unused(record.size, true);
    for (size_t i = 0; i < record.count; ++i) {
        const ST_PARAM_FIELD_T& field = record.fields[i];
        size_t used = field.size;
        if (field.kind == ORV_PARAM_TEXT) {
            used = strnlen(data + field.offset, field.size) + 1;
        }
        std::fill_n(unused.begin() + field.offset, std::min(used, field.size), false);
    }
    return unused;
}

// A change of any one member makes two records differ; padding does not.
TEST(ParamFields, ComparisonSeesEveryMemberAndNoPadding)
{
    for (size_t r = 0; r < g_ParamRecordCount; ++r) {
        const ST_PARAM_RECORD_T& record = *g_ParamRecords[r];
        SCOPED_TRACE(record.name);
        std::vector<char> a(record.size, 0);
        g_SetParamDefaults(record, a.data(), 1);
        std::vector<char> b = a;
        const std::vector<bool> unused = Unused(record, a.data());
        for (size_t i = 0; i < record.size; ++i) {
            b[i] = unused[i] ? 0x5A : b[i];
        }
        EXPECT_TRUE(g_IsSameParamRecord(record, a.data(), b.data()));
        for (size_t i = 0; i < record.count; ++i) {
            const ST_PARAM_FIELD_T& field = record.fields[i];
            SCOPED_TRACE(field.name);
            std::vector<char> changed = a;
            changed[field.offset] ^= 0x01;  // the low byte of a number, the first character of a text
            EXPECT_FALSE(g_IsSameParamRecord(record, a.data(), changed.data()));
        }
    }
}

TEST(ParamFields, BusComparisonsFollowTheTables)
{
    ST_WORK_PARAM_T block;
    g_ParamDefaults(g_CustomerTable[0], &block);
    ST_PROGRAM_PARAM_T program = block.program[0];
    EXPECT_TRUE(g_IsSameProgramParam(program, block.program[0]));
    program.RC.Q_LEVEL += 1;
    EXPECT_FALSE(g_IsSameProgramParam(program, block.program[0]));
    EXPECT_FALSE(g_IsSameVencParam(program.RC, block.program[0].RC));
    program = block.program[0];
    program.SRT.IP[0] = '\0';
    EXPECT_FALSE(g_IsSameProgramParam(program, block.program[0]));
    EXPECT_FALSE(g_IsSameSrtParam(program.SRT, block.program[0].SRT));

    ST_OSD_PARAM_T msg = block.osd[1].msg;
    msg.changed = 1;
    EXPECT_FALSE(g_IsSameOsdParam(msg, block.osd[1].msg));
    EXPECT_FALSE(g_IsSameOsdParam(block.osd[1].msg, block.osd[1].logo));
}

// Every member the file writes under an element's name it reads back under
// the same name, but TYPE and ID: the unit decides those.
TEST(ParamFields, WrittenAttributesReadBack)
{
    for (size_t r = 0; r < g_ParamRecordCount; ++r) {
        const ST_PARAM_RECORD_T& record = *g_ParamRecords[r];
        SCOPED_TRACE(record.name);
        for (size_t i = 0; i < record.count; ++i) {
            const ST_PARAM_FIELD_T& field = record.fields[i];
            const bool saved = (field.flags & ORV_PARAM_SAVED) != 0;
            const bool loaded = (field.flags & ORV_PARAM_LOADED) != 0;
            const std::string name = field.name;
            if (&record == &g_BasicInfoRecord && (name == "TYPE" || name == "ID")) {
                EXPECT_TRUE(saved && !loaded) << name;
            } else if (&record == &g_CustomerInfoRecord && (name == "SERVICENAME" || name == "NAME")) {
                EXPECT_NE(saved, loaded) << name;  // written as SERVICENAME, read as NAME
            } else {
                EXPECT_EQ(saved, loaded) << name;
            }
        }
    }

    // A whole block through the file and back.
    ST_WORK_PARAM_T block;
    g_ParamDefaults(g_CustomerTable[2], &block);
    for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        block.program[i].W = -2;
        block.program[i].SRT.DELAY = 1000 + i;
        block.program[i].RC.MIN_IQP = 7 + i;
        strcpy(block.osd[i].msg.INFO, "a \"b\" & <c>");
        block.osd[i].logo.REFRESH = 3 + i;
    }
    strcpy(block.net.MAC, "00:11:22:33:44:55");
    CXmlDocument doc;
    g_WriteParamFile(block, doc);
    ST_WORK_PARAM_T back;
    g_ParamDefaults(g_CustomerTable[0], &back);
    g_ReadParamFile(doc, &back);
    for (int i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        EXPECT_TRUE(g_IsSameProgramParam(block.program[i], back.program[i])) << i;
        EXPECT_TRUE(g_IsSameOsdParam(block.osd[i].msg, back.osd[i].msg)) << i;
        EXPECT_TRUE(g_IsSameOsdParam(block.osd[i].logo, back.osd[i].logo)) << i;
    }
    EXPECT_TRUE(g_IsSameNetParam(block.net, back.net));
    EXPECT_TRUE(g_IsSameParamRecord(g_BasicInfoRecord, &block.basic, &back.basic));
    EXPECT_TRUE(g_IsSameParamRecord(g_StreamProtocolRecord, &block.streamProtocol, &back.streamProtocol));
}

}  // namespace
