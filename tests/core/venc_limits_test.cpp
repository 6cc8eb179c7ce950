/*
 * Checks g_CheckVencParam against the factory rate-control record of each of the two channels,
 * changed in one way per case. Each case states whether the record must be refused and, if so,
 * which field names the check writes back, separated by single spaces in field order. The first
 * test runs every case on both channels with a 64-byte names buffer. The second test shows how the
 * names are cut when the buffer is small, and how null arguments are answered.
 */
#include <gtest/gtest.h>

#include <string>

#include "orvparam.h"
#include "orvparamfile.h"
#include "orvvenclimits.h"

namespace {

// The block is static, so each call rebuilds it in place from the first customer's defaults and
// returns a copy of one channel's record.
ST_VENC_PARAM_T FactoryRc(int channel)
{
    static ST_WORK_PARAM_T block;
    g_ParamDefaults(g_CustomerTable[0], &block);
    return block.program[channel].RC;
}

struct VencCase {
    const char* name;
    void (*change)(ST_VENC_PARAM_T&);
    // A case is refused exactly when this string is non-empty; the test derives the expected
    // return value from its first character.
    const char* refused;  // "" when the record is usable
};

// The cases sit on both sides of each limit: FPS 60 passes and 61 fails, and VBPS 102400 passes
// while 2147483647 fails. A zeroed record fails on FPS, GOP and VBPS together.
const VencCase kCases[] = {
    {"factory", [](ST_VENC_PARAM_T&) {}, ""},
    {"h265", [](ST_VENC_PARAM_T& r) { r.ENC_TYPE = 4; }, ""},
    {"high profile", [](ST_VENC_PARAM_T& r) { r.ENC_TYPE = 2; }, ""},
    {"type 3", [](ST_VENC_PARAM_T& r) { r.ENC_TYPE = 3; }, "ENC_TYPE"},
    {"type -1", [](ST_VENC_PARAM_T& r) { r.ENC_TYPE = -1; }, "ENC_TYPE"},
    {"vbr", [](ST_VENC_PARAM_T& r) { r.RC_MODE = 1; }, ""},
    {"rc mode 2", [](ST_VENC_PARAM_T& r) { r.RC_MODE = 2; }, "RC_MODE"},
    {"fps 0", [](ST_VENC_PARAM_T& r) { r.FPS = 0; }, "FPS"},
    {"fps 60", [](ST_VENC_PARAM_T& r) { r.FPS = 60; }, ""},
    {"fps 61", [](ST_VENC_PARAM_T& r) { r.FPS = 61; }, "FPS"},
    {"gop 0", [](ST_VENC_PARAM_T& r) { r.GOP = 0; }, "GOP"},
    {"gop negative", [](ST_VENC_PARAM_T& r) { r.GOP = -25; }, "GOP"},
    {"bit rate 0", [](ST_VENC_PARAM_T& r) { r.VBPS = 0; }, "VBPS"},
    {"bit rate negative", [](ST_VENC_PARAM_T& r) { r.VBPS = -1; }, "VBPS"},
    {"bit rate 2^31-1", [](ST_VENC_PARAM_T& r) { r.VBPS = 2147483647; }, "VBPS"},
    {"bit rate at the maximum", [](ST_VENC_PARAM_T& r) { r.VBPS = 102400; }, ""},
    {"qp 52", [](ST_VENC_PARAM_T& r) { r.MAX_QP = 52; }, "MAX_QP"},
    {"qp crossed",
     [](ST_VENC_PARAM_T& r) {
         r.MIN_QP = 40;
         r.MAX_QP = 30;
     },
     "MIN_QP"},
    {"i qp crossed",
     [](ST_VENC_PARAM_T& r) {
         r.MIN_IQP = 45;
         r.MAX_IQP = 20;
     },
     "MIN_IQP"},
    {"i qp negative", [](ST_VENC_PARAM_T& r) { r.MIN_IQP = -1; }, "MIN_IQP"},
    {"bare element", [](ST_VENC_PARAM_T& r) { r = ST_VENC_PARAM_T{}; }, "FPS GOP VBPS"},
    {"several",
     [](ST_VENC_PARAM_T& r) {
         r.ENC_TYPE = 9;
         r.GOP = 0;
         r.VBPS = 0;
     },
     "ENC_TYPE GOP VBPS"},
};

TEST(VencLimits, RefusesWhatTheEncoderCannotTake)
{
    for (int channel = 0; channel < 2; ++channel) {
        for (const VencCase& c : kCases) {
            ST_VENC_PARAM_T rc = FactoryRc(channel);
            c.change(rc);
            char names[64];
            // The 64-byte buffer holds the longest expected list, "ENC_TYPE GOP VBPS".
            s32 ret = g_CheckVencParam(&rc, names, sizeof(names));
            EXPECT_EQ(ret, c.refused[0] ? -1 : 0) << c.name;
            EXPECT_EQ(std::string(names), c.refused) << c.name;
        }
    }
}

TEST(VencLimits, NamesAreCutToTheBuffer)
{
    ST_VENC_PARAM_T rc{};
    // An 8-byte buffer holds "FPS GOP" and its terminator exactly. The test expects VBPS to be
    // left out rather than cut partway.
    char names[8];
    EXPECT_EQ(g_CheckVencParam(&rc, names, sizeof(names)), -1);
    EXPECT_STREQ(names, "FPS GOP");
    // A null buffer with size 0, or a null record, is still answered with -1.
    EXPECT_EQ(g_CheckVencParam(&rc, nullptr, 0), -1);
    EXPECT_EQ(g_CheckVencParam(nullptr, names, sizeof(names)), -1);
}

}  // namespace
