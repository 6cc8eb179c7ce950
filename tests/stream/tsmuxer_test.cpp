// Frame pools, parameter sets, output targets and the start protocol of the
// channel muxers, and the send modes of the udp byte channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "boardroot.h"
#include "file.h"
#include "muxfixture.h"
#include "muxpeer.h"
#include "udp.h"

namespace {

// ---------------------------------------------------------------- helpers

struct VideoInput {
    // Owns the encoded bytes; pack and stream point into this object, so it must not be copied
    // after construction: a copy would still point at the original's pack and bytes.
    std::vector<u8> bytes;
    VENC_PACK_S pack = {};
    VENC_STREAM_S stream = {};

    // Builds a one-pack stream with the pack's address and length from the moved-in bytes, the
    // PTS, and the NAL type, which goes into enH264EType for H.264 and H.265 types alike in these
    // tests.
    VideoInput(std::vector<u8> data, s32 type, u64 pts = 1000) : bytes(std::move(data))
    {
        pack.pu8Addr = bytes.data();
        pack.u32Len = static_cast<HI_U32>(bytes.size());
        pack.u64PTS = pts;
        pack.DataType.enH264EType = static_cast<H264E_NALU_TYPE_E>(type);
        stream.pstPack = &pack;
        stream.u32PackCount = 1;
        stream.u32Seq = 7;
    }
};

struct AudioInput {
    std::vector<u8> bytes;
    AUDIO_STREAM_S stream = {};
    // size bytes of 0x5A, so the queued copy can be compared byte for byte.
    explicit AudioInput(size_t size, u64 pts = 1000) : bytes(size, 0x5A)
    {
        stream.pStream = bytes.data();
        stream.u32Len = static_cast<HI_U32>(size);
        stream.u64TimeStamp = pts;
    }
};

// Each test starts with a cleared SRT counter and running mask and a fresh bus; muxers are made on
// demand by Muxer() and destroyed before the bus in TearDown.
class MuxerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gSrtLibReset.store(0);
        gMuxRunningMask.store(0);
        bus.reset(new CMuxBus());
    }
    void TearDown() override
    {
        muxers[0].reset();
        muxers[1].reset();
        bus.reset();
    }
    // Makes channel ch's muxer on first use and returns the same object after; only 0 and 1 fit
    // the array.
    COrvtsmuxer& Muxer(int ch)
    {
        if (!muxers[ch]) {
            muxers[ch].reset(new COrvtsmuxer(&g_AppContext, ch));
        }
        return *muxers[ch];
    }
    std::unique_ptr<CMuxBus> bus;
    std::unique_ptr<COrvtsmuxer> muxers[2];
};

// Every NAL unit of an Annex B stream, found without the code under test.
std::vector<std::vector<u8>> SplitNals(const std::vector<u8>& b)
{
    // Records the position after each 00 00 01, so a four-byte start code is found through its
    // last three bytes.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
        }
    }
    std::vector<std::vector<u8>> nals;
    for (size_t k = 0; k < starts.size(); k++) {
        // A NAL ends where the next start code begins, less trailing zero bytes, which also drops
        // the extra zero of a four-byte code. Example: {0,0,0,1,0x67,0xAA,0,0,0,1,0x68} gives
        // starts 4 and 10; the first end is 7, trimmed to 6, so the NAL is {0x67,0xAA}.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (end > starts[k] && b[end - 1] == 0) {
            end--;
        }
        nals.emplace_back(b.begin() + starts[k], b.begin() + end);
    }
    return nals;
}

// Always the four-byte start code, the form in which the muxer stores its sets.
std::vector<u8> WithStartCode(const std::vector<u8>& nal)
{
    std::vector<u8> out = {0, 0, 0, 1};
    out.insert(out.end(), nal.begin(), nal.end());
    return out;
}

// One directory per process, made on the first call and reused by every later one.
std::string TempDir()
{
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/tsmuxer-test-XXXXXX";
        dir = mkdtemp(name);
    }
    return dir;
}

// ---------------------------------------------------------------- pools

TEST_F(MuxerTest, VideoBufferGrowsOnlyForLargerFrames)
{
    // Frames are accepted only by a running muxer, so the state is set first.
    COrvtsmuxer& m = Muxer(0);
    COrvtsmuxerTest::SetRunning(m);
    struct {
        size_t size;
        s32 capacity;
    } cases[] = {
        {614400, 614400},  // exactly the initial size fits
        {614401, 615424},  // one byte more: rounded down to 1 KiB, plus 1 KiB
    };
    for (const auto& c : cases) {
        VideoInput in(std::vector<u8>(c.size, 0x11), 1);
        ASSERT_EQ(1, m.ReceiveVideoFrame(&in.stream));
        LPST_VIDEO_FRAME_T f = m.VideoPool().TakeHead();
        ASSERT_NE(nullptr, f);
        // capacity is the buffer size after any growth, length the bytes of this frame.
        EXPECT_EQ(c.capacity, f->capacity) << c.size;
        EXPECT_EQ(static_cast<s32>(c.size), f->length);
        m.VideoPool().GiveBack(f);  // front of the free list: reused next
    }
}

TEST_F(MuxerTest, AudioBufferGrowsAndKeepsItsSize)
{
    // Audio grows the same way: 2049 bytes round down to 2048 and gain 1024, giving 3072; the
    // 3072-byte frame then fits the grown buffer exactly and the capacity stays 3072.
    COrvtsmuxer& m = Muxer(0);
    COrvtsmuxerTest::SetRunning(m);
    struct {
        size_t size;
        s32 capacity;
    } cases[] = {{2048, 2048}, {2049, 3072}, {3072, 3072}};
    for (const auto& c : cases) {
        AudioInput in(c.size);
        ASSERT_EQ(1, m.ReceiveAudioFrame(&in.stream));
        LPST_AUDIO_FRAME_T f = m.AudioPool().TakeHead();
        ASSERT_NE(nullptr, f);
        EXPECT_EQ(c.capacity, f->capacity) << c.size;
        // The queued copy must match the input's 0x5A fill.
        EXPECT_EQ(0, memcmp(f->data, in.bytes.data(), c.size));
        m.AudioPool().GiveBack(f);
    }
}

TEST_F(MuxerTest, FullPoolDropsWithChannelMark)
{
    // Channel 1, so the mark printed when a pool is full carries the channel number: "1V" for
    // video, "1A" for audio.
    COrvtsmuxer& m = Muxer(1);
    COrvtsmuxerTest::SetRunning(m);
    VideoInput v(std::vector<u8>(100, 1), 1);
    AudioInput a(100);
    // Fills each pool to its frame count; all of these are accepted.
    for (int i = 0; i < ORV_VIDEO_POOL_FRAMES; i++) {
        ASSERT_EQ(1, m.ReceiveVideoFrame(&v.stream));
    }
    for (int i = 0; i < ORV_AUDIO_POOL_FRAMES; i++) {
        ASSERT_EQ(1, m.ReceiveAudioFrame(&a.stream));
    }
    testing::internal::CaptureStdout();
    // One frame more is refused with 0 and nothing more is queued.
    EXPECT_EQ(0, m.ReceiveVideoFrame(&v.stream));
    EXPECT_EQ(0, m.ReceiveAudioFrame(&a.stream));
    EXPECT_EQ("1V1A", testing::internal::GetCapturedStdout());
    EXPECT_EQ(ORV_VIDEO_POOL_FRAMES, m.VideoPool().QueuedCount());
}

