// The MPEG-TS muxer driven directly: tables, PES headers, PCR, stuffing and
// continuity, compared byte for byte.
#include "mpegtsenc.h"
#include "tsparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <map>
#include <mutex>
#include <string>

using namespace tstest;

namespace {

// Log lines of the muxer, for the tests that check its messages.
std::mutex g_LogMutex;
// Holds every captured muxer message in arrival order. CaptureLog appends under g_LogMutex, and
// the tests clear it before each case, so stale text from an earlier case cannot match an expected
// message.
std::string g_LogText;

// Installed as the av_log callback in SetUp. Each message is formatted into a 1024-byte line, so
// longer messages are cut by vsnprintf to 1023 characters. The line is then appended under the
// mutex, so messages from other threads never interleave inside one line.
void CaptureLog(void*, int level, const char* fmt, va_list args)
{
    // FFmpeg log levels grow as severity falls, so only warnings, errors and worse pass. Info and
    // debug chatter never reaches the compared text.
    if (level > AV_LOG_WARNING) {
        return;
    }
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
    std::lock_guard<std::mutex> lock(g_LogMutex);
    g_LogText += line;
}

// Builds a zeroed video descriptor with a microsecond time base. An id of 0 leaves the PID to the
// muxer, which the set-up tests show counting up from 0x100. A nonzero id becomes the PID itself.
ST_TS_STREAM_DESC_T Video(AVCodecID codec = AV_CODEC_ID_H264, int id = 0)
{
    ST_TS_STREAM_DESC_T d = {};
    d.codecType = AVMEDIA_TYPE_VIDEO;
    d.codecId = codec;
    d.id = id;
    d.timeBase = AVRational{1, 1000000};
    return d;
}

// An AAC stream at 48 kHz with 1024-sample frames. At the 90 kHz stamps the tests write, one frame
// lasts 1024 * 90000 / 48000 = 1920 ticks, which is why audio stamps step by 1920.
ST_TS_STREAM_DESC_T Audio(int id = 0)
{
    ST_TS_STREAM_DESC_T d = {};
    d.codecType = AVMEDIA_TYPE_AUDIO;
    d.codecId = AV_CODEC_ID_AAC;
    d.id = id;
    d.timeBase = AVRational{1, 1000000};
    d.sampleRate = 48000;
    d.channels = 2;
    d.frameSize = 1024;
    return d;
}

// One muxer with its output captured in memory.
class TsMux : public ::testing::Test
{
protected:
    // Each test starts from the muxer's default options and a mux delay of 0. Output is routed
    // into this fixture through Sink with `this` as its argument. The log callback is installed
    // and the log cleared, so only this test's messages are compared.
    void SetUp() override
    {
        COrvMpegTsMux::DefaultOptions(&setup.options);
        setup.maxDelayUs = 0;
        setup.sink = &TsMux::Sink;
        setup.sinkArg = this;
        av_log_set_callback(CaptureLog);
        g_LogText.clear();
    }
    // Restores FFmpeg's own callback, so messages after the test no longer land in g_LogText.
    void TearDown() override { av_log_set_callback(av_log_default_callback); }

    // Appends every chunk to `out` and records its size in `writes`. The M2TS test reads `writes`
    // to check that every chunk is exactly 192 bytes.
    static void Sink(void* arg, const uint8_t* data, int size)
    {
        TsMux* self = static_cast<TsMux*>(arg);
        self->out.insert(self->out.end(), data, data + size);
        self->writes.push_back(size);
    }

    // Stores the stream list in the fixture's setup and initialises the fixture's own muxer. It
    // returns the muxer's code: 0 on success, a negative AVERROR otherwise.
    int Init(std::vector<ST_TS_STREAM_DESC_T> streams)
    {
        setup.streams = std::move(streams);
        return mux.Init(setup);
    }

    // Wraps a byte buffer as a muxer packet pointing into `data`, so the buffer must outlive the
    // WritePacket call. A key frame sets AV_PKT_FLAG_KEY, and a streamIdOverride of -1 is passed
    // for every packet.
    int Write(int stream, const Bytes& data, int64_t pts, int64_t dts, bool key = false)
    {
        ST_TS_PACKET_T p = {};
        p.streamIndex = stream;
        p.data = data.data();
        p.size = (int)data.size();
        p.pts = pts;
        p.dts = dts;
        p.flags = key ? AV_PKT_FLAG_KEY : 0;
        p.streamIdOverride = -1;
        return mux.WritePacket(p);
    }

    // Cuts the captured output into fixed-size transport packets: 188 bytes by default, 192 for
    // the M2TS check.
    std::vector<Packet> Packets(int packetSize = 188) const { return Split(out, packetSize); }

    // Keeps the packets of one PID in output order, so an index into the result follows that PID's
    // continuity counter.
    std::vector<Packet> OnPid(int pid) const
    {
        std::vector<Packet> r;
        for (const Packet& p : Packets()) {
            if (p.Pid() == pid) {
                r.push_back(p);
            }
        }
        return r;
    }

    // Tests that need several muxers copy this setup into a local one. Their changes then do not
    // touch the fixture's `mux`.
    ST_TS_MUX_SETUP_T setup;
    COrvMpegTsMux mux;
    Bytes out;
    // One entry per Sink call, giving the size handed over.
    std::vector<int> writes;
};

// A slice NAL of the given type and total size, in start-code form.
Bytes Nal(int header, size_t size)
{
    // Starts with a 4-byte start code and the header byte, then pads with 0x5A to `size` bytes in
    // total. For example, Nal(0x41, 100) is 100 bytes, of which 95 are filler.
    Bytes b = {0, 0, 0, 1, (uint8_t)header};
    b.resize(size, 0x5A);
    return b;
}

// Joins the parts in the order given.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes r;
    for (const Bytes& b : parts) {
        r.insert(r.end(), b.begin(), b.end());
    }
    return r;
}

// A fake ADTS frame of the given size (only the sync word matters here).
Bytes Adts(size_t size)
{
    // Fills the frame with 0x21 and sets the first two bytes so their top 12 bits form the ADTS
    // sync word 0xFFF. The total length is `size`.
    Bytes b(size, 0x21);
    b[0] = 0xFF;
    b[1] = 0xF1;
    return b;
}

// Copies the bytes after the packet's header and adaptation field. Joining these over a PID's
// packets rebuilds the PES packets.
Bytes PesOf(const Packet& p)
{
    return Bytes(p.Payload(), p.Payload() + p.PayloadSize());
}

}  // namespace

// ------------------------------------------------------------------ set-up

TEST_F(TsMux, DefaultSetupGivesServicePidsAndPcrStream)
{
    // Runs the same default set-up twice, differing only in which stream carries the PCR.
    struct {
        const char* name;
        int pcrByAudio;
        int wantPcr;
    } cases[] = {{"pcr on video", 0, 0x100}, {"pcr on audio", 1, 0x101}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh muxer per case, built from a copy of the fixture's setup, so the two cases share
        // no state.
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        s.options.pcr_by_audio = c.pcrByAudio;
        s.streams = {Video(), Audio()};
        ASSERT_EQ(0, m.Init(s));
        EXPECT_EQ(0x1000, m.Service(0).pmt.pid);
        EXPECT_EQ(1, m.Service(0).serviceId);
        EXPECT_EQ("Service01", m.Service(0).name);
        EXPECT_EQ("FFmpeg", m.Service(0).provider);
        EXPECT_EQ(0x100, m.StreamPid(0));
        EXPECT_EQ(0x101, m.StreamPid(1));
        EXPECT_EQ(c.wantPcr, m.Service(0).pcrPid);
        EXPECT_EQ(1, m.Service(0).pcrPeriod);
        EXPECT_EQ(40, m.PatPeriod());
        EXPECT_EQ(200, m.SdtPeriod());
        EXPECT_EQ(2930, m.PesPayloadSize());
    }
}

