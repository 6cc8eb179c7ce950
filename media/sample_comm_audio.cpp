/*
 * Starts, stops, binds and resets the audio input side of the media platform through its HI_MPI
 * calls, printing each failure with the device and channel. StartAi sets the device's public
 * attributes, enables the device, then enables each channel, with resampling and VQE added per
 * channel when asked. StopAi undoes these steps in reverse: per-channel features, then the
 * channel, and the device last. The bind pair connects one input channel to an encoder channel.
 * ResetAll sweeps fixed ranges of every audio unit whatever their state.
 */
#include "sample_comm_audio.h"

#include <cstdio>

#include "mpi_audio.h"
#include "mpi_sys.h"

HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn, HI_VOID* pstAiVqeAttr,
                                 HI_U32 u32AiVqeType)
{
    // A zero clock-channel count becomes 16, and the change is written back into the caller's
    // record.
    if (pstAioAttr->u32ClkChnCnt == 0)
        pstAioAttr->u32ClkChnCnt = 16;

    // The public attributes go in before the device is enabled. Each failure returns the SoC code
    // as it stands and leaves whatever was enabled so far in place.
    HI_S32 s32Ret = HI_MPI_AI_SetPubAttr(AiDevId, pstAioAttr);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AI_SetPubAttr(%d) failed with %#x\n", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }
    s32Ret = HI_MPI_AI_Enable(AiDevId);
    if (s32Ret != HI_SUCCESS) {
        printf("%s: HI_MPI_AI_Enable(%d) failed with %#x\n", __FUNCTION__, AiDevId, s32Ret);
        return s32Ret;
    }

    // Channels 0 .. s32AiChnCnt-1 are enabled; a count of 0 or less leaves the device enabled with
    // no channel.
    for (AI_CHN i = 0; i < s32AiChnCnt; ++i) {
        s32Ret = HI_MPI_AI_EnableChn(AiDevId, i);
        if (s32Ret != HI_SUCCESS) {
            printf("%s: HI_MPI_AI_EnableChn(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
            return s32Ret;
        }
        if (bResampleEn == HI_TRUE) {
            s32Ret = HI_MPI_AI_EnableReSmp(AiDevId, i, enOutSampleRate);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_EnableReSmp(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
        }
        // VQE needs both a record and a nonzero type. Only type 1 is accepted: type 2 on channel 0
        // returns HI_FAILURE without calling the SoC, with channel 0 already enabled.
        if (pstAiVqeAttr != nullptr && u32AiVqeType != 0) {
            if (u32AiVqeType != 1) {
                s32Ret = HI_FAILURE;
                printf("%s: HI_MPI_AI_SetVqeAttr(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
            // The untyped record is read as an AI_VQE_CONFIG_S; the two middle arguments are 0 and
            // the channel number.
            s32Ret = HI_MPI_AI_SetVqeAttr(AiDevId, i, 0, i, static_cast<AI_VQE_CONFIG_S*>(pstAiVqeAttr));
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_SetVqeAttr(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
            s32Ret = HI_MPI_AI_EnableVqe(AiDevId, i);
            if (s32Ret != HI_SUCCESS) {
                printf("%s: HI_MPI_AI_EnableVqe(%d,%d) failed with %#x\n", __FUNCTION__, AiDevId, i, s32Ret);
                return s32Ret;
            }
        }
    }
    return HI_SUCCESS;
}

// Resampling and VQE are disabled only when their flags say so, and always before the channel
// itself.
HI_S32 SAMPLE_COMM_AUDIO_StopAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn)
{
    HI_S32 s32Ret;
    for (AI_CHN i = 0; i < s32AiChnCnt; ++i) {
        if (bResampleEn == HI_TRUE) {
            s32Ret = HI_MPI_AI_DisableReSmp(AiDevId, i);
            if (s32Ret != HI_SUCCESS) {
                printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "failed");
                return s32Ret;
            }
        }
        if (bVqeEn == HI_TRUE) {
            s32Ret = HI_MPI_AI_DisableVqe(AiDevId, i);
            if (s32Ret != HI_SUCCESS) {
                printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "failed");
                return s32Ret;
            }
        }
        s32Ret = HI_MPI_AI_DisableChn(AiDevId, i);
        if (s32Ret != HI_SUCCESS) {
            printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "failed");
            return s32Ret;
        }
    }
    // The device is disabled only after every channel has been.
    s32Ret = HI_MPI_AI_Disable(AiDevId);
    if (s32Ret != HI_SUCCESS) {
        printf("[Func]:%s [Line]:%d [Info]:%s\n", __FUNCTION__, __LINE__, "failed");
        return s32Ret;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_AUDIO_BindAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, HI_S32 AeChn)
{
    // The encoder side always uses device 0, with AeChn as its channel.
    MPP_CHN_S stSrcChn = {HI_ID_AI, AiDev, AiChn};
    MPP_CHN_S stDestChn = {HI_ID_AENC, 0, AeChn};
    return HI_MPI_SYS_Bind(&stSrcChn, &stDestChn);
}

HI_S32 SAMPLE_COMM_AUDIO_UnbindAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, HI_S32 AeChn)
{
    MPP_CHN_S stSrcChn = {HI_ID_AI, AiDev, AiChn};
    MPP_CHN_S stDestChn = {HI_ID_AENC, 0, AeChn};
    return HI_MPI_SYS_UnBind(&stSrcChn, &stDestChn);
}

// Every result is ignored, so a unit that was never enabled does not halt the sweep. Inputs come
// first: 2 devices of 16 channels, each channel's features before the channel and each device
// after its channels.
HI_S32 SAMPLE_COMM_AUDIO_ResetAll(void)
{
    for (AUDIO_DEV dev = 0; dev < 2; ++dev) {
        for (AI_CHN chn = 0; chn < 16; ++chn) {
            HI_MPI_AI_DisableReSmp(dev, chn);
            HI_MPI_AI_DisableVqe(dev, chn);
            HI_MPI_AI_DisableChn(dev, chn);
        }
        HI_MPI_AI_Disable(dev);
    }
    // Outputs follow the same order over the same 2 by 16 range.
    for (AUDIO_DEV dev = 0; dev < 2; ++dev) {
        for (AO_CHN chn = 0; chn < 16; ++chn) {
            HI_MPI_AO_DisableReSmp(dev, chn);
            HI_MPI_AO_DisableVqe(dev, chn);
            HI_MPI_AO_DisableChn(dev, chn);
        }
        HI_MPI_AO_Disable(dev);
    }
    for (AENC_CHN chn = 0; chn < 49; ++chn)
        HI_MPI_AENC_DestroyChn(chn);
    // Each of the 32 decoder channels has its buffer cleared before it is destroyed.
    for (ADEC_CHN chn = 0; chn < 32; ++chn) {
        HI_MPI_ADEC_ClearChnBuf(chn);
        HI_MPI_ADEC_DestroyChn(chn);
    }
    return HI_SUCCESS;
}