TEST_F(MuxerTest, NothingIsQueuedWhileStoppedOrEmpty)
{
    // No SetRunning yet: a new muxer refuses frames.
    COrvtsmuxer& m = Muxer(0);
    VideoInput v(std::vector<u8>(100, 1), 1);
    AudioInput a(100);
    EXPECT_EQ(0, m.ReceiveVideoFrame(&v.stream));  // stopped since construction
    EXPECT_EQ(0, m.ReceiveAudioFrame(&a.stream));
    COrvtsmuxerTest::SetRunning(m);
    // Zero-length frames are refused even while running, and neither pool queues anything.
    VideoInput emptyVideo(std::vector<u8>(), 1);
    AudioInput emptyAudio(0);
    EXPECT_EQ(0, m.ReceiveVideoFrame(&emptyVideo.stream));
    EXPECT_EQ(0, m.ReceiveAudioFrame(&emptyAudio.stream));
    EXPECT_EQ(0, m.VideoPool().QueuedCount());
    EXPECT_EQ(0, m.AudioPool().QueuedCount());
}

TEST_F(MuxerTest, RefreshAVListFreesEveryQueuedFrame)
{
    // Three audio and two video frames are queued, then RefreshAVList returns them all.
    COrvtsmuxer& m = Muxer(0);
    COrvtsmuxerTest::SetRunning(m);
    VideoInput v(std::vector<u8>(100, 1), 1);
    AudioInput a(100);
    for (int i = 0; i < 3; i++) {
        m.ReceiveAudioFrame(&a.stream);
    }
    for (int i = 0; i < 2; i++) {
        m.ReceiveVideoFrame(&v.stream);
    }
    m.RefreshAVList();
    EXPECT_EQ(0, m.AudioPool().QueuedCount());
    EXPECT_EQ(0, m.VideoPool().QueuedCount());
    // Free counts add back up to both pool sizes, so no frame is lost or counted twice.
    EXPECT_EQ(ORV_AUDIO_POOL_FRAMES + ORV_VIDEO_POOL_FRAMES, m.AudioPool().FreeCount() + m.VideoPool().FreeCount());
}

// ---------------------------------------------------------------- parameter sets

struct ParamSetCase {
    // One codec case: ffmpeg encoder, file name, the IDR NAL type handed to the muxer and the NAL
    // types expected in the extradata.
    const char* name;
    const char* encoder;
    const char* file;
    s32 idrType;
    std::vector<int> kept;  // NAL types of the extradata, in order
    bool h265;
};

TEST_F(MuxerTest, ParameterSetsComeFromTheFirstIdrFrame)
{
    // NAL types 7 and 8 are H.264 SPS and PPS; 32, 33 and 34 are H.265 VPS, SPS and PPS.
    const ParamSetCase cases[] = {
        {"H.264", "libx264", "idr.h264", H264E_NALU_ISLICE, {7, 8}, false},
        {"H.265", "libx265", "idr.hevc", H265E_NALU_ISLICE, {32, 33, 34}, true},
    };
    int ch = 0;
    for (const ParamSetCase& c : cases) {
        // ffmpeg encodes a single test-pattern frame, whose first NAL units are the parameter
        // sets.
        std::string path = TempDir() + "/" + c.file;
        ASSERT_TRUE(RunTool("ffmpeg -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v " +
                            std::string(c.encoder) + " -pix_fmt yuv420p " + path))
            << c.name;
        std::vector<u8> idr = ReadWholeFile(path);
        ASSERT_FALSE(idr.empty());

        // Expected extradata: for each kept type in order, every NAL of that type in the file,
        // each behind a four-byte start code.
        std::vector<u8> expected;
        for (int type : c.kept) {
            for (const auto& nal : SplitNals(idr)) {
                // The type sits in bits 1-6 of the first byte for H.265 and bits 0-4 for H.264.
                int t = c.h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
                if (t == type) {
                    std::vector<u8> coded = WithStartCode(nal);
                    expected.insert(expected.end(), coded.begin(), coded.end());
                }
            }
        }

        // ch++ gives each codec a fresh muxer: channel 0 for H.264, 1 for H.265.
        COrvtsmuxer& m = Muxer(ch++);
        u8 got[ORV_EXTRADATA_SIZE];
        // The same bytes typed as a plain slice (1): the type passed, not the content, decides
        // whether sets are taken.
        VideoInput notIdr(idr, 1);
        testing::internal::CaptureStdout();
        m.ReceiveVideoFrame(&notIdr.stream);
        EXPECT_EQ(0, m.GetExtradata(got, sizeof(got))) << c.name << ": a P frame brings no sets";

        VideoInput in(idr, c.idrType);
        // The muxer was never set running, so the frame is refused with 0, yet its sets are kept.
        EXPECT_EQ(0, m.ReceiveVideoFrame(&in.stream));
        std::string printed = testing::internal::GetCapturedStdout();
        s32 n = m.GetExtradata(got, sizeof(got));
        ASSERT_EQ(expected.size(), static_cast<size_t>(n)) << c.name;
        EXPECT_EQ(0, memcmp(expected.data(), got, n)) << c.name;
        // An H.264 frame prints an empty VPS line; H.265 prints a VPS with its length.
        const std::string vpsLine = c.h265 ? "VPS(len=" : "VPS(len=0):";
        EXPECT_NE(std::string::npos, printed.find(vpsLine)) << printed;
        EXPECT_NE(std::string::npos, printed.find("\nSPS(len=")) << printed;

        // The same sets again: nothing printed, nothing changed.
        testing::internal::CaptureStdout();
        m.ReceiveVideoFrame(&in.stream);
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_EQ(n, m.GetExtradata(got, sizeof(got)));
    }
}

TEST(ParameterSets, StartCodesAndSizeLimits)
{
    // Each case: bytes parsed as H.264 and the SPS and PPS lengths stored, each counting a
    // four-byte start code.
    struct {
        const char* name;
        std::vector<u8> bytes;
        s32 spsLength;
        s32 ppsLength;
    } cases[] = {
        {"three-byte start codes are stored with four",
         {0, 0, 1, 0x67, 0xAA, 0xBB, 0, 0, 1, 0x68, 0xCC, 0, 0, 1, 0x65, 0x88},
         7,
         6},
        {"a later set of a type replaces the earlier",
         {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x67, 2, 3, 0, 0, 1, 0x68, 4},
         7,
         6},
        {"no sets at all", {0, 0, 0, 1, 0x65, 0x88, 0x84}, 0, 0},
        {"truncated start code at the end", {0, 0, 0, 1, 0x67, 9, 0, 0}, 8, 0},
    };
    for (const auto& c : cases) {
        ST_PARAM_SETS_T sets = {};
        // The first case's SPS {0x67,0xAA,0xBB} is 3 bytes, stored as 7; in the second, the later
        // SPS {0x67,2,3} (7) replaces {0x67,1} (which would be 6); in the last, the closing 0,0 is
        // no start code, so the SPS keeps it: 0x67,9,0,0 stored as 8.
        g_ParseH264ParameterSets(c.bytes.data(), static_cast<s32>(c.bytes.size()), &sets);
        EXPECT_EQ(c.spsLength, sets.spsLength) << c.name;
        EXPECT_EQ(c.ppsLength, sets.ppsLength) << c.name;
        if (sets.spsLength > 0) {
            // A stored SPS opens with the four-byte code and its header byte, whatever code the
            // input used.
            EXPECT_EQ(0, memcmp(sets.sps, "\0\0\0\1\x67", 5)) << c.name;
        }
    }

    // A set that does not fit its 128-byte buffer is not stored (and nothing
    // is written past the buffer).
    std::vector<u8> big = {0, 0, 0, 1, 0x67};
    // A 201-byte SPS plus its start code is 205 bytes, over 128; the PPS after it is still found
    // and stored as 6.
    big.insert(big.end(), 200, 0x42);
    std::vector<u8> tail = {0, 0, 0, 1, 0x68, 0xCE};
    big.insert(big.end(), tail.begin(), tail.end());
    ST_PARAM_SETS_T sets = {};
    g_ParseH264ParameterSets(big.data(), static_cast<s32>(big.size()), &sets);
    EXPECT_EQ(0, sets.spsLength);
    EXPECT_EQ(6, sets.ppsLength);
}

