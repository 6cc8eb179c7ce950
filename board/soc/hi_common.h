/*
 * Shared vocabulary of the media interface: module ids, the HI_DEF_ERR error-code scheme and its
 * error numbers, payload, pixel, compression and video-norm enums, point, size and rectangle
 * geometry, the bind endpoint and the integer handle types every module's calls take.
 */
#ifndef BOARD_SOC_HI_COMMON_H
#define BOARD_SOC_HI_COMMON_H

#include "hi_type.h"

// Module ids of the media interface; they also form the error codes.
typedef enum : HI_S32 {
    // An id appears twice: in bits 16 and up of that module's error codes and as enModId of an
    // MPP_CHN_S passed to the bind calls.
    HI_ID_VB = 1,
    HI_ID_SYS = 2,
    HI_ID_VPSS = 7,
    HI_ID_VENC = 8,
    HI_ID_VI = 16,
    HI_ID_RGN = 18,
    HI_ID_AI = 21,
    HI_ID_AO = 22,
    HI_ID_AENC = 23,
    HI_ID_ADEC = 24,
} MOD_ID_E;

// Every failure of the media interface is 0xA0000000 | module << 16 | 0x8000 | error.
#define HI_DEF_ERR(mod, err) ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | 0x8000u | (HI_U32)(err)))

// Worked example: EN_ERR_NULL_PTR (6) for HI_ID_VENC (8) gives 0xA0000000 | 0x80000 | 0x8000 | 6 =
// 0xA0088006, which is negative as an HI_S32.
typedef enum : HI_S32 {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_NOBUF = 13,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BADADDR = 17,
    EN_ERR_BUSY = 18,
} EN_ERR_CODE_E;

typedef enum : HI_S32 {
    PT_AAC = 37,
    PT_AACLC = 42,
    PT_H264 = 96,
    PT_H265 = 265,
} PAYLOAD_TYPE_E;

typedef enum : HI_S32 {
    PIXEL_FORMAT_RGB_1555 = 8,
    PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 23,
} PIXEL_FORMAT_E;

typedef enum : HI_S32 {
    COMPRESS_MODE_NONE = 0,
} COMPRESS_MODE_E;

typedef enum : HI_S32 {
    VIDEO_NORM_PAL = 0,
    VIDEO_NORM_NTSC = 1,
} VIDEO_NORM_E;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

// A bind endpoint: module, device, channel.
typedef struct {
    MOD_ID_E enModId;
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

// All handle types are plain integers, so passing a VPSS group where a VENC channel is expected
// compiles without complaint.
typedef HI_S32 VI_DEV;
typedef HI_S32 VI_WAY;
typedef HI_S32 VI_CHN;
typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_CHN;
typedef HI_S32 VENC_CHN;
typedef HI_S32 RGN_HANDLE;
typedef HI_S32 AUDIO_DEV;
typedef HI_S32 AI_CHN;
typedef HI_S32 AO_CHN;
typedef HI_S32 AENC_CHN;
typedef HI_S32 ADEC_CHN;
typedef HI_U32 VB_POOL;

#endif