// A stream id becomes the PID as given, and set-up refuses a bad one. 8191 is out of range. 4096
// equals 0x1000, the default PMT PID, so it counts as a duplicate. Two streams with 33 collide
// with each other.
TEST_F(TsMux, StreamIdsBecomePidsOrFailSetup)
{
    struct {
        const char* name;
        int id0, id1;
        int ret;
        const char* log;
    } cases[] = {
        {"ids are pids", 0x1FE, 0x1FF, 0, ""},
        {"id 8191 refused", 0, 8191, AVERROR(EINVAL), "Invalid stream id 8191, must be less than 8191\n"},
        {"pmt pid taken", 0, 4096, AVERROR(EINVAL), "Duplicate stream id 4096\n"},
        {"same pid twice", 33, 33, AVERROR(EINVAL), "Duplicate stream id 33\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log persists across cases, so it is cleared to compare only this case's message.
        g_LogText.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        s.streams = {Video(AV_CODEC_ID_H264, c.id0), Audio(c.id1)};
        EXPECT_EQ(c.ret, m.Init(s));
        EXPECT_EQ(c.log, g_LogText);
        // Only a successful set-up has PIDs worth checking.
        if (c.ret == 0) {
            EXPECT_EQ(0x1FE, m.StreamPid(0));
            EXPECT_EQ(0x1FF, m.StreamPid(1));
        }
    }
}

TEST_F(TsMux, PcrByAudioWithoutAudioFallsBackToFirstStream)
{
    // No audio stream exists, so asking for the PCR on audio must fall back to the first stream,
    // whose id 33 is its PID.
    setup.options.pcr_by_audio = 1;
    ASSERT_EQ(0, Init({Video(AV_CODEC_ID_H264, 33), Video(AV_CODEC_ID_HEVC, 35)}));
    EXPECT_EQ(33, mux.Service(0).pcrPid);
}

TEST_F(TsMux, PesPayloadSizeFillsWholePackets)
{
    // A size below one packet's worth is raised so the PES fills the packet.
    setup.options.pes_payload_size = 100;
    ASSERT_EQ(0, Init({Audio()}));
    EXPECT_EQ(170, mux.PesPayloadSize());  // 184 - 14
}

TEST_F(TsMux, ProgramsMakeOneServiceEach)
{
    // Two programs: service 7 holds stream 1 (audio) with its own name and provider, and service 9
    // holds stream 0 (video) with null names. PMT PIDs are handed out from 0x1000 in program
    // order, and the null name falls back to the default.
    setup.programs = {{7, {1}, "first", "prov"}, {9, {0}, nullptr, nullptr}};
    ASSERT_EQ(0, Init({Video(), Audio()}));
    ASSERT_EQ(2, mux.ServiceCount());
    EXPECT_EQ(7, mux.Service(0).serviceId);
    EXPECT_EQ(0x1000, mux.Service(0).pmt.pid);
    EXPECT_EQ("first", mux.Service(0).name);
    EXPECT_EQ(9, mux.Service(1).serviceId);
    EXPECT_EQ(0x1001, mux.Service(1).pmt.pid);
    EXPECT_EQ("Service01", mux.Service(1).name);
    EXPECT_EQ(0x100, mux.Service(1).pcrPid);  // its video
    EXPECT_EQ(0x100, mux.Service(0).pcrPid);  // no video: the output's first stream
}

// ------------------------------------------------------------------ tables

TEST_F(TsMux, TablesPrecedeFirstPesAndMatchTheirLayout)
{
    // Puts the PCR on audio, so the video PID's first packet carries no PCR.
    setup.options.pcr_by_audio = 1;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    // One small frame is enough to make the muxer send every table before the PES.
    ASSERT_EQ(0, Write(0, Nal(0x41, 100), 9000, 9000));
    std::vector<Packet> pk = Packets();
    ASSERT_GE(pk.size(), 5u);
    // Expected PID order of the first five packets: SDT, NIT, PAT, PMT, then the video PES.
    const int order[] = {0x11, 0x10, 0x00, 0x1000, 0x100};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(order[i], pk[i].Pid()) << i;
        // Each of the four table packets is the first on its PID, so its continuity counter is 0.
        // Its payload_unit_start_indicator (bit 0x40 of byte 1) is set. Byte 3 is 0x10: payload
        // only, counter 0. Each section starts right after a zero pointer_field.
        if (i < 4) {
            EXPECT_EQ(0, pk[i].Cc());
            EXPECT_EQ(0x40, pk[i].p[1] & 0x40);
            EXPECT_EQ(0x10, pk[i].p[3]);
            EXPECT_EQ(0, pk[i].p[4]);  // pointer_field
        }
    }
    // Whole sections, CRC included, compared byte for byte with what the muxer sent on each PID.
    struct {
        const char* name;
        int pid;
        Bytes section;
    } cases[] = {
        {"PAT", 0x00, WithCrc(Hex("00 B0 0D 00 01 C1 00 00 00 01 F0 00"))},
        {"PMT", 0x1000, WithCrc(Hex("02 B0 17 00 01 C1 00 00 E1 01 F0 00 1B E1 00 F0 00 0F E1 01 F0 00"))},
        {"SDT", 0x11,
         WithCrc(Cat({Hex("42 F0 25 00 01 C1 00 00 FF 01 FF 00 01 FC 80 14 48 12 01 06"),
                      Bytes{'F', 'F', 'm', 'p', 'e', 'g'}, Hex("09"),
                      Bytes{'S', 'e', 'r', 'v', 'i', 'c', 'e', '0', '1'}}))},
        {"NIT without name", 0x10, WithCrc(Hex("40 F0 0D 00 80 C1 00 00 F0 00 F0 00"))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One write yields exactly one copy of each table.
        std::vector<Bytes> secs = Sections(pk, c.pid);
        ASSERT_EQ(1u, secs.size());
        EXPECT_EQ(c.section, secs[0]);
    }
    // the rest of a table packet is 0xFF
    for (int i = 5 + 13 + 4; i < 188; i++) {
        // pk[2] is the PAT packet in the order checked above.
        ASSERT_EQ(0xFF, pk[2].p[i]) << i;
    }
}

TEST_F(TsMux, ConfiguredIdsNamesAndVersionReachTheTables)
{
    // Transport stream, network and service ids, the service type and the table version are all
    // set away from their defaults. Each must show up in the sections below.
    setup.options.mpegts_transport_stream_id = 11;
    setup.options.mpegts_original_network_id = 12;
    setup.options.mpegts_network_id = 13;
    setup.options.mpegts_service_type = 0x19;
    setup.options.tables_version = 31;
    std::string net = "abc";
    // netname points into `net`, which lives until the end of the test, past both Init and Write.
    setup.options.netname = net.data();
    setup.programs = {{5, {0}, "Velna-1", "Velna"}};
    ASSERT_EQ(0, Init({Video(AV_CODEC_ID_H264, 33)}));
    ASSERT_EQ(0, Write(0, Nal(0x41, 100), 0, 0));
    std::vector<Packet> pk = Packets();
    EXPECT_EQ(WithCrc(Hex("40 F0 12 00 0D FF 00 00 F0 05 40 03 61 62 63 F0 00")), Sections(pk, 0x10).at(0));
    EXPECT_EQ(WithCrc(Hex("00 B0 0D 00 0B FF 00 00 00 05 F0 00")), Sections(pk, 0).at(0));
    EXPECT_EQ(WithCrc(Cat({Hex("42 F0 22 00 0B FF 00 00 00 0C FF 00 05 FC 80 11 48 0F 19 05"),
                           Bytes{'V', 'e', 'l', 'n', 'a'}, Hex("07"), Bytes{'V', 'e', 'l', 'n', 'a', '-', '1'}})),
              Sections(pk, 0x11).at(0));
    // In a PMT section, bytes 3 and 4 hold the program number (5 here). Byte 5 packs two reserved
    // bits, the 5-bit version and current_next_indicator. With version 31 and the indicator set,
    // every bit of byte 5 is 1.
    const Bytes pmt = Sections(pk, 0x1000).at(0);
    EXPECT_EQ(0xFF, pmt[5]);
    EXPECT_EQ(Hex("00 05"), Bytes(pmt.begin() + 3, pmt.begin() + 5));
}

TEST_F(TsMux, LongNamesAreCutOnCharacterBoundaries)
{
    struct {
        const char* name;
        std::string in;
        size_t max;
        std::string want;
    } cases[] = {
        {"short name stays", "Velna", 10, "Velna"},
        {"utf-8 keeps whole characters", "ab\xC3\xA9\xC3\xA9", 5, "ab\xC3\xA9"},
        {"utf-8 three-byte character", "a\xE4\xB8\xAD\xE4\xB8\xAD", 6, "a\xE4\xB8\xAD"},
        {"gb2312 keeps pairs",
         "\x13"
         "a\xD6\xD0\xB9\xFA",
         5,
         "\x13"
         "a\xD6\xD0"},
        {"gb2312 single bytes",
         "\x13"
         "abcdef",
         4,
         "\x13"
         "abc"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // g_TsCutName cuts to at most `max` bytes without splitting a character. For "ab" followed
        // by two 2-byte characters and a limit of 5, the first character gives 4 bytes and the
        // second would give 6, so one is kept. The GB2312 cases begin with the 0x13 byte, after
        // which the cut keeps two-byte pairs whole.
        EXPECT_EQ(c.want, g_TsCutName(c.in, c.max));
    }

    // in the SDT the service name gives way first, then the provider
    struct {
        const char* name;
        size_t provider, service;
        size_t wantProvider, wantService;
    } sdt[] = {{"service cut", 200, 100, 200, 52}, {"provider cut", 300, 10, 252, 0}};
    for (auto& c : sdt) {
        SCOPED_TRACE(c.name);
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        // The strings live through this iteration's Init, which reads the names through c_str.
        std::string prov(c.provider, 'p'), serv(c.service, 's');
        s.programs = {{1, {0}, serv.c_str(), prov.c_str()}};
        s.streams = {Video()};
        ASSERT_EQ(0, m.Init(s));
        EXPECT_EQ(c.wantProvider, m.Service(0).provider.size());
        EXPECT_EQ(c.wantService, m.Service(0).name.size());
    }

    // A 300-byte network name is cut to 255 bytes, the most a descriptor length byte can hold.
    std::string net(300, 'n');
    setup.options.netname = net.data();
    ASSERT_EQ(0, Init({Video()}));
    ASSERT_EQ(0, Write(0, Nal(0x41, 50), 0, 0));
    const Bytes nit = Sections(Packets(), 0x10).at(0);
    EXPECT_EQ(0x40, nit[10]);
    EXPECT_EQ(255, nit[11]);
    // Expected NIT size: the 8 bytes up to the descriptor loop length, its 2 bytes, the
    // descriptor's tag and length, 255 bytes of name, 2 bytes of transport stream loop length and
    // the 4-byte CRC.
    EXPECT_EQ(8u + 2 + 2 + 255 + 2 + 4, nit.size());
}

TEST_F(TsMux, TablesRepeatByPacketCountOrTime)
{
    struct {
        const char* name;
        double patPeriod;
        int frames;
        int wantPat, wantSdt;
    } cases[] = {
        // one transport packet per frame: PAT every 40, SDT every 200
        {"packet counts", 2147483647.0, 400, 10, 2},
        // 0.1 s per frame: the time limit of 0.5 s rules the PAT
        {"time limit", 0.5, 100, 20, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        // A period near INT_MAX seconds leaves only the packet counts in force. 0.5 s lets the
        // time limit fire first.
        s.options.pat_period = c.patPeriod;
        s.streams = {Video()};
        ASSERT_EQ(0, m.Init(s));
        const Bytes frame = Nal(0x41, 100);
        for (int i = 0; i < c.frames; i++) {
            // Each 100-byte frame plus delimiter and PES header fits in one transport packet, and
            // the stamps step by 9000 ticks, or 0.1 s at 90 kHz.
            ST_TS_PACKET_T p = {0, frame.data(), (int)frame.size(), i * 9000LL, i * 9000LL, 0, -1, 0};
            ASSERT_EQ(0, m.WritePacket(p));
        }
        std::vector<Packet> pk = Packets();
        EXPECT_EQ((size_t)c.wantPat, Sections(pk, 0).size());
        EXPECT_EQ((size_t)c.wantPat, Sections(pk, 0x1000).size());
        EXPECT_EQ((size_t)c.wantSdt, Sections(pk, 0x11).size());
        EXPECT_EQ((size_t)c.wantSdt, Sections(pk, 0x10).size());
        // Table repetition must not disturb any PID's continuity counters.
        EXPECT_EQ(0, ContinuityErrors(pk));
    }
}

TEST_F(TsMux, KeyFrameAfterNonKeyForcesPatAndPmt)
{
    // Only a key frame that follows a non-key frame forces PAT and PMT again. Frames at 0 and 3000
    // are both key, frames at 6000 and 9000 are non-key then key, so the tables go out at the
    // start and once more at 9000.
    ASSERT_EQ(0, Init({Video()}));
    ASSERT_EQ(0, Write(0, Nal(0x65, 100), 0, 0, true));
    ASSERT_EQ(0, Write(0, Nal(0x65, 100), 3000, 3000, true));  // key after key: no force
    ASSERT_EQ(0, Write(0, Nal(0x41, 100), 6000, 6000));
    ASSERT_EQ(0, Write(0, Nal(0x65, 100), 9000, 9000, true));
    EXPECT_EQ(2u, Sections(Packets(), 0).size());
}

TEST_F(TsMux, DisablePsiSendsNoTables)
{
    // With PSI disabled, 300 frames, far beyond the PAT period of 40 packets, still produce
    // nothing but video packets.
    setup.options.disable_psi = 1;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(0, Write(0, Nal(0x41, 100), i * 3600LL, i * 3600LL));
    }
    for (const Packet& p : Packets()) {
        ASSERT_EQ(0x100, p.Pid());
    }
}

TEST_F(TsMux, InitialDiscontinuityMarksFirstPacketOfEveryPid)
{
    // With this flag, the first packet on every PID carries a 1-byte adaptation field whose
    // discontinuity_indicator (0x80) is set. Later packets do not.
    setup.options.mpegts_flags = ORV_TS_FLAG_INITIAL_DISCONTINUITY;
    ASSERT_EQ(0, Init({Video()}));
    ASSERT_EQ(0, Write(0, Nal(0x41, 100), 0, 0));
    ASSERT_EQ(0, Write(0, Nal(0x41, 100), 3600, 3600));
    std::vector<Packet> pk = Packets();
    for (int pid : {0x11, 0x10, 0x00, 0x1000}) {
        const Packet p = OnPid(pid).at(0);
        // Bytes 3 to 6: adaptation field plus payload with counter 0, adaptation length 1, the
        // indicator, and the zero pointer_field.
        EXPECT_EQ(Hex("30 01 80 00"), Bytes(p.p + 3, p.p + 7)) << pid;
    }
    std::vector<Packet> v = OnPid(0x100);
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(0x80, v[0].AdaptationFlags() & 0x80);
    EXPECT_EQ(0, v[1].AdaptationFlags() & 0x80);
}

// ------------------------------------------------------------------ PES

TEST_F(TsMux, VideoPesHeaderDelimiterAndStuffing)
{
    // Puts the PCR on audio, so the video packets checked here carry no PCR adaptation field that
    // would shift the layout.
    setup.options.pcr_by_audio = 1;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    const Bytes frame = Nal(0x41, 1000);
    // PTS 90000 and DTS 86400, one 25 fps picture (3600 ticks) apart, so both stamps are written.
    ASSERT_EQ(0, Write(0, frame, 90000, 86400));
    std::vector<Packet> v = OnPid(0x100);
    // 6 delimiter bytes + 1000: 165 in the first packet, 4 full, 105 in the last
    ASSERT_EQ(6u, v.size());
    EXPECT_EQ(Hex("47 41 00 10"), Bytes(v[0].p, v[0].p + 4));
    EXPECT_EQ(Hex("00 00 01 E0 00 00 80 C0 0A 31 00 05 BF 21 11 00 05 A3 01 00 00 00 01 09 F0 00 00 00 01 41"),
              Bytes(v[0].p + 4, v[0].p + 4 + 30));
    Bytes joined;
    for (size_t i = 0; i < v.size(); i++) {
        // Continuity counters on the video PID run 0 to 5, with no gap.
        EXPECT_EQ((int)i, v[i].Cc());
        const Bytes pl = PesOf(v[i]);
        joined.insert(joined.end(), pl.begin(), pl.end());
    }
    // Skips the 19-byte PES header: 9 bytes up to and including the header length, then 5 bytes
    // each for PTS and DTS. What follows must be the muxer's access unit delimiter and then the
    // frame unchanged.
    EXPECT_EQ(Cat({Hex("00 00 00 01 09 F0"), frame}), Bytes(joined.begin() + 19, joined.end()));
    // last packet: 184 - 105 = 79 bytes of adaptation field
    EXPECT_EQ(0x30, v[5].p[3] & 0xF0);
    // adaptation_field_length counts the bytes after itself: a flags byte of 0 and 77 bytes of
    // 0xFF stuffing, from index 6 to index 82.
    EXPECT_EQ(78, v[5].p[4]);
    EXPECT_EQ(0x00, v[5].p[5]);
    EXPECT_EQ(0xFF, v[5].p[6]);
    EXPECT_EQ(0xFF, v[5].p[82]);
}

TEST_F(TsMux, AccessUnitDelimiterAndParameterSets)
{
    // Start-code NAL units for H.264 (types 0x67, 0x68, 0x65, 0x09) and HEVC parameter sets and
    // IDR. Their concatenations serve as the streams' extradata.
    const Bytes sps = Nal(0x67, 12), pps = Nal(0x68, 8), idr = Nal(0x65, 300), aud = Nal(0x09, 6);
    const Bytes vps5 = Nal(0x40, 20), sps5 = Nal(0x42, 20), pps5 = Nal(0x44, 10), idr5 = Nal(0x26, 300);
    const Bytes h264Config = Cat({sps, pps}), hevcConfig = Cat({vps5, sps5, pps5});
    const Bytes audH264 = Hex("00 00 00 01 09 F0"), audHevc = Hex("00 00 00 01 46 01 50");
    struct {
        const char* name;
        AVCodecID codec;
        Bytes config;
        Bytes frame;
        bool key;
        Bytes want;
    } cases[] = {
        {"h264 key frame with its own SPS", AV_CODEC_ID_H264, h264Config, Cat({sps, pps, idr}), true,
         Cat({audH264, sps, pps, idr})},
        {"h264 IDR without SPS gets the configuration", AV_CODEC_ID_H264, h264Config, idr, true,
         Cat({audH264, sps, pps, idr})},
        {"h264 non-key gets no configuration", AV_CODEC_ID_H264, h264Config, Nal(0x41, 50), false,
         Cat({audH264, Nal(0x41, 50)})},
        {"h264 configuration not in start-code form", AV_CODEC_ID_H264, Hex("01 64 00 1F FF"), idr, true,
         Cat({audH264, idr})},
        {"h264 own delimiter kept", AV_CODEC_ID_H264, h264Config, Cat({aud, idr}), true, Cat({aud, idr})},
        {"hevc key frame with VPS", AV_CODEC_ID_HEVC, hevcConfig, Cat({vps5, sps5, pps5, idr5}), true,
         Cat({audHevc, vps5, sps5, pps5, idr5})},
        {"hevc key frame without VPS", AV_CODEC_ID_HEVC, hevcConfig, idr5, true, Cat({audHevc, hevcConfig, idr5})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        // Without tables, every packet is video, so all payloads join into one PES.
        s.options.disable_psi = 1;
        ST_TS_STREAM_DESC_T d = Video(c.codec);
        d.extradata = c.config.data();
        d.extradataSize = (int)c.config.size();
        s.streams = {d};
        ASSERT_EQ(0, m.Init(s));
        // One frame per case, key or not, with PTS and DTS both 0.
        ST_TS_PACKET_T p = {0, c.frame.data(), (int)c.frame.size(), 0, 0, c.key ? AV_PKT_FLAG_KEY : 0, -1, 0};
        ASSERT_EQ(0, m.WritePacket(p));
        Bytes joined;
        for (const Packet& pk : Packets()) {
            const Bytes pl = PesOf(pk);
            joined.insert(joined.end(), pl.begin(), pl.end());
        }
        ASSERT_GT(joined.size(), 14u);
        // Skips a 14-byte header, the length of a PES header with a PTS only, and compares the
        // rest: delimiter, any parameter sets inserted, then the frame. Configuration that does
        // not start with a start code (the "01 64" case) is not inserted.
        EXPECT_EQ(c.want, Bytes(joined.begin() + 14, joined.end()));
    }
}

TEST_F(TsMux, AudioPesWithPcrAndStuffing)
{
    setup.options.pcr_by_audio = 1;
    // Audio carries the PCR.
    ASSERT_EQ(0, Init({Video(), Audio()}));
    const Bytes frame = Adts(300);
    ASSERT_EQ(0, Write(1, frame, 3600, 3600));
    // With a mux delay of 0 the audio frame still waits in the muxer's queue. TsFlushQueued sends
    // it and returns 1 here.
    EXPECT_TRUE(OnPid(0x101).empty());  // queued until the next packet
    EXPECT_EQ(1, mux.TsFlushQueued());
    std::vector<Packet> a = OnPid(0x101);
    ASSERT_EQ(2u, a.size());
    // The first audio packet carries a PCR in a 7-byte adaptation field and starts the PES. The
    // frame's first 162 bytes (188 - 26) follow the header.
    EXPECT_EQ(Hex("47 41 01 30 07 10 00 00 07 08 7E 00 00 00 01 C0 01 34 80 80 05 21 00 01 1C 21"),
              Bytes(a[0].p, a[0].p + 26));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 162), Bytes(a[0].p + 26, a[0].p + 188));
    // The second packet holds the remaining 138 bytes of the 300-byte frame. Its adaptation field
    // is 45 bytes: a zero flags byte and 44 bytes of 0xFF, so 6 + 44 + 138 = 188.
    EXPECT_EQ(Hex("47 01 01 31 2D 00"), Bytes(a[1].p, a[1].p + 6));
    EXPECT_EQ(Bytes(44, 0xFF), Bytes(a[1].p + 6, a[1].p + 50));
    EXPECT_EQ(Bytes(frame.begin() + 162, frame.end()), Bytes(a[1].p + 50, a[1].p + 188));
}

TEST_F(TsMux, PcrRidesOnEveryAudioPesAndKeyVideoGetsRandomAccessOnly)
{
    setup.options.pcr_by_audio = 1;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    // The video key frame gets only random_access_indicator (0x40) and no PCR, since the PCR lives
    // on audio.
    ASSERT_EQ(0, Write(0, Nal(0x65, 100), 0, 0, true));
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(0, Write(1, Adts(200), i * 1920LL, i * 1920LL, true));
    }
    mux.TsFlushQueued();
    const Packet v = OnPid(0x100).at(0);
    EXPECT_EQ(0x40, v.AdaptationFlags());
    std::vector<Packet> a = OnPid(0x101);
    int n = 0;
    for (const Packet& p : a) {
        if (p.Start()) {
            // Every audio PES start has random access and PCR flags (0x40 | 0x10). With no mux
            // delay, the PCR equals the DTS in 27 MHz units: frame n gives n * 1920 * 300.
            EXPECT_EQ(0x50, p.AdaptationFlags());
            EXPECT_EQ(n * 1920LL * 300, p.Pcr());
            n++;
        } else {
            EXPECT_FALSE(p.HasPcr());
        }
    }
    EXPECT_EQ(5, n);
}