// ---------------------------------------------------------------- output targets

TEST(OutputTarget, UrlsFromTheProgramRecord)
{
    // Each case: a program record's protocol, addresses, ports, SRT mode and latency, the channel
    // index, and the expected result, URL, format name and UDP send mode (as in UdpSink.SendModes:
    // 2 regroup, 1 a datagram per write, 0 callback only; -1 for SRT).
    struct {
        const char* name;
        s32 protocol;
        const char* ip;
        s32 port;
        s32 srtMode;
        const char* srtIp;
        s32 srtPort;
        s32 delay;
        s32 channel;
        int result;
        const char* url;
        const char* format;
        s32 udpMode;
    } cases[] = {
        {"udp multicast", 0, "239.0.0.100", 10001, 0, "", 0, 0, 0, 0, "udp://239.0.0.100:10001", "mpegts", 2},
        {"rtp", 1, "10.1.2.3", 5004, 0, "", 0, 0, 1, 0, "udp://10.1.2.3:5004", "rtp_mpegts", 1},
        {"rtmp on channel 1", 2, "", 0, 0, "", 0, 0, 1, 0, "rtmp://127.0.0.1/live/channel-2", "flv", 2},
        {"rtsp feed on channel 0", 3, "", 0, 0, "", 0, 0, 0, 0, "udp://127.0.0.1:9527", "mpegts", 0},
        {"srt listener, latency in microseconds", 4, "", 0, 1, "", 9001, 200, 0, 0,
         "srt://:9001?mode=listener&latency=200000", "mpegts", -1},
        {"srt caller", 4, "", 0, 0, "192.168.1.167", 9002, 120, 1, 0,
         "srt://192.168.1.167:9002?mode=caller&latency=120000", "mpegts", -1},
        {"srt latency beyond 32 bits", 4, "", 0, 1, "", 9001, 2147483647, 0, 0,
         "srt://:9001?mode=listener&latency=2147483647000", "mpegts", -1},
        {"negative latency", 4, "", 0, 1, "", 9001, -1, 0, -1, "", nullptr, -1},
        {"options smuggled in the address", 0, "1.2.3.4?ttl=1", 5000, 0, "", 0, 0, 0, -1, "", nullptr, -1},
        {"host name", 0, "example.com", 5000, 0, "", 0, 0, 0, -1, "", nullptr, -1},
        {"ipv6", 0, "::1", 5000, 0, "", 0, 0, 0, -1, "", nullptr, -1},
        {"port 0", 0, "239.0.0.1", 0, 0, "", 0, 0, 0, -1, "", nullptr, -1},
        {"port 65536", 0, "239.0.0.1", 65536, 0, "", 0, 0, 0, -1, "", nullptr, -1},
        {"srt caller to a name", 4, "", 0, 0, "peer&x=1", 9001, 200, 0, -1, "", nullptr, -1},
        {"srt port 70000", 4, "", 0, 1, "", 70000, 200, 0, -1, "", nullptr, -1},
        {"unknown protocol", 5, "239.0.0.1", 5000, 0, "", 0, 0, 0, -1, "", nullptr, -1},
    };
    for (const auto& c : cases) {
        ST_PROGRAM_PARAM_T p = {};
        p.PROTOCOL = c.protocol;
        snprintf(p.IP, sizeof(p.IP), "%s", c.ip);
        p.PORT = c.port;
        p.SRT.MODE = c.srtMode;
        snprintf(p.SRT.IP, sizeof(p.SRT.IP), "%s", c.srtIp);
        p.SRT.PORT = c.srtPort;
        p.SRT.DELAY = c.delay;
        ST_OUTPUT_TARGET_T t;
        ASSERT_EQ(c.result, g_MakeOutputTarget(p, c.channel, &t)) << c.name;
        // t is read only when the call succeeded.
        if (c.result == 0) {
            EXPECT_STREQ(c.url, t.url) << c.name;
            EXPECT_STREQ(c.format, t.formatName) << c.name;
            EXPECT_EQ(c.udpMode, t.udpMode) << c.name;
        }
    }
    // An address field without its terminating zero is cut, not overrun.
    ST_PROGRAM_PARAM_T p = {};
    // The IP field is '1' to its last byte with no zero anywhere; the maker must read no further
    // than the field, and it refuses the result.
    memset(p.IP, '1', sizeof(p.IP));
    p.PORT = 5000;
    ST_OUTPUT_TARGET_T t;
    EXPECT_EQ(-1, g_MakeOutputTarget(p, 0, &t));
}

TEST_F(MuxerTest, MuxerOptionsAndServiceNames)
{
    // Chinese service and network names (UTF-8 in the source) and encoder type 4, which the first
    // options map to mpegts_service_type 31.
    COrvtsmuxer& m = Muxer(0);
    ST_PROGRAM_PARAM_T p = bus->store->program[0];
    p.RC.ENC_TYPE = 4;
    snprintf(p.SERVICENAME, sizeof(p.SERVICENAME), "频道一");
    snprintf(p.NETWORKNAME, sizeof(p.NETWORKNAME), "网络");
    COrvtsmuxerTest::SetActiveProgram(m, p);

    // The tables version advances with every output: 1, 2, ... 31, 0.
    for (int i = 1; i <= 32; i++) {
        // Each call makes the options of one more output: the first gives tables_version 1, the
        // 31st 31, the 32nd 0 (32 % 32).
        AVDictionary* opts = COrvtsmuxerTest::NextMuxerOptions(m);
        ASSERT_EQ(std::to_string(i % 32), av_dict_get(opts, "tables_version", nullptr, 0)->value);
        if (i == 1) {
            EXPECT_STREQ("31", av_dict_get(opts, "mpegts_service_type", nullptr, 0)->value);
            EXPECT_STREQ("1", av_dict_get(opts, "pcr_by_audio", nullptr, 0)->value);
            EXPECT_STREQ("0", av_dict_get(opts, "disable_psi", nullptr, 0)->value);
            // With language 0 the network name passes unconverted.
            EXPECT_STREQ("网络", av_dict_get(opts, "netname", nullptr, 0)->value);
            // the PCR tells the clock the frames were stamped by
            EXPECT_STREQ("monotonic", av_dict_get(opts, "pcr_clock", nullptr, 0)->value);
        }
    }

    // Language 1: names in GB2312 behind the DVB table byte 0x13.
    g_AppContext.language = 1;
    // ProgramOf returns a context the test owns and frees below; channel 0 has one program,
    // numbered 1, with serviceid 1.
    AVFormatContext* oc = COrvtsmuxerTest::ProgramOf(m);
    ASSERT_EQ(1u, oc->nb_programs);
    EXPECT_EQ(1, oc->programs[0]->id);
    const char* name = av_dict_get(oc->programs[0]->metadata, "service_name", nullptr, 0)->value;
    const char gb[] = "\x13\xC6\xB5\xB5\xC0\xD2\xBB";  // 频道一
    EXPECT_STREQ(gb, name);
    EXPECT_STREQ(gb, av_dict_get(oc->metadata, "service_name", nullptr, 0)->value);
    EXPECT_STREQ("1", av_dict_get(oc->metadata, "serviceid", nullptr, 0)->value);
    AVDictionary* opts = COrvtsmuxerTest::NextMuxerOptions(m);
    EXPECT_STREQ("\x13\xCD\xF8\xC2\xE7", av_dict_get(opts, "netname", nullptr, 0)->value);
    avformat_free_context(oc);
    // g_AppContext outlives the test, so language goes back to 0 for the tests after it.
    g_AppContext.language = 0;
}

