// The RTMP output end to end: our "flv" format pushed through the library's
// rtmp protocol to nginx's RTMP module, which records what it receives.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "flvtestutil.h"
#include "orvformats.h"

namespace {

using namespace flvtest;

// Binding port 0 on loopback lets the kernel pick a free port, which getsockname reads back. The
// socket is then closed so nginx can bind that number.
int FreeTcpPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// True once something accepts connections on the loopback port. SetUp polls this until nginx
// listens.
bool CanConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

class FlvRtmpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets its own directory holding the config, logs, pid file and recordings.
        // TearDown removes it.
        m_Dir = MakeTempDir("orv-rtmp");
        ASSERT_FALSE(m_Dir.empty());
        ASSERT_EQ(0, system(("mkdir -p " + m_Dir + "/logs " + m_Dir + "/rec").c_str()));
        m_Port = FreeTcpPort();
        // nginx runs in the foreground as a single process, so the forked child is the server
        // itself and SIGTERM to its pid stops it. The live application records everything it
        // receives into rec.
        std::ofstream(m_Dir + "/nginx.conf")
            << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            << "daemon off;\nmaster_process off;\n"
            << "pid " << m_Dir << "/nginx.pid;\n"
            << "error_log " << m_Dir << "/logs/error.log;\n"
            << "events { worker_connections 64; }\n"
            << "rtmp { server { listen 127.0.0.1:" << m_Port << ";\n"
            << "  application live { live on; record all; record_path " << m_Dir << "/rec; } } }\n";
        m_Nginx = fork();
        // In the child, _exit(127) after a failed exec keeps the child from running on into the
        // test code.
        if (m_Nginx == 0) {
            std::string conf = m_Dir + "/nginx.conf";
            std::string err = m_Dir + "/logs/error.log";
            execl("/usr/sbin/nginx", "nginx", "-p", m_Dir.c_str(), "-c", conf.c_str(), "-e", err.c_str(),
                  (char*)nullptr);
            _exit(127);
        }
        ASSERT_GT(m_Nginx, 0);
        // Up to 100 tries 50 ms apart, about 5 s, for nginx to start listening. If it never does,
        // the error log is printed with the failure.
        for (int i = 0; i < 100 && !CanConnect(m_Port); i++) {
            usleep(50000);
        }
        ASSERT_TRUE(CanConnect(m_Port)) << RunCommand("cat " + m_Dir + "/logs/error.log");
    }

    void TearDown() override
    {
        // SIGTERM, then waitpid, so the server is gone and reaped before the directory is removed.
        if (m_Nginx > 0) {
            kill(m_Nginx, SIGTERM);
            waitpid(m_Nginx, nullptr, 0);
        }
        (void)system(("rm -rf " + m_Dir).c_str());
    }

    // Pushes the clip as the channel output does: Annex B video with its
    // parameter sets as extradata, ADTS audio through aac_adtstoasc,
    // "flvflags" 1.
    int Push(const std::string& clip)
    {
        AVFormatContext* in = nullptr;
        int ret = avformat_open_input(&in, clip.c_str(), nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        avformat_find_stream_info(in, nullptr);
        // Stream channel-1 under application live is recorded by nginx as rec/channel-1.flv, the
        // path that Recording waits on.
        std::string url = "rtmp://127.0.0.1:" + std::to_string(m_Port) + "/live/channel-1";
        AVFormatContext* out = nullptr;
        // The project's own flv output format, looked up by name, with the RTMP URL as its target.
        ret = avformat_alloc_output_context2(&out, g_FindOutputFormat("flv"), nullptr, url.c_str());
        AVBSFContext* bsf = nullptr;
        int audioIndex = -1;
        for (unsigned i = 0; ret >= 0 && i < in->nb_streams; i++) {
            AVStream* st = avformat_new_stream(out, nullptr);
            avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
            // The transport stream's codec tag is cleared so the output format chooses its own.
            st->codecpar->codec_tag = 0;
            // A microsecond time base is requested. Packets are later rescaled to whatever time
            // base the stream holds after the header is written.
            st->time_base = AVRational{1, 1000000};
            if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                audioIndex = (int)i;
                // ADTS audio goes through aac_adtstoasc, set up with the input stream's parameters
                // and time base.
                av_bsf_alloc(av_bsf_get_by_name("aac_adtstoasc"), &bsf);
                avcodec_parameters_copy(bsf->par_in, in->streams[i]->codecpar);
                bsf->time_base_in = in->streams[i]->time_base;
                av_bsf_init(bsf);
                // the channel output adds its audio without extradata
                av_freep(&st->codecpar->extradata);
                // With no audio extradata, the writer has to learn the AAC configuration from the
                // packets the filter passes on.
                st->codecpar->extradata_size = 0;
            }
        }
        if (ret >= 0) {
            // Opens the RTMP connection to nginx. Every later step checks ret, so an earlier
            // failure skips it.
            ret = avio_open2(&out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
        }
        AVDictionary* options = nullptr;
        // flvflags is handed to write_header as an option. The dictionary is freed whether or not
        // the option was consumed.
        av_dict_set_int(&options, "flvflags", 1, 0);
        if (ret >= 0) {
            ret = avformat_write_header(out, &options);
        }
        av_dict_free(&options);
        AVPacket* pkt = av_packet_alloc();
        // Stops at the first write error or at the end of the input.
        while (ret >= 0 && av_read_frame(in, pkt) >= 0) {
            int index = pkt->stream_index;
            AVRational tb = in->streams[index]->time_base;
            if (index == audioIndex) {
                av_bsf_send_packet(bsf, pkt);
                // The filter may hold packets back. Every packet it has ready is drained, rescaled
                // from the input stream's time base and written.
                while (ret >= 0 && av_bsf_receive_packet(bsf, pkt) == 0) {
                    av_packet_rescale_ts(pkt, tb, out->streams[index]->time_base);
                    ret = av_interleaved_write_frame(out, pkt);
                }
            } else {
                av_packet_rescale_ts(pkt, tb, out->streams[index]->time_base);
                ret = av_interleaved_write_frame(out, pkt);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        // The trailer is written only after a clean run. The contexts are freed either way.
        if (ret >= 0) {
            ret = av_write_trailer(out);
        }
        av_bsf_free(&bsf);
        if (out) {
            // Closing pb ends the RTMP session, which lets nginx finish the recording.
            avio_closep(&out->pb);
            avformat_free_context(out);
        }
        avformat_close_input(&in);
        return ret;
    }

    // nginx finishes the recording once the publisher has gone.
    std::string Recording()
    {
        // Polls every 100 ms, at most 40 times (4 s), until the file is non-empty and its size
        // matches the previous poll. The path is returned even if that never happens. ReadFile
        // gives an empty vector while the file does not exist yet.
        std::string path = m_Dir + "/rec/channel-1.flv";
        size_t last = 0;
        for (int i = 0; i < 40; i++) {
            usleep(100000);
            size_t size = ReadFile(path).size();
            if (size > 0 && size == last) {
                break;
            }
            last = size;
        }
        return path;
    }

    std::string m_Dir;
    int m_Port = 0;
    pid_t m_Nginx = -1;
};

TEST_F(FlvRtmpTest, H264RecordingReadsBack)
{
    std::string clip = m_Dir + "/clip.ts";
    // 2 s at 25 fps gives the 50 frames counted at the end.
    ASSERT_TRUE(MakeClip(clip, "libx264", 2));
    ASSERT_EQ(0, Push(clip));
    std::string rec = Recording();
    // Prints codec name, sample rate and channels per stream as CSV. stderr is folded in so probe
    // errors show in the failure message.
    std::string streams = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
        "-of csv=p=0 " +
        rec + " 2>&1");
    EXPECT_NE(std::string::npos, streams.find("h264")) << streams;
    EXPECT_NE(std::string::npos, streams.find("aac,48000,2")) << streams;
    int status = -1;
    // A full decode to the null output must exit 0 and print nothing at error level.
    std::string errors = RunCommand("ffmpeg -nostdin -v error -i " + rec + " -f null - 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    std::string frames = RunCommand(
        "ffprobe -v error -select_streams v -count_frames -show_entries "
        "stream=nb_read_frames -of csv=p=0 " +
        rec);
    EXPECT_EQ(50, atoi(frames.c_str()));
}

TEST_F(FlvRtmpTest, HevcRecordingRebuildsToACleanStream)
{
    std::string clip = m_Dir + "/clip.ts";
    // 1 s at 25 fps gives the 25 frames counted below.
    ASSERT_TRUE(MakeClip(clip, "libx265", 1));
    ASSERT_EQ(0, Push(clip));
    std::vector<FlvTag> tags;
    ASSERT_TRUE(ParseFlv(ReadFile(Recording()), tags));
    // Codec id 12 selects the HEVC video tags. The first sequence header supplies the parameter
    // sets, and the frames follow with start codes.
    std::vector<uint8_t> annexB = AnnexBFromFlv(tags, 12);
    ASSERT_FALSE(annexB.empty());
    std::string hevc = m_Dir + "/rebuilt.hevc";
    std::ofstream(hevc, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()), annexB.size());
    int status = -1;
    // The rebuilt raw stream only decodes cleanly if the parameter sets and frames came through
    // the recording intact.
    std::string errors = RunCommand("ffmpeg -nostdin -v error -i " + hevc + " -f null - 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ("", errors);
    std::string frames = RunCommand(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
        "-of csv=p=0 " +
        hevc);
    EXPECT_EQ(25, atoi(frames.c_str()));
}

}  // namespace
