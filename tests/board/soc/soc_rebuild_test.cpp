// An input change rebuilds a channel's capture, processing group and encoder.
// The SoC keeps their picture memory: a rebuild reuses the buffers of the
// largest picture seen instead of allocating them again, so the process does
// not grow with every hot-plug.
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"
#include "sample_comm_sys.h"
#include "socfixture.h"

namespace {

// Allocations of picture size (a 720p picture is 1.3 MB) made through new.
const size_t kPictureBytes = 1 << 20;
// Atomic because new may be called from threads other than the test's own.
std::atomic<int> g_pictureAllocs{0};

}  // namespace

// Replaces the program-wide allocator so that every new of a megabyte or more is counted. A size
// of 0 still gets a distinct 1-byte block, and a failed malloc throws, as operator new must.
void* operator new(size_t size)
{
    if (size >= kPictureBytes)
        ++g_pictureAllocs;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The plain and sized deletes both release blocks from the malloc above, so neither form is left
// to the default.
void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

namespace {

class SocRebuild : public SocTest
{
protected:
    void SetUp() override
    {
        SocTest::SetUp();
        // One pool of 18 blocks of 3159360 bytes, each big enough for a 1920x1080 4:2:0 picture of
        // 3110400 bytes.
        VB_CONF_S conf{};
        conf.u32MaxPoolCnt = 1;
        conf.astCommPool[0] = {3159360, 18, ""};
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
        // The capture device and its channel binding are set up once and stay across rebuilds;
        // Start and Stop change only the channel, the group and the encoder.
        VI_DEV_ATTR_S dev{};
        dev.enIntfMode = VI_MODE_BT1120_STANDARD;
        dev.au32CompMask[0] = 0xFF000000;
        dev.au32CompMask[1] = 0x00FF0000;
        ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &dev), 0);
        ASSERT_EQ(HI_MPI_VI_EnableDev(0), 0);
        VI_CHN_BIND_ATTR_S bind{0, 0};
        ASSERT_EQ(HI_MPI_VI_BindChn(0, &bind), 0);
    }

    void TearDown() override
    {
        // m_running is set only once Start has bound the encoder, so a test that failed earlier in
        // Start is not stopped here.
        if (m_running)
            Stop();
        SocTest::TearDown();
    }

    // The channel as the application starts it for a w x h input, running
    // until the encoder has delivered a few frames.
    void Start(HI_U32 w, HI_U32 h)
    {
        // The input reports w x h before the channel is set, as it does after a hot-plug.
        WriteFile("/dev/it6801_1", "signal=1 interlaced=0 width=" + std::to_string(w) + " height=" + std::to_string(h) +
                                       " rate=25 audio=48000\n");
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
        // The channel mode of the group is read and only its size is changed, so the other
        // defaults are kept.
        ASSERT_EQ(HI_MPI_VPSS_GetChnMode(0, 0, &mode), 0);
        mode.u32Width = w;
        mode.u32Height = h;
        ASSERT_EQ(HI_MPI_VPSS_SetChnMode(0, 0, &mode), 0);
        ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, 0), 0);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), 0);
        MPP_CHN_S vi{HI_ID_VI, 0, 0}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_VENC, 0, 0};
        ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);

        VENC_CHN_ATTR_S a{};
        a.stVeAttr.enType = PT_H264;
        VENC_ATTR_H264_S& e = a.stVeAttr.stAttrH264e;
        e.u32MaxPicWidth = e.u32PicWidth = w;
        e.u32MaxPicHeight = e.u32PicHeight = h;
        // Four bytes of stream buffer per pixel: 8294400 for 1920x1080.
        e.u32BufSize = w * h * 4;
        e.u32Profile = 1;
        e.bByFrame = HI_TRUE;
        a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
        a.stRcAttr.stAttrH264Cbr = {25, 1, 25, 25, 2000, 1};
        ASSERT_EQ(HI_MPI_VENC_CreateChn(0, &a), 0);
        ASSERT_EQ(HI_MPI_VENC_StartRecvPic(0), 0);
        ASSERT_EQ(HI_MPI_SYS_Bind(&vpss, &venc), 0);
        m_running = true;

        int fd = HI_MPI_VENC_GetFd(0);
        ASSERT_GT(fd, 0);
        VENC_PACK_S packs[16];
        int frames = 0;
        // At most 100 polls of 100 ms, about ten seconds, to get three frames; an empty poll or a
        // failed GetStream just tries again.
        for (int polls = 0; frames < 3 && polls < 100; ++polls) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            VENC_STREAM_S s{packs, 16, 0};
            if (HI_MPI_VENC_GetStream(0, &s, 1) != 0)
                continue;
            ++frames;
            EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &s), 0);
        }
        ASSERT_EQ(frames, 3) << w << "x" << h << ": the rebuilt channel encodes";
    }

    // Taken down in the application's order: encoder, group, capture.
    void Stop()
    {
        // Cleared first, so TearDown never runs Stop again on a channel this call has already
        // taken down.
        m_running = false;
        MPP_CHN_S vi{HI_ID_VI, 0, 0}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_VENC, 0, 0};
        // Each binding is removed before the things it joins: VPSS to VENC before the encoder is
        // destroyed, and VI to VPSS before the group stops. The capture channel is disabled, but
        // its device stays enabled.
        EXPECT_EQ(HI_MPI_VENC_CloseFd(0), 0);
        EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss, &venc), 0);
        EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
        EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
        EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), 0);
        EXPECT_EQ(HI_MPI_VPSS_StopGrp(0), 0);
        EXPECT_EQ(HI_MPI_VPSS_DisableChn(0, 0), 0);
        EXPECT_EQ(HI_MPI_VPSS_DestroyGrp(0), 0);
        EXPECT_EQ(HI_MPI_VI_DisableChn(0), 0);
    }

    bool m_running = false;
};

TEST_F(SocRebuild, InputChangesReuseThePictureMemoryOfTheLargestInput)
{
    // The first 1080p and 720p rounds allocate the largest buffers, so the count is taken only
    // after them.
    Start(1920, 1080);
    Stop();
    Start(1280, 720);
    Stop();
    int before = g_pictureAllocs.load();
    // Two more cycles through both sizes must reuse those buffers, with no new allocation of a
    // megabyte or more.
    for (int i = 0; i < 2; ++i) {
        Start(1920, 1080);
        Stop();
        Start(1280, 720);
        Stop();
    }
    EXPECT_EQ(g_pictureAllocs.load() - before, 0) << "picture buffers allocated again by the rebuilds";
}

}  // namespace