// ---------------------------------------------------------------- bus messages

TEST_F(MuxerTest, MessagesRestartOnlyOnChange)
{
    // An equal program record leaves a running muxer running; one changed field, here LCN, stops
    // it.
    COrvtsmuxer& m = Muxer(0);
    int ch = 0;
    ST_PROGRAM_PARAM_T same = bus->store->program[0];

    COrvtsmuxerTest::SetRunning(m);
    m.OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &same, &ch);
    EXPECT_FALSE(m.IsStopped()) << "an equal record changes nothing";

    ST_PROGRAM_PARAM_T other = same;
    other.LCN++;
    m.OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &other, &ch);
    EXPECT_TRUE(m.IsStopped());

    // In this table frame rate sets the norm (60 and 30 give 1, 50 and 25 give 0); resolutions 3,
    // 5 and 1 give picture sizes 18, 19 and 4; resolution 4 is not taken and the size stays 4; a
    // signal loss stops the muxer and leaves the size at 4 though resolution 3 came with it.
    struct {
        u8 vloss;
        s32 fps;
        s32 resolution;
        bool stopped;
        s32 norm;
        s32 picSize;
    } cases[] = {
        {0, 60, 3, true, 1, 18}, {0, 50, 5, true, 0, 19},
        {0, 30, 1, true, 1, 4},  {0, 25, 4, false, 0, 4},  // unsupported size: no restart, the norm is taken
        {1, 25, 3, true, 0, 4},                            // signal loss stops
    };
    for (const auto& c : cases) {
        // Set running before each message, so the stopped check reflects this message alone.
        COrvtsmuxerTest::SetRunning(m);
        ST_INPUT_STATUS_T status = {};
        status.vloss = c.vloss;
        status.fps = c.fps;
        status.resolution = c.resolution;
        status.audioSR = 48000;
        m.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
        EXPECT_EQ(c.stopped, m.IsStopped()) << c.fps << " " << c.resolution;
        EXPECT_EQ(c.norm, COrvtsmuxerTest::Norm(m)) << c.fps;
        EXPECT_EQ(c.picSize, COrvtsmuxerTest::PicSize(m)) << c.resolution;
    }

    // Another channel's message is not ours.
    int other1 = 1;
    COrvtsmuxerTest::SetRunning(m);
    // A message naming channel 1 leaves channel 0's muxer running.
    m.OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &same, &other1);
    EXPECT_FALSE(m.IsStopped());
}

TEST_F(MuxerTest, EncoderChangeEmptiesTheParameterSets)
{
    COrvtsmuxer& m = Muxer(0);
    int ch = 0;
    // SPS {0x67,1,2} is 7 bytes with its start code, PPS {0x68,3} is 6: 13 in all; the IDR slice
    // is no part of it.
    std::vector<u8> idr = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4};
    VideoInput in(idr, H264E_NALU_ISLICE);
    testing::internal::CaptureStdout();
    m.ReceiveVideoFrame(&in.stream);
    testing::internal::GetCapturedStdout();
    u8 got[ORV_EXTRADATA_SIZE];
    ASSERT_EQ(13, m.GetExtradata(got, sizeof(got)));

    ST_VENC_PARAM_T rc = bus->store->program[0].RC;
    // The same encoder record keeps the sets; a changed encoder type drops them.
    m.OnMessage(ORV_MSG_SET_VENC_PARAM, &rc, &ch);
    EXPECT_EQ(13, m.GetExtradata(got, sizeof(got))) << "same encoder record";
    rc.ENC_TYPE = 4;
    m.OnMessage(ORV_MSG_SET_VENC_PARAM, &rc, &ch);
    EXPECT_EQ(0, m.GetExtradata(got, sizeof(got)));
}

// ---------------------------------------------------------------- SRT restart counter

TEST_F(MuxerTest, RestartWithoutSrtChannelsCountsOne)
{
    COrvtsmuxer& m = Muxer(0);
    // With an output open and no channel set to SRT, a restart sets the counter to 1 and stops the
    // muxer; closing brings the counter, the running mask and the channel's state in the store
    // back to 0.
    COrvtsmuxerTest::FakeOpenOutput(m);
    m.RestartStream();
    EXPECT_EQ(1, gSrtLibReset.load());
    EXPECT_TRUE(m.IsStopped());
    COrvtsmuxerTest::Close(m);
    EXPECT_EQ(0, gSrtLibReset.load());
    EXPECT_EQ(0u, gMuxRunningMask.load());
    EXPECT_EQ(0, bus->store->state[0].load());
}

TEST_F(MuxerTest, SrtRestartInterruptsTheOtherSrtChannelUntilBothClosed)
{
    // Both store records use SRT, so a restart counts two channels.
    bus->store->program[0].PROTOCOL = ORV_PROTOCOL_SRT;
    bus->store->program[1].PROTOCOL = ORV_PROTOCOL_SRT;
    COrvtsmuxer& m0 = Muxer(0);
    COrvtsmuxer& m1 = Muxer(1);
    COrvtsmuxerTest::SetActiveProtocol(m0, ORV_PROTOCOL_SRT);
    COrvtsmuxerTest::SetActiveProtocol(m1, ORV_PROTOCOL_SRT);
    COrvtsmuxerTest::FakeOpenOutput(m0);
    COrvtsmuxerTest::FakeOpenOutput(m1);
    // Before any restart, channel 1's interrupt callback lets its output go on (0).
    EXPECT_EQ(0, COrvtsmuxerTest::Interrupt(m1));

    // Restarting channel 0 sets the counter to 2 and makes channel 1's interrupt callback answer
    // non-zero, which aborts its blocking SRT calls.
    m0.RestartStream();
    EXPECT_EQ(2, gSrtLibReset.load()) << "the number of SRT channels";
    EXPECT_NE(0, COrvtsmuxerTest::Interrupt(m1)) << "channel 1's SRT output is interrupted too";

    // Each close takes one off: 2 becomes 1.
    COrvtsmuxerTest::Close(m0);
    EXPECT_EQ(1, gSrtLibReset.load());
    COrvtsmuxerTest::Timer(m0);  // channel 1 still runs: a set bit of another channel counts down
    EXPECT_EQ(0, gSrtLibReset.load());

    m1.RestartStream();  // its write failed
    EXPECT_EQ(2, gSrtLibReset.load());
    COrvtsmuxerTest::Close(m1);
    EXPECT_EQ(1, gSrtLibReset.load());
    COrvtsmuxerTest::Timer(m0);  // nothing runs any more: the counter is cleared
    EXPECT_EQ(0, gSrtLibReset.load());
    EXPECT_EQ(0, COrvtsmuxerTest::Interrupt(m1));
    EXPECT_FALSE(COrvtsmuxerTest::ThreadStarted(m0)) << "no parameter sets yet: no start";
}

