#include <poll.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "childrun.h"
#include "mpi_region.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"
#include "sample_comm_sys.h"
#include "socfixture.h"

namespace {

struct ST_ENC_CASE_T {
    PAYLOAD_TYPE_E type;
    VENC_RC_MODE_E mode;
    const char* codecName;
};

class SocVideo : public SocTest
{
protected:
    void SetUp() override
    {
        SocTest::SetUp();
        WriteFile("/dev/it6801_1", "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000\n");
        VB_CONF_S conf{};
        conf.u32MaxPoolCnt = 1;
        conf.astCommPool[0] = {3159360, 18, ""};
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
    }

    // VI channel 0 on device 0, VPSS group 0 channel 0 at w x h, bound.
    void StartCapture(HI_U32 w, HI_U32 h)
    {
        VI_DEV_ATTR_S dev{};
        dev.enIntfMode = VI_MODE_BT1120_STANDARD;
        dev.au32CompMask[0] = 0xFF000000;
        dev.au32CompMask[1] = 0x00FF0000;
        ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &dev), 0);
        ASSERT_EQ(HI_MPI_VI_EnableDev(0), 0);
        VI_CHN_BIND_ATTR_S bind{0, 0};
        ASSERT_EQ(HI_MPI_VI_BindChn(0, &bind), 0);
        VI_CHN_ATTR_S chn{};
        chn.stCapRect = {0, 0, w, h};
        chn.stDestSize = {w, h};
        chn.enCapSel = VI_CAPSEL_BOTH;
        chn.enScanMode = VI_SCAN_PROGRESSIVE;
        chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        chn.s32SrcFrameRate = chn.s32DstFrameRate = -1;
        ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &chn), 0);
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);

        VPSS_GRP_ATTR_S grp{};
        grp.u32MaxW = w;
        grp.u32MaxH = h;
        grp.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), 0);
        VPSS_CHN_MODE_S mode{};
        ASSERT_EQ(HI_MPI_VPSS_GetChnMode(0, 0, &mode), 0);
        mode.u32Width = w;
        mode.u32Height = h;
        ASSERT_EQ(HI_MPI_VPSS_SetChnMode(0, 0, &mode), 0);
        ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
        MPP_CHN_S src{HI_ID_VI, 0, 0}, dst{HI_ID_VPSS, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }

    static VENC_CHN_ATTR_S EncoderAttr(const ST_ENC_CASE_T& c, HI_U32 w, HI_U32 h, HI_U32 kbps, HI_U32 gop, HI_U32 src,
                                       HI_U32 dst)
    {
        VENC_CHN_ATTR_S a{};
        a.stVeAttr.enType = c.type;
        VENC_ATTR_H264_S& e = a.stVeAttr.stAttrH264e;
        e.u32MaxPicWidth = e.u32PicWidth = w;
        e.u32MaxPicHeight = e.u32PicHeight = h;
        e.u32BufSize = w * h * 2;
        e.u32Profile = c.type == PT_H264 ? 1 : 0;
        e.bByFrame = HI_TRUE;
        a.stRcAttr.enRcMode = c.mode;
        if (c.mode == VENC_RC_MODE_H264CBR || c.mode == VENC_RC_MODE_H265CBR)
            a.stRcAttr.stAttrH264Cbr = {gop, 1, src, dst, kbps, 1};
        else
            a.stRcAttr.stAttrH264Vbr = {gop, 1, src, dst, kbps, 44, 5, 5};
        return a;
    }

    void StartEncoder(const VENC_CHN_ATTR_S& attr, HI_U32 fps)
    {
        ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &attr), 0);
        ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
        if (attr.stVeAttr.enType == PT_H264) {
            VENC_PARAM_H264_VUI_S vui{};
            ASSERT_EQ(HI_MPI_VENC_GetH264Vui(0, &vui), 0);
            vui.stVuiTimeInfo.timing_info_present_flag = 1;
            vui.stVuiTimeInfo.time_scale = 2 * fps;
            ASSERT_EQ(HI_MPI_VENC_SetH264Vui(0, &vui), 0);
        } else {
            VENC_PARAM_H265_VUI_S vui{};
            ASSERT_EQ(HI_MPI_VENC_GetH265Vui(0, &vui), 0);
            vui.stVuiTimeInfo.timing_info_present_flag = 1;
            vui.stVuiTimeInfo.time_scale = fps;
            ASSERT_EQ(HI_MPI_VENC_SetH265Vui(0, &vui), 0);
        }
        MPP_CHN_S src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }

    struct ST_FETCHED_T {
        int frames = 0;
        int keyFrames = 0;
        size_t bytes = 0;
        uint64_t firstPts = 0, lastPts = 0;
        std::vector<uint64_t> pts;
        std::vector<int64_t> lag;  // when the frame was taken, less its stamp (us)
    };

    // Takes `count` streams the way the application's stream thread does and
    // writes them to path. The encoder runs in real time, at whatever pace
    // the machine allows it: the deadline only ends a stream that stopped.
    // A stream read on after streams already taken need not start with an IDR frame.
    ST_FETCHED_T Fetch(const std::string& path, int count, bool h265, bool fresh = true)
    {
        ST_FETCHED_T got;
        int fd = HI_MPI_VENC_GetFd(0);
        EXPECT_GT(fd, 0);
        std::ofstream out(path, std::ios::binary | (fresh ? std::ios::trunc : std::ios::app));
        VENC_PACK_S packs[16];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + count / 2);
        while (got.frames < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "only " << got.frames << " of " << count << " frames came";
                break;
            }
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 500);
            EXPECT_GE(r, 0);
            if (r <= 0)
                continue;
            VENC_CHN_STAT_S stat{};
            EXPECT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
            EXPECT_GE(stat.u32CurPacks, 1u);
            EXPECT_GE(stat.u32LeftStreamFrames, 1u);
            VENC_STREAM_S s{packs, stat.u32CurPacks, 0};
            if (HI_MPI_VENC_GetStream(0, &s, 1) != 0) {
                ADD_FAILURE() << "GetStream after a readable descriptor";
                break;
            }
            const VENC_PACK_S& p0 = s.pstPack[0];
            got.lag.push_back(static_cast<int64_t>(NowUs() - p0.u64PTS));
            got.pts.push_back(p0.u64PTS);
            bool key =
                h265 ? p0.DataType.enH265EType == H265E_NALU_ISLICE : p0.DataType.enH264EType == H264E_NALU_ISLICE;
            const uint8_t* d = p0.pu8Addr + p0.u32Offset;
            EXPECT_TRUE(d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1))) << "Annex B";
            if (key) {
                // The parameter sets lead the first pack of an IDR frame.
                int nal = d[2] == 1 ? d[3] : d[4];
                int type = h265 ? (nal >> 1) & 0x3F : nal & 0x1F;
                EXPECT_EQ(type, h265 ? 32 : 7);
                ++got.keyFrames;
            }
            if (got.frames == 0) {
                EXPECT_TRUE(key || !fresh) << "a stream starts with an IDR frame";
                got.firstPts = p0.u64PTS;
            } else {
                EXPECT_GT(p0.u64PTS, got.lastPts);
            }
            got.lastPts = p0.u64PTS;
            for (HI_U32 i = 0; i < s.u32PackCount; ++i) {
                out.write(reinterpret_cast<const char*>(s.pstPack[i].pu8Addr + s.pstPack[i].u32Offset),
                          s.pstPack[i].u32Len - s.pstPack[i].u32Offset);
                got.bytes += s.pstPack[i].u32Len - s.pstPack[i].u32Offset;
            }
            ++got.frames;
            EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), 0);
        }
        return got;
    }

    // The monotonic clock the stand-in stamps with, in microseconds.
    static uint64_t NowUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // Stops the capture first, so that what the units counted is final.
    void StopCaptureAndCount(ST_BOARD_SOC_COUNTS_T* vi, ST_BOARD_SOC_COUNTS_T* venc)
    {
        ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
        ASSERT_TRUE(BoardSocViCounts(0, vi));
        ASSERT_TRUE(BoardSocVencCounts(0, venc));
    }

    void StopEncoder()
    {
        EXPECT_EQ(HI_MPI_VENC_CloseFd(0), 0);
        MPP_CHN_S src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, 0};
        EXPECT_EQ(HI_MPI_SYS_UnBind(&src, &dst), 0);
        EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
        EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
    }
};

