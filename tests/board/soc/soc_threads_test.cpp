/*
 * Runs four rebuilds of encoder channel 1 while a second thread takes its streams, alternating
 * H.264 and H.265 and moving an overlay on VPSS group 1 in each round. The capture, channel 8 of
 * device 2 at 320x240 feeding group 1, is built once; only the encoder is rebuilt. The atomic fd
 * is the hand-off: the main thread publishes each new encoder's descriptor and sets it back to -1
 * before closing it. The thread's frame count is what each round waits on.
 */
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mpi_region.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "sample_comm_sys.h"
#include "sample_comm_venc.h"
#include "sample_comm_vpss.h"
#include "socfixture.h"

// The application's threads meet the stand-in's: a stream thread polls and
// takes streams while the main thread rebuilds the encoder and moves an
// overlay, as an input change does.
TEST_F(SocTest, EncoderRebuiltUnderTheStreamThread)
{
    WriteFile("/dev/it6801_2", "signal=1 interlaced=0 width=320 height=240 rate=25 audio=48000\n");
    VB_CONF_S conf{};
    conf.u32MaxPoolCnt = 1;
    conf.astCommPool[0] = {622080, 4, ""};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = VI_MODE_BT1120_STANDARD;
    dev.au32CompMask[0] = 0xFF000000;
    // Channel 8 is bound to device 2, the device whose status file is written above.
    VI_CHN_BIND_ATTR_S bind{2, 0};
    VI_CHN_ATTR_S chn{};
    chn.stCapRect = {0, 0, 320, 240};
    chn.stDestSize = {320, 240};
    chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    chn.enScanMode = VI_SCAN_PROGRESSIVE;
    chn.s32SrcFrameRate = chn.s32DstFrameRate = -1;
    SIZE_S size{320, 240};
    MPP_CHN_S viSrc{HI_ID_VI, 0, 8}, grp{HI_ID_VPSS, 1, 0};
    ASSERT_EQ(HI_MPI_VI_SetDevAttr(2, &dev), 0);
    ASSERT_EQ(HI_MPI_VI_EnableDev(2), 0);
    ASSERT_EQ(HI_MPI_VI_BindChn(8, &bind), 0);
    ASSERT_EQ(HI_MPI_VI_SetChnAttr(8, &chn), 0);
    ASSERT_EQ(HI_MPI_VI_EnableChn(8), 0);
    ASSERT_EQ(SAMPLE_COMM_VPSS_Start(1, &size, 1, nullptr), 0);
    ASSERT_EQ(HI_MPI_SYS_Bind(&viSrc, &grp), 0);
    RGN_ATTR_S rgn{};
    rgn.enType = OVERLAY_RGN;
    rgn.unAttr.stOverlay = {PIXEL_FORMAT_RGB_1555, 0, {32, 16}};
    ASSERT_EQ(HI_MPI_RGN_Create(3, &rgn), 0);
    RGN_CHN_ATTR_S show{};
    show.bShow = HI_TRUE;
    show.unChnAttr.stOverlayChn.u32FgAlpha = 128;

    std::atomic<int> fd{-1};
    std::atomic<bool> run{true};
    std::atomic<int> frames{0};
    std::thread streams([&] {
        VENC_PACK_S packs[16];
        while (run) {
            // A value of -1 means there is no encoder to read: the thread sleeps 5 ms and looks
            // again.
            int f = fd;
            if (f < 0) {
                usleep(5000);
                continue;
            }
            pollfd p{f, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            VENC_CHN_STAT_S stat{};
            // The pack count comes from Query so that GetStream is given as many packs as the
            // frame has; a failed query or a frame with no packs skips the pass.
            if (HI_MPI_VENC_Query(1, &stat) != 0 || stat.u32CurPacks == 0)
                continue;
            VENC_STREAM_S s{packs, stat.u32CurPacks, 0};
            if (HI_MPI_VENC_GetStream(1, &s, 1) != 0)
                continue;
            // A frame counts when its first pack begins like a start code: byte 2 is 1 in 00 00 01
            // and 0 in 00 00 00 01.
            if (s.pstPack[0].u32Len > 4 && s.pstPack[0].pu8Addr[2] <= 1)
                ++frames;
            HI_MPI_VENC_ReleaseStream(1, &s);
        }
    });

    for (int round = 0; round < 4; ++round) {
        VENC_CHN_ATTR_S attr{};
        // Odd rounds are H.265 and even rounds H.264, with the same sizes and rates set through
        // the H.264-named fields.
        attr.stVeAttr.enType = round % 2 ? PT_H265 : PT_H264;
        attr.stVeAttr.stAttrH264e = {320, 240, 320 * 240 * 2, 0, HI_TRUE, 320, 240};
        attr.stRcAttr.enRcMode = round % 2 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_H264VBR;
        attr.stRcAttr.stAttrH264Vbr = {25, 1, 25, 25, 1000, 44, 10, 10};
        ASSERT_EQ(HI_MPI_VENC_CreateChn(1, &attr), 0);
        ASSERT_EQ(HI_MPI_VENC_StartRecvPic(1), 0);
        ASSERT_EQ(SAMPLE_COMM_VENC_BindVpss(1, 1, 0), 0);
        fd = HI_MPI_VENC_GetFd(1);
        const int before = frames;
        // Ten cycles of attach, draw, update and detach, 20 ms apart, each at a new point and
        // lighting pixel i, while the encoder streams.
        for (int i = 0; i < 10; ++i) {
            show.unChnAttr.stOverlayChn.stPoint = {2 * i, 2 * i};
            ASSERT_EQ(HI_MPI_RGN_AttachToChn(3, &grp, &show), 0);
            RGN_CANVAS_INFO_S canvas{};
            ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(3, &canvas), 0);
            static_cast<HI_U16*>(canvas.pVirtAddr)[i] = 0xFFFF;
            ASSERT_EQ(HI_MPI_RGN_UpdateCanvas(3), 0);
            usleep(20000);
            ASSERT_EQ(HI_MPI_RGN_DetachFromChn(3, &grp), 0);
        }
        // Every rebuilt encoder streams to the thread, however slowly the
        // machine lets its frames come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (frames < before + 3 && std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        EXPECT_GE(frames.load(), before + 3) << "round " << round;
        // The descriptor is withdrawn before it is closed, so the thread's next pass sleeps
        // instead of polling it.
        int f = fd.exchange(-1);
        EXPECT_EQ(HI_MPI_VENC_CloseFd(1), 0);
        (void)f;
        EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(1, 1, 0), 0);
        EXPECT_EQ(SAMPLE_COMM_VENC_Stop(1), 0);
    }
    run = false;
    streams.join();
    EXPECT_EQ(SAMPLE_COMM_SYS_Exit(), 0);
}
