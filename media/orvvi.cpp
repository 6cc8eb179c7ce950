// Capture: the video-buffer pools, both capture devices and their channels,
// and the processing group of each channel. A changed input restarts its
// channel at once with the new size, norm and scan mode.
#include "orvvi.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mpi_sys.h"
#include "mpi_vi.h"
#include "orvlockguard.h"
#include "orvmsg.h"
#include "sample_comm_sys.h"
#include "sample_comm_vi.h"
#include "sample_comm_vpss.h"
#include "sdklog.h"

namespace {

const s32 kChannelCount = ORV_CHANNEL_COUNT;
// A failed capture set-up is tried again after this long.
const long kRetrySeconds = 2;
// Blocks of a 1920x1080 picture (lines rounded to 1088), with room for the
// SoC's per-block header; and of a 720x576 picture.
const u32 kHdBlockSize = 3159360;
const u32 kHdBlockCount = 18;
const u32 kSdBlockSize = 720 * 576 * 3 / 2;
const u32 kSdBlockCount = 4;

}  // namespace

s32 InitVB()
{
    VB_CONF_S vbConf;
    memset(&vbConf, 0, sizeof(vbConf));
    vbConf.u32MaxPoolCnt = 2;
    vbConf.astCommPool[0].u32BlkSize = kHdBlockSize;
    vbConf.astCommPool[0].u32BlkCnt = kHdBlockCount;
    vbConf.astCommPool[1].u32BlkSize = kSdBlockSize;
    vbConf.astCommPool[1].u32BlkCnt = kSdBlockCount;
    ORV_LOGD("ahd_1080P_blk_size=%d, d1_blk_size=%d", 1920 * 1088 * 3 / 2, kSdBlockSize);

    s32 ret = SAMPLE_COMM_SYS_Init(&vbConf);
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "InitVB", __LINE__);
    }
    return ret;
}

s32 g_PicSizeOfResolution(s32 resolution)
{
    switch (resolution) {
    case 1:
    case 2:
        return PIC_D1;
    case 3:
        return PIC_HD720;
    case 5:
        return PIC_HD1080;
    default:
        return -1;
    }
}

COrvViManage::COrvViManage(LPST_APP_CONTEXT_T context) : COrvbase(context)
{
    ORV_LOGD("Create COrvViManage class!");
    InitVB();

    memset(&config, 0, sizeof(config));
    config.devCount = kChannelCount;
    config.chnCount = kChannelCount;
    for (s32 n = 0; n < kChannelCount; n++) {
        ST_VI_CHN_T& chn = config.chns[n];
        chn.viDev = n == 0 ? 0 : 2;
        chn.viChn = n == 0 ? 0 : 8;
        chn.attr.stCapRect.s32X = 0;
        chn.attr.stCapRect.s32Y = 0;
        chn.attr.stCapRect.u32Width = 720;
        chn.attr.stCapRect.u32Height = 576;
        chn.attr.stDestSize.u32Width = 720;
        chn.attr.stDestSize.u32Height = 576;
        chn.attr.enCapSel = VI_CAPSEL_BOTH;
        chn.attr.enScanMode = VI_SCAN_PROGRESSIVE;
        chn.attr.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        chn.attr.bMirror = HI_FALSE;
        chn.attr.bFlip = HI_FALSE;
        chn.attr.s32SrcFrameRate = -1;
        chn.attr.s32DstFrameRate = -1;
        chn.picSize = PIC_D1;
        chn.norm = VIDEO_NORM_PAL;
        chn.interlace = 0;

        ST_VI_DEV_T& dev = config.devs[n];
        dev.devNo = chn.viDev;
        dev.chnCount = 1;
        dev.chns[0] = &chn;
    }

    StartViDev();
    CLockGuard guard(&mutex);
    for (s32 n = 0; n < kChannelCount; n++) {
        failedStarts[n] = 0;
        CheckViCh(n, StartViCh(n));
    }
}