std::string Probe(const std::string& path, const char* entries)
{
    int status = 0;
    std::string out =
        RunChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path},
                 &status);
    return status == 0 ? out.substr(0, out.find('\n')) : std::string("ffprobe failed");
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

}  // namespace

// A hundred frames of 720p25 at 4000 kbit/s CBR, GOP 25, read back by
// ffprobe, counted against the source at whatever pace the machine allows:
// every picture captured reaches the encoder, every frame encoded is in the
// stream, the GOP is the key frames' pattern and the bit rate is the encoded
// frames' bytes at the channel's frame rate. Under the sanitizers (several
// times slower) the picture is smaller, so that the test ends in time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kRateTestWidth = 640;
const int kRateTestHeight = 360;
#else
const int kRateTestWidth = 1280;
const int kRateTestHeight = 720;
#endif
TEST_F(SocVideo, EncodesRealStreamsAtTheChannelsRateAndGop)
{
    const ST_ENC_CASE_T cases[] = {
        {PT_H264, VENC_RC_MODE_H264CBR, "h264"},
        {PT_H265, VENC_RC_MODE_H265CBR, "hevc"},
    };
    const int kFrames = 100;
    StartCapture(kRateTestWidth, kRateTestHeight);
    for (const ST_ENC_CASE_T& c : cases) {
        SCOPED_TRACE(c.codecName);
        // The capture starts with the encoder listening, so that both count the same pictures.
        ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
        StartEncoder(EncoderAttr(c, kRateTestWidth, kRateTestHeight, 4000, 25, 25, 25), 25);
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
        std::string path = m_root + "/stream." + c.codecName;
        ST_FETCHED_T got = Fetch(path, kFrames, c.type == PT_H265);
        ST_BOARD_SOC_COUNTS_T vi, venc;
        StopCaptureAndCount(&vi, &venc);
        VENC_CHN_STAT_S stat{};
        ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
        StopEncoder();
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);

        EXPECT_EQ(got.frames, kFrames);
        EXPECT_EQ(venc.taken, vi.done) << "every captured picture reaches the encoder";
        EXPECT_EQ(venc.done, got.frames + stat.u32LeftStreamFrames) << "every encoded frame is in the stream";
        EXPECT_EQ(venc.done + venc.dropped, venc.taken);
        // Dropped or not, the pictures keep the input's pace.
        for (size_t i = 1; i < got.pts.size(); ++i)
            EXPECT_EQ((got.pts[i] - got.pts[0]) % 40000, 0u) << "frame " << i;
        EXPECT_EQ(got.keyFrames, (got.frames + 24) / 25);
        double kbps = got.bytes * 8.0 / got.frames * 25 / 1000.0;
        EXPECT_NEAR(kbps, 4000, 600);
        if (c.type == PT_H264) {
            // CBR is held with filler data, as the stream's HRD says.
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(bytes.find(std::string("\0\0\1\x0c", 4)), std::string::npos) << "filler NAL unit";
        }

        int status = 0;
        std::string probe = RunChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0", path},
                                     &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Lines(probe).at(0), std::string(c.codecName) + "," + std::to_string(kRateTestWidth) + "," +
                                          std::to_string(kRateTestHeight) + ",25/1");
        std::string frames = RunChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=key_frame", "-of", "csv=p=0", path},
                                      &status);
        ASSERT_EQ(status, 0);
        std::vector<std::string> keys = Lines(frames);
        EXPECT_EQ(static_cast<int>(keys.size()), kFrames);
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(keys[i].substr(0, 1), i % 25 == 0 ? "1" : "0") << "frame " << i;
    }
}

