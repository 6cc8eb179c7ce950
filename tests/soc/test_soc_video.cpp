/*
 * Drives the encoder path of the SoC layer end to end: a signal description is written for the
 * input, a buffer pool is set up, VI channel 0 is bound into VPSS group 0 channel 0, and VENC
 * channel 0 is bound behind that. Each case creates the encoder with StartEncoder, pulls frames
 * with Fetch and tears it down with StopEncoder, so the next codec can reuse channel 0. Fetch
 * checks start codes, parameter sets, key frames and rising timestamps while writing the packs to
 * a file. ffprobe then reads that file back.
 */
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
        // The size and rate here match the 1280x720, 25 fps capture and encoder settings used by
        // the test.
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
        // Reading the mode first keeps every field the library reports and changes only the size.
        ASSERT_EQ(HI_MPI_VPSS_GetChnMode(0, 0, &mode), 0);
        mode.u32Width = w;
        mode.u32Height = h;
        ASSERT_EQ(HI_MPI_VPSS_SetChnMode(0, 0, &mode), 0);
        ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
        MPP_CHN_S src{HI_ID_VI, 0, 0}, dst{HI_ID_VPSS, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }

    // Both codecs are filled through the H.264 attribute member. The buffer is two bytes per
    // pixel, so 1280x720 gives 1843200, and the profile is 1 only for H.264.
    static VENC_CHN_ATTR_S EncoderAttr(const ST_ENC_CASE_T& c, HI_U32 w, HI_U32 h, HI_U32 kbps, HI_U32 gop,
                                       HI_U32 src, HI_U32 dst)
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
        // Any mode other than the two CBR ones gets the VBR layout, which adds three fixed values
        // after the bitrate.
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
            // H.264 timing info counts two ticks per frame and H.265 one, so 25 fps gives
            // time_scale 50 and 25 respectively.
            vui.stVuiTimeInfo.time_scale = 2 * fps;
            ASSERT_EQ(HI_MPI_VENC_SetH264Vui(0, &vui), 0);
        } else {
            VENC_PARAM_H265_VUI_S vui{};
            ASSERT_EQ(HI_MPI_VENC_GetH265Vui(0, &vui), 0);
            vui.stVuiTimeInfo.timing_info_present_flag = 1;
            vui.stVuiTimeInfo.time_scale = fps;
            ASSERT_EQ(HI_MPI_VENC_SetH265Vui(0, &vui), 0);
        }
        // Binding comes last, after the VUI is set, so no picture reaches the encoder before its
        // timing is fixed.
        MPP_CHN_S src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dst), 0);
    }

    struct ST_FETCHED_T {
        int frames = 0;
        int keyFrames = 0;
        size_t bytes = 0;
        uint64_t firstPts = 0, lastPts = 0;
    };

    // Takes streams the way the application's stream thread does, for ms
    // milliseconds, and writes them to path.
    ST_FETCHED_T Fetch(const std::string& path, int ms, bool h265)
    {
        // The loop ends only when a frame's PTS lies ms milliseconds past the first. At 25 fps and
        // ms 3990, frames at 0 to 3960 ms pass, and the one at 4000 ms is counted and ends it,
        // giving 101 frames.
        ST_FETCHED_T got;
        int fd = HI_MPI_VENC_GetFd(0);
        EXPECT_GT(fd, 0);
        std::ofstream out(path, std::ios::binary);
        VENC_PACK_S packs[16];
        uint64_t start = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A timeout or an error leads to another poll instead of leaving the loop.
            int r = poll(&p, 1, 500);
            EXPECT_GE(r, 0);
            if (r <= 0)
                continue;
            VENC_CHN_STAT_S stat{};
            EXPECT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
            EXPECT_GE(stat.u32CurPacks, 1u);
            EXPECT_GE(stat.u32LeftStreamFrames, 1u);
            // packs has room for 16, so the query must report no more than that.
            VENC_STREAM_S s{packs, stat.u32CurPacks, 0};
            if (HI_MPI_VENC_GetStream(0, &s, 1) != 0) {
                ADD_FAILURE() << "GetStream after a readable descriptor";
                break;
            }
            const VENC_PACK_S& p0 = s.pstPack[0];
            // Whether a frame is a key frame is judged by the type of its first pack only.
            bool key = h265 ? p0.DataType.enH265EType == H265E_NALU_ISLICE : p0.DataType.enH264EType == H264E_NALU_ISLICE;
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
                EXPECT_TRUE(key) << "a stream starts with an IDR frame";
                // start anchors the stop test, and firstPts holds the same value for the caller.
                start = p0.u64PTS;
                got.firstPts = p0.u64PTS;
            } else {
                EXPECT_GT(p0.u64PTS, got.lastPts);
            }
            got.lastPts = p0.u64PTS;
            // Each pack's payload begins at its offset, so offset is subtracted from the length
            // for both the write and the byte count.
            for (HI_U32 i = 0; i < s.u32PackCount; ++i) {
                out.write(reinterpret_cast<const char*>(s.pstPack[i].pu8Addr + s.pstPack[i].u32Offset),
                          s.pstPack[i].u32Len - s.pstPack[i].u32Offset);
                got.bytes += s.pstPack[i].u32Len - s.pstPack[i].u32Offset;
            }
            ++got.frames;
            // Releasing each stream after copying returns its buffers to the encoder.
            EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), 0);
            if (p0.u64PTS - start >= static_cast<uint64_t>(ms) * 1000)
                break;
        }
        return got;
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

