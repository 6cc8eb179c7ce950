// What an output start declares and logs when the stored records or the
// input status hold what the channel can't use as it stands: the audio rate
// the encoder really runs at, PIDs and encoder settings no output can carry,
// an RTSP base port without a second port, and the lines a failed start leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "muxfixture.h"
#include "muxpeer.h"
#include "sdklog.h"

namespace {

class OutputStartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char name[] = "/tmp/output-start-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        const std::string conf = dir + "/sdklog.conf";
        std::ofstream(conf) << "[formats]\nplain = \"%V %m%n\"\n[rules]\nsdk.DEBUG \"" << dir << "/sdk.log\"; plain\n";
        ASSERT_EQ(SdkLogInit(conf.c_str()), 0);

        gSrtLibReset.store(0);
        gMuxRunningMask.store(0);
        bus.reset(new CMuxBus());
        // A local socket the kernel picks takes what the outputs send.
        sink = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(sink, reinterpret_cast<sockaddr*>(&a), &len);
        bus->store->program[0].PORT = ntohs(a.sin_port);
        muxer.reset(new COrvtsmuxer(&g_AppContext, 0));
    }
    void TearDown() override
    {
        muxer.reset();
        bus.reset();
        close(sink);
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }

    void SendStatus(s32 audioSR, u8 vloss = 0)
    {
        ST_INPUT_STATUS_T status = {};
        status.vloss = vloss;
        status.fps = 25;
        status.resolution = 3;
        status.audioSR = audioSR;
        int ch = 0;
        muxer->OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
    }
    // One output start and its close; the start's result.
    s32 Start()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        s32 ret = COrvtsmuxerTest::Create(*muxer);
        const COrvChannelOutput& out = COrvtsmuxerTest::Output(*muxer);
        if (out.AudioStream() != nullptr) {
            audioRate = out.AudioStream()->codecpar->sample_rate;
            videoPid = out.VideoStream()->id;
            audioPid = out.AudioStream()->id;
            videoCodec = out.VideoStream()->codecpar->codec_id;
            videoBitRate = out.VideoStream()->codecpar->bit_rate;
        }
        COrvtsmuxerTest::Close(*muxer);
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return ret;
    }
    std::string Log() const
    {
        std::ifstream in(dir + "/sdk.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    int Count(const std::string& text) const
    {
        const std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    }

    std::string dir;
    int sink = -1;
    std::unique_ptr<CMuxBus> bus;
    std::unique_ptr<COrvtsmuxer> muxer;
    int audioRate = 0;
    int videoPid = 0;
    int audioPid = 0;
    AVCodecID videoCodec = AV_CODEC_ID_NONE;
    int64_t videoBitRate = 0;
};

}  // namespace

// The audio encoder takes a status's rate only within 8 to 64 kHz and
// otherwise runs on at its last one: the stream declares that rate.
TEST_F(OutputStartTest, AudioStreamDeclaresTheEncodersRate)
{
    struct {
        s32 reported;
        u8 vloss;
        int declared;
    } steps[] = {
        {96000, 0, 48000},  // before any accepted status: the encoder's 48 kHz
        {44100, 0, 44100}, {7999, 0, 44100},  {64001, 0, 44100},
        {0, 0, 44100},     {32000, 1, 44100},  // signal loss: nothing restarts
        {8000, 0, 8000},   {64000, 0, 64000},
    };
    for (const auto& s : steps) {
        SendStatus(s.reported, s.vloss);
        ASSERT_EQ(Start(), 0) << s.reported;
        EXPECT_EQ(audioRate, s.declared) << s.reported;
    }
}

// A start that fails leaves the line "ch0 error 1" as it stands; what failed
// follows on its own line, and the same failure again within the minute
// adds nothing.
TEST_F(OutputStartTest, FailedStartLeavesTheErrorLine)
{
    snprintf(bus->store->program[0].IP, sizeof(bus->store->program[0].IP), "example.com");
    int ch = 0;
    muxer->OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &bus->store->program[0], &ch);
    SendStatus(48000);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(Start(), 0);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("ERROR ch0 error 1\n"), std::string::npos) << log;
    EXPECT_EQ(Count("ERROR ch0 error"), 1) << log;
    EXPECT_EQ(Count("DEBUG ch0 output start: invalid destination"), 1) << log;
}