TEST_F(MuxerTest, TimerLeavesTheCounterWhileItsOwnOutputRuns)
{
    // The timer takes one off only while another channel's output runs: with bit 0 (its own) it
    // leaves 3, with only bit 1 it goes to 2. The mask is cleared at the end so later tests start
    // from 0.
    COrvtsmuxer& m = Muxer(0);
    gMuxRunningMask.store(1);  // this channel's bit
    gSrtLibReset.store(3);
    COrvtsmuxerTest::Timer(m);
    EXPECT_EQ(3, gSrtLibReset.load());
    gMuxRunningMask.store(2);  // only the other channel
    COrvtsmuxerTest::Timer(m);
    EXPECT_EQ(2, gSrtLibReset.load());
    gMuxRunningMask.store(0);
}

TEST_F(MuxerTest, TimerFindingTheOutputOpenEmptiesTheParameterSets)
{
    // Sets taken from an IDR frame, then the timer finds an output already open: it drops the
    // sets, leaves the muxer stopped and starts no thread. Close releases the open output.
    COrvtsmuxer& m = Muxer(0);
    std::vector<u8> idr = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3};
    VideoInput in(idr, H264E_NALU_ISLICE);
    testing::internal::CaptureStdout();
    m.ReceiveVideoFrame(&in.stream);
    testing::internal::GetCapturedStdout();
    COrvtsmuxerTest::FakeOpenOutput(m);
    COrvtsmuxerTest::Timer(m);
    u8 got[ORV_EXTRADATA_SIZE];
    EXPECT_EQ(0, m.GetExtradata(got, sizeof(got)));
    EXPECT_TRUE(m.IsStopped());
    EXPECT_FALSE(COrvtsmuxerTest::ThreadStarted(m));
    COrvtsmuxerTest::Close(m);
}

TEST_F(MuxerTest, TimerNeverStartsASecondThreadWhileOneIsBusy)
{
    // With parameter sets present the timer could start a thread; marked busy, it must not. Busy
    // is cleared again before teardown.
    COrvtsmuxer& m = Muxer(0);
    std::vector<u8> idr = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3};
    VideoInput in(idr, H264E_NALU_ISLICE);
    testing::internal::CaptureStdout();
    m.ReceiveVideoFrame(&in.stream);
    testing::internal::GetCapturedStdout();
    COrvtsmuxerTest::SetBusy(m, true);  // a thread between its start and its output
    COrvtsmuxerTest::Timer(m);
    EXPECT_FALSE(COrvtsmuxerTest::ThreadStarted(m));
    COrvtsmuxerTest::SetBusy(m, false);
}

TEST_F(MuxerTest, InterruptAnswersTheExitFlagForEveryOutput)
{
    // For RTMP and SRT alike the interrupt callback answers the application's exit flag; the flag
    // is restored after each.
    COrvtsmuxer& m = Muxer(0);
    for (s32 protocol : {ORV_PROTOCOL_RTMP, ORV_PROTOCOL_SRT}) {
        COrvtsmuxerTest::SetActiveProtocol(m, protocol);
        EXPECT_EQ(0, COrvtsmuxerTest::Interrupt(m)) << protocol;
        g_AppContext.exitFlag.store(1);
        EXPECT_NE(0, COrvtsmuxerTest::Interrupt(m)) << protocol;
        g_AppContext.exitFlag.store(0);
    }
    // With the SRT counter set and an RTMP output, the callback still answers 0.
    gSrtLibReset.store(1);
    COrvtsmuxerTest::SetActiveProtocol(m, ORV_PROTOCOL_RTMP);
    EXPECT_EQ(0, COrvtsmuxerTest::Interrupt(m)) << "the SRT counter leaves other outputs alone";
    gSrtLibReset.store(0);
}

TEST(SrtCounter, DecreaseNeverGoesBelowZero)
{
    // From 0 the counter stays 0, and from 2 three calls end at 0, never below.
    gSrtLibReset.store(0);
    g_SrtLibResetDecrease();
    EXPECT_EQ(0, gSrtLibReset.load());
    gSrtLibReset.store(2);
    g_SrtLibResetDecrease();
    g_SrtLibResetDecrease();
    g_SrtLibResetDecrease();
    EXPECT_EQ(0, gSrtLibReset.load());
}

// ---------------------------------------------------------------- time stamps

class UdpReceiver;

// PTS and DTS of every PES header on a PID, in 1/90000.
std::vector<std::pair<s64, s64>> PesTimes(const std::vector<u8>& ts, int pid)
{
    // Joins a 33-bit PES timestamp from five bytes without the marker bits: bits 32-30 from byte
    // 0, 29-15 from bytes 1-2, 14-0 from bytes 3-4.
    auto stamp = [](const u8* p) {
        return (static_cast<s64>(p[0] & 0x0E) << 29) | (p[1] << 22) | ((p[2] >> 1) << 15) | (p[3] << 7) | (p[4] >> 1);
    };
    std::vector<std::pair<s64, s64>> out;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const u8* p = ts.data() + off;
        // Only packets with the 0x47 sync byte that start a PES (payload_unit_start_indicator,
        // 0x40) on the PID.
        if (p[0] != 0x47 || !(p[1] & 0x40) || (((p[1] & 0x1F) << 8) | p[2]) != pid) {
            continue;
        }
        // The payload begins after the 4-byte header and, when an adaptation field is present, its
        // length byte and its length.
        int at = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        const u8* pes = p + at;
        // PTS_DTS_flags must be 0xC0 (both present), so PES headers with a PTS alone are skipped;
        // PTS is at byte 9, DTS at 14.
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0xC0) != 0xC0) {
            continue;
        }
        // Values in 90 kHz ticks: 3600 is 40 ms.
        out.emplace_back(stamp(pes + 9), stamp(pes + 14));
    }
    return out;
}

// ---------------------------------------------------------------- udp send modes

class UdpReceiver
{
public:
    UdpReceiver()
    {
        // Bound to port 0 on loopback, the system picks a free port; getsockname reads it back for
        // the URLs.
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~UdpReceiver() { close(fd); }
    // Sizes of the datagrams that arrive within the wait.
    std::vector<int> Drain(int waitMs = 50)
    {
        // Collects sizes until no datagram arrives for waitMs; each arrival restarts the wait, so
        // a steady stream keeps it draining.
        std::vector<int> sizes;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n < 0) {
                break;
            }
            sizes.push_back(static_cast<int>(n));
        }
        return sizes;
    }
    // The datagrams themselves that arrive within the wait.
    std::vector<std::vector<u8>> Datagrams(int waitMs = 50)
    {
        // As Drain, but keeps each datagram's bytes.
        std::vector<std::vector<u8>> out;
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            u8 buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n < 0) {
                break;
            }
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    std::string Url(const char* query = "") const { return "udp://127.0.0.1:" + std::to_string(port) + query; }
    int fd;
    int port;
};