// Splits ffprobe's csv output into its non-empty lines.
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

} // namespace

// Four seconds of 720p25 at 4000 kbit/s CBR, GOP 25, read back by ffprobe.
TEST_F(SocVideo, EncodesRealStreamsAtTheChannelsRateAndGop)
{
    const ST_ENC_CASE_T cases[] = {
        {PT_H264, VENC_RC_MODE_H264CBR, "h264"},
        {PT_H265, VENC_RC_MODE_H265CBR, "hevc"},
    };
    StartCapture(1280, 720);
    for (const ST_ENC_CASE_T& c : cases) {
        SCOPED_TRACE(c.codecName);
        // The source and destination rates are both 25, so no frames are dropped, and the GOP of
        // 25 puts a key frame every second.
        StartEncoder(EncoderAttr(c, 1280, 720, 4000, 25, 25, 25), 25);
        std::string path = m_root + "/stream." + c.codecName;
        // The stream path lives under the fixture's root, with the codec name as extension.
        ST_FETCHED_T got = Fetch(path, 3990, c.type == PT_H265);
        StopEncoder();

        EXPECT_NEAR(got.frames, 100, 3);
        // This is frames divided by 25, rounded up: 101 frames hold key frames at 0, 25, 50, 75
        // and 100, which makes 5.
        EXPECT_EQ(got.keyFrames, (got.frames + 24) / 25);
        // The duration is taken from the frame count at 25 fps. For example, 101 frames give 4.04
        // s, and 2020000 bytes would then give 4000 kbit/s.
        double kbps = got.bytes * 8.0 / (got.frames / 25.0) / 1000.0;
        EXPECT_NEAR(kbps, 4000, 600);

        int status = 0;
        std::string probe = RunChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0", path},
                                     &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(Lines(probe).at(0), std::string(c.codecName) + ",1280,720,25/1");
        std::string frames = RunChild({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=key_frame", "-of", "csv=p=0", path},
                                      &status);
        ASSERT_EQ(status, 0);
        std::vector<std::string> keys = Lines(frames);
        EXPECT_NEAR(static_cast<int>(keys.size()), 100, 3);
        // Only the first character is compared, since ffprobe prints 1 or 0 for key_frame.
        for (size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(keys[i].substr(0, 1), i % 25 == 0 ? "1" : "0") << "frame " << i;
    }
}
