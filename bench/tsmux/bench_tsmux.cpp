// CPU cost per transport packet of our "mpegts" against the library's, on a
// minute of 1080p H.264 at 8 Mbit/s with AAC, written into a null sink
// through a 188-byte buffer so that both hand over every packet at once.
#include "orvformats.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One compressed frame with its time in microseconds. video chooses the output stream, and key
// sets the packet flag.
struct ST_BENCH_FRAME_T {
    std::vector<uint8_t> data;
    int64_t ptsUs;
    bool key;
    bool video;
};

// CPU time of the whole process, all threads included, in nanoseconds.
int64_t CpuNs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// AVIO write callback: adds size to the counter that opaque points to and drops the data.
// Returning size reports every byte as written.
int NullWrite(void* opaque, uint8_t*, int size)
{
    *static_cast<int64_t*>(opaque) += size;
    return size;
}

// Demuxes raw H.264 one access unit at a time. Times are assigned as n × 40000 µs (25 fps) rather
// than taken from the stream. Returns false if no frame was read.
bool ReadVideo(const std::string& path, std::vector<ST_BENCH_FRAME_T>* out)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), av_find_input_format("h264"), nullptr) < 0) {
        return false;
    }
    AVPacket* pkt = av_packet_alloc();
    int64_t n = 0;
    while (av_read_frame(in, pkt) >= 0) {
        out->push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), n++ * 40000,
                        (pkt->flags & AV_PKT_FLAG_KEY) != 0, true});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);
    return n > 0;
}

// Walks ADTS frames back to back and stops at a missing sync, a length under 7 or a truncated
// frame. Frame n gets n × 1024 samples at 48 kHz in µs; for example, n = 3 gives 64000.
bool ReadAdts(const std::string& path, std::vector<ST_BENCH_FRAME_T>* out)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t pos = 0;
    int64_t n = 0;
    while (pos + 7 <= all.size() && all[pos] == 0xFF && (all[pos + 1] & 0xF0) == 0xF0) {
        // Reads the 13-bit frame_length: 2 bits from byte 3, 8 from byte 4 and 3 from byte 5.
        const size_t len = ((all[pos + 3] & 3) << 11) | (all[pos + 4] << 3) | (all[pos + 5] >> 5);
        if (len < 7 || pos + len > all.size()) {
            break;
        }
        out->push_back({std::vector<uint8_t>(all.begin() + pos, all.begin() + pos + len),
                        av_rescale(n++ * 1024, 1000000, 48000), true, false});
        pos += len;
    }
    return n > 0;
}

struct ST_BENCH_RESULT_T {
    int64_t cpuNs = 0;
    int64_t packets = 0;
};

