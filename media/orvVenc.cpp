// A channel's video encoder. Every change (input status, encoder settings)
// re-arms a 100 ms timer, so a burst of changes leads to one rebuild; the
// rebuild itself runs on the main thread under the encoder's lock, which the
// stream thread takes around each fetch.
#include "orvVenc.h"

#include <event2/event.h>

#include <cstdio>
#include <cstring>

#include "mpi_venc.h"
#include "mpi_vpss.h"
#include "orvframesink.h"
#include "orvmsg.h"
#include "orvparamfields.h"
#include "orvvenclimits.h"
#include "orvvencmanage.h"
#include "orvvi.h"
#include "sample_comm_sys.h"
#include "sample_comm_venc.h"
#include "sdklog.h"

#define VENC_PRT_ERR(ret) printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", (ret), __FUNCTION__, __LINE__)

namespace {

// A failed rebuild of a channel's media is tried again after this long.
const long kRetrySeconds = 2;
const s32 kRcModeCbr = 0;
const s32 kRcModeVbr = 1;
const long kRestartDelayUs = 100000;

// The two codecs' records hold the same fields under their own types; each
// codec's record is filled through its own type.
template <typename VeAttr>
void FillVeAttr(VeAttr& ve, const SIZE_S& size, u32 bufferFactor, u32 profile)
{
    ve.u32MaxPicWidth = size.u32Width;
    ve.u32MaxPicHeight = size.u32Height;
    ve.u32BufSize = size.u32Width * size.u32Height * bufferFactor;
    ve.u32Profile = profile;
    ve.bByFrame = HI_TRUE;
    ve.u32PicWidth = size.u32Width;
    ve.u32PicHeight = size.u32Height;
}

template <typename CbrAttr>
void FillCbrAttr(CbrAttr& cbr, const ST_VENC_PARAM_T& rc, s32 inputRate, s32 outputRate)
{
    cbr.u32Gop = static_cast<u32>(rc.GOP);
    cbr.u32StatTime = 1;
    cbr.u32SrcFrmRate = static_cast<u32>(inputRate);
    cbr.fr32DstFrmRate = static_cast<u32>(outputRate);
    cbr.u32BitRate = static_cast<u32>(rc.VBPS);
    cbr.u32FluctuateLevel = 1;
}

template <typename VbrAttr>
void FillVbrAttr(VbrAttr& vbr, const ST_VENC_PARAM_T& rc, s32 inputRate, s32 outputRate)
{
    vbr.u32Gop = static_cast<u32>(rc.GOP);
    vbr.u32StatTime = 1;
    vbr.u32SrcFrmRate = static_cast<u32>(inputRate);
    vbr.fr32DstFrmRate = static_cast<u32>(outputRate);
    vbr.u32MaxBitRate = static_cast<u32>(rc.VBPS);
    vbr.u32MaxQp = static_cast<u32>(rc.MAX_QP);
    vbr.u32MinQp = static_cast<u32>(rc.MIN_QP);
    vbr.u32MinIQp = static_cast<u32>(rc.MIN_IQP);
}

template <typename CbrParam>
void FillCbrParam(CbrParam& p, const ST_VENC_PARAM_T& rc)
{
    p.u32MinIprop = static_cast<u32>(rc.MIN_IPROP);
    p.u32MaxIprop = static_cast<u32>(rc.MAX_IPROP);
    p.u32MaxQp = static_cast<u32>(rc.MAX_QP);
    p.u32MinQp = static_cast<u32>(rc.MIN_QP);
    p.u32MaxIQp = static_cast<u32>(rc.MAX_IQP);
    p.u32MinIQp = static_cast<u32>(rc.MIN_IQP);
    p.s32QualityLevel = rc.Q_LEVEL;
}

template <typename VbrParam>
void FillVbrParam(VbrParam& p, const ST_VENC_PARAM_T& rc)
{
    p.s32ChangePos = 90;
    p.u32MinIprop = static_cast<u32>(rc.MIN_IPROP);
    p.u32MaxIprop = static_cast<u32>(rc.MAX_IPROP);
}

}  // namespace

s32 g_VencNorm(s32 fps)
{
    return (fps % 25) != 0 ? VIDEO_NORM_NTSC : VIDEO_NORM_PAL;
}

void VideoStreamTaskCallback(int /*fd*/, short /*events*/, void* arg)
{
    static_cast<COrvVenc*>(arg)->VideoStreamTaskFunc();
}