// A receiver's view of the timing: the PCR interpolated over the packets
// between two PCRs of one run (a PCR marked discontinuous begins the next)
// gives each byte's arrival. Every access unit (here a PES packet) must have
// arrived by its DTS, PCRs may lie at most 40 ms apart, and audio must
// arrive before it is due.
struct TsTiming {
    // PES packets whose last packet arrived after their DTS.
    int lateUnits = 0;
    int64_t leastMargin = INT64_MAX;  // DTS less arrival of the last packet, 27 MHz
    int64_t longestPcrGap = 0;
    int64_t leastAudioLead = INT64_MAX;  // audio PTS less the PCR at its start
    int64_t longestPcrLag = 0;           // a PES packet's DTS less the last PCR before it
    int pcrs = 0;
};

// Reads the PTS from payload bytes 9 to 13, or the DTS from bytes 14 to 18 when PTS_DTS_flags (the
// top bits of byte 7) are both set. The 33-bit value is assembled from five bytes, dropping the
// marker bits. Asking for a DTS of a PES without one gives its PTS.
int64_t PesTime(const Packet& p, bool wantDts)
{
    const uint8_t* q = p.Payload();
    auto stamp = [](const uint8_t* t) {
        return ((int64_t)(t[0] & 0x0E) << 29) | ((int64_t)t[1] << 22) | ((int64_t)(t[2] & 0xFE) << 14) |
               ((int64_t)t[3] << 7) | (t[4] >> 1);
    };
    const bool hasDts = (q[7] & 0xC0) == 0xC0;
    return wantDts && hasDts ? stamp(q + 14) : stamp(q + 9);
}

