#ifndef BOARD_SOC_MPI_AUDIO_H
#define BOARD_SOC_MPI_AUDIO_H

#include "hi_comm_adec.h"
#include "hi_comm_aenc.h"
#include "hi_comm_aio.h"

// Audio input. Device 0 takes the first HDMI receiver's audio, device 1 the
// second's; frames come at the receiver's rate, holding a tone.
HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AudioDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV AudioDevId, AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AudioDevId);
HI_S32 HI_MPI_AI_Disable(AUDIO_DEV AudioDevId);
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AudioDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV AudioDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV AudioDevId, AI_CHN AiChn, AUDIO_SAMPLE_RATE_E enOutSampleRate);
HI_S32 HI_MPI_AI_DisableReSmp(AUDIO_DEV AudioDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_SetVqeAttr(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_DEV AoDevId, AO_CHN AoChn,
                            const AI_VQE_CONFIG_S* pstVqeConfig);
HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV AudioDevId, AI_CHN AiChn);
HI_S32 HI_MPI_AI_DisableVqe(AUDIO_DEV AudioDevId, AI_CHN AiChn);

// Audio output: nothing is played on this board; the units only keep state.
HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AudioDevId, const AIO_ATTR_S* pstAttr);
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AudioDevId);
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AudioDevId);
HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AudioDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AudioDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV AudioDevId, AO_CHN AoChn);
HI_S32 HI_MPI_AO_DisableVqe(AUDIO_DEV AudioDevId, AO_CHN AoChn);

// Audio encoders: a channel encodes the frames of the AI channel bound to it
// with the encoder registered for its payload type.
HI_S32 HI_MPI_AENC_RegisterEncoder(HI_S32* ps32Handle, const AENC_ENCODER_S* pstEncoder);
HI_S32 HI_MPI_AENC_UnRegisterEncoder(HI_S32 s32Handle);
HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN AeChn, const AENC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN AeChn);
HI_S32 HI_MPI_AENC_SendFrame(AENC_CHN AeChn, const AUDIO_FRAME_S* pstFrm, const HI_VOID* pstAecFrm);
// s32MilliSec: -1 waits, 0 does not, n waits at most n ms.
HI_S32 HI_MPI_AENC_GetStream(AENC_CHN AeChn, AUDIO_STREAM_S* pstStream, HI_S32 s32MilliSec);
HI_S32 HI_MPI_AENC_ReleaseStream(AENC_CHN AeChn, const AUDIO_STREAM_S* pstStream);
// Readiness descriptor of an encoder channel number, readable while a frame
// is queued. It may be taken before the channel exists and stays the same
// across destroying and creating the channel.
HI_S32 HI_MPI_AENC_GetFd(AENC_CHN AeChn);

// Audio decoders: a channel decodes the streams sent to it.
HI_S32 HI_MPI_ADEC_RegisterDecoder(HI_S32* ps32Handle, const ADEC_DECODER_S* pstDecoder);
HI_S32 HI_MPI_ADEC_UnRegisterDecoder(HI_S32 s32Handle);
HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S* pstAttr);
HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn);
HI_S32 HI_MPI_ADEC_ClearChnBuf(ADEC_CHN AdChn);
HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S* pstStream, HI_BOOL bBlock);
// Decoded frames: pVirAddr[0] holds interleaved 16-bit samples, u32Len bytes.
HI_S32 HI_MPI_ADEC_GetFrame(ADEC_CHN AdChn, AUDIO_FRAME_S* pstFrame, HI_BOOL bBlock);
HI_S32 HI_MPI_ADEC_ReleaseFrame(ADEC_CHN AdChn, const AUDIO_FRAME_S* pstFrame);

#endif