COrvVenc::COrvVenc(LPST_APP_CONTEXT_T context, COrvVencManage* owner, s32 chn, s32 group, s32 vpssChn)
    : COrvbase(context),
      channel(chn),
      vpssGroup(group),
      vpssChannel(vpssChn),
      norm(VIDEO_NORM_PAL),
      picSize(3),
      restartInterval{0, 0},
      restartEvent(nullptr),
      inputFrameRate(50),
      outputFrameRate(50),
      manager(owner),
      descriptor(-1),
      refusedRc{},
      hasRefusedRc(false),
      failedBuilds(0)
{
    ORV_LOGD("Create COrvVenc[%d] class!", channel);
    memset(&program, 0, sizeof(program));
    s32 arg = channel;
    SendMessage(ORV_MSG_GET_PROGRAM_PARAM, &program, &arg);
}

COrvVenc::~COrvVenc()
{
    ORV_LOGD("Destroy COrvVenc[%d] class!", channel);
    StopDelayTask();
    StopTimer(&restartEvent);
    DestroyVenc();
}

int COrvVenc::OnMessage(int id, void* data, int* /*arg*/)
{
    if (data == nullptr) {
        return 0;
    }
    switch (id) {
    case ORV_MSG_SET_INPUT_STATUS:
        OnInputStatus(static_cast<const ST_INPUT_STATUS_T*>(data));
        break;
    case ORV_MSG_SET_VENC_PARAM:
        OnVencParam(static_cast<const ST_VENC_PARAM_T*>(data));
        break;
    default:
        break;
    }
    return 0;
}

void COrvVenc::OnInputStatus(const ST_INPUT_STATUS_T* status)
{
    if (status->vloss) {
        // a rebuild or a retry still to come would build without a picture
        StopTimer(&restartEvent);
        DestroyVenc();
        return;
    }
    g_VencFrameRates(*status, StartRc().FPS, &inputFrameRate, &outputFrameRate);
    norm = g_VencNorm(status->fps);
    s32 code = g_PicSizeOfResolution(status->resolution);
    if (code < 0) {
        ORV_LOGE("not support size %d", status->resolution);
        return;
    }
    picSize = code;
    ArmRestart();
}

void COrvVenc::OnVencParam(const ST_VENC_PARAM_T* param)
{
    if (g_IsSameVencParam(*param, program.RC)) {
        return;
    }
    ST_INPUT_STATUS_T status;
    memset(&status, 0, sizeof(status));
    s32 arg = channel;
    SendMessage(ORV_MSG_GET_INPUT_STATUS, &status, &arg);
    program.RC = *param;
    if (!status.vloss) {
        g_VencFrameRates(status, StartRc().FPS, &inputFrameRate, &outputFrameRate);
    }
    ArmRestart();
}

void COrvVenc::ArmRestart()
{
    restartInterval.tv_sec = 0;
    restartInterval.tv_usec = kRestartDelayUs;
    ArmTimer(&restartEvent, VideoStreamTaskCallback, &restartInterval);
}

bool COrvVenc::IsRestartPending() const
{
    return IsTimerPending(restartEvent);
}

// A build that fails (the encoder refused, the processing group not there yet
// while the capture is being set up again) is tried again until it succeeds:
// the input may not change again for hours.
void COrvVenc::VideoStreamTaskFunc()
{
    DestroyVenc();
    const s32 ret = CreateVenc();
    if (ret != HI_SUCCESS) {
        if (failedBuilds++ == 0) {
            ORV_LOGE("create venc-%d failed with %#x, tried again every %ld s", channel, ret, kRetrySeconds);
        }
        restartInterval.tv_sec = kRetrySeconds;
        restartInterval.tv_usec = 0;
        ArmTimer(&restartEvent, VideoStreamTaskCallback, &restartInterval);
        return;
    }
    if (failedBuilds > 0) {
        ORV_LOGE("create venc-%d after %d failed attempts", channel, failedBuilds);
        failedBuilds = 0;
    }
    ORV_LOGD("create venc-%d", channel);
}

// The settings a start uses: the stored record, or the channel's factory
// settings when the encoder can't take the stored ones. The stored record
// stays as it is, so the web shows it and a correction through it applies.
ST_VENC_PARAM_T COrvVenc::StartRc() const
{
    if (g_CheckVencParam(&program.RC, nullptr, 0) == 0) {
        return program.RC;
    }
    ST_VENC_PARAM_T factory;
    memset(&factory, 0, sizeof(factory));
    g_SetParamDefaults(g_VencParamRecord, &factory, channel);
    return factory;
}

