#ifndef MEDIA_SAMPLE_COMM_AUDIO_H
#define MEDIA_SAMPLE_COMM_AUDIO_H

#include "hi_comm_aio.h"

// Sets up and enables audio input device AiDevId with channels
// 0 .. s32AiChnCnt-1; a clock-channel count of 0 becomes 16. Resampling to
// enOutSampleRate when bResampleEn is 1; VQE of type 1 with the record
// pstAiVqeAttr (an AI_VQE_CONFIG_S) when one is given.
HI_S32 SAMPLE_COMM_AUDIO_StartAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, AIO_ATTR_S* pstAioAttr,
                                 AUDIO_SAMPLE_RATE_E enOutSampleRate, HI_BOOL bResampleEn, HI_VOID* pstAiVqeAttr,
                                 HI_U32 u32AiVqeType);
// Disables the channels, then the device; stops at the first failure.
HI_S32 SAMPLE_COMM_AUDIO_StopAi(AUDIO_DEV AiDevId, HI_S32 s32AiChnCnt, HI_BOOL bResampleEn, HI_BOOL bVqeEn);
HI_S32 SAMPLE_COMM_AUDIO_BindAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, HI_S32 AeChn);
HI_S32 SAMPLE_COMM_AUDIO_UnbindAiAenc(AUDIO_DEV AiDev, AI_CHN AiChn, HI_S32 AeChn);
// Brings every audio unit to rest, whatever an earlier run left; always 0.
HI_S32 SAMPLE_COMM_AUDIO_ResetAll(void);

#endif
