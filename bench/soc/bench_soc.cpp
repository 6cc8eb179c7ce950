// Prints what one simulated channel costs on this machine: a 1080p input
// captured at 25 fps, scaled to 720p by its processing group and encoded at
// 4000 kbit/s CBR, for H.264 and H.265, as a share of one core; the frames
// per second it kept up, the pictures it had to drop for want of time, and
// how close the encoded frames hold the CBR rate (bytes a frame at 25 fps).
#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "boardroot.h"
#include "boardsoc.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "sample_comm_sys.h"
#include "sample_comm_vpss.h"

namespace {

// Seconds on the given clock as a double. It is used with the monotonic clock for wall time and
// with the process CPU clock for CPU time of all threads.
double Seconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sets up capture device 0 and channel 0 at 1920x1080, starts processing group 0 with a 1280x720
// size, and binds capture to the group. The || chain stops at the first call that fails and
// returns -1. This must run after CBoardRoot::SetRoot.
int StartCapture()
{
    VB_CONF_S conf{};
    conf.u32MaxPoolCnt = 1;
    conf.astCommPool[0] = {3159360, 18, ""};
    if (SAMPLE_COMM_SYS_Init(&conf) != 0)
        return -1;
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = VI_MODE_BT1120_STANDARD;
    dev.au32CompMask[0] = 0xFF000000;
    dev.au32CompMask[1] = 0x00FF0000;
    VI_CHN_BIND_ATTR_S bind{0, 0};
    VI_CHN_ATTR_S chn{};
    chn.stCapRect = {0, 0, 1920, 1080};
    chn.stDestSize = {1920, 1080};
    chn.enCapSel = VI_CAPSEL_BOTH;
    chn.enScanMode = VI_SCAN_PROGRESSIVE;
    chn.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    chn.s32SrcFrameRate = chn.s32DstFrameRate = -1;
    SIZE_S size{1280, 720};
    MPP_CHN_S src{HI_ID_VI, 0, 0}, dst{HI_ID_VPSS, 0, 0};
    if (HI_MPI_VI_SetDevAttr(0, &dev) || HI_MPI_VI_EnableDev(0) || HI_MPI_VI_BindChn(0, &bind) ||
        HI_MPI_VI_SetChnAttr(0, &chn) || HI_MPI_VI_EnableChn(0) || SAMPLE_COMM_VPSS_Start(0, &size, 1, nullptr) ||
        HI_MPI_SYS_Bind(&src, &dst))
        return -1;
    return 0;
}

// Runs one encoder for the given time; prints the CPU share and frame count.
int RunEncoder(const char* name, PAYLOAD_TYPE_E type, VENC_RC_MODE_E mode, double seconds)
{
    // Creates encoder channel 0, starts it and binds processing group 0 to it. It is torn down at
    // the end, so a second call can reuse channel 0.
    VENC_CHN_ATTR_S attr{};
    attr.stVeAttr.enType = type;
    attr.stVeAttr.stAttrH264e = {1280, 720, 1280 * 720 * 2, type == PT_H264 ? 2u : 0u, HI_TRUE, 1280, 720};
    attr.stRcAttr.enRcMode = mode;
    attr.stRcAttr.stAttrH264Cbr = {25, 1, 25, 25, 4000, 1};
    MPP_CHN_S src{HI_ID_VPSS, 0, 0}, dst{HI_ID_VENC, 0, 0};
    if (HI_MPI_VENC_CreateChn(0, &attr) || HI_MPI_VENC_StartRecvPic(0) || HI_MPI_SYS_Bind(&src, &dst))
        return -1;
    int fd = HI_MPI_VENC_GetFd(0);
    ST_BOARD_SOC_COUNTS_T vi0;
    // Capture counts are read before and after, and the difference is printed. Encoder counts are
    // printed as read at the end.
    BoardSocViCounts(0, &vi0);
    double wall0 = Seconds(CLOCK_MONOTONIC), cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    int frames = 0;
    size_t bytes = 0;
    VENC_PACK_S packs[16];
    while (Seconds(CLOCK_MONOTONIC) - wall0 < seconds) {
        pollfd p{fd, POLLIN, 0};
        // The 500 ms timeout lets the loop re-check the elapsed time when no frame is ready.
        if (poll(&p, 1, 500) <= 0)
            continue;
        // Room for up to 16 packs, fetched without blocking since poll reported data.
        VENC_STREAM_S s{packs, 16, 0};
        if (HI_MPI_VENC_GetStream(0, &s, 0) != 0)
            continue;
        // Only the first pack's length is added to the byte total.
        bytes += s.pstPack[0].u32Len;
        ++frames;
        HI_MPI_VENC_ReleaseStream(0, &s);
    }
    double wall = Seconds(CLOCK_MONOTONIC) - wall0, cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    ST_BOARD_SOC_COUNTS_T vi, venc;
    BoardSocViCounts(0, &vi);
    BoardSocVencCounts(0, &venc);
    // The per-frame rate is the mean frame size times 25 fps, compared with 4e6 bit/s. For
    // example, 20000 bytes a frame gives 160000 bits × 25 = 4000 kbit/s, or +0.0 %.
    printf(
        "%-6s 1080p25 input, 720p25 4000 kbit/s CBR: %5.1f %% of one core, %d frames in %.1f s (%.1f fps), "
        "%.0f kbit/s over the wall, %.0f kbit/s over the frames (%+.1f %%)\n",
        name, 100.0 * cpu / wall, frames, wall, frames / wall, bytes * 8 / wall / 1000,
        frames ? bytes * 8.0 / frames * 25 / 1000 : 0.0, frames ? (bytes * 8.0 / frames * 25 / 4e6 - 1) * 100 : 0.0);
    printf(
        "%-6s pictures captured %llu, dropped by the capture %llu; taken by the encoder %llu, encoded %llu, "
        "dropped %llu\n",
        name, vi.done - vi0.done, vi.dropped - vi0.dropped, venc.taken, venc.done, venc.dropped);
    HI_MPI_VENC_CloseFd(0);
    HI_MPI_SYS_UnBind(&src, &dst);
    HI_MPI_VENC_StopRecvPic(0);
    HI_MPI_VENC_DestroyChn(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The run time for each encoder defaults to 5 s.
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    char tmpl[] = "/tmp/orv-bench-soc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    std::string root = tmpl;
    std::filesystem::create_directories(root + "/dev");
    // The simulated input description is written under root/dev before SetRoot and StartCapture
    // run.
    std::ofstream(root + "/dev/it6801_1") << "signal=1 interlaced=0 width=1920 height=1080 rate=25 audio=48000\n";
    if (CBoardRoot::SetRoot(root) != 0 || StartCapture() != 0) {
        fprintf(stderr, "bench_soc: the simulated channel does not start\n");
        return 1;
    }
    // H.265 runs only if H.264 returned 0. ret is true if either failed.
    int ret = RunEncoder("H.264", PT_H264, VENC_RC_MODE_H264CBR, seconds) ||
              RunEncoder("H.265", PT_H265, VENC_RC_MODE_H265CBR, seconds);
    // The board state is reset before the temporary root is removed.
    BoardSocReset();
    std::filesystem::remove_all(root);
    return ret ? 1 : 0;
}
