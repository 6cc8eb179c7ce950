// The supervisor's pure rules: decoding the HDMI receiver's status record,
// the CPU load from two /proc/stat readings, and which bus ids go to the
// parameter store.

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "orvkv2.h"

namespace {

// Lays out the receiver's 12-byte status record: byte 0 is the signal flag, byte 1 the interlace
// flag, bytes 2 and 3 stay zero, then the height at 4, the frame rate at 6 and the audio rate at
// 8, each copied in the machine's own byte order.
void MakeRecord(u8 record[12], u8 signal, u8 interlaced, s16 height, u16 rate, u32 audio)
{
    memset(record, 0, 12);
    record[0] = signal;
    record[1] = interlaced;
    memcpy(record + 4, &height, 2);
    memcpy(record + 6, &rate, 2);
    memcpy(record + 8, &audio, 4);
}

TEST(ReceiverRecord, FrameRateBands)
{
    struct Case {
        u16 rate;
        s32 fps;
    };
    // The table pins each band edge: 21 to 26 gives 25 and 27 to 34 gives 30, 35 to 40 gives 0, 41
    // to 50 gives 50, and 51 up to 0x7FFF gives 60, while 0x8000 and above give 0.
    const Case cases[] = {
        {0, 0},   {20, 0},  {21, 25}, {24, 25}, {26, 25}, {27, 30},  {34, 30},     {35, 0},     {40, 0},
        {41, 50}, {50, 50}, {51, 60}, {59, 60}, {60, 60}, {240, 60}, {0x7FFF, 60}, {0x8000, 0}, {0xFFFF, 0},
    };
    for (const auto& c : cases) {
        u8 record[12];
        MakeRecord(record, 1, 0, 1080, c.rate, 48000);
        ST_INPUT_STATUS_T s;
        memset(&s, 0, sizeof(s));
        COrv_kv2::DecodeVideoRecord(record, &s);
        EXPECT_EQ(s.fps, c.fps) << "rate " << c.rate;
        EXPECT_EQ(s.vloss, 0) << "rate " << c.rate;
    }
}

TEST(ReceiverRecord, HeightsAndTheOtherFields)
{
    struct Case {
        s16 height;
        s32 resolution;
    };
    // Only exact heights map: 480, 576, 720 and 1080 give 1, 2, 3 and 5, and a near value such as
    // 1079, zero, a negative or 2160 gives 0.
    const Case cases[] = {{480, 1}, {576, 2}, {720, 3}, {1080, 5}, {1079, 0}, {540, 0}, {0, 0}, {-1, 0}, {2160, 0}};
    for (const auto& c : cases) {
        u8 record[12];
        MakeRecord(record, 1, 1, c.height, 25, 44100);
        ST_INPUT_STATUS_T s;
        memset(&s, 0, sizeof(s));
        COrv_kv2::DecodeVideoRecord(record, &s);
        EXPECT_EQ(s.resolution, c.resolution) << "height " << c.height;
        EXPECT_EQ(s.interlace, 1);
        EXPECT_EQ(s.audioSR, 44100);
    }
}

TEST(ReceiverRecord, NoSignalClearsEverythingButTheAudioRate)
{
    u8 record[12];
    MakeRecord(record, 0, 1, 1080, 60, 32000);
    ST_INPUT_STATUS_T s;
    // Filling with 0x55 shows that the decoder writes each checked field itself; with no signal
    // the audio rate reads 48000 even though the record carries 32000.
    memset(&s, 0x55, sizeof(s));
    COrv_kv2::DecodeVideoRecord(record, &s);
    EXPECT_EQ(s.vloss, 1);
    EXPECT_EQ(s.interlace, 0);
    EXPECT_EQ(s.fps, 0);
    EXPECT_EQ(s.resolution, 0);
    EXPECT_EQ(s.audioSR, 48000);
}

ST_CPU_STAT_T Reading(u32 user, u32 nice, u32 system, u32 idle, u32 iowait, u32 irq, u32 softirq)
{
    ST_CPU_STAT_T r;
    memset(&r, 0, sizeof(r));
    strcpy(r.name, "cpu");
    r.user = user;
    r.nice = nice;
    r.system = system;
    r.idle = idle;
    r.iowait = iowait;
    r.irq = irq;
    r.softirq = softirq;
    return r;
}

TEST(CpuLoad, BusyOverTotal)
{
    // Busy is the growth of user, nice and system over the growth of all seven counters: 30+10+10
    // is 50 of 150 here, while idle, iowait, irq and softirq add only to the total. In the wrapped
    // case, user and idle each grow by 0x20, giving 32 of 64.
    EXPECT_DOUBLE_EQ(COrv_kv2::ComputeCpuLoad(Reading(100, 0, 50, 1000, 0, 0, 0), Reading(130, 10, 60, 1090, 5, 3, 2)),
                     50.0 / 150.0);
    // counters that wrapped around 32 bits
    EXPECT_DOUBLE_EQ(
        COrv_kv2::ComputeCpuLoad(Reading(0xFFFFFFF0u, 0, 0, 0xFFFFFFF0u, 0, 0, 0), Reading(0x10, 0, 0, 0x10, 0, 0, 0)),
        0.5);
    // nothing moved: no load can be told, and no NaN comes out
    ST_CPU_STAT_T same = Reading(1, 2, 3, 4, 5, 6, 7);
    EXPECT_LT(COrv_kv2::ComputeCpuLoad(same, same), 0.0);
}

TEST(Router, IdsForTheParameterStore)
{
    const std::set<int> expected = {0,  1,  3,  4,  5,  6,  7,  8,  10, 11, 14, 15, 16, 17, 20, 21, 32, 33,
                                    34, 35, 36, 48, 51, 54, 55, 58, 59, 60, 62, 63, 64, 69, 70, 71, 72, 73};
    // Scanning from -1 to 80 checks both that each listed id goes to the store and that ids
    // outside the set, the negative one included, do not.
    for (int id = -1; id <= 80; id++) {
        EXPECT_EQ(COrv_kv2::IsParamMessage(id), expected.count(id) == 1) << "id " << id;
    }
}

}  // namespace
