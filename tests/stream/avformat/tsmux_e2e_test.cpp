// A channel's stream through our "mpegts" as the channel output sets it up
// (channel 1 defaults), checked by ffprobe, ffmpeg and our own TS reader.
#include "orvformats.h"
#include "tsparse.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

using namespace tstest;

namespace {

// One access unit or ADTS frame, with its presentation time in microseconds and its key flag; Mux
// merges the video and audio lists by ptsUs.
struct Frame {
    Bytes data;
    int64_t ptsUs;
    bool key;
};

// Merges stderr into stdout, so an empty result from a command run at -v error means it reported
// nothing; a pipe that cannot open yields a non-empty string, which fails those checks.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) {
        return "popen failed";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// A file that cannot be opened gives an empty vector.
Bytes ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Access units of a raw H.264/H.265 file, split by the library's parser.
std::vector<Frame> ReadVideo(const std::string& path, const char* format)
{
    // An input that cannot be opened gives an empty list.
    std::vector<Frame> frames;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), av_find_input_format(format), nullptr) < 0) {
        return frames;
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in, pkt) >= 0) {
        // Times are assigned, not read: frame index times 40000 µs, i.e. 25 frames per second as
        // the clip is encoded, so frame 3 gets 120000.
        frames.push_back({Bytes(pkt->data, pkt->data + pkt->size), (int64_t)frames.size() * 40000,
                          (pkt->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return frames;
}

// ADTS frames of an AAC file at 48 kHz.
std::vector<Frame> ReadAdts(const std::string& path)
{
    std::vector<Frame> frames;
    const Bytes all = ReadFile(path);
    size_t pos = 0;
    // Stops at the first byte that is not an ADTS sync word (0xFFF), so trailing garbage ends the
    // list.
    while (pos + 7 <= all.size() && all[pos] == 0xFF && (all[pos + 1] & 0xF0) == 0xF0) {
        // The 13-bit frame_length, header included, spread over bytes 3 to 5; for example 0x01,
        // 0x20, 0x00 gives 2048 + 256 + 0 = 2304 bytes.
        const size_t len = ((all[pos + 3] & 3) << 11) | (all[pos + 4] << 3) | (all[pos + 5] >> 5);
        // A length below the 7-byte header would never advance pos; a frame running past the end
        // is dropped.
        if (len < 7 || pos + len > all.size()) {
            break;
        }
        const int64_t n = (int64_t)frames.size();
        frames.push_back(
            {Bytes(all.begin() + pos, all.begin() + pos + len), av_rescale(n * 1024, 1000000, 48000), true});
        pos += len;
    }
    return frames;
}

// Parameter sets in front of the first slice of a key frame: what the
// system's encoder hands over as the stream's configuration.
Bytes ParameterSets(const Bytes& au, bool hevc)
{
    // Looks for 3-byte start codes; i + 4 < size keeps au[i + 3], the NAL header byte, in range.
    for (size_t i = 0; i + 4 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            // H.265 keeps the NAL type in bits 1 to 6 of the first header byte, H.264 in its low 5
            // bits.
            const int type = hevc ? (au[i + 3] >> 1) & 0x3F : au[i + 3] & 0x1F;
            // H.265 types below 32 are slices; for H.264 only types 1 and 5 count, so SPS, PPS and
            // SEI before them are kept.
            const bool slice = hevc ? type < 32 : (type == 1 || type == 5);
            if (slice) {
                size_t end = i;
                // A four-byte start code is found at its second zero, so its first zero belongs to
                // the slice: 00 00 00 01 at offset 40 is found at i = 41 and cut at 40.
                if (end > 0 && au[end - 1] == 0) {
                    end--;
                }
                return Bytes(au.begin(), au.begin() + end);
            }
        }
    }
    // No slice at all gives empty parameter sets, and Mux then writes empty extradata.
    return Bytes();
}

// Parses ffprobe's flat output, key=value per line, removing one pair of surrounding quotes; lines
// without '=' are skipped and a repeated key keeps its last value.
std::map<std::string, std::string> Flat(const std::string& text)
{
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string v = line.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
            v = v.substr(1, v.size() - 2);
        }
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// The parameter is true for H.265 and false for H.264.
class TsMuxE2e : public ::testing::TestWithParam<bool>
{
protected:
    // Each test gets its own temporary directory, removed in TearDown whatever the outcome.
    void SetUp() override
    {
        char tmpl[] = "/tmp/tsmux-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Muxes the frames with the options the channel output sets for channel 1.
    int Mux(const std::vector<Frame>& video, const std::vector<Frame>& audio, bool hevc, const std::string& out);

    std::string dir;
};

// Sets up one program with a video and an audio stream, writes the header with the option
// dictionary, then feeds frames in time order and writes the trailer only if every frame
// succeeded.
int TsMuxE2e::Mux(const std::vector<Frame>& video, const std::vector<Frame>& audio, bool hevc, const std::string& out)
{
    AVFormatContext* s = nullptr;
    int ret = avformat_alloc_output_context2(&s, g_FindOutputFormat("mpegts"), nullptr, out.c_str());
    if (ret < 0) {
        return ret;
    }
    // Closes the output and frees the context on every return path, including the early error
    // returns below.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(s, [](AVFormatContext* c) {
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    AVProgram* prog = av_new_program(s, 1);
    // The same service names and id go on both the program and the context.
    for (AVDictionary** md : {&prog->metadata, &s->metadata}) {
        av_dict_set(md, "service_name", "Velna-1", 0);
        av_dict_set(md, "service_provider", "Velna", 0);
        av_dict_set(md, "serviceid", "1", 0);
    }
    AVStream* v = avformat_new_stream(s, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    v->codecpar->bit_rate = 1000000;
    v->codecpar->width = 320;
    v->codecpar->height = 240;
    v->codecpar->format = AV_PIX_FMT_YUV420P;
    // Extradata is cut from the first access unit; video.at(0) throws on an empty list.
    const Bytes config = ParameterSets(video.at(0).data, hevc);
    // The library expects zeroed padding after extradata, hence av_mallocz with the padding added.
    v->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(v->codecpar->extradata, config.data(), config.size());
    v->codecpar->extradata_size = (int)config.size();
    // Stream ids become the PIDs: 33 and 34 are checked below as 0x21 and 0x22.
    v->id = 33;
    v->time_base = AVRational{1, 1000000};
    av_program_add_stream_index(s, 1, v->index);
    AVStream* a = avformat_new_stream(s, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->bit_rate = 48000;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->codecpar->frame_size = 1024;
    a->id = 34;
    a->time_base = AVRational{1, 1000000};
    av_program_add_stream_index(s, 1, a->index);
    s->max_delay = 0;

    ret = avio_open(&s->pb, out.c_str(), AVIO_FLAG_WRITE);
    if (ret < 0) {
        return ret;
    }
    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "mpegts_transport_stream_id", 1, 0);
    av_dict_set_int(&opts, "mpegts_original_network_id", 1, 0);
    av_dict_set_int(&opts, "mpegts_network_id", 1, 0);
    av_dict_set(&opts, "netname", "Velna", 0);
    // Service type 0x19 or 0x1F, read back from the SDT below.
    av_dict_set_int(&opts, "mpegts_service_type", hevc ? 0x1F : 0x19, 0);
    av_dict_set_int(&opts, "tables_version", 1, 0);
    av_dict_set_int(&opts, "disable_psi", 0, 0);
    // Puts the PCR on the audio PID, so the checks below expect PCR PID 34 and one PCR per AAC
    // frame.
    av_dict_set_int(&opts, "pcr_by_audio", 1, 0);
    ret = avformat_write_header(s, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        return ret;
    }
    // like the channel's muxer thread: always the frame with the earlier time
    size_t vi = 0, ai = 0;
    AVPacket* pkt = av_packet_alloc();
    while (ret >= 0 && (vi < video.size() || ai < audio.size())) {
        // Video wins ties, and once one list is used up the other drains; video at 0 and 40000
        // with audio at 0, 21333 and 42666 goes v0, a0, a21333, v40000, a42666.
        const bool takeVideo = ai >= audio.size() || (vi < video.size() && video[vi].ptsUs <= audio[ai].ptsUs);
        const Frame& f = takeVideo ? video[vi++] : audio[ai++];
        AVStream* st = takeVideo ? v : a;
        pkt->data = const_cast<uint8_t*>(f.data.data());
        pkt->size = (int)f.data.size();
        pkt->stream_index = st->index;
        pkt->pts = pkt->dts = av_rescale_q(f.ptsUs, AVRational{1, 1000000}, st->time_base);
        pkt->flags = f.key ? AV_PKT_FLAG_KEY : 0;
        // The first failed write ends the loop and is returned without a trailer.
        ret = av_interleaved_write_frame(s, pkt);
    }
    av_packet_free(&pkt);
    if (ret < 0) {
        return ret;
    }
    return av_write_trailer(s);
}

}  // namespace

TEST_P(TsMuxE2e, ChannelStreamIsReadBackAsConfigured)
{
    const bool hevc = GetParam();
    const std::string vfile = dir + (hevc ? "/v.hevc" : "/v.h264");
    const std::string afile = dir + "/a.aac";
    const std::string out = dir + "/out.ts";
    const std::string venc =
        hevc ? "-c:v libx265 -preset ultrafast -x265-params bframes=0:keyint=25:log-level=error -f hevc"
             : "-c:v libx264 -preset ultrafast -bf 0 -g 25 -f h264";
    ASSERT_EQ("",
              Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 " + venc + " " + vfile));
    ASSERT_EQ("", Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 "
                        "-c:a aac -b:a 96k -f adts " +
                        afile));
    const std::vector<Frame> video = ReadVideo(vfile, hevc ? "hevc" : "h264");
    const std::vector<Frame> audio = ReadAdts(afile);
    // Two seconds at 25 fps is 50 frames; 2 × 48000 / 1024 ≈ 93.75 AAC frames, hence more than 90.
    ASSERT_EQ(50u, video.size());
    ASSERT_GT(audio.size(), 90u);
    ASSERT_TRUE(video[0].key);

    ASSERT_EQ(0, Mux(video, audio, hevc, out));

    // the library reads it back without a complaint
    EXPECT_EQ("", Shell("ffmpeg -nostdin -v error -i " + out + " -f null -"));
    // Continuity-check complaints show only at debug level, so a separate run is needed.
    const std::string debug = Shell("ffmpeg -nostdin -v debug -i " + out + " -f null -");
    EXPECT_EQ(std::string::npos, debug.find("Continuity check failed")) << debug;

    std::map<std::string, std::string> kv =
        Flat(Shell("ffprobe -v error -show_programs -show_streams -of flat " + out));
    const std::string p = "programs.program.0.";
    EXPECT_EQ("1", kv[p + "program_id"]);
    // 4096 is the default first PMT PID.
    EXPECT_EQ("4096", kv[p + "pmt_pid"]);
    EXPECT_EQ("34", kv[p + "pcr_pid"]);
    EXPECT_EQ("Velna-1", kv[p + "tags.service_name"]);
    EXPECT_EQ("Velna", kv[p + "tags.service_provider"]);
    EXPECT_EQ("0x21", kv[p + "streams.stream.0.id"]);
    EXPECT_EQ(hevc ? "hevc" : "h264", kv[p + "streams.stream.0.codec_name"]);
    // PMT stream types: 0x1b for H.264, 0x24 for H.265, 0x0f for AAC in ADTS.
    EXPECT_EQ(hevc ? "0x0024" : "0x001b", kv[p + "streams.stream.0.codec_tag"]);
    EXPECT_EQ("0x22", kv[p + "streams.stream.1.id"]);
    EXPECT_EQ("aac", kv[p + "streams.stream.1.codec_name"]);
    EXPECT_EQ("0x000f", kv[p + "streams.stream.1.codec_tag"]);

    const Bytes ts = ReadFile(out);
    ASSERT_EQ(0u, ts.size() % 188);
    const std::vector<Packet> pk = Split(ts);
    EXPECT_EQ(0, ContinuityErrors(pk));
    // The SDT travels on PID 0x11, the NIT on 0x10.
    const std::vector<Bytes> sdt = Sections(pk, 0x11), nit = Sections(pk, 0x10);
    ASSERT_FALSE(sdt.empty());
    ASSERT_FALSE(nit.empty());
    for (const Bytes& sec : sdt) {
        EXPECT_EQ(Crc32Mpeg(sec.data(), sec.size()), 0u);  // a section with its CRC sums to zero
    }
    // Byte 18 is the service descriptor's service_type: 11 bytes of table header, 5 of service
    // loop entry, then descriptor tag and length.
    EXPECT_EQ(hevc ? 0x1F : 0x19, sdt[0][18]);  // service_type
    // Provider name with its length byte 5, then service name with length 7.
    EXPECT_TRUE(Contains(sdt[0], "\x05Velna\x07Velna-1"));
    // Bytes 8 and 9 give network_descriptors_length 7 under reserved bits, followed by the
    // network_name descriptor tag 0x40 and its length 5.
    EXPECT_EQ(Hex("F0 07 40 05"), Bytes(nit[0].begin() + 8, nit[0].begin() + 12));
    EXPECT_TRUE(Contains(nit[0], "Velna"));
    // Low byte of network_id; the high byte at 3 is zero for id 1.
    EXPECT_EQ(1, nit[0][4]);  // network_id

    // one PCR per AAC frame, on the audio PID, a frame's time apart
    std::vector<int64_t> pcrs;
    for (const Packet& pkt : pk) {
        if (pkt.HasPcr()) {
            EXPECT_EQ(34, pkt.Pid());
            pcrs.push_back(pkt.Pcr());
        }
    }
    EXPECT_EQ(audio.size(), pcrs.size());
    for (size_t i = 1; i < pcrs.size(); i++) {
        // 1024 / 48000 s at 27 MHz is 576000 ticks, allowed 600 ticks of drift.
        EXPECT_NEAR(576000, pcrs[i] - pcrs[i - 1], 600) << i;  // 1024 / 48000 s in 27 MHz
    }
}

// Test names end in H264 for false and H265 for true.
INSTANTIATE_TEST_SUITE_P(Codecs, TsMuxE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "H265" : "H264"; });