// Records only the length of each callback call; arg is the log itself.
struct CallbackLog {
    std::vector<int> sizes;
    static void Collect(const uint8_t*, int length, void* arg)
    {
        static_cast<CallbackLog*>(arg)->sizes.push_back(length);
    }
};

TEST(UdpSink, SendModes)
{
    // Each case: send mode, bytes already waiting (leftCount), the writes, the datagrams expected,
    // the bytes left waiting and the callback count.
    struct {
        const char* name;
        int mode;
        int leftCount;
        std::vector<int> writes;
        std::vector<int> datagrams;
        int left;
        size_t callbacks;
    } cases[] = {
        {"regroup: seven packets make one datagram", 2, 0, std::vector<int>(7, 188), {1316}, 0, 0},
        {"regroup: ten packets leave three waiting", 2, 0, std::vector<int>(10, 188), {1316}, 564, 0},
        {"regroup: one large write", 2, 0, {3000}, {1316, 1316}, 368, 0},
        {"regroup: completing a waiting buffer", 2, 1000, {316}, {1316}, 0, 0},
        {"one datagram per write", 1, 0, {200, 1400, 12}, {200, 1400, 12}, 0, 0},
        {"callback only", 0, 0, {188, 188}, {}, 0, 2},
    };
    // In regroup mode ten 188-byte writes send 1316 and leave 3 × 188 = 564; one 3000-byte write
    // sends two 1316 datagrams and leaves 3000 − 2632 = 368; 1000 waiting plus 316 make one 1316
    // exactly.
    for (const auto& c : cases) {
        UdpReceiver rx;
        AVDictionary* opts = nullptr;
        av_dict_set_int(&opts, "sendByFFmpeg", c.mode, 0);
        av_dict_set_int(&opts, "leftCount", c.leftCount, 0);
        CallbackLog log;
        std::unique_ptr<COrvUdpProtocol> sink;
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, COrvUdpProtocol::Open(rx.Url().c_str(), &opts, CallbackLog::Collect, &log, &sink)) << c.name;
        // Open prints the socket buffer size it sets; the capture checks that single line and
        // keeps it off the test output.
        EXPECT_EQ("set udp buffer size= 32768 \n", testing::internal::GetCapturedStdout());
        // Open removes the options it uses, so an empty dictionary means both were taken.
        EXPECT_EQ(nullptr, opts) << "every option was taken";
        std::vector<u8> data(4096, 0x47);
        for (int w : c.writes) {
            // Write reports every byte as taken, whether sent, kept waiting or only passed to the
            // callback.
            EXPECT_EQ(w, sink->Write(data.data(), w)) << c.name;
        }
        EXPECT_EQ(c.datagrams, rx.Drain()) << c.name;
        EXPECT_EQ(c.left, sink->LeftCount()) << c.name;
        // Only the callback-only mode calls back, once per write, and sends nothing.
        EXPECT_EQ(c.callbacks, log.sizes.size()) << c.name;
    }
}

// A stream that ends leaves no whole packet behind in the regroup buffer:
// the rest goes as one short datagram of whole packets.
TEST(UdpSink, CloseSendsTheWaitingPackets)
{
    // Each case writes through the byte channel, discards what arrived within 20 ms, closes the
    // sink and checks what leaves at close.
    struct {
        const char* name;
        int mode;
        std::vector<int> writes;
        std::vector<int> atClose;
    } cases[] = {
        {"regroup: three packets waiting", 2, std::vector<int>(10, 188), {564}},
        {"regroup: a whole datagram still in the byte channel", 2, std::vector<int>(7, 188), {1316}},
        {"regroup: a packet and a piece", 2, {188 + 100}, {188}},
        {"one datagram per write: the unflushed write leaves", 1, {200}, {200}},
    };
    for (const auto& c : cases) {
        UdpReceiver rx;
        AVDictionary* opts = nullptr;
        av_dict_set_int(&opts, "sendByFFmpeg", c.mode, 0);
        std::unique_ptr<COrvUdpProtocol> sink;
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, COrvUdpProtocol::Open(rx.Url().c_str(), &opts, nullptr, nullptr, &sink)) << c.name;
        testing::internal::GetCapturedStdout();
        std::vector<u8> data(4096, 0x47);
        // Through the byte channel, the last write still in its buffer.
        for (int w : c.writes) {
            avio_write(sink->Avio(), data.data(), w);
        }
        // Ten packets sent 1316 before this and leave 564 at close; seven packets still sat in the
        // byte channel's buffer, so all 1316 leave at close; from 188 + 100 bytes 188 leave and
        // the piece is not sent.
        rx.Drain(20);
        sink.reset();
        EXPECT_EQ(c.atClose, rx.Drain()) << c.name;
    }
}

TEST(UdpSink, FirstDatagramLeavesWithTheSeventhPacket)
{
    // Regroup mode with a flush after each 188-byte packet: the first six flushes send nothing
    // (checked with a 5 ms wait), the seventh sends one 1316-byte datagram.
    UdpReceiver rx;
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "sendByFFmpeg", 2, 0);
    std::unique_ptr<COrvUdpProtocol> sink;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, COrvUdpProtocol::Open(rx.Url().c_str(), &opts, nullptr, nullptr, &sink));
    testing::internal::GetCapturedStdout();
    // Through the byte channel the muxer uses: it flushes after each packet.
    AVIOContext* pb = sink->Avio();
    EXPECT_EQ(1472, pb->max_packet_size);
    u8 packet[188];
    memset(packet, 0x47, sizeof(packet));
    for (int i = 1; i <= 7; i++) {
        avio_write(pb, packet, sizeof(packet));
        avio_flush(pb);
        std::vector<int> got = rx.Drain(i < 7 ? 5 : 50);
        EXPECT_EQ(i < 7 ? std::vector<int>() : std::vector<int>{1316}, got) << "after write " << i;
    }
}