// Collects the PCRs of `pcrPid` with their packet indices and run starts. It takes gaps between
// PCRs within a run, then walks the video and audio PES packets. Each PES's DTS is compared with
// the interpolated arrival of its last packet.
TsTiming MeasureTiming(const std::vector<Packet>& pk, int pcrPid, int videoPid, int audioPid)
{
    std::vector<std::pair<size_t, int64_t>> pcr;  // packet index, value
    std::vector<bool> begins;                     // the PCR begins a run
    for (size_t i = 0; i < pk.size(); i++) {
        if (pk[i].Pid() == pcrPid && pk[i].HasPcr()) {
            pcr.emplace_back(i, pk[i].Pcr());
            // A set discontinuity_indicator marks this PCR as the start of a new run.
            begins.push_back(pk[i].AdaptationFlags() & 0x80);
        }
    }
    TsTiming t;
    t.pcrs = (int)pcr.size();
    // A PCR that starts a run is not compared with the one before, so a marked jump is not counted
    // as a gap.
    for (size_t k = 1; k < pcr.size(); k++) {
        if (!begins[k]) {
            t.longestPcrGap = std::max(t.longestPcrGap, pcr[k].second - pcr[k - 1].second);
        }
    }
    // Gives packet i's arrival by linear interpolation of PCR value over packet index between the
    // PCRs around it. lower_bound with (i, INT64_MIN) finds the first PCR at index i or later, so
    // a PCR packet gets its own value. For PCRs of 0 at packet 10 and 27000 at packet 20, packet
    // 15 gets 13500.
    auto arrival = [&](size_t i) -> int64_t {
        auto next = std::lower_bound(pcr.begin(), pcr.end(), std::make_pair(i, INT64_MIN));
        if (next == pcr.begin() || next == pcr.end() || begins[next - pcr.begin()]) {
            return INT64_MIN;  // not between two PCRs of a run: not measured
        }
        auto prev = next - 1;
        return prev->second +
               (next->second - prev->second) * (int64_t)(i - prev->first) / (int64_t)(next->first - prev->first);
    };
    // each PES: its DTS, then its last packet
    std::map<int, std::pair<int64_t, size_t>> open;  // pid: DTS, last packet
    // Ends the open PES on `pid`: its DTS in 27 MHz units less the arrival of its last packet is
    // its margin, and a negative margin counts as late. Unmeasured arrivals are skipped.
    auto close = [&](int pid) {
        auto it = open.find(pid);
        if (it == open.end()) {
            return;
        }
        const int64_t at = arrival(it->second.second);
        if (at != INT64_MIN) {
            const int64_t margin = it->second.first * 300 - at;
            t.leastMargin = std::min(t.leastMargin, margin);
            t.lateUnits += margin < 0;
        }
        open.erase(it);
    };
    int64_t lastPcr = INT64_MIN;
    for (size_t i = 0; i < pk.size(); i++) {
        const int pid = pk[i].Pid();
        if (pid == pcrPid && pk[i].HasPcr()) {
            lastPcr = pk[i].Pcr();
        }
        // Only video and audio packets that carry payload matter. Adaptation-only packets, such as
        // PCR-only ones, are skipped.
        if ((pid != videoPid && pid != audioPid) || !pk[i].HasPayload()) {
            continue;
        }
        // A new PES start closes the previous one on its PID. A PES still open when the packets
        // end is not measured.
        if (pk[i].Start()) {
            close(pid);
            open[pid] = {PesTime(pk[i], true), i};
            if (lastPcr != INT64_MIN) {
                // How far this PES's DTS lies ahead of the latest PCR seen before it.
                t.longestPcrLag = std::max(t.longestPcrLag, PesTime(pk[i], true) * 300 - lastPcr);
            }
            const int64_t at = arrival(i);
            if (pid == audioPid && at != INT64_MIN) {
                // Audio lead uses the PTS, the time the sound is played.
                t.leastAudioLead = std::min(t.leastAudioLead, PesTime(pk[i], false) * 300 - at);
            }
        } else if (open.count(pid)) {
            // Tracks the last packet of the open PES so its arrival can be measured at close.
            open[pid].second = i;
        }
    }
    return t;
}

