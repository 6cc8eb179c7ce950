// A channel's audio: AI device n, channel 0, I2S slave, stereo 16-bit, feeding
// AAC-LC encoder channel n. Every accepted input status sets it up again
// 100 ms later with the input's sample rate.
#include "orvaenc.h"

#include <event2/event.h>

#include <cstdio>
#include <cstring>

#include "audio_aac_adp.h"
#include "mpi_audio.h"
#include "orvframesink.h"
#include "orvmsg.h"
#include "sample_comm_audio.h"
#include "sdklog.h"

#define AENC_PRT_ERR(ret, func) printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", (ret), (func), __LINE__)

namespace {

const long kRestartDelayUs = 100000;
// A failed set-up is tried again after this long.
const long kRetrySeconds = 2;
const s32 kAacBitRate = 320000;
const u32 kAencBufFrames = 30;

}  // namespace

COrvAenc::COrvAenc(LPST_APP_CONTEXT_T context, s32 chn)
    : COrvbase(context), channel(chn), sampleRate(kAencDefaultSampleRate), failedStarts(0)
{
    ORV_LOGD("Create COrvAenc %d class!", channel);
    // The first set-up runs 100 ms after construction, at 48000 Hz.
    StartDelayTask(0, kRestartDelayUs);
}

COrvAenc::~COrvAenc()
{
    StopDelayTask();
    StopAiAenc();
}

// A set-up that fails is tried again until it succeeds, so a passing fault
// does not leave the channel without sound until the next input change. A
// rate the AAC encoder can't take fails the same way every time: the log
// holds the first failure of such a streak and its end.
void COrvAenc::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    StopAiAenc();
    const s32 ret = StartAiAenc();
    if (ret != HI_SUCCESS) {
        if (failedStarts++ == 0) {
            ORV_LOGE("audio %d set-up at %d Hz failed with %#x, tried again every %ld s", channel, sampleRate, ret,
                     kRetrySeconds);
        }
        StartDelayTask(kRetrySeconds, 0);
        return;
    }
    if (failedStarts > 0) {
        ORV_LOGE("audio %d set up at %d Hz after %d failed attempts", channel, sampleRate, failedStarts);
        failedStarts = 0;
    }
}

int COrvAenc::OnMessage(int id, void* data, int* /*arg*/)
{
    switch (id) {
    case ORV_MSG_SET_INPUT_STATUS:
        if (data != nullptr) {
            OnInputStatus(static_cast<const ST_INPUT_STATUS_T*>(data));
        }
        break;
    default:
        break;
    }
    return 0;
}

// Every accepted status restarts the audio, also at an unchanged rate; a
// burst of them leads to one restart 100 ms after the last.
void COrvAenc::OnInputStatus(const ST_INPUT_STATUS_T* status)
{
    if (status->vloss) {
        StopDelayTask();  // no set-up, nor a retry, without a signal
        StopAiAenc();
        return;
    }
    if (!g_AencAcceptsStatus(*status)) {
        return;
    }
    sampleRate = status->audioSR;
    StartDelayTask(0, kRestartDelayUs);
}

bool COrvAenc::IsRestartPending() const
{
    return IsTimerPending(timerEvent);
}

s32 COrvAenc::StartAiAenc()
{
    AIO_ATTR_S aioAttr;
    memset(&aioAttr, 0, sizeof(aioAttr));
    aioAttr.enSamplerate = static_cast<AUDIO_SAMPLE_RATE_E>(sampleRate);
    aioAttr.enBitwidth = AUDIO_BIT_WIDTH_16;
    aioAttr.enWorkmode = AIO_MODE_I2S_SLAVE;
    aioAttr.enSoundmode = AUDIO_SOUND_MODE_STEREO;
    aioAttr.u32EXFlag = 0;
    aioAttr.u32FrmNum = 5;
    aioAttr.u32PtNumPerFrm = 1024;
    aioAttr.u32ChnCnt = 2;
    aioAttr.u32ClkChnCnt = 2;
    aioAttr.u32ClkSel = 0;

    CLockGuard guard(&mutex);
    s32 ret = SAMPLE_COMM_AUDIO_StartAi(channel, 1, &aioAttr, aioAttr.enSamplerate, HI_FALSE, nullptr, 0);
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "StartAiAenc");
        return -1;
    }
    ret = HisiAudioStartAenc(channel, &aioAttr, PT_AAC);
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "StartAiAenc");
        return -1;
    }
    aencCreated = true;
    ret = SAMPLE_COMM_AUDIO_BindAiAenc(channel, 0, channel);
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "StartAiAenc");
        return ret;
    }
    aiBound = true;
    return ret;
}