// Once for each stored record the encoder can't take.
void COrvVenc::ReportRefusedRc()
{
    char names[128] = "";
    if (g_CheckVencParam(&program.RC, names, sizeof(names)) == 0) {
        hasRefusedRc = false;
        return;
    }
    if (hasRefusedRc && g_IsSameVencParam(program.RC, refusedRc)) {
        return;
    }
    ORV_LOGE("venc-%d: stored encoder values refused (%s), factory encoder settings used", channel, names);
    refusedRc = program.RC;
    hasRefusedRc = true;
}

s32 COrvVenc::CreateVenc()
{
    s32 ret;
    {
        CLockGuard guard(&mutex);
        ret = BuildEncoder();
    }
    if (ret == HI_SUCCESS) {
        HandOverlay();
    }
    return ret;
}

// Steps up to the descriptor. A step that fails undoes what the steps before
// it created, so the channel is either fully built or absent and the next
// rebuild starts from nothing. Called with the encoder's lock held.
s32 COrvVenc::BuildEncoder()
{
    SIZE_S size;
    s32 ret = SAMPLE_COMM_SYS_GetPicSize(norm, picSize, &size);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        return ret;
    }
    const ST_VENC_PARAM_T rc = StartRc();
    ReportRefusedRc();
    const bool h265 = rc.ENC_TYPE == ORV_ENC_TYPE_H265;

    VENC_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    attr.stVeAttr.enType = h265 ? PT_H265 : PT_H264;
    if (h265) {
        FillVeAttr(attr.stVeAttr.stAttrH265e, size, 2, 0);
    } else {
        FillVeAttr(attr.stVeAttr.stAttrH264e, size, 4, static_cast<u32>(rc.ENC_TYPE));
    }

    if (rc.RC_MODE == kRcModeCbr) {
        attr.stRcAttr.enRcMode = h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H264CBR;
        if (h265) {
            FillCbrAttr(attr.stRcAttr.stAttrH265Cbr, rc, inputFrameRate, outputFrameRate);
        } else {
            FillCbrAttr(attr.stRcAttr.stAttrH264Cbr, rc, inputFrameRate, outputFrameRate);
        }
    } else if (rc.RC_MODE == kRcModeVbr) {
        attr.stRcAttr.enRcMode = h265 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_H264VBR;
        if (h265) {
            FillVbrAttr(attr.stRcAttr.stAttrH265Vbr, rc, inputFrameRate, outputFrameRate);
        } else {
            FillVbrAttr(attr.stRcAttr.stAttrH264Vbr, rc, inputFrameRate, outputFrameRate);
        }
    } else {
        return -1;
    }

    ret = HI_MPI_VENC_CreateChn(channel, &attr);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", channel, ret);
        return ret;
    }
    ret = HI_MPI_VENC_StartRecvPic(channel);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StartRecvPic faild with%#x! \n", ret);
        HI_MPI_VENC_DestroyChn(channel);
        return -1;
    }

    SetVui(h265);

    VENC_RC_PARAM_S rcParam;
    memset(&rcParam, 0, sizeof(rcParam));
    HI_MPI_VENC_GetRcParam(channel, &rcParam);
    if (rc.RC_MODE == kRcModeCbr) {
        if (h265) {
            FillCbrParam(rcParam.stParamH265Cbr, rc);
        } else {
            FillCbrParam(rcParam.stParamH264Cbr, rc);
        }
    } else if (h265) {
        FillVbrParam(rcParam.stParamH265Vbr, rc);
    } else {
        FillVbrParam(rcParam.stParamH264VBR, rc);
    }
    ret = HI_MPI_VENC_SetRcParam(channel, &rcParam);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        SAMPLE_COMM_VENC_Stop(channel);
        return ret;
    }

    ret = SAMPLE_COMM_VENC_BindVpss(channel, vpssGroup, vpssChannel);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        SAMPLE_COMM_VENC_Stop(channel);
        return ret;
    }

    ret = HI_MPI_VENC_GetFd(channel);
    if (ret < 0) {
        VENC_PRT_ERR(ret);
        SAMPLE_COMM_VENC_UnBindVpss(channel, vpssGroup, vpssChannel);
        SAMPLE_COMM_VENC_Stop(channel);
        return ret;
    }
    descriptor = ret;
    return HI_SUCCESS;
}