TEST_F(OutputStartTest, RtspBasePortWithoutASecondPortIsRefused)
{
    struct {
        s32 stored;
        s32 used;
        bool logged;
    } cases[] = {
        {8554, 8554, false}, {1, 1, false},        {65534, 65534, false},
        {65535, 8554, true}, {65535, 8554, false},  // the same refusal is logged once
        {-1, 8554, true},    {0, 8554, true},      {70000, 8554, true},
    };
    for (const auto& c : cases) {
        ST_STREAM_PROTOCOL_T ports = {8080, c.stored};
        const int before = Count("RTSPPORT");
        EXPECT_EQ(COrvtsmuxerTest::RtspBasePort(*muxer, ports), c.used) << c.stored;
        EXPECT_EQ(Count("RTSPPORT") - before, c.logged ? 1 : 0) << c.stored;
    }
    EXPECT_EQ(Count("ERROR ch0 RTSPPORT 65535 refused"), 1) << Log();
}

// PIDs that can't be muxed and encoder values the encoder refuses give way
// to the channel's factory ones for the start; the stored record stays.
TEST_F(OutputStartTest, StoredValuesNoOutputCanCarryGiveWayToTheFactoryOnes)
{
    struct {
        const char* name;
        void (*edit)(ST_PROGRAM_PARAM_T&);
        int videoPid;
        int audioPid;
        AVCodecID codec;
        int64_t bitRate;
        const char* logged;
    } cases[] = {
        {"usable record", [](ST_PROGRAM_PARAM_T&) {}, 33, 34, AV_CODEC_ID_H264, 4096000, nullptr},
        {"video PID on the PMT's", [](ST_PROGRAM_PARAM_T& p) { p.VIDEO = 4096; }, 33, 34, AV_CODEC_ID_H264, 4096000,
         "ERROR ch0 VIDEOPID 4096 and AUDIOPID 34 can't be carried, factory PIDs 33 and 34 used"},
        {"audio PID on the PMT's",
         [](ST_PROGRAM_PARAM_T& p) {
             p.AUDIO = 4096;
             p.VIDEO = 100;
         },
         33, 34, AV_CODEC_ID_H264, 4096000, "VIDEOPID 100 and AUDIOPID 4096"},
        {"one PID for both", [](ST_PROGRAM_PARAM_T& p) { p.AUDIO = p.VIDEO = 200; }, 33, 34, AV_CODEC_ID_H264, 4096000,
         "VIDEOPID 200 and AUDIOPID 200"},
        {"H.265 at bit rate 0",
         [](ST_PROGRAM_PARAM_T& p) {
             p.RC.ENC_TYPE = 4;
             p.RC.VBPS = 0;
         },
         33, 34, AV_CODEC_ID_H264, 4096000, nullptr},
        {"H.265",
         [](ST_PROGRAM_PARAM_T& p) {
             p.RC.ENC_TYPE = 4;
             p.RC.VBPS = 2000;
         },
         33, 34, AV_CODEC_ID_HEVC, 2000000, nullptr},
    };
    SendStatus(48000);
    int ch = 0;
    for (const auto& c : cases) {
        ST_PROGRAM_PARAM_T stored = bus->store->program[0];
        stored.RC.ENC_TYPE = 0;
        stored.RC.FPS = 60;
        stored.RC.GOP = 15;
        stored.RC.RC_MODE = 0;
        stored.RC.MIN_IPROP = 1;
        stored.RC.MAX_IPROP = 20;
        stored.RC.MAX_QP = stored.RC.MAX_IQP = 44;
        stored.RC.MIN_QP = stored.RC.MIN_IQP = 5;
        stored.RC.Q_LEVEL = 1;
        c.edit(stored);
        const ST_PROGRAM_PARAM_T sent = stored;
        muxer->OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &stored, &ch);
        const size_t logBefore = Log().size();
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(Start(), 0) << c.name;
            EXPECT_EQ(videoPid, c.videoPid) << c.name;
            EXPECT_EQ(audioPid, c.audioPid) << c.name;
            EXPECT_EQ(videoCodec, c.codec) << c.name;
            EXPECT_EQ(videoBitRate, c.bitRate) << c.name;
        }
        EXPECT_EQ(memcmp(&stored, &sent, sizeof(stored)), 0) << c.name;
        const std::string added = Log().substr(logBefore);
        if (c.logged != nullptr) {
            EXPECT_NE(added.find(c.logged), std::string::npos) << c.name << "\n" << added;
            const size_t first = added.find("can't be carried");
            EXPECT_EQ(added.find("can't be carried", first + 1), std::string::npos) << c.name << ": logged twice";
        } else {
            EXPECT_EQ(added.find("can't be carried"), std::string::npos) << c.name;
        }
    }
}
