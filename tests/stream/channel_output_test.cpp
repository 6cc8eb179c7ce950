// What a channel's output is made of, decided once from the program record,
// and the owner that opens and releases it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "orvchanneloutput.h"

namespace {

// Builds a zeroed record from the given values; the SRT port and delay are fixed, and snprintf
// truncates the addresses to their field sizes.
ST_PROGRAM_PARAM_T Record(s32 protocol, const char* ip, s32 port, s32 srtMode, const char* srtIp)
{
    ST_PROGRAM_PARAM_T p = {};
    p.PROTOCOL = protocol;
    snprintf(p.IP, sizeof(p.IP), "%s", ip);
    p.PORT = port;
    p.SRT.MODE = srtMode;
    snprintf(p.SRT.IP, sizeof(p.SRT.IP), "%s", srtIp);
    p.SRT.PORT = 9001;
    p.SRT.DELAY = 200;
    return p;
}

TEST(ChannelOutputTarget, EveryProtocolDecidesItsWholeOutput)
{
    struct {
        const char* name;
        s32 protocol;
        const char* ip;
        s32 srtMode;
        const char* srtIp;
        int result;
        const char* format;  // nullptr: the protocol is unknown, nothing is filled
        s32 hasProgram, udpMode, ownSink, flvOptions, adtsToAsc, rtspFeed, srtRestart;
        s32 datagramPackets;  // transport packets the way out sends together
    } cases[] = {
        {"udp", 0, "239.0.0.100", 0, "", 0, "mpegts", 1, 2, 1, 0, 0, 0, 0, 7},
        {"rtp", 1, "239.0.0.100", 0, "", 0, "rtp_mpegts", 1, 1, 1, 0, 0, 0, 0, 7},
        {"rtmp pushes flv through the library", 2, "", 0, "", 0, "flv", 0, 2, 0, 1, 1, 0, 0, 0},
        {"rtsp feeds the server", 3, "", 0, "", 0, "mpegts", 1, 0, 1, 0, 0, 1, 0, 7},
        {"srt listener", 4, "", 1, "", 0, "mpegts", 1, -1, 0, 0, 0, 0, 1, 1},
        {"srt caller", 4, "", 0, "192.168.1.167", 0, "mpegts", 1, -1, 0, 0, 0, 0, 1, 1},
        // A refused address still says what the output would be: the start
        // rule holds an SRT output back whatever its address.
        {"udp to a name", 0, "example.com", 0, "", -1, "mpegts", 1, 2, 1, 0, 0, 0, 0, 7},
        {"srt caller to a name", 4, "", 0, "peer", -1, "mpegts", 1, -1, 0, 0, 0, 0, 1, 1},
        {"negative protocol", -1, "239.0.0.100", 0, "", -1, nullptr, 0, -1, 0, 0, 0, 0, 0, 0},
        {"protocol 5", 5, "239.0.0.100", 0, "", -1, nullptr, 0, -1, 0, 0, 0, 0, 0, 0},
        {"protocol far out", 0x7fffffff, "239.0.0.100", 0, "", -1, nullptr, 0, -1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ST_OUTPUT_TARGET_T t;
        // Filling with 0x5A makes any field that g_MakeOutputTarget leaves unset fail its
        // expectation, rather than pass by being zero.
        memset(&t, 0x5A, sizeof(t));
        // ASSERT stops the loop at the first row whose return code differs, so the field checks
        // never read a target from an unexpected outcome.
        ASSERT_EQ(c.result, g_MakeOutputTarget(Record(c.protocol, c.ip, 10001, c.srtMode, c.srtIp), 1, &t)) << c.name;
        // Rows with an unknown protocol expect the format name to be reset to nullptr, not left as
        // the fill pattern.
        if (c.format == nullptr) {
            EXPECT_EQ(nullptr, t.formatName) << c.name;
        } else {
            EXPECT_STREQ(c.format, t.formatName) << c.name;
        }
        EXPECT_EQ(c.hasProgram, t.hasProgram) << c.name;
        EXPECT_EQ(c.udpMode, t.udpMode) << c.name;
        EXPECT_EQ(c.ownSink, t.ownSink) << c.name;
        EXPECT_EQ(c.flvOptions, t.flvOptions) << c.name;
        EXPECT_EQ(c.adtsToAsc, t.adtsToAsc) << c.name;
        EXPECT_EQ(c.rtspFeed, t.rtspFeed) << c.name;
        EXPECT_EQ(c.srtRestart, t.srtRestart) << c.name;
        EXPECT_EQ(c.datagramPackets, t.datagramPackets) << c.name;
        // A refused record must leave an empty URL, even when the other fields still describe the
        // output.
        if (c.result != 0) {
            EXPECT_STREQ("", t.url) << c.name << ": no URL from a refused record";
        }
    }
}

TEST(ChannelOutput, ReleasesItsOwnSinkOnceAndCanCloseAgain)
{
    ST_OUTPUT_TARGET_T t;
    ASSERT_EQ(0, g_MakeOutputTarget(Record(ORV_PROTOCOL_UDP, "127.0.0.1", 10001, 0, ""), 0, &t));
    // Close before any Allocate must do nothing and leave the output closed.
    COrvChannelOutput out(nullptr, 0);
    out.Close();  // nothing made yet
    EXPECT_FALSE(out.IsOpen());

    const AVIOInterruptCB none = {nullptr, nullptr};
    ASSERT_EQ(0, out.Allocate(t, none));
    EXPECT_TRUE(out.IsOpen()) << "an output under way counts as open";
    // The udpMode of the target is placed under the key sendByFFmpeg in the output's protocol
    // options before OpenSink, which reads those options.
    av_dict_set_int(g_OutPtr(out.ProtocolOptions()), "sendByFFmpeg", t.udpMode, 0);
    ASSERT_EQ(0, out.OpenSink(nullptr, nullptr));
    // After OpenSink, the context has a byte channel attached.
    ASSERT_NE(nullptr, out.Context()->pb);
    EXPECT_TRUE(out.Context()->flags & AVFMT_FLAG_CUSTOM_IO) << "the sink keeps its byte channel";
    out.Close();
    EXPECT_FALSE(out.IsOpen());
    // Close clears both the context and the protocol options, and the second Close that follows
    // must be harmless.
    EXPECT_EQ(nullptr, out.Context());
    EXPECT_EQ(nullptr, out.ProtocolOptions().get());
    out.Close();
}

TEST(ChannelOutput, NeverTakesTheLibrarysMuxerForTheSystemsOwn)
{
    ST_OUTPUT_TARGET_T t;
    ASSERT_EQ(0, g_MakeOutputTarget(Record(ORV_PROTOCOL_UDP, "127.0.0.1", 10001, 0, ""), 0, &t));
    // The target is valid apart from this name, so only the muxer lookup can fail.
    t.formatName = "adts";  // only the library has one
    COrvChannelOutput out(nullptr, 0);
    const AVIOInterruptCB none = {nullptr, nullptr};
    // The refused muxer must leave nothing half made: the output is not open and it has no
    // context.
    EXPECT_EQ(AVERROR_MUXER_NOT_FOUND, out.Allocate(t, none));
    EXPECT_FALSE(out.IsOpen());
    EXPECT_EQ(nullptr, out.Context());
}

}  // namespace