// One whole output: header, every packet, trailer.
int MuxOnce(const AVOutputFormat* fmt, bool own, const std::vector<ST_BENCH_FRAME_T>& frames,
            const std::vector<uint8_t>& config, ST_BENCH_RESULT_T* res)
{
    // NullWrite adds every flushed byte here. The packet count is this total over 188.
    int64_t bytes = 0;
    AVFormatContext* s = nullptr;
    int ret = avformat_alloc_output_context2(&s, fmt, nullptr, "bench.ts");
    if (ret < 0) {
        return ret;
    }
    // A 188-byte writable buffer flushes each transport packet to NullWrite as soon as it is
    // filled, for both muxers alike.
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(188));
    s->pb = avio_alloc_context(buf, 188, 1, &bytes, nullptr, NullWrite, nullptr);
    // Tells libavformat that pb was supplied by the caller, so pb is freed by hand below.
    s->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVProgram* prog = av_new_program(s, 1);
    av_dict_set(&prog->metadata, "service_name", "Velna-1", 0);
    av_dict_set(&prog->metadata, "service_provider", "Velna", 0);
    AVStream* v = avformat_new_stream(s, nullptr);
    v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    v->codecpar->codec_id = AV_CODEC_ID_H264;
    v->codecpar->bit_rate = 8000000;
    v->codecpar->width = 1920;
    v->codecpar->height = 1080;
    v->codecpar->format = AV_PIX_FMT_YUV420P;
    // Extradata needs AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes after the data, which av_mallocz
    // provides.
    v->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(v->codecpar->extradata, config.data(), config.size());
    v->codecpar->extradata_size = (int)config.size();
    v->id = 33;
    // avformat_write_header may change the time base, so packet times are rescaled from µs to it
    // on every write.
    v->time_base = AVRational{1, 1000000};
    av_program_add_stream_index(s, 1, 0);
    AVStream* a = avformat_new_stream(s, nullptr);
    a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    a->codecpar->codec_id = AV_CODEC_ID_AAC;
    a->codecpar->bit_rate = 128000;
    a->codecpar->sample_rate = 48000;
    av_channel_layout_default(&a->codecpar->ch_layout, 2);
    a->codecpar->frame_size = 1024;
    a->id = 34;
    a->time_base = AVRational{1, 1000000};
    av_program_add_stream_index(s, 1, 1);
    s->max_delay = 0;

    AVDictionary* opts = nullptr;
    av_dict_set_int(&opts, "mpegts_transport_stream_id", 1, 0);
    av_dict_set_int(&opts, "mpegts_original_network_id", 1, 0);
    av_dict_set_int(&opts, "mpegts_service_type", 0x19, 0);
    av_dict_set_int(&opts, "tables_version", 1, 0);
    // Some options are given to this program's muxer only; the library gets its NIT flag instead.
    if (own) {
        av_dict_set_int(&opts, "mpegts_network_id", 1, 0);
        av_dict_set(&opts, "netname", "Velna", 0);
        av_dict_set_int(&opts, "disable_psi", 0, 0);
        av_dict_set_int(&opts, "pcr_by_audio", 1, 0);
    } else {
        av_dict_set(&opts, "mpegts_flags", "nit", 0);  // the library's NIT, as close as it gets
    }
    AVPacket* pkt = av_packet_alloc();
    // Only the header, the packets and the trailer are timed; stream and program setup is left
    // out.
    const int64_t start = CpuNs();
    ret = avformat_write_header(s, &opts);
    // The loop stops at the first failed write.
    for (size_t i = 0; ret >= 0 && i < frames.size(); i++) {
        const ST_BENCH_FRAME_T& f = frames[i];
        AVStream* st = f.video ? v : a;
        pkt->data = const_cast<uint8_t*>(f.data.data());
        pkt->size = (int)f.data.size();
        pkt->stream_index = st->index;
        // DTS equals PTS because the stream was encoded with -bf 0, so there are no B-frames.
        pkt->pts = pkt->dts = av_rescale_q(f.ptsUs, AVRational{1, 1000000}, st->time_base);
        pkt->flags = f.key ? AV_PKT_FLAG_KEY : 0;
        ret = av_write_frame(s, pkt);
    }
    if (ret >= 0) {
        ret = av_write_trailer(s);
    }
    const int64_t end = CpuNs();
    av_packet_free(&pkt);
    av_dict_free(&opts);
    // Freed through s->pb->buffer because avio may have replaced buf with a new buffer.
    av_freep(&s->pb->buffer);
    avio_context_free(&s->pb);
    avformat_free_context(s);
    res->cpuNs = end - start;
    res->packets = bytes / 188;
    return ret < 0 ? ret : 0;
}