// An encoder that cannot keep up (each picture costs it 100 ms, 2.5 frame
// periods) does not make the capture fall behind: the pictures whose moment
// passed are dropped and counted, and those delivered carry the moment they
// were captured, on the input's pace, however long the starvation lasts.
TEST_F(SocVideo, CaptureDropsWhatCannotBeTakenInTime)
{
    std::filesystem::create_directories(m_root + "/log");
    StartCapture(320, 240);
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
    StartEncoder(EncoderAttr(h264, 320, 240, 1000, 25, 25, 25), 25);
    BoardSocSlowVenc(0, 100);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
    // Sixty frames: stamps in step with the pace would be 3.6 s behind by then.
    ST_FETCHED_T got = Fetch(m_root + "/slow.h264", 60, false);
    ST_BOARD_SOC_COUNTS_T vi, venc;
    StopCaptureAndCount(&vi, &venc);
    VENC_CHN_STAT_S stat{};
    ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
    BoardSocSlowVenc(0, 0);
    StopEncoder();

    ASSERT_EQ(got.frames, 60);
    for (size_t i = 1; i < got.pts.size(); ++i) {
        EXPECT_EQ((got.pts[i] - got.pts[0]) % 40000, 0u) << "frame " << i << " off the input's pace";
        // A picture's lag is its encoding (100 ms), less than a frame period
        // of waiting for its moment, and this thread's own wake-up: it does
        // not grow from one frame to the next.
        EXPECT_LT(got.lag[i] - got.lag[0], 200000) << "frame " << i << ": lag grows";
    }
    EXPECT_GT(vi.dropped, vi.done) << "most pictures are lost at 2.5 periods a picture";
    EXPECT_EQ(vi.taken, vi.done + vi.dropped);
    EXPECT_EQ(venc.taken, vi.done) << "every captured picture reaches the encoder";
    EXPECT_EQ(venc.done, got.frames + stat.u32LeftStreamFrames) << "every encoded frame is in the stream";
    // The journal tells of the drops, a line a second at most.
    std::ifstream journal(m_root + "/log/board.log");
    std::string line;
    int lines = 0;
    unsigned long long told = 0;
    while (std::getline(journal, line)) {
        unsigned long long n = 0, total = 0, of = 0;
        if (sscanf(line.c_str(), "%*s vi 0 drop %llu total %llu of %llu", &n, &total, &of) == 3) {
            ++lines;
            told += n;
        }
    }
    EXPECT_EQ(told, vi.dropped) << "every drop is in the journal";
    double seconds = (got.pts.back() - got.pts.front()) / 1e6;
    EXPECT_LE(lines, seconds + 3);
}

