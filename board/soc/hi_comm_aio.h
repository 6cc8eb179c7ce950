/*
 * Shared definitions for audio capture, playback and encoding: device and channel limits, the
 * sample-rate, bit-width, interface-mode and sound-mode enums, the AIO_ATTR_S a device is set up
 * with, the frame and stream structs the audio calls pass around, and the AI and AO error codes
 * built with HI_DEF_ERR. The structs hold no state of their own; callers or the audio calls fill
 * them.
 */
#ifndef BOARD_SOC_HI_COMM_AIO_H
#define BOARD_SOC_HI_COMM_AIO_H

#include "hi_common.h"

#define AIO_MAX_DEV_NUM 4
#define AIO_MAX_CHN_NUM 16
#define MAX_AUDIO_FRAME_LEN (4096 * 2)

// Each enumerator equals its rate in Hz, so AUDIO_SAMPLE_RATE_44100 can be used directly as 44100
// in arithmetic such as samples per second.
typedef enum : HI_S32 {
    AUDIO_SAMPLE_RATE_8000 = 8000,
    AUDIO_SAMPLE_RATE_11025 = 11025,
    AUDIO_SAMPLE_RATE_12000 = 12000,
    AUDIO_SAMPLE_RATE_16000 = 16000,
    AUDIO_SAMPLE_RATE_22050 = 22050,
    AUDIO_SAMPLE_RATE_24000 = 24000,
    AUDIO_SAMPLE_RATE_32000 = 32000,
    AUDIO_SAMPLE_RATE_44100 = 44100,
    AUDIO_SAMPLE_RATE_48000 = 48000,
    AUDIO_SAMPLE_RATE_64000 = 64000,
    AUDIO_SAMPLE_RATE_96000 = 96000,
} AUDIO_SAMPLE_RATE_E;

// These are indices, not bit counts: AUDIO_BIT_WIDTH_16 is 1, so turning one into bits per sample
// needs a mapping of 0 to 8, 1 to 16 and 2 to 24.
typedef enum : HI_S32 {
    AUDIO_BIT_WIDTH_8 = 0,
    AUDIO_BIT_WIDTH_16 = 1,
    AUDIO_BIT_WIDTH_24 = 2,
} AUDIO_BIT_WIDTH_E;

typedef enum : HI_S32 {
    AIO_MODE_I2S_MASTER = 0,
    AIO_MODE_I2S_SLAVE = 1,
    AIO_MODE_PCM_SLAVE_STD = 2,
    AIO_MODE_PCM_SLAVE_NSTD = 3,
    AIO_MODE_PCM_MASTER_STD = 4,
    AIO_MODE_PCM_MASTER_NSTD = 5,
} AIO_MODE_E;

typedef enum : HI_S32 {
    AUDIO_SOUND_MODE_MONO = 0,
    AUDIO_SOUND_MODE_STEREO = 1,
} AUDIO_SOUND_MODE_E;

typedef struct {
    AUDIO_SAMPLE_RATE_E enSamplerate;
    AUDIO_BIT_WIDTH_E enBitwidth;
    AIO_MODE_E enWorkmode;
    AUDIO_SOUND_MODE_E enSoundmode;
    HI_U32 u32EXFlag;       // 8-bit to 16-bit expansion
    HI_U32 u32FrmNum;       // frames buffered, 2 .. 50
    HI_U32 u32PtNumPerFrm;  // samples per frame and plane, 80 .. 2048
    HI_U32 u32ChnCnt;       // 1, 2, 4, 8 or 16
    HI_U32 u32ClkChnCnt;    // channels the clock is set up for
    HI_U32 u32ClkSel;
} AIO_ATTR_S;

// One captured frame: a left and (stereo) a right plane of u32Len bytes each.
typedef struct {
    AUDIO_BIT_WIDTH_E enBitwidth;
    AUDIO_SOUND_MODE_E enSoundmode;
    // Decoded frames from socadec.cpp set only index 0 and put interleaved samples of both sides
    // there, unlike captured stereo frames with one plane per side.
    HI_VOID* pVirAddr[2];
    HI_U32 u32PhyAddr[2];
    HI_U64 u64TimeStamp;  // microseconds, monotonic clock
    HI_U32 u32Seq;
    HI_U32 u32Len;
    HI_U32 u32PoolId[2];
} AUDIO_FRAME_S;

// One encoded frame of an audio encoder.
typedef struct {
    HI_U8* pStream;
    HI_U32 u32PhyAddr;
    HI_U32 u32Len;
    HI_U64 u64TimeStamp;  // microseconds, monotonic clock
    HI_U32 u32Seq;
} AUDIO_STREAM_S;

typedef struct {
    HI_S32 s32WorkSampleRate;
    HI_S32 s32FrameSample;
    HI_S32 enWorkstate;
    HI_U32 u32OpenMask;
} AI_VQE_CONFIG_S;

#define HI_ERR_AI_INVALID_DEVID HI_DEF_ERR(HI_ID_AI, EN_ERR_INVALID_DEVID)
#define HI_ERR_AI_INVALID_CHNID HI_DEF_ERR(HI_ID_AI, EN_ERR_INVALID_CHNID)
#define HI_ERR_AI_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_AI, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_AI_NULL_PTR HI_DEF_ERR(HI_ID_AI, EN_ERR_NULL_PTR)
#define HI_ERR_AI_NOT_CONFIG HI_DEF_ERR(HI_ID_AI, EN_ERR_NOT_CONFIG)
#define HI_ERR_AI_NOT_SUPPORT HI_DEF_ERR(HI_ID_AI, EN_ERR_NOT_SUPPORT)
#define HI_ERR_AI_NOT_PERM HI_DEF_ERR(HI_ID_AI, EN_ERR_NOT_PERM)
// 0x40 lies outside EN_ERR_CODE_E, so it is written as a number; with HI_ID_AI (21) this code
// comes to 0xA0158040.
#define HI_ERR_AI_NOT_ENABLED HI_DEF_ERR(HI_ID_AI, 0x40)
#define HI_ERR_AI_SYS_NOTREADY HI_DEF_ERR(HI_ID_AI, EN_ERR_SYS_NOTREADY)

#define HI_ERR_AO_INVALID_DEVID HI_DEF_ERR(HI_ID_AO, EN_ERR_INVALID_DEVID)
#define HI_ERR_AO_INVALID_CHNID HI_DEF_ERR(HI_ID_AO, EN_ERR_INVALID_CHNID)
#define HI_ERR_AO_SYS_NOTREADY HI_DEF_ERR(HI_ID_AO, EN_ERR_SYS_NOTREADY)

#endif