TEST(UdpSink, SocketOptionsFollowTheDestination)
{
    // Each URL with the expected multicast TTL (-1: not checked), SO_REUSEADDR and multicast
    // state: a group gets TTL 16 and reuse by default, ttl=3 overrides, unicast gets reuse only
    // with reuse=1.
    struct {
        const char* url;
        int ttl;
        int reuse;
        int multicast;
    } cases[] = {
        {"udp://239.0.0.100:10001", 16, 1, 1},       {"udp://239.0.0.100:10001?ttl=3", 3, 1, 1},
        {"udp://127.0.0.1:10001", -1, 0, 0},         {"udp://127.0.0.1:10001?reuse=1", -1, 1, 0},
        {"udp://127.0.0.1:10001?dscp=46", -1, 0, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<COrvUdpProtocol> sink;
        testing::internal::CaptureStdout();
        ASSERT_EQ(0, COrvUdpProtocol::Open(c.url, nullptr, nullptr, nullptr, &sink)) << c.url;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.multicast != 0, sink->IsMulticast()) << c.url;
        int value = 0;
        socklen_t len = sizeof(value);
        getsockopt(sink->GetFileHandle(), SOL_SOCKET, SO_REUSEADDR, &value, &len);
        EXPECT_EQ(c.reuse, value) << c.url;
        if (strstr(c.url, "dscp=")) {
            int tos = 0;
            len = sizeof(tos);
            getsockopt(sink->GetFileHandle(), IPPROTO_IP, IP_TOS, &tos, &len);
            // DSCP sits in the upper six bits of the TOS byte: 46 << 2 = 184.
            EXPECT_EQ(46 << 2, tos) << c.url;
        }
        if (c.ttl >= 0) {
            u8 ttl = 0;
            len = sizeof(ttl);
            // The multicast TTL is read as a single byte.
            getsockopt(sink->GetFileHandle(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
            EXPECT_EQ(c.ttl, ttl) << c.url;
        }
    }
}

TEST(UdpSink, RefusesWhatIsNotAnAddressAndPort)
{
    // Host names, an empty host, a missing port, port 0, an IPv6 literal and port 99999 are all
    // refused.
    const char* urls[] = {
        "udp://localhost:5000", "udp://:5000",      "udp://127.0.0.1",
        "udp://127.0.0.1:0",    "udp://[::1]:5000", "udp://127.0.0.1:99999",
    };
    for (const char* url : urls) {
        std::unique_ptr<COrvUdpProtocol> sink;
        // Refusal is AVERROR(EIO) and leaves the sink empty.
        EXPECT_EQ(AVERROR(EIO), COrvUdpProtocol::Open(url, nullptr, nullptr, nullptr, &sink)) << url;
        EXPECT_EQ(nullptr, sink.get());
    }
}

TEST_F(MuxerTest, FirstVideoDtsIsOneFramePeriodBeforeItsPtsInEveryOutput)
{
    // Three outputs on one muxer: the first video DTS is PTS minus one frame period in 90 kHz
    // ticks, 90000 / 25 = 3600 at 25 fps and 90000 / 30 = 3000 when the status gives 0.
    struct {
        s32 fps;
        s64 firstPts;
        s64 expectedGap;  // PTS - DTS of the output's first video frame, 1/90000
    } outputs[] = {
        {25, 1000000, 3600},
        {25, 9000000, 3600},  // a later output starts afresh, whatever came before
        {0, 12000000, 3000},  // a frame rate of 0 counts as 30
    };
    // Loopback socket on a free port, written into program 0's record before the muxer is made.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bus->store->program[0].PORT = ntohs(a.sin_port);
    COrvtsmuxer& m = Muxer(0);  // one channel object through all three outputs
    for (const auto& o : outputs) {
        std::vector<u8> bytes;
        int ch = 0;
        ST_INPUT_STATUS_T status = {};
        status.fps = o.fps;
        status.resolution = 3;
        status.audioSR = 48000;
        // Each output starts with its own input status, which sets that output's frame rate.
        m.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
        std::vector<u8> idr = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
        VideoInput in(idr, H264E_NALU_ISLICE);
        testing::internal::CaptureStdout();
        // The IDR frame gives the muxer its parameter sets before Create opens the output.
        m.ReceiveVideoFrame(&in.stream);
        ASSERT_EQ(0, COrvtsmuxerTest::Create(m));
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(0, COrvtsmuxerTest::PushVideo(m, o.firstPts + i * 40000, idr.data(), (s32)idr.size()));
        }
        // Close ends the output before the datagrams are read.
        COrvtsmuxerTest::Close(m);
        testing::internal::GetCapturedStdout();
        struct pollfd p = {fd, POLLIN, 0};
        // Reads until 50 ms pass with nothing new.
        while (poll(&p, 1, 50) > 0) {
            u8 buf[2048];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                bytes.insert(bytes.end(), buf, buf + n);
            }
        }
        auto times = PesTimes(bytes, bus->store->program[0].VIDEO);
        ASSERT_GE(times.size(), 2u) << o.firstPts;
        EXPECT_EQ(o.expectedGap, times[0].first - times[0].second) << o.firstPts;
        EXPECT_EQ(times[0].first, times[1].second) << "later frames: the previous frame's time";
    }
    close(fd);
}

// A busy encoder delivers each picture long after the sound of its moment,
// and drops pictures, now and then a long run of them. The muxer is handed
// both in the order they come, as its thread is; each picture must still
// leave beside the sound of its moment (within 100 ms, either way), as a
// receiver that plays what comes needs.
TEST_F(MuxerTest, LatePicturesLeaveBesideTheSoundOfTheirMoment)
{
    // One output fed late pictures and timely sound; every picture's PTS is then compared with the
    // latest audio PTS before it in the stream.
    UdpReceiver rx;
    bus->store->program[0].PORT = rx.port;
    COrvtsmuxer& m = Muxer(0);
    int ch = 0;
    ST_INPUT_STATUS_T status = {};
    status.fps = 25;
    status.resolution = 3;
    status.audioSR = 48000;
    m.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
    const std::vector<u8> sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    std::vector<u8> idr = sps;
    const u8 idrSlice[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    idr.insert(idr.end(), idrSlice, idrSlice + sizeof(idrSlice));
    std::vector<u8> pSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    VideoInput in(idr, H264E_NALU_ISLICE);
    testing::internal::CaptureStdout();
    m.ReceiveVideoFrame(&in.stream);
    ASSERT_EQ(0, COrvtsmuxerTest::Create(m));

    // ADTS AAC-LC, 48 kHz stereo, 1024 samples a frame.
    std::vector<u8> aac = {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x3F, 0xFC, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C};
    // Audio frames are 1024 samples at 48 kHz, 21333 µs apart by integer division, arriving 5 ms
    // after their time; pictures are 40 ms apart and arrive 300 ms late. 150 audio frames cover
    // about 3.2 s, the 70 picture slots 2.8 s, 52 of them sent.
    const s64 start = 1000000, lateUs = 300000;
    struct Arrival {
        s64 at;
        bool video;
        s64 pts;
    };
    std::vector<Arrival> arrivals;
    for (s64 i = 0; i < 150; i++) {
        arrivals.push_back({start + i * 1024 * 1000000 / 48000 + 5000, false, start + i * 1024 * 1000000 / 48000});
    }
    for (s64 i = 0; i < 70; i++) {
        // three pictures the encoder dropped, then a run of fifteen (600 ms)
        if ((i < 20 || i > 22) && (i < 35 || i > 49)) {
            arrivals.push_back({start + i * 40000 + lateUs, true, start + i * 40000});
        }
    }
    // Sorted by arrival; stable, so an audio frame and a picture arriving together keep audio
    // first, as audio was appended first.
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    bool first = true;
    for (const Arrival& a : arrivals) {
        if (a.video) {
            // Only the first picture is the IDR with SPS and PPS and flagged as a key frame; the
            // rest are P slices.
            std::vector<u8> bytes = first ? idr : pSlice;
            ASSERT_EQ(0, COrvtsmuxerTest::PushVideo(m, a.pts, bytes.data(), (s32)bytes.size(), first ? 1 : 0));
            first = false;
        } else {
            ASSERT_EQ(0, COrvtsmuxerTest::PushAudio(m, a.pts, aac.data(), (s32)aac.size()));
        }
    }
    COrvtsmuxerTest::Close(m);
    testing::internal::GetCapturedStdout();

    std::vector<u8> ts;
    for (const std::vector<u8>& d : rx.Datagrams()) {
        ts.insert(ts.end(), d.begin(), d.end());
    }
    const int video = bus->store->program[0].VIDEO, audio = bus->store->program[0].AUDIO;
    auto stamp = [](const u8* p) {
        return (static_cast<s64>(p[0] & 0x0E) << 29) | (p[1] << 22) | ((p[2] >> 1) << 15) | (p[3] << 7) | (p[4] >> 1);
    };
    s64 lastAudioPts = -1;
    int checked = 0;
    // Walks PES starts on the audio and video PIDs in stream order, keeping the latest audio PTS.
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        const u8* p = ts.data() + off;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (!(p[1] & 0x40) || (pid != video && pid != audio)) {
            continue;
        }
        const u8* pes = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
        if (pid == audio) {
            lastAudioPts = stamp(pes + 9);
        } else if (lastAudioPts >= 0) {
            // 90 ticks per ms: a picture PTS 4500 ticks after the last audio PTS is 50 ms apart,
            // inside ±100.
            const s64 apartMs = (stamp(pes + 9) - lastAudioPts) / 90;
            EXPECT_LE(-100, apartMs) << "picture " << checked << " after the sound of a later moment";
            EXPECT_GE(100, apartMs) << "picture " << checked << " ahead of the sound of its moment";
            checked++;
        }
    }
    EXPECT_EQ(50, checked) << "every picture after the first sound (the first two are due before it)";
}