// The stand-in on one core that busy loops share codes a picture in several
// frame times: each picture it delivers later than its frame time after its
// capture is told in the journal with the worst of them, at most a line a
// second ("venc 0 late 3 worst 76 ms"), as the drops are, so that a
// receiver's late frame can be put down to the board. A 1080p picture costs
// the stand-in tens of milliseconds of a core, and the loops leave it an
// eighth of one.
TEST_F(SocVideo, EncoderTellsThePicturesItDeliversLate)
{
    std::filesystem::create_directories(m_root + "/log");
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // the capture thread and the loops are made on this thread: they take its core
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int i = 0; i < 7; ++i)
        loops.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    WriteFile("/dev/it6801_1", "signal=1 interlaced=0 width=1920 height=1080 rate=25 audio=48000\n");
    StartCapture(1920, 1080);
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
    StartEncoder(EncoderAttr(h264, 1920, 1080, 4000, 25, 25, 25), 25);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
    ST_FETCHED_T got = Fetch(m_root + "/late.h264", 20, false);
    stop = true;
    for (std::thread& t : loops)
        t.join();
    ST_BOARD_SOC_COUNTS_T vi, venc;
    StopCaptureAndCount(&vi, &venc);
    EXPECT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    StopEncoder();  // what is not told yet is told when the channel goes

    ASSERT_EQ(got.frames, 20);
    int late = 0;
    for (int64_t lag : got.lag)
        late += lag > 40000;
    ST_LATE_T told = LateLines("venc", 0);
    EXPECT_GE(told.units, 1u) << late << " of " << got.frames << " pictures taken late";
    EXPECT_LE(told.units, venc.done) << "only pictures delivered are late";
    EXPECT_GE(told.worstMs, 1u);
    double seconds = (got.pts.back() - got.pts.front()) / 1e6;
    EXPECT_LE(told.lines, seconds + 2) << "a line a second at most, and the rest at the end";
}