// Takes every step even when one fails: after a refused encoder (an
// unsupported sample rate) the input is still disabled, so the next start
// finds the channel at rest and the audio comes back. The binding and the
// encoder are undone only when the last set-up made them, so that the first
// set-up, and one after a signal loss or a failed start, report no failure
// of a healthy box.
s32 COrvAenc::StopAiAenc()
{
    CLockGuard guard(&mutex);
    s32 result = 0;
    s32 ret = HI_SUCCESS;
    if (aiBound) {
        ret = SAMPLE_COMM_AUDIO_UnbindAiAenc(channel, 0, channel);
        if (ret != HI_SUCCESS) {
            AENC_PRT_ERR(ret, "StopAiAenc");
            result = -1;
        } else {
            aiBound = false;  // else the next stop tries again
        }
    }
    if (aencCreated) {
        aencCreated = false;
        ret = HisiAudioStopAenc(channel);
        if (ret != HI_SUCCESS) {
            AENC_PRT_ERR(ret, "StopAiAenc");
            result = -1;
        }
    }
    ret = SAMPLE_COMM_AUDIO_StopAi(channel, 2, HI_FALSE, HI_FALSE);
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "StopAiAenc");
        result = -1;
    }
    return result;
}

s32 COrvAenc::HisiAudioStartAenc(s32 aencChannel, const AIO_ATTR_S* aioAttr, s32 payloadType)
{
    if (payloadType != PT_AAC) {
        ORV_LOGE("invalid aenc payload type:%d", payloadType);
        return -1;
    }
    AENC_ATTR_AAC_S aacAttr;
    memset(&aacAttr, 0, sizeof(aacAttr));
    aacAttr.enAACType = AAC_TYPE_AACLC;
    aacAttr.s32BitRate = kAacBitRate;
    aacAttr.enSmpRate = aioAttr->enSamplerate;
    aacAttr.enBitWidth = AUDIO_BIT_WIDTH_16;
    aacAttr.enSoundMode = aioAttr->enSoundmode;
    aacAttr.enTransType = AAC_TRANS_TYPE_ADTS;
    aacAttr.s16BandWidth = 0;

    AENC_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    attr.enType = PT_AAC;
    attr.u32PtNumPerFrm = aioAttr->u32PtNumPerFrm;
    attr.u32BufSize = kAencBufFrames;
    attr.pValue = &aacAttr;
    s32 ret = HI_MPI_AENC_CreateChn(aencChannel, &attr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_AENC_CreateChn(%d) failed with %#x!", aencChannel, ret);
    }
    return ret;
}

s32 COrvAenc::HisiAudioStopAenc(s32 aencChannel)
{
    s32 ret = HI_MPI_AENC_DestroyChn(aencChannel);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_AENC_DestroyChn(%d) failed with %#x!", aencChannel, ret);
    }
    return ret;
}

// The stream thread saw the encoder ready before it took the lock; a set-up
// or a stop may have run in between. An encoder that is no longer there, or
// a new one with nothing encoded yet, has nothing to read: no failure.
s32 COrvAenc::FetchStream(COrvFrameSink* sink)
{
    CLockGuard guard(&mutex);
    if (!aencCreated) {
        return 0;
    }
    AUDIO_STREAM_S stream;
    memset(&stream, 0, sizeof(stream));
    s32 ret = HI_MPI_AENC_GetStream(channel, &stream, 0);
    if (ret == HI_ERR_AENC_BUF_EMPTY) {
        return 0;
    }
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "AencThreadOneFunc");
        return -1;
    }
    if (sink != nullptr) {
        sink->ReceiveAudioFrame(channel, &stream);
    }
    ret = HI_MPI_AENC_ReleaseStream(channel, &stream);
    if (ret != HI_SUCCESS) {
        AENC_PRT_ERR(ret, "AencThreadOneFunc");
        return -1;
    }
    return 0;
}