TEST_F(TsMux, EveryAccessUnitArrivesBeforeItsDtsAndPcrsStayWithin40Ms)
{
    setup.options.pcr_by_audio = 1;
    // A 20 ms mux delay, which the margin check halves to 10 ms.
    setup.maxDelayUs = 20000;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    // 4 s at 25 pictures and 46.875 sound frames a second, in decoding order,
    // the first three pictures before any sound (as at an output's start),
    // with sound missing for 300 ms, pictures for 200 ms, and both for 120 ms
    auto soundLost = [](int64_t t) { return (t >= 90000 && t < 117000) || (t >= 306000 && t < 316800); };
    // Pictures are missing from 2.0 to 2.2 s.
    auto pictureLost = [](int64_t t) { return (t >= 180000 && t < 198000) || (t >= 306000 && t < 316800); };
    int64_t nextPicture = 3600, nextSound = 7200;
    while (nextPicture < 360000 || nextSound < 360000) {
        // A sound frame is written before the picture whose DTS (its PTS less 3600) lies above it.
        // Starting at 3600 and 7200, the test writes the first three pictures (DTS 0, 3600, 7200)
        // before the sound at 7200 qualifies.
        if (nextSound < nextPicture - 3600) {
            if (!soundLost(nextSound)) {
                ASSERT_EQ(0, Write(1, Adts(300), nextSound, nextSound, true));
            }
            nextSound += 1920;
        } else {
            if (!pictureLost(nextPicture)) {
                // One key picture per second: PTS 3600, 93600 and so on.
                const bool key = nextPicture % 90000 == 3600;
                // DTS: the previous picture's PTS
                ASSERT_EQ(0,
                          Write(0, Nal(key ? 0x65 : 0x41, key ? 40000 : 6000), nextPicture, nextPicture - 3600, key));
            }
            nextPicture += 3600;
        }
    }
    mux.TsFlushQueued();

    const TsTiming t = MeasureTiming(Packets(), 0x101, 0x100, 0x101);
    // Four seconds of about 47 sound PES a second, less the losses, give well over 150 PCRs.
    ASSERT_GT(t.pcrs, 150);
    EXPECT_EQ(0, t.lateUnits) << "least margin " << t.leastMargin / 27000.0 << " ms";
    EXPECT_GE(t.leastMargin, 10 * 27000) << "half the mux delay";
    EXPECT_LE(t.longestPcrGap, 40 * 27000) << t.longestPcrGap / 27000.0 << " ms";
    // the clock keeps up with the stream while sound is missing: within the
    // mux delay, a PCR period and a frame
    EXPECT_LE(t.longestPcrLag, 100 * 27000) << t.longestPcrLag / 27000.0 << " ms";
    EXPECT_GT(t.leastAudioLead, 0) << t.leastAudioLead / 27000.0 << " ms";
    EXPECT_EQ(0, ContinuityErrors(Packets()));
}

// Frames as a channel's muxer thread writes them: pictures coded 7 ms after
// they were taken (decoded a frame before they are shown); sound frames of
// 1024 samples at 48 kHz, 23 ms after theirs, held in the output's
// interleaver until the picture after them in decoding order comes, so that
// they leave in a burst with each picture. `atUs` is the clock the frames
// were stamped by, the time stamps (90 kHz) are those stamps; the first is
// taken at kFramesFromUs on that clock.
struct ChannelFrame {
    // When the frame reaches the muxer, in microseconds on the frames' clock.
    int64_t atUs;
    int stream;  // 0 video, 1 audio
    int64_t pts;
    int64_t dts;
    bool key;
    int size;
    int64_t stalledFromUs;  // the writer did not run from then until this frame (-1: it ran)
};

// The frames' clock starts at 10 s, so the 90 kHz stamps start at 900000.
const int64_t kFramesFromUs = 10000000;

// Sound frames are taken every 1024/48000 s (21333 µs after integer division) and reach the writer
// 23 ms later. Only those taken in [soundFromUs, soundUntilUs) are kept. Pictures come every
// 1000000/fps µs, ready 7 ms after being taken, with the DTS one period before the PTS. The
// picture at lateAtUs comes lateUs later. Stamps convert µs to 90 kHz by * 9 / 100.
std::vector<ChannelFrame> ChannelFrames(int64_t untilUs, int fps, int64_t soundFromUs, int64_t soundUntilUs,
                                        int64_t lateAtUs = -1, int64_t lateUs = 0)
{
    const int64_t base = kFramesFromUs;
    std::vector<ChannelFrame> sound;
    // The loop counts frames by when they were taken, multiplying before dividing so no rounding
    // builds up.
    for (int64_t n = 0; n * 1024 * 1000000 / 48000 < untilUs; n++) {
        const int64_t taken = n * 1024 * 1000000 / 48000;
        if (taken >= soundFromUs && taken < soundUntilUs) {
            const int64_t ts = (base + taken) * 9 / 100;
            sound.push_back({base + taken + 23000, 1, ts, ts, true, 300, -1});
        }
    }
    std::vector<ChannelFrame> out;
    size_t next = 0;
    const int64_t period = 1000000 / fps;
    int64_t coded = 0;  // the encoder codes one picture after the other
    for (int64_t k = 0; k * period < untilUs; k++) {
        const int64_t taken = base + k * period;
        const bool key = k % fps == 0;
        // The running maximum keeps pictures in order: a late picture delays every picture coded
        // after it until they catch up.
        coded = std::max(coded, taken + 7000 + (k * period == lateAtUs ? lateUs : 0));
        const ChannelFrame picture = {coded, 0, taken * 9 / 100, (taken - period) * 9 / 100, key, key ? 40000 : 6000,
                                      -1};
        // Every sound frame whose DTS lies below this picture's DTS goes out just before it.
        for (; next < sound.size() && sound[next].dts < picture.dts; next++) {
            ChannelFrame a = sound[next];
            // Held sound cannot leave before the picture that releases it.
            a.atUs = std::max(a.atUs, picture.atUs);
            out.push_back(a);
        }
        out.push_back(picture);
    }
    return out;
}

Bytes FrameData(const ChannelFrame& f)
{
    // Key pictures get an IDR slice header, others a non-IDR one, and sound gets a fake ADTS
    // frame.
    return f.stream ? Adts(f.size) : Nal(f.key ? 0x65 : 0x41, f.size);
}

// A live output's muxer with a clock of the test's own and the channel's
// latency, sending its packets in datagrams of 7 as the UDP, RTP and RTSP
// outputs do: a packet arrives when its datagram is full.
class TsMuxLiveOutput : public TsMux
{
protected:
    // Builds on the base set-up, then adds the options of a live output. Datagrams hold 7 packets,
    // the PCR latency is 150000 µs and the mux delay 20 ms. The muxer's clock reads the fixture's
    // nowUs.
    void SetUp() override
    {
        TsMux::SetUp();
        setup.options.pcr_by_audio = 1;
        setup.options.datagram_packets = 7;
        setup.options.pcr_latency = 150000;
        setup.maxDelayUs = 20000;
        setup.clock = [](void* arg) { return *static_cast<int64_t*>(arg); };
        setup.clockArg = &nowUs;
        setup.sink = &TsMuxLiveOutput::SendSink;
    }

    // Keeps the base capture, then adds one arrival entry per sink call. ViewPcrs indexes arrivals
    // by packet, so this counts one packet per call. On every seventh entry, all seven packets of
    // the datagram get the current time.
    static void SendSink(void* arg, const uint8_t* data, int size)
    {
        TsMuxLiveOutput* self = static_cast<TsMuxLiveOutput*>(arg);
        Sink(arg, data, size);
        self->arrival.push_back(-1);
        if (self->arrival.size() % 7 == 0) {
            std::fill(self->arrival.end() - 7, self->arrival.end(), self->nowUs);
        }
    }

    // The channel's muxer thread: each frame is written when it comes; while
    // none comes the muxer gets its tick as often as it asks for one, unless
    // the thread is stalled.
    void Run(const std::vector<ChannelFrame>& frames, int64_t endUs)
    {
        for (const ChannelFrame& f : frames) {
            // Ticks until the frame comes or, for a stalled writer, only until the stall begins.
            // The clock then jumps to the frame's arrival with no ticks in between.
            TickUntil(f.stalledFromUs >= 0 ? f.stalledFromUs : f.atUs);
            // The clock never goes back, even when ticking already passed the frame's arrival.
            nowUs = std::max(nowUs, f.atUs);
            ASSERT_EQ(0, Write(f.stream, FrameData(f), f.pts, f.dts, f.key)) << "frame at " << f.atUs;
        }
        TickUntil(endUs);
    }

    // Asks the muxer for its tick and advances the clock by the wait it returns. A negative wait
    // is read as 20 ms, and any wait is at least 500 µs. The loop stops without moving the clock
    // once the next tick would reach `untilUs`.
    void TickUntil(int64_t untilUs)
    {
        for (;;) {
            const int64_t wait = mux.Tick();
            const int64_t next = nowUs + std::max<int64_t>(wait < 0 ? 20000 : wait, 500);
            if (next >= untilUs) {
                return;
            }
            nowUs = next;
        }
    }