TEST_F(SocVideo, CaptureFollowsTheInputsSizeAndRate)
{
    StartCapture(1280, 720);
    HI_U32 w = 0, h = 0;
    auto waitSize = [&](HI_U32 ew, HI_U32 eh) {
        for (int i = 0; i < 50; ++i) {
            if (BoardSocViCapturedSize(0, &w, &h) && w == ew && h == eh)
                return true;
            usleep(20000);
        }
        return false;
    };
    EXPECT_TRUE(waitSize(1280, 720)) << w << "x" << h;
    WriteFile("/dev/it6801_1", "signal=1 interlaced=0 width=1920 height=1080 rate=25 audio=48000\n");
    EXPECT_TRUE(waitSize(1920, 1080)) << w << "x" << h;

    // Frame rates as the encoder sees them: the input's pace (halved when
    // interlaced) in the pictures' stamps, then the channel's conversion in
    // the share of the captured pictures it takes.
    struct {
        const char* status;
        HI_U32 src, dst;
        uint64_t periodUs;  // of the captured pictures
    } cases[] = {
        {"signal=1 interlaced=0 width=1280 height=720 rate=50 audio=48000", 50, 30, 20000},
        {"signal=1 interlaced=1 width=1920 height=1080 rate=50 audio=48000", 25, 25, 40000},
    };
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        WriteFile("/dev/it6801_1", c.status);
        ASSERT_EQ(HI_MPI_VI_DisableChn(0), 0);
        StartEncoder(EncoderAttr(h264, 1280, 720, 2000, 30, c.src, c.dst), c.dst);
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
        ST_FETCHED_T got = Fetch(m_root + "/rate.h264", 30, false);
        ST_BOARD_SOC_COUNTS_T vi, venc;
        StopCaptureAndCount(&vi, &venc);
        StopEncoder();
        ASSERT_EQ(HI_MPI_VI_EnableChn(0), 0);
        for (size_t i = 1; i < got.pts.size(); ++i)
            EXPECT_EQ((got.pts[i] - got.pts[0]) % c.periodUs, 0u) << "frame " << i;
        // The first pictures after the change may still be of the old size;
        // from then on the channel keeps dst of every src pictures.
        EXPECT_NEAR(static_cast<double>(venc.taken), static_cast<double>(vi.done) * c.dst / c.src, 2.0);
    }

    // Without a signal nothing is captured, and nothing is encoded.
    WriteFile("/dev/it6801_1", "signal=0\n");
    usleep(100000);
    StartEncoder(EncoderAttr(h264, 1280, 720, 2000, 25, 25, 25), 25);
    usleep(300000);
    VENC_CHN_STAT_S stat{};
    ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
    EXPECT_EQ(stat.u32LeftStreamFrames, 0u);
    HI_MPI_VENC_GetFd(0);
    StopEncoder();
}

TEST_F(SocVideo, StreamCarriesProfileAndTiming)
{
    StartCapture(640, 360);
    struct {
        ST_ENC_CASE_T codec;
        HI_U32 profile;
        HI_U32 timeScale;  // the VUI's, for 25 frames per second
        const char* probed;
    } cases[] = {
        {{PT_H264, VENC_RC_MODE_H264CBR, "h264"}, 0, 50, "h264,Constrained Baseline,25/1"},
        {{PT_H264, VENC_RC_MODE_H264VBR, "h264"}, 1, 50, "h264,Main,25/1"},
        {{PT_H264, VENC_RC_MODE_H264CBR, "h264"}, 2, 50, "h264,High,25/1"},
        {{PT_H264, VENC_RC_MODE_H264CBR, "h264"}, 2, 25, "h264,High,25/2"},
        {{PT_H265, VENC_RC_MODE_H265VBR, "hevc"}, 0, 12, "hevc,Main,12/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probed);
        VENC_CHN_ATTR_S attr = EncoderAttr(c.codec, 640, 360, 1000, 10, 25, 25);
        attr.stVeAttr.stAttrH264e.u32Profile = c.profile;
        ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &attr), 0);
        ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
        if (c.codec.type == PT_H264) {
            VENC_PARAM_H264_VUI_S vui{};
            ASSERT_EQ(HI_MPI_VENC_GetH264Vui(0, &vui), 0);
            vui.stVuiTimeInfo.timing_info_present_flag = 1;
            vui.stVuiTimeInfo.time_scale = c.timeScale;
            ASSERT_EQ(HI_MPI_VENC_SetH264Vui(0, &vui), 0);
        } else {
            VENC_PARAM_H265_VUI_S vui{};
            ASSERT_EQ(HI_MPI_VENC_GetH265Vui(0, &vui), 0);
            vui.stVuiTimeInfo.timing_info_present_flag = 1;
            vui.stVuiTimeInfo.time_scale = c.timeScale;
            ASSERT_EQ(HI_MPI_VENC_SetH265Vui(0, &vui), 0);
        }
        MPP_CHN_S src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
        std::string path = m_root + "/profile." + c.codec.codecName;
        Fetch(path, 5, c.codec.type == PT_H265);
        StopEncoder();
        EXPECT_EQ(Probe(path, "stream=codec_name,profile,r_frame_rate"), c.probed);
    }
}

