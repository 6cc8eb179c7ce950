// The "mpegts" format record as the channel output uses it: looked up by
// name, options set through a dictionary, packets through the library.
#include "mpegtsenc.h"
#include "orvformats.h"
#include "tsparse.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using namespace tstest;

namespace {

// With AVFMT_FLAG_CUSTOM_IO the library leaves pb alone, so the deleter frees its buffer and then
// the AVIO context itself before the format context.
struct FormatContextFree {
    void operator()(AVFormatContext* s) const
    {
        if (s) {
            if (s->pb) {
                av_freep(&s->pb->buffer);
                avio_context_free(&s->pb);
            }
            avformat_free_context(s);
        }
    }
};
typedef std::unique_ptr<AVFormatContext, FormatContextFree> FormatPtr;

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

// Everything the muxer wrote, in order, plus the size of each write callback.
struct Capture {
    Bytes bytes;
    std::vector<int> writes;
};

// Returning size tells the library every byte was taken.
int CaptureWrite(void* opaque, uint8_t* buf, int size)
{
    Capture* c = static_cast<Capture*>(opaque);
    c->bytes.insert(c->bytes.end(), buf, buf + size);
    c->writes.push_back(size);
    return size;
}

// An output of our "mpegts" with H.264 (id 33) and AAC (id 34) in program 1,
// writing into memory through a 188-byte buffer.
FormatPtr OpenOutput(Capture* cap, int audioId = 34)
{
    AVFormatContext* raw = nullptr;
    // The URL only names the output; no socket is opened, because pb is replaced with the memory
    // writer below.
    if (avformat_alloc_output_context2(&raw, g_FindOutputFormat("mpegts"), nullptr, "udp://127.0.0.1:1") < 0) {
        return nullptr;
    }
    FormatPtr s(raw);
    // A 188-byte buffer makes each flush exactly one transport packet, which the tests check write
    // by write.
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(188));
    s->pb = avio_alloc_context(buf, 188, 1, cap, nullptr, CaptureWrite, nullptr);
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVProgram* prog = av_new_program(s.get(), 1);
    av_dict_set(&prog->metadata, "service_name", "Velna-1", 0);
    av_dict_set(&prog->metadata, "service_provider", "Velna", 0);
    AVStream* v = avformat_new_stream(s.get(), nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_H264;
    v->codecpar->width = 320;
    v->codecpar->height = 240;
    v->id = 33;
    v->time_base = AVRational{1, 1000000};
    AVStream* a = avformat_new_stream(s.get(), nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->codecpar->frame_size = 1024;
    // audioId lets a test give audio a PID that clashes with a table PID.
    a->id = audioId;
    a->time_base = AVRational{1, 1000000};
    // Indexes 0 and 1 are the video and audio streams just created.
    av_program_add_stream_index(s.get(), 1, 0);
    av_program_add_stream_index(s.get(), 1, 1);
    s->max_delay = 0;
    return s;
}

}  // namespace

TEST(TsMuxFormat, LookupPrefersOwnFormats)
{
    // Our own record is returned for "mpegts" rather than the library's, names we do not define
    // fall back to the library, and unknown names give null.
    const AVOutputFormat* own = g_FindOutputFormat("mpegts");
    EXPECT_EQ(&g_OrvMpegtsMuxer, own);
    EXPECT_NE(av_guess_format("mpegts", nullptr, nullptr), own);
    EXPECT_STREQ("MPEG-TS (MPEG-2 Transport Stream)", own->long_name);
    EXPECT_STREQ("video/MP2T", own->mime_type);
    EXPECT_STREQ("ts,m2t,m2ts,mts", own->extensions);
    EXPECT_EQ(AVFMT_ALLOW_FLUSH | AVFMT_VARIABLE_FPS | AVFMT_NODIMENSIONS, own->flags);
    EXPECT_STREQ("MPEGTS muxer", own->priv_class->class_name);
    EXPECT_EQ(av_guess_format("adts", nullptr, nullptr), g_FindOutputFormat("adts"));
    EXPECT_EQ(nullptr, g_FindOutputFormat("no_such_format"));
}

TEST(TsMuxFormat, OptionTable)
{
    const AVClass* cls = g_OrvMpegtsMuxer.priv_class;
    struct {
        const char* name;
        double def;
        double min, max;
        const char* help;
    } cases[] = {
        {"mpegts_transport_stream_id", 1, 1, 65535, "Set transport_stream_id field."},
        {"mpegts_original_network_id", 65281, 1, 65535, "Set original_network_id field."},
        {"mpegts_service_id", 1, 1, 65535, "Set service_id field."},
        {"mpegts_service_type", 1, 1, 255, "Set service_type field."},
        {"mpegts_pmt_start_pid", 4096, 16, 8191, "Set the first pid of the PMT."},
        {"mpegts_start_pid", 256, 16, 3840, "Set the first pid."},
        {"mpegts_m2ts_mode", -1, -1, 1, "Enable m2ts mode."},
        {"muxrate", 1, 0, INT_MAX, nullptr},
        {"pes_payload_size", 2930, 0, INT_MAX, "Minimum PES packet payload in bytes"},
        {"mpegts_flags", 0, 0, INT_MAX, "MPEG-TS muxing flags"},
        {"resend_headers", 0, 0, INT_MAX, "Reemit PAT/PMT before writing the next packet"},
        {"mpegts_copyts", -1, -1, 1, "don't offset dts/pts"},
        {"tables_version", 0, 0, 31, "set PAT, PMT and SDT version"},
        {"omit_video_pes_length", 1, 0, 1, "Omit the PES packet length for video packets"},
        {"pcr_period", 20, 0, INT_MAX, "PCR retransmission time in milliseconds"},
        {"pat_period", INT_MAX, 0, INT_MAX, "PAT/PMT retransmission time limit in seconds"},
        {"sdt_period", INT_MAX, 0, INT_MAX, "SDT retransmission time limit in seconds"},
        {"netname", 0, 0, 0, "Network name"},
        {"mpegts_network_id", 128, 1, 8191, "Set network_id field."},
        {"disable_psi", 0, 0, 8191, "close pat pmt std nit."},
        {"pcr_by_audio", 0, 0, 8191, "set audio pid as pcr pid."},
    };
    // Double options compare dbl defaults, string options skip the default check and the rest
    // compare i64; min and max are checked for every option, including netname's 0 and 0.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // AV_OPT_SEARCH_FAKE_OBJ allows a lookup through the class pointer with no muxer instance.
        const AVOption* o = av_opt_find(&cls, c.name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
        ASSERT_NE(nullptr, o);
        if (o->type == AV_OPT_TYPE_DOUBLE) {
            EXPECT_EQ(c.def, o->default_val.dbl);
        } else if (o->type != AV_OPT_TYPE_STRING) {
            EXPECT_EQ((int64_t)c.def, o->default_val.i64);
        }
        EXPECT_EQ(c.min, o->min);
        EXPECT_EQ(c.max, o->max);
        if (c.help) {
            EXPECT_STREQ(c.help, o->help);
        } else {
            EXPECT_EQ(nullptr, o->help);
        }
    }
    // Named constants of the mpegts_flags unit.
    for (const char* flag : {"resend_headers", "latm", "pat_pmt_at_frames", "system_b", "initial_discontinuity"}) {
        EXPECT_NE(nullptr, av_opt_find(&cls, flag, "mpegts_flags", 0, AV_OPT_SEARCH_FAKE_OBJ)) << flag;
    }
    // Named constants of the mpegts_service_type unit.
    for (const char* type : {"digital_tv", "digital_radio", "teletext", "advanced_codec_digital_radio",
                             "advanced_codec_digital_hdtv", "hevc_digital_hdtv"}) {
        EXPECT_NE(nullptr, av_opt_find(&cls, type, "mpegts_service_type", 0, AV_OPT_SEARCH_FAKE_OBJ)) << type;
    }
}

TEST(TsMuxFormat, ChannelOptionsThroughTheLibrary)
{
    Capture cap;
    FormatPtr s = OpenOutput(&cap);
    ASSERT_TRUE(s);
    AVDictionary* raw = nullptr;
    av_dict_set_int(&raw, "mpegts_transport_stream_id", 1, 0);
    av_dict_set_int(&raw, "mpegts_original_network_id", 1, 0);
    av_dict_set_int(&raw, "mpegts_network_id", 1, 0);
    av_dict_set(&raw, "netname", "Velna", 0);
    av_dict_set_int(&raw, "mpegts_service_type", 0x19, 0);
    av_dict_set_int(&raw, "tables_version", 1, 0);
    av_dict_set_int(&raw, "disable_psi", 0, 0);
    av_dict_set_int(&raw, "pcr_by_audio", 1, 0);
    // An unknown key, to see that it comes back unconsumed.
    av_dict_set(&raw, "not_an_option", "1", 0);
    std::unique_ptr<AVDictionary, DictFree> opts(raw);
    // write_header swaps raw for a new dictionary of unused entries, so the old pointer must not
    // be freed: ownership is released and retaken on the new one.
    ASSERT_EQ(0, avformat_write_header(s.get(), &raw));
    opts.release();
    opts.reset(raw);
    EXPECT_EQ(1, av_dict_count(raw));  // the unknown key is left over
    // The muxer sets stream time bases to 90 kHz during header writing.
    EXPECT_EQ(90000, s->streams[0]->time_base.den);

    // Start code plus an IDR NAL header byte, padded to 600 bytes.
    Bytes frame = {0, 0, 0, 1, 0x65};
    frame.resize(600, 0x77);
    Bytes aac(300, 0x21);
    aac[0] = 0xFF;
    aac[1] = 0xF1;
    // Even i is video and odd i audio, 20 ms apart: video at 0, 40, 80, 120, 160 ms and five audio
    // frames at 20, 60, 100, 140, 180 ms.
    for (int i = 0; i < 10; i++) {
        AVPacket* pkt = av_packet_alloc();
        pkt->data = i % 2 ? aac.data() : frame.data();
        pkt->size = i % 2 ? (int)aac.size() : (int)frame.size();
        pkt->stream_index = i % 2;
        pkt->pts = pkt->dts = i * 20000LL;
        pkt->flags = i == 0 ? AV_PKT_FLAG_KEY : 0;
        // Microseconds to 90 kHz: i = 3 gives 60000 µs, i.e. 5400.
        av_packet_rescale_ts(pkt, AVRational{1, 1000000}, s->streams[i % 2]->time_base);
        ASSERT_EQ(0, av_write_frame(s.get(), pkt));
        av_packet_free(&pkt);
    }
    EXPECT_EQ(1, av_write_frame(s.get(), nullptr));  // flush: the queued audio leaves
    ASSERT_EQ(0, av_write_trailer(s.get()));

    for (int w : cap.writes) {
        ASSERT_EQ(188, w);
    }
    std::vector<Packet> pk = Split(cap.bytes);
    EXPECT_EQ(0, ContinuityErrors(pk));
    // at(0) throws if no SDT section was found.
    const Bytes sdt = Sections(pk, 0x11).at(0);
    EXPECT_EQ(0x19, sdt[18]);
    EXPECT_TRUE(Contains(sdt, "Velna-1"));
    // Byte 5 holds two reserved bits, version 1 in bits 1 to 5 and current_next 1: 0xC3.
    EXPECT_EQ(0xC3, sdt[5]);  // version 1
    EXPECT_TRUE(Contains(Sections(pk, 0x10).at(0), "Velna"));
    const Bytes pmt = Sections(pk, 0x1000).at(0);
    // PMT of program 1, version 1, PCR PID 0x22 (audio), then H.264 (0x1B) on 0x21 and AAC (0x0F)
    // on 0x22; the 4-byte CRC is left out.
    EXPECT_EQ(Hex("02 B0 17 00 01 C3 00 00 E0 22 F0 00 1B E0 21 F0 00 0F E0 22 F0 00"),
              Bytes(pmt.begin(), pmt.end() - 4));
    int audioPes = 0;
    for (const Packet& p : pk) {
        // With pcr_by_audio each audio PES start carries a PCR.
        if (p.Pid() == 34 && p.Start()) {
            EXPECT_TRUE(p.HasPcr());
            audioPes++;
        }
    }
    // One for each of the five audio frames written.
    EXPECT_EQ(5, audioPes);
}

TEST(TsMuxFormat, FailedSetupIsReported)
{
    Capture cap;
    // The audio PID equals the default PMT PID 4096, so the header write must fail.
    FormatPtr s = OpenOutput(&cap, 4096);  // the PMT's PID
    ASSERT_TRUE(s);
    // Silences the expected error log; the level is then set to INFO, not to what it was before.
    av_log_set_level(AV_LOG_QUIET);
    EXPECT_EQ(AVERROR(EINVAL), avformat_write_header(s.get(), nullptr));
    av_log_set_level(AV_LOG_INFO);
}