// Returns the bytes before the first slice NAL (type 1 or 5), normally the delimiter and parameter
// sets. A preceding zero of a 4-byte start code is left out, so a start code at i = 40 with au[39]
// == 0 keeps 39 bytes. It returns empty if there is no slice.
std::vector<uint8_t> ParameterSets(const std::vector<uint8_t>& au)
{
    for (size_t i = 0; i + 4 < au.size(); i++) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            const int type = au[i + 3] & 0x1F;
            if (type == 1 || type == 5) {
                return std::vector<uint8_t>(au.begin(), au.begin() + (i > 0 && au[i - 1] == 0 ? i - 1 : i));
            }
        }
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    // Defaults are 60 s of streams and 5 rounds.
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/bench-tsmux-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string vfile = dir + "/v.h264", afile = dir + "/a.aac";
    const std::string t = std::to_string(seconds);
    // -bf 0 keeps decode order equal to display order, so the frame-count timestamps hold. -g 25
    // gives a keyframe every second.
    const std::string venc = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t " + t +
                             " -c:v libx264 -preset ultrafast -bf 0 -g 25 -b:v 8M -minrate 8M -maxrate 8M"
                             " -bufsize 4M -x264-params nal-hrd=cbr -f h264 " +
                             vfile;
    const std::string aenc = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t " +
                             t + " -c:a aac -b:a 128k -f adts " + afile;
    printf("generating %d s of 1080p25 H.264 at 8 Mbit/s with AAC in %s\n", seconds, dir.c_str());
    fflush(stdout);
    std::vector<ST_BENCH_FRAME_T> video, audio;
    if (system(venc.c_str()) != 0 || system(aenc.c_str()) != 0 || !ReadVideo(vfile, &video) ||
        !ReadAdts(afile, &audio)) {
        fprintf(stderr, "could not make the test streams\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    // The temporary files are deleted once both streams are in memory.
    std::filesystem::remove_all(dir);

    // the order the channel's muxer thread writes them in: earlier time first
    std::vector<ST_BENCH_FRAME_T> frames;
    frames.reserve(video.size() + audio.size());
    // std::merge takes from video first on equal times, so a video and an audio frame both at 0 go
    // video then audio.
    std::merge(video.begin(), video.end(), audio.begin(), audio.end(), std::back_inserter(frames),
               [](const ST_BENCH_FRAME_T& x, const ST_BENCH_FRAME_T& y) { return x.ptsUs < y.ptsUs; });
    // ReadVideo succeeded, so video holds at least one frame.
    const std::vector<uint8_t> config = ParameterSets(video.at(0).data);
    int64_t payload = 0;
    for (const ST_BENCH_FRAME_T& f : video) {
        payload += f.data.size();
    }
    // Bits of video payload over video.size() / 25 seconds.
    printf("%zu video frames (%.2f Mbit/s), %zu audio frames\n", video.size(),
           payload * 8.0 / (video.size() / 25.0) / 1e6, audio.size());

    av_log_set_level(AV_LOG_ERROR);
    const AVOutputFormat* ours = g_FindOutputFormat("mpegts");
    const AVOutputFormat* lib = av_guess_format("mpegts", nullptr, nullptr);
    // Keeps the lowest-CPU round for each muxer; round 0 fills both entries first.
    ST_BENCH_RESULT_T best[2];
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 2; k++) {
            ST_BENCH_RESULT_T res;
            // Within each round this program's muxer runs first, then the library's.
            if (MuxOnce(k == 0 ? ours : lib, k == 0, frames, config, &res) < 0) {
                fprintf(stderr, "muxing failed\n");
                return 1;
            }
            if (r == 0 || res.cpuNs < best[k].cpuNs) {
                best[k] = res;
            }
        }
    }
    // Each muxer's time is divided by its own packet count, so different output sizes are compared
    // per packet.
    const double ns[2] = {(double)best[0].cpuNs / best[0].packets, (double)best[1].cpuNs / best[1].packets};
    printf("ours:    %lld packets, %.1f ns CPU per packet\n", (long long)best[0].packets, ns[0]);
    printf("library: %lld packets, %.1f ns CPU per packet\n", (long long)best[1].packets, ns[1]);
    printf("ratio ours/library: %.3f (best of %d rounds)\n", ns[0] / ns[1], rounds);
    return 0;
}