COrvViManage::~COrvViManage()
{
    printf("Destroy COrvViManage class!");
    fflush(stdout);
    // The log keeps the module's life whole, as for every other module.
    ORV_LOGD("Destroy COrvViManage class!");
    StopDelayTask();
    StopViCh(0);
    StopViCh(1);
    StopViDev();
}

int COrvViManage::OnMessage(int id, void* data, int* arg)
{
    switch (id) {
    case ORV_MSG_SET_INPUT_STATUS:
        if (data != nullptr && arg != nullptr) {
            OnInputStatus(static_cast<const ST_INPUT_STATUS_T*>(data), *arg);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Signal loss needs nothing here: a lost input arrives with a resolution the
// capture path does not support, and the channel keeps its last set-up.
void COrvViManage::OnInputStatus(const ST_INPUT_STATUS_T* status, s32 channel)
{
    if (channel < 0 || channel >= kChannelCount) {
        return;
    }
    ST_VI_CHN_T& chn = config.chns[channel];
    chn.norm = (status->fps % 25) != 0 ? VIDEO_NORM_NTSC : VIDEO_NORM_PAL;
    chn.interlace = status->interlace;
    s32 picSize = g_PicSizeOfResolution(status->resolution);
    if (picSize < 0) {
        ORV_LOGE("not support size %d", status->resolution);
        return;
    }
    chn.picSize = picSize;

    while (pthread_mutex_trylock(&mutex) != 0) {
        usleep(5);
    }
    StopViCh(channel);
    CheckViCh(channel, StartViCh(channel));
    pthread_mutex_unlock(&mutex);
}

// The retry of a capture set-up that failed: the channel would otherwise
// send nothing until its input changes again, which may be never.
void COrvViManage::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    CLockGuard guard(&mutex);
    for (s32 n = 0; n < kChannelCount; n++) {
        if (failedStarts[n] > 0) {
            StopViCh(n);
            CheckViCh(n, StartViCh(n));
        }
    }
}

// After a set-up of channel n, under the module mutex: a failure is logged
// at the start of its streak and tried again every few seconds; the end of
// the streak is logged too.
void COrvViManage::CheckViCh(s32 n, s32 result)
{
    if (result != HI_SUCCESS) {
        if (failedStarts[n]++ == 0) {
            ORV_LOGE("capture %d set-up failed with %#x, tried again every %ld s", n, result, kRetrySeconds);
        }
        StartDelayTask(kRetrySeconds, 0);
        return;
    }
    if (failedStarts[n] > 0) {
        ORV_LOGE("capture %d set up after %d failed attempts", n, failedStarts[n]);
        failedStarts[n] = 0;
    }
}

s32 COrvViManage::StartViDev()
{
    VI_DEV_ATTR_S devAttr;
    memset(&devAttr, 0, sizeof(devAttr));
    devAttr.enIntfMode = VI_MODE_BT1120_STANDARD;
    devAttr.enWorkMode = VI_WORK_MODE_1Multiplex;
    devAttr.au32CompMask[0] = 0xFF000000;
    devAttr.au32CompMask[1] = 0x00FF0000;
    devAttr.enClkEdge = 0;
    for (s32& ad : devAttr.s32AdChnId) {
        ad = -1;
    }
    devAttr.enDataSeq = 1;
    devAttr.stSynCfg.enVsyncValid = 1;

    for (s32 i = 0; i < config.devCount; i++) {
        VI_DEV dev = config.devs[i].devNo;
        SAMPLE_COMM_VI_SetMask(dev, &devAttr);
        s32 ret = HI_MPI_VI_SetDevAttr(dev, &devAttr);
        if (ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", ret);
            return -1;
        }
        ret = HI_MPI_VI_EnableDev(dev);
        if (ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", ret);
            return -1;
        }
    }
    return 0;
}

s32 COrvViManage::StopViDev()
{
    for (s32 i = 0; i < config.devCount; i++) {
        s32 ret = HI_MPI_VI_DisableDev(config.devs[i].devNo);
        if (ret != HI_SUCCESS) {
            SAMPLE_PRT("stop_dev failed with %#x\n", ret);
            return -1;
        }
    }
    return 0;
}

s32 COrvViManage::StartViCh(s32 n)
{
    ST_VI_CHN_T& chn = config.chns[n];
    SIZE_S size;
    s32 ret = SAMPLE_COMM_SYS_GetPicSize(chn.norm, chn.picSize, &size);
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "StartViCh", __LINE__);
        return ret;
    }
    chn.attr.stCapRect.u32Width = size.u32Width;
    chn.attr.stCapRect.u32Height = size.u32Height;
    chn.attr.stDestSize = size;
    chn.attr.enScanMode = chn.interlace ? VI_SCAN_INTERLACED : VI_SCAN_PROGRESSIVE;

    VI_CHN_BIND_ATTR_S bind;
    if (HI_MPI_VI_GetChnBind(chn.viChn, &bind) == HI_ERR_VI_FAILED_NOTBIND) {
        bind.ViDev = chn.viChn / 4;
        bind.ViWay = 0;
        ret = HI_MPI_VI_BindChn(chn.viChn, &bind);
        if (ret != HI_SUCCESS) {
            SAMPLE_PRT("call HI_MPI_VI_BindChn failed with %#x\n", ret);
            return -1;
        }
    }
    ret = HI_MPI_VI_SetChnAttr(chn.viChn, &chn.attr);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", ret);
        return -1;
    }
    ret = HI_MPI_VI_EnableChn(chn.viChn);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", ret);
        return -1;
    }

    VPSS_GRP_ATTR_S grpAttr;
    memset(&grpAttr, 0, sizeof(grpAttr));
    grpAttr.u32MaxW = size.u32Width;
    grpAttr.u32MaxH = size.u32Height;
    grpAttr.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    grpAttr.bIeEn = HI_TRUE;
    grpAttr.bDciEn = HI_TRUE;
    grpAttr.bNrEn = HI_FALSE;
    grpAttr.bHistEn = HI_FALSE;
    grpAttr.bEsEn = HI_FALSE;
    grpAttr.enDieMode = VPSS_DIE_MODE_DIE;
    ret = SAMPLE_COMM_VPSS_Start(n, &size, 1, &grpAttr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("SAMPLE_COMM_VPSS_Start failed:%#x", ret);
        return ret;
    }
    ret = ViBindVpss(chn.viDev, chn.viChn, n);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("ViBindVpss failed:%#x", ret);
    }
    return ret;
}