    int64_t nowUs = 0;
    // Aligned with Packets() by index.
    std::vector<int64_t> arrival;  // per packet, when its datagram left; -1 not yet
};

// What a receiver sees of the PCRs of the PCR PID: how far apart by value
// and by arrival within a run (PCRs between two marked discontinuous), how
// many are marked, whether any fails to rise, how far arrival less PCR (µs)
// moves within a run, from `fromUs` to `untilUs`, and the first and last
// arrival less PCR there.
struct TsPcrView {
    int pcrs = 0;
    int notRising = 0;
    int marked = 0;
    int64_t longestByValue = 0;
    int64_t longestByArrival = 0;
    int64_t spreadUs = 0;
    int64_t firstLagUs = INT64_MIN, lastLagUs = INT64_MIN;
};

// Walks the PCRs of `pid` in order. Marked PCRs are counted and start a new run. Others are
// compared with the PCR before them, by value and by arrival. Inside the window, the spread of
// arrival less PCR in µs is tracked within each run, along with the first and last such lag.
TsPcrView ViewPcrs(const std::vector<Packet>& pk, const std::vector<int64_t>& arrival, int pid, int64_t fromUs = 0,
                   int64_t untilUs = INT64_MAX)
{
    TsPcrView v;
    int64_t lastValue = INT64_MIN, lastArrival = -1, least = INT64_MAX, most = INT64_MIN;
    for (size_t i = 0; i < pk.size(); i++) {
        if (pk[i].Pid() != pid || !pk[i].HasPcr()) {
            continue;
        }
        v.pcrs++;
        const int64_t value = pk[i].Pcr();
        // Packets past the recorded arrivals, or with no arrival at all, count as not yet arrived.
        const int64_t at = i < arrival.size() ? arrival[i] : -1;
        if (pk[i].AdaptationFlags() & 0x80) {
            v.marked++;
            // A marked PCR resets the spread, so it measures only within one run.
            least = INT64_MAX;
            most = INT64_MIN;
        } else if (lastValue != INT64_MIN) {
            // the PCR runs modulo 2^33 base ticks
            const int64_t wrap = (1LL << 33) * 300;
            // Folds the difference into [-wrap/2, wrap/2), so a PCR that wrapped past 2^33 base
            // ticks still counts as a small rise rather than a huge fall.
            const int64_t step = ((value - lastValue) % wrap + wrap + wrap / 2) % wrap - wrap / 2;
            v.notRising += step <= 0;
            v.longestByValue = std::max(v.longestByValue, step);
            if (at >= 0 && lastArrival >= 0) {
                v.longestByArrival = std::max(v.longestByArrival, at - lastArrival);
            }
        }
        if (at >= fromUs && at < untilUs) {
            // PCR / 27 turns 27 MHz ticks into µs.
            least = std::min(least, at - value / 27);
            most = std::max(most, at - value / 27);
            v.spreadUs = std::max(v.spreadUs, most - least);
            v.lastLagUs = at - value / 27;
            if (v.firstLagUs == INT64_MIN) {
                v.firstLagUs = v.lastLagUs;
            }
        }
        lastValue = value;
        lastArrival = at;
    }
    return v;
}

TEST_F(TsMux, PcrsRiseWhilePicturesRunAheadOfTheSoundQueued)
{
    // the interleaving of a channel at rest, with no clock but the time stamps
    setup.options.pcr_by_audio = 1;
    setup.maxDelayUs = 20000;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    // Three seconds at 25 fps with sound throughout, written at once in the channel's
    // interleaving.
    for (const ChannelFrame& f : ChannelFrames(3000000, 25, 0, INT64_MAX)) {
        ASSERT_EQ(0, Write(f.stream, FrameData(f), f.pts, f.dts, f.key));
    }
    // No arrivals are passed, so only the by-value checks apply and no lag is taken.
    const TsPcrView v = ViewPcrs(Packets(), {}, 0x101);
    EXPECT_GT(v.pcrs, 130);
    EXPECT_EQ(0, v.notRising) << "PCRs equal to or below the one before";
    EXPECT_LE(v.longestByValue, 40 * 27000);
    const TsTiming t = MeasureTiming(Packets(), 0x101, 0x100, 0x101);
    EXPECT_EQ(0, t.lateUnits);
}

