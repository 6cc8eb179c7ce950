// The RTP output end to end on 127.0.0.1: our "rtp_mpegts" format fed with
// packets of a clip that ffmpeg makes, read back by a socket and by ffprobe.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/time.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvformats.h"

namespace {

std::string RunCapture(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    pclose(pipe);
    return out;
}

// A UDP socket on 127.0.0.1 with a port the kernel picks.
int BindLoopback(int* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    timeval tv = {0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

// An even port pair (RTP, RTCP) that is free now.
int FreePortPair()
{
    for (int tries = 0; tries < 50; tries++) {
        int port = 0;
        int fd = BindLoopback(&port);
        if (fd < 0) {
            continue;
        }
        close(fd);
        port &= ~1;
        int a = 0;
        int fa = socket(AF_INET, SOCK_DGRAM, 0);
        int fb = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        a += bind(fa, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        addr.sin_port = htons(port + 1);
        a += bind(fb, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        close(fa);
        close(fb);
        if (a == 0) {
            return port;
        }
    }
    return -1;
}

// Whether some process of this network namespace has a UDP socket bound to
// the port (the kernel's socket table, as /proc/net/udp lists it).
bool UdpPortBound(int port)
{
    char suffix[8];
    snprintf(suffix, sizeof(suffix), ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local;  // "0:", then "0100007F:1F90"
            if (fields >> slot >> local && local.size() > 5 && local.compare(local.size() - 5, 5, suffix) == 0) {
                return true;
            }
        }
    }
    return false;
}

class RtpMpegtsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/orv-rtp-XXXXXX";
        s_Dir = mkdtemp(tmpl);
        s_Clip = s_Dir + "/clip.ts";
        std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
            "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast "
            "-pix_fmt yuv420p -bf 0 -g 25 -c:a aac -ac 2 -f mpegts " +
            s_Clip;
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    static void TearDownTestSuite()
    {
        std::string cmd = "rm -rf " + s_Dir;
        (void)system(cmd.c_str());
    }

    // Sends the clip to rtp://127.0.0.1:port through our format, paced at
    // `speed` times real time (0: as fast as possible).
    static int SendClip(int port, double speed, const char* serviceId)
    {
        AVFormatContext* in = nullptr;
        int ret = avformat_open_input(&in, s_Clip.c_str(), nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        avformat_find_stream_info(in, nullptr);

        AVFormatContext* out = nullptr;
        std::string url = "rtp://127.0.0.1:" + std::to_string(port);
        ret = avformat_alloc_output_context2(&out, g_FindOutputFormat("rtp_mpegts"), nullptr, url.c_str());
        if (ret < 0) {
            avformat_close_input(&in);
            return ret;
        }
        if (serviceId) {
            av_dict_set(&out->metadata, "serviceid", serviceId, 0);
            // a metadata key that names an option of the inner muxer sets it
            av_dict_set(&out->metadata, "mpegts_transport_stream_id", "5", 0);
        }
        av_dict_set(&out->metadata, "service_name", "Channel One", 0);
        av_dict_set(&out->metadata, "service_provider", "Orv", 0);
        for (unsigned i = 0; i < in->nb_streams; i++) {
            AVStream* st = avformat_new_stream(out, nullptr);
            avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
            st->codecpar->codec_tag = 0;
            st->time_base = in->streams[i]->time_base;
            st->id = 0x200 + (int)i;
        }
        ret = avio_open2(&out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
        if (ret >= 0) {
            ret = avformat_write_header(out, nullptr);
        }
        AVPacket* pkt = av_packet_alloc();
        int64_t start = av_gettime_relative();
        int64_t firstDts = AV_NOPTS_VALUE;
        while (ret >= 0 && av_read_frame(in, pkt) >= 0) {
            AVStream* ist = in->streams[pkt->stream_index];
            int64_t dtsUs = av_rescale_q(pkt->dts, ist->time_base, AVRational{1, 1000000});
            if (firstDts == AV_NOPTS_VALUE) {
                firstDts = dtsUs;
            }
            if (speed > 0) {
                int64_t due = start + (int64_t)((dtsUs - firstDts) / speed);
                int64_t now = av_gettime_relative();
                if (due > now) {
                    av_usleep((unsigned)(due - now));
                }
            }
            av_packet_rescale_ts(pkt, ist->time_base, out->streams[pkt->stream_index]->time_base);
            ret = av_interleaved_write_frame(out, pkt);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        if (ret >= 0 || ret == AVERROR_EOF) {
            ret = av_write_trailer(out);
        }
        avio_closep(&out->pb);
        avformat_free_context(out);
        avformat_close_input(&in);
        return ret;
    }

    static std::string s_Dir;
    static std::string s_Clip;
};

std::string RtpMpegtsTest::s_Dir;
std::string RtpMpegtsTest::s_Clip;

// Every RTP packet carries payload type 33 and whole transport packets.
TEST_F(RtpMpegtsTest, PacketsCarryWholeTransportPackets)
{
    int port = 0;
    int fd = BindLoopback(&port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, SendClip(port, 0, "7"));

    int packets = 0;
    std::vector<uint8_t> buf(65536);
    uint16_t lastSeq = 0;
    bool sawPat = false;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            break;
        }
        ASSERT_GE(n, 12);
        ASSERT_EQ(2, buf[0] >> 6) << "RTP version";
        int payloadType = buf[1] & 0x7F;
        if (payloadType >= 72 && payloadType <= 76) {
            continue;  // RTCP sent on the same port
        }
        ASSERT_EQ(33, payloadType);
        uint16_t seq = (uint16_t)(buf[2] << 8 | buf[3]);
        if (packets > 0) {
            EXPECT_EQ((uint16_t)(lastSeq + 1), seq);
        }
        lastSeq = seq;
        int header = 12 + 4 * (buf[0] & 0x0F);
        int payload = (int)n - header;
        ASSERT_GT(payload, 0);
        ASSERT_EQ(0, payload % 188) << "payload of " << payload << " bytes";
        for (int off = header; off < n; off += 188) {
            ASSERT_EQ(0x47, buf[off]) << "sync byte at " << off;
            int pid = (buf[off + 1] & 0x1F) << 8 | buf[off + 2];
            if (pid == 0 && (buf[off + 1] & 0x40) && !sawPat) {
                // PAT: pointer 0, table_id, section_length, transport_stream_id, ...
                const uint8_t* sec = &buf[off + 5 + buf[off + 4]];
                EXPECT_EQ(5, sec[3] << 8 | sec[4]) << "transport_stream_id";
                EXPECT_EQ(7, sec[8] << 8 | sec[9]) << "program_number";
                sawPat = true;
            }
        }
        packets++;
    }
    close(fd);
    EXPECT_GT(packets, 100);
    EXPECT_TRUE(sawPat);
}

// One RTP stream carries both: a video frame that comes after an audio frame
// of a later time (the interleaving waited for it no longer) is still sent,
// and what the transport muxer holds at the end leaves too, in whole packets.
TEST(RtpMpegts, LateVideoFrameAndTheLastPacketsGoOut)
{
    int port = 0;
    int fd = BindLoopback(&port);
    ASSERT_GE(fd, 0);
    AVFormatContext* out = nullptr;
    std::string url = "rtp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(0, avformat_alloc_output_context2(&out, g_FindOutputFormat("rtp_mpegts"), nullptr, url.c_str()));
    AVStream* video = avformat_new_stream(out, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 320;
    video->codecpar->height = 240;
    video->time_base = AVRational{1, 1000000};
    AVStream* audio = avformat_new_stream(out, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_AAC;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->time_base = AVRational{1, 1000000};
    ASSERT_GE(avio_open2(&out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    ASSERT_EQ(0, avformat_write_header(out, nullptr));

    uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    uint8_t adts[64] = {0xFF, 0xF1, 0x50, 0x80, 0x08, 0x1F, 0xFC};
    struct {
        AVStream* st;
        uint8_t* data;
        int size;
        int64_t us;
    } writes[] = {
        {audio, adts, (int)sizeof(adts), 1000000},
        {audio, adts, (int)sizeof(adts), 1021333},
        {video, idr, (int)sizeof(idr), 900000},  // behind the audio already out
        {audio, adts, (int)sizeof(adts), 1042666},
    };
    AVPacket* pkt = av_packet_alloc();
    for (const auto& w : writes) {
        pkt->data = w.data;
        pkt->size = w.size;
        pkt->stream_index = w.st->index;
        pkt->pts = pkt->dts = av_rescale_q(w.us, AVRational{1, 1000000}, w.st->time_base);
        pkt->flags = w.st == video ? AV_PKT_FLAG_KEY : 0;
        EXPECT_EQ(0, av_write_frame(out, pkt)) << "frame at " << w.us;
    }
    av_packet_free(&pkt);
    EXPECT_EQ(0, av_write_trailer(out));
    avio_closep(&out->pb);
    avformat_free_context(out);

    // The last audio frame, held by the transport muxer, arrives too.
    std::vector<uint8_t> ts;
    std::vector<uint8_t> buf(65536);
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
        if ((buf[1] & 0x7F) == 33) {
            ts.insert(ts.end(), buf.begin() + 12, buf.begin() + n);
        }
    }
    close(fd);
    int audioStarts = 0;
    for (size_t off = 0; off + 188 <= ts.size(); off += 188) {
        int pid = (ts[off + 1] & 0x1F) << 8 | ts[off + 2];
        audioStarts += pid == 0x101 && (ts[off + 1] & 0x40) ? 1 : 0;
    }
    EXPECT_EQ(3, audioStarts) << "every audio frame";
}

// A receiver that knows only the SDP finds the service, its number and PIDs.
TEST_F(RtpMpegtsTest, FfprobeReadsTheProgramThroughSdp)
{
    int port = FreePortPair();
    ASSERT_GT(port, 0);
    std::string sdp = s_Dir + "/stream.sdp";
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=orv\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       << "m=video " << port << " RTP/AVP 33\r\n";
    std::string result = s_Dir + "/probe.json";
    std::string done = s_Dir + "/probe.done";
    std::string cmd =
        "(timeout 20 ffprobe -v error -protocol_whitelist file,udp,rtp -show_programs -of json "
        "-analyzeduration 1000000 " +
        sdp + " > " + result + " 2>&1; touch " + done + ") &";
    ASSERT_EQ(0, system(cmd.c_str()));
    // the clip goes out in real time: ffprobe must be listening first, however
    // long a busy machine takes to start it
    for (int i = 0; i < 3000 && !UdpPortBound(port); i++) {
        usleep(10000);
    }
    ASSERT_TRUE(UdpPortBound(port)) << "ffprobe never bound its port";
    ASSERT_EQ(0, SendClip(port, 2.0, nullptr));
    std::string json;
    for (int i = 0; i < 200 && access(done.c_str(), F_OK) != 0; i++) {
        usleep(100000);
    }
    json = RunCapture("cat " + result);
    EXPECT_NE(std::string::npos, json.find("\"program_num\": 4096")) << json;
    EXPECT_NE(std::string::npos, json.find("\"service_name\": \"Channel One\"")) << json;
    EXPECT_NE(std::string::npos, json.find("\"codec_name\": \"h264\"")) << json;
    EXPECT_NE(std::string::npos, json.find("\"codec_name\": \"aac\"")) << json;
    // the inner muxer runs on its defaults: the PCR rides on the video PID
    EXPECT_NE(std::string::npos, json.find("\"pcr_pid\": 512")) << json;
}

}  // namespace