// Takes every step even when one fails, so that a set-up that failed half-way
// is fully undone and the next one starts from nothing.
s32 COrvViManage::StopViCh(s32 n)
{
    ST_VI_CHN_T& chn = config.chns[n];
    s32 result = 0;
    s32 ret = ViUnbindVpss(chn.viChn, n);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("ViUnbindVpss failed:%#x", ret);
        result = ret;
    }
    ret = SAMPLE_COMM_VPSS_Stop(n, 1);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("SAMPLE_COMM_VPSS_Stop failed:%#x", ret);
        result = result != 0 ? result : ret;
    }
    ret = HI_MPI_VI_DisableChn(chn.viChn);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("SAMPLE_COMM_VI_StopChn failed with %#x", ret);
        result = result != 0 ? result : -1;
    }
    return result;
}

s32 COrvViManage::ViBindVpss(VI_DEV viDev, VI_CHN viChn, VPSS_GRP group)
{
    MPP_CHN_S src = {HI_ID_VI, 0, viChn};
    MPP_CHN_S dest = {HI_ID_VPSS, group, 0};
    s32 ret = HI_MPI_SYS_Bind(&src, &dest);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("vi_%d_%d to vpss_grp_%d failed with %#x!", viDev, viChn, group, ret);
        return -1;
    }
    return 0;
}

s32 COrvViManage::ViUnbindVpss(VI_CHN viChn, VPSS_GRP group)
{
    MPP_CHN_S src = {HI_ID_VI, 0, viChn};
    MPP_CHN_S dest = {HI_ID_VPSS, group, 0};
    s32 ret = HI_MPI_SYS_UnBind(&src, &dest);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("failed with %#x!", ret);
        return -1;
    }
    return 0;
}