// Timing in the stream's VUI. H.264 counts fields (two ticks a frame), H.265
// frames; both declare the output frame rate. A failure leaves the
// encoder's own timing.
void COrvVenc::SetVui(bool h265)
{
    s32 ret;
    if (!h265) {
        VENC_PARAM_H264_VUI_S vui;
        ret = HI_MPI_VENC_GetH264Vui(channel, &vui);
        if (ret != HI_SUCCESS) {
            VENC_PRT_ERR(ret);
            return;
        }
        vui.stVuiTimeInfo.timing_info_present_flag = 1;
        vui.stVuiTimeInfo.time_scale = 2 * static_cast<u32>(outputFrameRate);
        ret = HI_MPI_VENC_SetH264Vui(channel, &vui);
    } else {
        VENC_PARAM_H265_VUI_S vui;
        ret = HI_MPI_VENC_GetH265Vui(channel, &vui);
        if (ret != HI_SUCCESS) {
            VENC_PRT_ERR(ret);
            return;
        }
        vui.stVuiTimeInfo.timing_info_present_flag = 1;
        vui.stVuiTimeInfo.time_scale = static_cast<u32>(outputFrameRate);
        ret = HI_MPI_VENC_SetH265Vui(channel, &vui);
    }
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
    }
}

// The text banner is drawn to the picture width: the new width goes to the
// stored banner record, and the channel's overlay is paused until the banner
// has been rendered again for it.
void COrvVenc::HandOverlay()
{
    ST_OSD_PARAM_T osd;
    memset(&osd, 0, sizeof(osd));
    s32 arg = channel;
    SendMessage(ORV_MSG_GET_OSD_MSG_PARAM, &osd, &arg);
    VPSS_GRP_ATTR_S grpAttr;
    memset(&grpAttr, 0, sizeof(grpAttr));
    s32 ret = HI_MPI_VPSS_GetGrpAttr(vpssGroup, &grpAttr);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
    } else {
        osd.W = static_cast<s32>(grpAttr.u32MaxW);
    }
    osd.changed = 1;
    SendMessage(ORV_MSG_SET_OSD_MSG_PARAM, &osd, &arg);
    if (manager != nullptr) {
        manager->OnMessage(ORV_MSG_PAUSE_OSD, nullptr, &arg);
        manager->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &osd, &arg);
    }
}

// Takes every step even when one fails, so no half-torn encoder is left for
// the next rebuild to trip over.
s32 COrvVenc::DestroyVenc()
{
    CLockGuard guard(&mutex);
    if (descriptor < 0) {
        return -1;
    }
    HI_MPI_VENC_CloseFd(channel);
    descriptor = -1;
    s32 result = HI_SUCCESS;
    s32 ret = SAMPLE_COMM_VENC_UnBindVpss(channel, vpssGroup, vpssChannel);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        result = ret;
    }
    ret = SAMPLE_COMM_VENC_Stop(channel);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        if (result == HI_SUCCESS) {
            result = ret;
        }
    }
    return result;
}

// A new output of the channel starts on the next frame: receivers that join
// it, or that still hold another picture size, can decode only from an IDR
// frame. An encoder being rebuilt needs no request: it starts with one.
s32 COrvVenc::RequestIdr()
{
    CLockGuard guard(&mutex);
    if (descriptor < 0) {
        return 0;
    }
    s32 ret = HI_MPI_VENC_RequestIDR(channel, HI_TRUE);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
    }
    return ret;
}

s32 COrvVenc::GetDescriptor()
{
    CLockGuard guard(&mutex);
    return descriptor;
}

void COrvVenc::FetchStream(COrvFrameSink* sink, std::vector<VENC_PACK_S>& packs)
{
    CLockGuard guard(&mutex);
    if (descriptor < 0) {
        return;
    }
    VENC_CHN_STAT_S stat;
    memset(&stat, 0, sizeof(stat));
    s32 ret = HI_MPI_VENC_Query(channel, &stat);
    if (ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_Query chn[%d] failed with %#x!\n", channel, ret);
        return;
    }
    if (stat.u32CurPacks == 0 || stat.u32LeftStreamFrames == 0) {
        SAMPLE_PRT("NOTE: Current  frame is NULL!\n");
        return;
    }
    if (packs.size() < stat.u32CurPacks) {
        packs.resize(stat.u32CurPacks);
    }
    VENC_STREAM_S stream;
    memset(&stream, 0, sizeof(stream));
    stream.pstPack = packs.data();
    stream.u32PackCount = stat.u32CurPacks;
    ret = HI_MPI_VENC_GetStream(channel, &stream, 1);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
        return;
    }
    if (sink != nullptr) {
        sink->ReceiveVideoFrame(channel, &stream);
    }
    ret = HI_MPI_VENC_ReleaseStream(channel, &stream);
    if (ret != HI_SUCCESS) {
        VENC_PRT_ERR(ret);
    }
}