// What a receiver needs of every new output of a channel, whatever came
// before it: each PID's first packet flagged as a discontinuity (counters
// from 0, a new clock), and video only from a key frame that brings its
// parameter sets (earlier frames cannot be decoded).
TEST_F(MuxerTest, NewOutputFlagsEveryPidAndStartsVideoAtAKeyFrameWithItsSets)
{
    // The same muxer output over plain UDP and over RTP with its 12-byte header.
    struct {
        const char* name;
        s32 protocol;
        size_t rtpHeader;
    } cases[] = {
        {"mpegts over udp", ORV_PROTOCOL_UDP, 0},
        {"mpegts over rtp", ORV_PROTOCOL_RTP, 12},
    };
    const std::vector<u8> sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 0, 1, 0x68, 0xCE};
    const std::vector<u8> idrSlice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    const std::vector<u8> pSlice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};
    std::vector<u8> idr = sps;
    idr.insert(idr.end(), idrSlice.begin(), idrSlice.end());
    // Four frames offered in order; only the third starts with its sets, so it and the P frame
    // after it are all the output should carry.
    struct {
        std::vector<u8> bytes;
        u8 keyframe;
    } frames[] = {
        {pSlice, 0},    // left from before the start
        {idrSlice, 1},  // a key frame whose sets went out with the last output
        {idr, 1},       // the first a decoder can start on
        {pSlice, 0},
    };
    for (const auto& c : cases) {
        UdpReceiver rx;
        // Protocol and port go into the store before Muxer(0) builds a fresh muxer; resetting
        // muxers[0] at the end makes the next case build a new one.
        bus->store->program[0].PROTOCOL = c.protocol;
        bus->store->program[0].PORT = rx.port;
        COrvtsmuxer& m = Muxer(0);
        VideoInput in(idr, H264E_NALU_ISLICE);
        testing::internal::CaptureStdout();
        m.ReceiveVideoFrame(&in.stream);
        ASSERT_EQ(0, COrvtsmuxerTest::Create(m)) << c.name;
        s64 pts = 1000000;
        for (auto& f : frames) {
            std::vector<u8> bytes = f.bytes;
            ASSERT_EQ(0, COrvtsmuxerTest::PushVideo(m, pts, bytes.data(), (s32)bytes.size(), f.keyframe)) << c.name;
            pts += 40000;
        }
        COrvtsmuxerTest::Close(m);
        testing::internal::GetCapturedStdout();
        muxers[0].reset();

        std::vector<u8> ts;
        for (const std::vector<u8>& d : rx.Datagrams()) {
            ASSERT_GT(d.size(), c.rtpHeader) << c.name;
            // RTP datagrams with a payload type other than 33 are skipped; the rest lose their
            // 12-byte header.
            if (c.rtpHeader > 0 && (d[1] & 0x7F) != 33) {
                continue;  // the packetiser's sender reports go the same way
            }
            ts.insert(ts.end(), d.begin() + c.rtpHeader, d.end());
        }
        ASSERT_EQ(0u, ts.size() % 188) << c.name;
        std::set<int> seen;
        for (size_t off = 0; off < ts.size(); off += 188) {
            const u8* p = ts.data() + off;
            const int pid = ((p[1] & 0x1F) << 8) | p[2];
            // The first packet on each PID (null PID 0x1FFF excluded) must carry an adaptation
            // field with discontinuity_indicator (0x80) set.
            if (pid != 0x1FFF && seen.insert(pid).second) {
                const bool flagged = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80);
                EXPECT_TRUE(flagged) << c.name << ": first packet of PID " << pid;
            }
        }
        const int video = bus->store->program[0].VIDEO;
        // Exactly five PIDs: no audio PID appears, as only video was pushed.
        EXPECT_EQ(5u, seen.size()) << c.name << ": PAT, PMT, SDT, NIT and video";
        EXPECT_EQ(2u, PesTimes(ts, video).size()) << c.name << ": the key frame with its sets and the frame after it";
        // The first packet on the video PID must contain 00 00 01 67, the start of an SPS.
        for (size_t off = 0; off < ts.size(); off += 188) {
            const u8* p = ts.data() + off;
            if ((((p[1] & 0x1F) << 8) | p[2]) == video) {
                const u8 spsStart[] = {0, 0, 1, 0x67};
                EXPECT_NE(p + 188, std::search(p, p + 188, spsStart, spsStart + 4))
                    << c.name << ": video starts with its SPS";
                break;
            }
        }
    }
}

// The library does not come back for the rest of a short write to a custom
// sink: every byte is written, a block at a time, and the path is the board's.
TEST(FileSink, WritesEveryByteInBlocksOnTheBoard)
{
    // The board root is the temporary directory, so file:/board-only/sink.bin names
    // TempDir()/board-only/sink.bin, a folder made only under it.
    ASSERT_EQ(0, CBoardRoot::SetRoot(TempDir()));
    ASSERT_EQ(0, mkdir((TempDir() + "/board-only").c_str(), 0755));
    AVDictionary* opts = nullptr;
    // With blocksize 1000 the 3000 bytes written through the byte channel reach the sink as three
    // 1000-byte writes, each reported to the callback; a direct 188-byte Write adds one more.
    av_dict_set_int(&opts, "blocksize", 1000, 0);
    CallbackLog log;
    std::unique_ptr<COrvFileProtocol> sink;
    ASSERT_EQ(0, COrvFileProtocol::Open("file:/board-only/sink.bin", &opts, CallbackLog::Collect, &log, &sink));
    EXPECT_EQ(nullptr, opts);
    std::vector<u8> data(3000);
    // i × 7 as a byte makes a pattern in which a lost or repeated block would show in the file.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<u8>(i * 7);
    }
    avio_write(sink->Avio(), data.data(), 3000);
    avio_flush(sink->Avio());
    // No error is flagged on the byte channel after the flush.
    EXPECT_EQ(0, sink->Avio()->error);
    EXPECT_EQ(188, sink->Write(data.data(), 188));
    sink.reset();
    EXPECT_EQ(std::vector<int>({1000, 1000, 1000, 188}), log.sizes);
    std::vector<u8> want = data;
    want.insert(want.end(), data.begin(), data.begin() + 188);
    // The file holds the 3000 bytes followed by their first 188.
    EXPECT_EQ(want, ReadWholeFile(TempDir() + "/board-only/sink.bin"));
    // A path whose folder does not exist fails to open.
    EXPECT_NE(0, COrvFileProtocol::Open("/no/such/folder/x", nullptr, nullptr, nullptr, &sink));
}

}  // namespace