// The application holds the streams it took without giving them back: the
// stream buffer fills, and the encoder drops what does not fit.
TEST_F(SocVideo, StreamBufferBoundsTheQueue)
{
    std::filesystem::create_directories(m_root + "/log");
    StartCapture(1280, 720);
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    VENC_CHN_ATTR_S attr = EncoderAttr(h264, 1280, 720, 20000, 25, 25, 25);
    attr.stVeAttr.stAttrH264e.u32BufSize = 1280 * 720;
    StartEncoder(attr, 25);
    int fd = HI_MPI_VENC_GetFd(0);
    ASSERT_GT(fd, 0);
    std::vector<std::unique_ptr<VENC_PACK_S[]>> packs;
    std::vector<VENC_STREAM_S> held;
    size_t bytes = 0;
    ST_BOARD_SOC_COUNTS_T venc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(BoardSocVencCounts(0, &venc));
        // forty pictures at 100 kB a frame: four times what the buffer holds
        if (venc.taken >= 40)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        packs.emplace_back(new VENC_PACK_S[16]);
        VENC_STREAM_S s{packs.back().get(), 16, 0};
        ASSERT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), 0);
        bytes += s.pstPack[0].u32Len;
        held.push_back(s);
    }
    ASSERT_GT(venc.dropped, 0u) << "the buffer never filled";
    EXPECT_LE(bytes, 1280u * 720u);
    EXPECT_GT(bytes, 1280u * 720u / 2);
    EXPECT_LT(held.size(), 25u);
    // Given back, the stream goes on where the room allows, still decodable.
    std::string path = m_root + "/full.h264";
    {
        std::ofstream out(path, std::ios::binary);
        for (VENC_STREAM_S& s : held) {
            out.write(reinterpret_cast<const char*>(s.pstPack[0].pu8Addr), s.pstPack[0].u32Len);
            EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), 0);
        }
    }
    Fetch(path, 30, false, false);
    ST_BOARD_SOC_COUNTS_T vi;
    StopCaptureAndCount(&vi, &venc);
    StopEncoder();
    int status = 0;
    RunChild({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, &status);
    EXPECT_EQ(status, 0);
    // What the encoder could not keep is counted and told in the journal.
    std::ifstream journal(m_root + "/log/board.log");
    std::string text((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" venc 0 drop "), std::string::npos) << text;
}