TEST_F(TsMux, PcrRunsOnTheSoundsPidWithoutSoundAndMarksAJump)
{
    // without a clock the PCR follows the time stamps written
    struct {
        const char* name;
        int64_t soundFromUs, soundUntilUs;
        int64_t stallFromUs, stallUs;  // nothing is written in between
        // A 0.9 s gap in the stamps stays unmarked, while a 1.5 s gap must be marked exactly once.
        int jumpsMarked;
    } cases[] = {
        {"sound never starts", INT64_MAX, INT64_MAX, 0, 0, 0},
        {"sound stops", 0, 1000000, 0, 0, 0},
        {"both stop for 0.9 s", 0, INT64_MAX, 1000000, 900000, 0},
        {"both stop for 1.5 s", 0, INT64_MAX, 1000000, 1500000, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        s.options.pcr_by_audio = 1;
        s.maxDelayUs = 20000;
        s.streams = {Video(), Audio()};
        ASSERT_EQ(0, m.Init(s));
        for (const ChannelFrame& f : ChannelFrames(3000000, 25, c.soundFromUs, c.soundUntilUs)) {
            // Turns the 90 kHz PTS back into µs since the first frame, to find frames inside the
            // stall.
            const int64_t taken = f.pts * 100 / 9 - kFramesFromUs;
            if (taken >= c.stallFromUs && taken < c.stallFromUs + c.stallUs) {
                continue;
            }
            const Bytes data = FrameData(f);
            // `size` is the frame's own size, which matches FrameData's length.
            const ST_TS_PACKET_T p = {f.stream, data.data(), f.size, f.pts, f.dts, f.key ? AV_PKT_FLAG_KEY : 0, -1, 0};
            ASSERT_EQ(0, m.WritePacket(p));
        }
        const TsPcrView v = ViewPcrs(Packets(), {}, 0x101);
        EXPECT_GT(v.pcrs, 60);
        EXPECT_EQ(0, v.notRising);
        EXPECT_LE(v.longestByValue, 40 * 27000) << v.longestByValue / 27000.0 << " ms";
        EXPECT_EQ(c.jumpsMarked, v.marked) << "discontinuity_indicator on the PCR PID";
    }
}

TEST_F(TsMux, PcrFollowsTimeStampsBelowZeroWithoutMuxDelay)
{
    // Without a mux delay nothing holds the PCR back: it is each sound
    // PES's DTS, which may lie before zero and wraps as the clock does.
    setup.options.pcr_by_audio = 1;
    ASSERT_EQ(0, Init({Video(), Audio()}));
    for (int k = 0; k < 4; k++) {
        // Four sound frames from -90000, 1920 ticks apart. Each wraps modulo 2^33 into a PCR of
        // (2^33 - 90000 + n * 1920) * 300.
        ASSERT_EQ(0, Write(1, Adts(300), -90000 + k * 1920, -90000 + k * 1920, true));
    }
    mux.TsFlushQueued();
    int n = 0;
    for (const Packet& p : OnPid(0x101)) {
        if (p.HasPcr()) {
            EXPECT_EQ(((1LL << 33) - 90000 + n * 1920) * 300, p.Pcr());
            n++;
        }
    }
    EXPECT_EQ(4, n);
}

// A channel's frames as they come (LiveCase): a PCR that is the clock less a
// latency that changes only in a re-base, which it marks.
struct LiveCase {
    // Per case: frame rate, sound window, writer stall, one late picture, and how many PCRs must
    // be marked.
    const char* name;
    int fps;
    int64_t soundFromUs, soundUntilUs;
    int64_t stallFromUs, stallUs;  // the writer does not run, nothing comes
    int64_t lateAtUs, lateUs;      // this picture comes that late (-1: none)
    int marked;                    // PCRs marked discontinuous: re-bases, jumps
};

class TsMuxLive : public TsMuxLiveOutput, public ::testing::WithParamInterface<LiveCase>
{
};

TEST_P(TsMuxLive, PcrTellsWhenItsDatagramLeaves)
{
    const LiveCase& c = GetParam();
    // The live fixture's clock and datagram sink are in force.
    ASSERT_EQ(0, Init({Video(), Audio()}));
    std::vector<ChannelFrame> frames =
        ChannelFrames(4000000, c.fps, c.soundFromUs, c.soundUntilUs, c.lateAtUs, c.lateUs);
    int64_t ranUntil = -1;
    bool erased = false;
    for (auto it = frames.begin(); it != frames.end();) {
        const int64_t taken = it->pts * 100 / 9 - kFramesFromUs;
        // Frames taken during the stall are dropped. The first frame after a gap gets
        // stalledFromUs set to the arrival of the frame before the gap, so Run stops ticking
        // there.
        if (taken >= c.stallFromUs && taken < c.stallFromUs + c.stallUs) {
            it = frames.erase(it);
            erased = true;
            continue;
        }
        // the writer ran until the frame before the gap
        it->stalledFromUs = erased ? ranUntil : -1;
        erased = false;
        ranUntil = it->atUs;
        ++it;
    }
    // Keeps ticking 1.1 s past the last frame.
    Run(frames, frames.back().atUs + 1100000);
    const std::vector<Packet> pk = Packets();
    // Lags are taken only up to the last frame's arrival.
    const TsPcrView v = ViewPcrs(pk, arrival, 0x101, 0, frames.back().atUs);
    EXPECT_GT(v.pcrs, 100);
    EXPECT_EQ(0, v.notRising);
    EXPECT_EQ(c.marked, v.marked);
    // A stall breaks the clock's steady run, so these bounds apply only without one.
    if (!c.stallUs) {
        // each PCR is the clock less the latency when its datagram leaves
        EXPECT_LE(v.longestByValue, 40 * 27000) << v.longestByValue / 27000.0 << " ms";
        EXPECT_LE(v.longestByArrival, 40000) << v.longestByArrival / 1000.0 << " ms";
        EXPECT_LE(v.spreadUs, 1) << "arrival less PCR moves " << v.spreadUs << " us within a run";
    }
    const TsTiming t = MeasureTiming(pk, 0x101, 0x100, 0x101);
    EXPECT_EQ(0, t.lateUnits) << "least margin " << t.leastMargin / 27000.0 << " ms";
    // 27 ticks, one µs, of slack for rounding below half the mux delay.
    EXPECT_GE(t.leastMargin, 10 * 27000 - 27) << "half the mux delay";
    EXPECT_EQ(0, ContinuityErrors(pk));
}

// Each case is named by its `name` field. A late picture of 80 ms stays within the latency with no
// mark, while 400 ms and a 1.5 s stall each force one marked re-base.
INSTANTIATE_TEST_SUITE_P(Channels, TsMuxLive,
                         ::testing::Values(LiveCase{"AtRest", 25, 0, INT64_MAX, 0, 0, -1, 0, 0},
                                           LiveCase{"SoundNeverStarts", 25, INT64_MAX, INT64_MAX, 0, 0, -1, 0, 0},
                                           LiveCase{"SoundStops", 25, 0, 1000000, 0, 0, -1, 0, 0},
                                           LiveCase{"APictureASecondNoSound", 1, INT64_MAX, INT64_MAX, 0, 0, -1, 0, 0},
                                           // the sound before it waits 150 ms: within the latency, no re-base
                                           LiveCase{"APictureComesLate", 25, 0, INT64_MAX, 0, 0, 1000000, 80000, 0},
                                           LiveCase{"APictureComesTooLate", 25, 0, INT64_MAX, 0, 0, 1000000, 400000, 1},
                                           LiveCase{"WriterStallsOverASecond", 25, 0, INT64_MAX, 1000000, 1500000, 0, 0,
                                                    1}),
                         [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

// Five minutes of a channel whose writer is starved for 0.8 s once, while the
// encoders go on: what they delivered meanwhile is written at once after it.
// The PCR is the clock less an offset at every PCR but where it is marked
// discontinuous: the units that came late re-base it up at once, and the
// calm after them back down to the output's latency. Every unit is in time
// by the PCRs of its run.
TEST_F(TsMuxLiveOutput, ClockRunsExactlyBetweenMarkedRebases)
{
    ASSERT_EQ(0, Init({Video(), Audio()}));
    // The stall begins 100 s into the frames and lasts 0.8 s.
    const int64_t stallFromUs = kFramesFromUs + 100000000, stallUs = 800000;
    std::vector<ChannelFrame> frames = ChannelFrames(300000000, 25, 0, INT64_MAX);
    bool first = true;
    for (ChannelFrame& f : frames) {
        // Frames that would come during the stall all come at its end. The first of them stops the
        // ticks at the stall's start.
        if (f.atUs >= stallFromUs && f.atUs < stallFromUs + stallUs) {
            f.atUs = stallFromUs + stallUs;
            f.stalledFromUs = first ? stallFromUs : -1;
            first = false;
        }
    }
    Run(frames, frames.back().atUs + 100000);
    const std::vector<Packet> pk = Packets();
    const TsPcrView v = ViewPcrs(pk, arrival, 0x101, 0, frames.back().atUs);
    EXPECT_GT(v.pcrs, 300 * 47);
    EXPECT_EQ(0, v.notRising);
    // Exactly two marked PCRs: one re-base up after the stall, one back down after the calm.
    EXPECT_EQ(2, v.marked) << "up after the stall, down after the calm";
    EXPECT_LE(v.spreadUs, 1) << "arrival less PCR moves " << v.spreadUs << " us within a run";
    // The lag at the end of the window equals the lag at its start, so the latency after re-basing
    // down is the one the output began with.
    EXPECT_EQ(v.firstLagUs, v.lastLagUs) << "the latency it began with";
    EXPECT_LE(v.longestByValue, 40 * 27000) << v.longestByValue / 27000.0 << " ms";
    const TsTiming t = MeasureTiming(pk, 0x101, 0x100, 0x101);
    EXPECT_EQ(0, t.lateUnits) << "least margin " << t.leastMargin / 27000.0 << " ms";
    EXPECT_GE(t.leastMargin, 10 * 27000 - 27) << "half the mux delay";
    EXPECT_EQ(0, ContinuityErrors(pk));
}

TEST_F(TsMux, FlushWritesQueuedAudioAsOnePes)
{
    // copyts keeps the stamps as written, so the expected PES header holds the stamp 1000 as
    // given.
    setup.maxDelayUs = 700000;  // long enough to keep both frames queued
    setup.options.mpegts_copyts = 1;
    ASSERT_EQ(0, Init({Audio()}));
    ASSERT_EQ(0, Write(0, Adts(100), 1000, 1000));
    // A second frame 1920 ticks later is still held. Both then leave in one PES on flush, which
    // returns 1.
    ASSERT_EQ(0, Write(0, Adts(100), 2920, 2920));
    EXPECT_TRUE(OnPid(0x100).empty());
    EXPECT_EQ(1, mux.TsFlushQueued());
    std::vector<Packet> a = OnPid(0x100);
    ASSERT_EQ(2u, a.size());
    const Bytes pes = PesOf(a[0]);
    EXPECT_EQ(Hex("00 00 01 C0 00 D0 80 80 05 21 00 01 07 D1"), Bytes(pes.begin(), pes.begin() + 14));
}

TEST_F(TsMux, ContinuityCounterWraps)
{
    ASSERT_EQ(0, Init({Video()}));
    // Each 50-byte frame fits in one packet, so 20 frames give 20 video packets, and the counter
    // goes 0 to 15, then 0 to 3.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(0, Write(0, Nal(0x41, 50), i * 3600LL, i * 3600LL));
    }
    std::vector<Packet> v = OnPid(0x100);
    ASSERT_EQ(20u, v.size());
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(i & 15, v[i].Cc());
    }
    EXPECT_EQ(0, ContinuityErrors(Packets()));
}

TEST_F(TsMux, RefusedPacketsWriteNothing)
{
    struct {
        const char* name;
        AVCodecID codec;
        Bytes data;
        int64_t pts;
        int ret;
        const char* log;
    } cases[] = {
        {"no first pts", AV_CODEC_ID_H264, Nal(0x41, 50), AV_NOPTS_VALUE, AVERROR_INVALIDDATA,
         "first pts value must be set\n"},
        {"aac too short", AV_CODEC_ID_AAC, Bytes{0xFF}, 0, AVERROR_INVALIDDATA, "AAC packet too short\n"},
        {"h264 without start code", AV_CODEC_ID_H264, Bytes(50, 0x11), 0, AVERROR_INVALIDDATA,
         "H.264 bitstream malformed, no startcode found, use the video bitstream filter 'h264_mp4toannexb' to "
         "fix it ('-bsf:v h264_mp4toannexb' option with ffmpeg)\n"},
        {"hevc without start code", AV_CODEC_ID_HEVC, Bytes(50, 0x11), 0, AVERROR_PATCHWELCOME,
         "HEVC bitstream malformed, no startcode found\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        g_LogText.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        s.streams = {c.codec == AV_CODEC_ID_AAC ? Audio() : Video(c.codec)};
        ASSERT_EQ(0, m.Init(s));
        // A first PTS of AV_NOPTS_VALUE is refused, as are AAC below the length of a header and
        // H.264 or HEVC with no start code.
        ST_TS_PACKET_T p = {0, c.data.data(), (int)c.data.size(), c.pts, c.pts, 0, -1, 0};
        EXPECT_EQ(c.ret, m.WritePacket(p));
        EXPECT_EQ(c.log, g_LogText);
        EXPECT_TRUE(out.empty());
    }
}

TEST_F(TsMux, StreamTypesAndDescriptors)
{
    // System B changes the stream types and descriptors written in the PMT.
    setup.options.mpegts_flags = ORV_TS_FLAG_SYSTEM_B;
    ST_TS_STREAM_DESC_T aac = Audio(0x21);
    // Of the three languages, the expected loop holds entries only for eng and deu.
    aac.language = "eng,fr,deu";
    aac.disposition = AV_DISPOSITION_HEARING_IMPAIRED;
    ST_TS_STREAM_DESC_T ac3 = Audio(0x22);
    ac3.codecId = AV_CODEC_ID_AC3;
    ST_TS_STREAM_DESC_T mp2 = Audio(0x23);
    mp2.codecId = AV_CODEC_ID_MP2;
    mp2.sampleRate = 24000;
    ST_TS_STREAM_DESC_T id3 = {};
    id3.codecType = AVMEDIA_TYPE_DATA;
    id3.codecId = AV_CODEC_ID_TIMED_ID3;
    id3.id = 0x24;
    ASSERT_EQ(0, Init({Video(AV_CODEC_ID_HEVC, 0x20), aac, ac3, mp2, id3}));
    ASSERT_EQ(0, Write(0, Nal(0x26, 50), 0, 0));
    const Bytes pmt = Sections(Packets(), 0x1000).at(0);
    // The elementary stream loop runs from byte 12, past the 12 fixed bytes with an empty program
    // info, up to the 4-byte CRC.
    const Bytes loop(pmt.begin() + 12, pmt.end() - 4);
    EXPECT_EQ(Cat({Hex("24 E0 20 F0 00"), Hex("0F E0 21 F0 0A 0A 08"), Bytes{'e', 'n', 'g', 2, 'd', 'e', 'u', 2},
                   Hex("06 E0 22 F0 03 6A 01 00"), Hex("04 E0 23 F0 00"), Hex("15 E0 24 F0 0F 26 0D FF FF"),
                   Bytes{'I', 'D', '3', ' '}, Hex("FF"), Bytes{'I', 'D', '3', ' '}, Hex("00 0F")}),
              loop);
}

TEST_F(TsMux, RawAacIsWrappedInAdts)
{
    // AudioSpecificConfig: AAC LC, 48 kHz, stereo
    const Bytes asc = Hex("11 90");
    ST_TS_STREAM_DESC_T d = Audio();
    d.extradata = asc.data();
    d.extradataSize = (int)asc.size();
    ASSERT_EQ(0, Init({d}));
    // With extradata and no ADTS sync word, the raw frame must be wrapped.
    const Bytes raw(100, 0x33);
    ASSERT_EQ(0, Write(0, raw, 0, 0));
    mux.TsFlushQueued();
    const Bytes pes = PesOf(OnPid(0x100).at(0));
    const Bytes adts(pes.begin() + 14, pes.end());
    // A 7-byte ADTS header and the 100 raw bytes.
    ASSERT_EQ(107u, adts.size());
    // The mask keeps the 12-bit sync word.
    EXPECT_EQ(0xFFF0, ((adts[0] << 8) | adts[1]) & 0xFFF0);
    EXPECT_EQ(107, ((adts[3] & 3) << 11) | (adts[4] << 3) | (adts[5] >> 5));  // aac_frame_length
    EXPECT_EQ(raw, Bytes(adts.begin() + 7, adts.end()));
}

TEST_F(TsMux, M2tsPrefixesEveryPacket)
{
    // The .m2ts file name selects 192-byte packets, each handed to the sink in one write.
    setup.url = "out.m2ts";
    ASSERT_EQ(0, Init({Video()}));
    EXPECT_EQ(1, mux.M2tsMode());
    ASSERT_EQ(0, Write(0, Nal(0x41, 500), 0, 0));
    ASSERT_FALSE(writes.empty());
    for (int w : writes) {
        ASSERT_EQ(192, w);
    }
    std::vector<Packet> pk = Packets(192);
    for (size_t i = 0; i < pk.size(); i++) {
        EXPECT_EQ(0x47, pk[i].p[0]);
    }
    EXPECT_EQ(0, ContinuityErrors(pk));
}

TEST_F(TsMux, ConstantRatePadsWithNullAndPcrPackets)
{
    // At a constant 2 Mbit/s the periods are counted in packets: PCR every 26, PAT every 132, SDT
    // every 664.
    setup.options.muxrate = 2000000;
    ASSERT_EQ(0, Init({Video()}));
    EXPECT_EQ(26, mux.Service(0).pcrPeriod);
    EXPECT_EQ(132, mux.PatPeriod());
    EXPECT_EQ(664, mux.SdtPeriod());
    // 25 frames a second of 2 kB: far below 2 Mbit/s, so padding fills the rest
    for (int i = 0; i < 50; i++) {
        // 2000 bytes at 25 frames a second is about 400 kbit/s, so null packets and PCR-only
        // packets fill the rest.
        ASSERT_EQ(0, Write(0, Nal(0x41, 2000), 3600LL * i, 3600LL * i, i % 25 == 0));
    }
    std::vector<Packet> pk = Packets();
    int nulls = 0, pcrOnly = 0;
    int64_t lastPcr = -1;
    for (size_t i = 0; i < pk.size(); i++) {
        if (pk[i].Pid() == 0x1FFF) {
            nulls++;
            // A null packet is payload only, filled with 0xFF.
            EXPECT_EQ(Hex("47 1F FF 10 FF"), Bytes(pk[i].p, pk[i].p + 5));
        }
        if (pk[i].Pid() == 0x100 && pk[i].HasPcr()) {
            if (!pk[i].HasPayload()) {
                pcrOnly++;
                // A PCR-only packet's adaptation field fills the whole packet: 183 bytes after its
                // length byte.
                EXPECT_EQ(183, pk[i].p[4]);
            }
            // the PCR follows the byte position at 2 Mbit/s
            const int64_t want = av_rescale((int64_t)i * 188 + 11, 8 * 27000000LL, 2000000);
            EXPECT_EQ(want, pk[i].Pcr());
            EXPECT_GT(pk[i].Pcr(), lastPcr);
            lastPcr = pk[i].Pcr();
        }
    }
    EXPECT_GT(nulls, 100);
    EXPECT_GT(pcrOnly, 0);
    EXPECT_EQ(0, ContinuityErrors(pk));
}

TEST_F(TsMux, LatmOpusAndSubtitlePayloads)
{
    const Bytes asc = Hex("11 90");
    ST_TS_STREAM_DESC_T latm = Audio();
    latm.extradata = asc.data();
    latm.extradataSize = (int)asc.size();
    ST_TS_STREAM_DESC_T opus = Audio();
    opus.codecId = AV_CODEC_ID_OPUS;
    // Samples to trim at the start, which the Opus control header carries.
    opus.initialPadding = 312;
    ST_TS_STREAM_DESC_T sub = {};
    sub.codecType = AVMEDIA_TYPE_SUBTITLE;
    sub.codecId = AV_CODEC_ID_DVB_SUBTITLE;
    const Bytes opusFrame = Cat({Hex("F8"), Bytes(99, 0x44)});  // one 20 ms frame
    struct {
        const char* name;
        ST_TS_STREAM_DESC_T desc;
        int flags;
        Bytes data;
        int streamType;
        Bytes header;  // PES header up to PES_header_data_length
        Bytes payloadStart;
    } cases[] = {
        {"aac in latm", latm, ORV_TS_FLAG_LATM, Bytes(100, 0x33), 0x11, Hex("00 00 01 C0"), Hex("56 E0")},
        {"opus control header with start trim", opus, 0, opusFrame, 0x06, Hex("00 00 01 BD 00 71 80 80 05"),
         Hex("7F F0 64 01 38 F8 44")},
        {"dvb subtitles", sub, 0, Bytes(10, 0x0F), 0x06, Hex("00 00 01 BD 00 15 84 80 05"), Hex("20 00 0F")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        COrvMpegTsMux m;
        ST_TS_MUX_SETUP_T s = setup;
        s.options.mpegts_flags = c.flags;
        s.streams = {c.desc};
        ASSERT_EQ(0, m.Init(s));
        ST_TS_PACKET_T p = {0, c.data.data(), (int)c.data.size(), 0, 0, 0, -1, 0};
        ASSERT_EQ(0, m.WritePacket(p));
        m.TsFlushQueued();
        std::vector<Packet> pk = Packets();
        // Byte 12 of the PMT section is the first stream's stream_type.
        EXPECT_EQ(c.streamType, Sections(pk, 0x1000).at(0)[12]);
        Bytes pes;
        for (const Packet& x : pk) {
            if (x.Pid() == 0x100) {
                const Bytes pl = PesOf(x);
                pes.insert(pes.end(), pl.begin(), pl.end());
            }
        }
        // Each case compares the PES header's start, then the payload from byte 14, the end of a
        // header with a PTS only.
        ASSERT_GT(pes.size(), 14 + c.payloadStart.size());
        EXPECT_EQ(c.header, Bytes(pes.begin(), pes.begin() + c.header.size()));
        EXPECT_EQ(c.payloadStart, Bytes(pes.begin() + 14, pes.begin() + 14 + c.payloadStart.size()));
        if (c.desc.codecId == AV_CODEC_ID_DVB_SUBTITLE) {
            // 14 header bytes, 2 bytes added before the subtitle data, the 10 data bytes and one
            // end marker.
            EXPECT_EQ(14u + 2 + 10 + 1, pes.size());
            EXPECT_EQ(0xFF, pes.back());  // end_of_PES_data_field_marker
        }
        if (c.desc.codecId == AV_CODEC_ID_OPUS) {
            const Bytes pmt = Sections(pk, 0x1000).at(0);
            // The expected Opus entry: stream type 0x06, a registration descriptor and an
            // extension descriptor.
            EXPECT_EQ(Cat({Hex("06 E1 00 F0 0A 05 04"), Bytes{'O', 'p', 'u', 's'}, Hex("7F 02 80 02")}),
                      Bytes(pmt.begin() + 12, pmt.end() - 4));
        }
    }
}