// A reader that falls behind finds the frames of the last moments, not a
// backlog: once the oldest frame has waited 100 ms the encoder takes no
// more pictures (and counts them dropped) until the reader catches up.
TEST_F(SocVideo, ReaderThatFallsBehindFindsNoBacklog)
{
    StartCapture(320, 240);
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    StartEncoder(EncoderAttr(h264, 320, 240, 500, 25, 25, 25), 25);
    ST_BOARD_SOC_COUNTS_T venc;
    VENC_CHN_STAT_S stat{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        usleep(20000);
        ASSERT_TRUE(BoardSocVencCounts(0, &venc));
        ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
    } while (venc.dropped < 10 && stat.u32LeftStreamFrames <= 5 && std::chrono::steady_clock::now() < deadline);
    // 100 ms of 25 frames a second, and the one coded when the oldest came of age
    EXPECT_LE(stat.u32LeftStreamFrames, 4u);
    EXPECT_GE(venc.dropped, 10u);
    // Read again, the stream goes on from a recent picture, still decodable.
    std::string path = m_root + "/behind.h264";
    ST_FETCHED_T got = Fetch(path, 10, false);
    EXPECT_LT(got.lag.back(), 1000000) << "the last frame read is not from the backlog";
    StopEncoder();
    int status = 0;
    RunChild({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"}, &status);
    EXPECT_EQ(status, 0);
}

TEST_F(SocVideo, OverlayRegionsAreBlendedIntoThePicture)
{
    StartCapture(320, 240);
    RGN_ATTR_S rgn{};
    rgn.enType = OVERLAY_RGN;
    rgn.unAttr.stOverlay = {PIXEL_FORMAT_RGB_1555, 0, {64, 32}};
    ASSERT_EQ(HI_MPI_RGN_Create(5, &rgn), 0);
    RGN_CANVAS_INFO_S canvas{};
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(5, &canvas), 0);
    ASSERT_EQ(canvas.u32Stride, 128u);
    for (HI_U32 y = 0; y < 32; ++y)
        for (HI_U32 x = 0; x < 64; ++x)
            static_cast<HI_U16*>(canvas.pVirtAddr)[y * 64 + x] =
                x < 32 ? 0xFC00 : 0x7C00;  // red; right half see-through
    ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(5), 0);
    EXPECT_EQ(HI_MPI_RGN_UpdateCanvas(5), HI_ERR_RGN_NOT_PERM) << "no canvas taken";
    RGN_CHN_ATTR_S show{};
    show.bShow = HI_TRUE;
    show.enType = OVERLAY_RGN;
    show.unChnAttr.stOverlayChn.stPoint = {100, 100};
    show.unChnAttr.stOverlayChn.u32FgAlpha = 255;
    MPP_CHN_S target{HI_ID_VPSS, 0, 0};
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(5, &target, &show), 0);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(5, &target, &show), HI_ERR_RGN_EXIST);
    rgn.unAttr.stOverlay.stSize = {80, 32};
    EXPECT_EQ(HI_MPI_RGN_SetAttr(5, &rgn), HI_ERR_RGN_NOT_PERM) << "size fixed while attached";

    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    StartEncoder(EncoderAttr(h264, 320, 240, 2000, 25, 25, 25), 25);
    std::string path = m_root + "/osd.h264";
    Fetch(path, 8, false);
    StopEncoder();
    int status = 0;
    std::string raw = RunChild(
        {"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(raw.size(), 320u * 240 * 3 / 2);
    auto vAt = [&](int x, int y) { return static_cast<uint8_t>(raw[320 * 240 + 160 * 120 + (y / 2) * 160 + x / 2]); };
    EXPECT_GT(vAt(116, 116), 200) << "red inside the shown half";
    EXPECT_LT(vAt(150, 116), 200) << "the picture through the see-through half";
    EXPECT_EQ(HI_MPI_RGN_DetachFromChn(5, &target), 0);
    EXPECT_EQ(HI_MPI_RGN_DetachFromChn(5, &target), HI_ERR_RGN_UNEXIST);
    EXPECT_EQ(HI_MPI_RGN_Destroy(5), 0);
}

TEST_F(SocVideo, RefusesWhatTheSocRefuses)
{
    const ST_ENC_CASE_T h264{PT_H264, VENC_RC_MODE_H264CBR, "h264"};
    const ST_ENC_CASE_T h265{PT_H265, VENC_RC_MODE_H265CBR, "hevc"};
    struct {
        const char* what;
        VENC_CHN_ATTR_S attr;
        HI_S32 code;
    } cases[] = {
        {"frame rate 0", EncoderAttr(h264, 1280, 720, 4000, 25, 0, 0), HI_ERR_VENC_ILLEGAL_PARAM},
        {"GOP 0", EncoderAttr(h264, 1280, 720, 4000, 0, 25, 25), HI_ERR_VENC_ILLEGAL_PARAM},
        {"more out than in", EncoderAttr(h264, 1280, 720, 4000, 25, 25, 30), HI_ERR_VENC_ILLEGAL_PARAM},
        {"negative bit rate", EncoderAttr(h264, 1280, 720, static_cast<HI_U32>(-4000), 25, 25, 25),
         HI_ERR_VENC_ILLEGAL_PARAM},
        {"H.265 mode on H.264", EncoderAttr({PT_H264, VENC_RC_MODE_H265CBR, ""}, 1280, 720, 4000, 25, 25, 25),
         HI_ERR_VENC_ILLEGAL_PARAM},
        {"unknown mode", EncoderAttr({PT_H264, static_cast<VENC_RC_MODE_E>(2 + 1000), ""}, 1280, 720, 4000, 25, 25, 25),
         HI_ERR_VENC_ILLEGAL_PARAM},
        {"H.265 mode 0", EncoderAttr({PT_H265, static_cast<VENC_RC_MODE_E>(0), ""}, 1280, 720, 4000, 25, 25, 25),
         HI_ERR_VENC_ILLEGAL_PARAM},
        {"payload",
         EncoderAttr({static_cast<PAYLOAD_TYPE_E>(26), VENC_RC_MODE_H264CBR, ""}, 1280, 720, 4000, 25, 25, 25),
         HI_ERR_VENC_NOT_SUPPORT},
    };
    for (auto& c : cases)
        EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &c.attr), c.code) << c.what;
    VENC_CHN_ATTR_S profile3 = EncoderAttr(h264, 1280, 720, 4000, 25, 25, 25);
    profile3.stVeAttr.stAttrH264e.u32Profile = 3;
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &profile3), HI_ERR_VENC_ILLEGAL_PARAM);
    VENC_CHN_ATTR_S h265Profile = EncoderAttr(h265, 1920, 1080, 4000, 25, 25, 25);
    h265Profile.stVeAttr.stAttrH264e.u32Profile = 1;
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &h265Profile), HI_ERR_VENC_ILLEGAL_PARAM);

    VENC_CHN_ATTR_S ok = EncoderAttr(h264, 1280, 720, 4000, 25, 25, 25);
    ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &ok), 0);
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &ok), HI_ERR_VENC_EXIST);
    EXPECT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), HI_ERR_VENC_NOT_PERM) << "still receiving";
    VENC_RC_PARAM_S rc{};
    ASSERT_EQ(HI_MPI_VENC_GetRcParam(0, &rc), 0);
    rc.stParamH264Cbr.u32MinQp = 45;
    rc.stParamH264Cbr.u32MaxQp = 40;
    EXPECT_EQ(HI_MPI_VENC_SetRcParam(0, &rc), HI_ERR_VENC_ILLEGAL_PARAM);
    VENC_PARAM_H265_VUI_S vui265{};
    EXPECT_EQ(HI_MPI_VENC_GetH265Vui(0, &vui265), HI_ERR_VENC_NOT_PERM);
    VENC_PACK_S pack;
    VENC_STREAM_S s{&pack, 1, 0};
    EXPECT_EQ(HI_MPI_VENC_GetStream(0, &s, 0), HI_ERR_VENC_BUF_EMPTY);
    EXPECT_EQ(HI_MPI_VENC_GetFd(1), HI_ERR_VENC_UNEXIST);

    VI_CHN_BIND_ATTR_S bind{};
    EXPECT_EQ(HI_MPI_VI_GetChnBind(8, &bind), static_cast<HI_S32>(0xA0108047));
    EXPECT_EQ(HI_MPI_VI_EnableDev(2), HI_ERR_VI_FAILED_NOTCONFIG);
    VPSS_GRP_ATTR_S grp{};
    grp.u32MaxW = 1280;
    grp.u32MaxH = 720;
    grp.enPixFmt = static_cast<PIXEL_FORMAT_E>(7);
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), HI_ERR_VPSS_ILLEGAL_PARAM);
    EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), HI_ERR_VPSS_UNEXIST);

    // Nothing answers before the system is up.
    EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
    SAMPLE_COMM_SYS_Exit();
    EXPECT_EQ(HI_MPI_VENC_CreateChn(0, &ok), HI_ERR_VENC_SYS_NOTREADY);
    EXPECT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), HI_ERR_VPSS_NOTREADY);
    EXPECT_EQ(HI_MPI_VI_GetChnBind(0, &bind), HI_ERR_VI_SYS_NOTREADY);
}
