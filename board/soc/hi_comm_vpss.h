/*
 * Types for the video processing groups: limits of 32 groups with 4 channels each, the group
 * attributes that switch processing stages on, the strengths those stages use, the per-channel
 * border and output-mode settings, and the VPSS error codes built with HI_DEF_ERR.
 */
#ifndef BOARD_SOC_HI_COMM_VPSS_H
#define BOARD_SOC_HI_COMM_VPSS_H

#include "hi_common.h"

#define VPSS_MAX_GRP_NUM 32
#define VPSS_MAX_CHN_NUM 4

typedef enum : HI_S32 {
    VPSS_DIE_MODE_AUTO = 0,
    VPSS_DIE_MODE_NODIE = 1,
    VPSS_DIE_MODE_DIE = 2,
} VPSS_DIE_MODE_E;

typedef struct {
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    PIXEL_FORMAT_E enPixFmt;
    HI_BOOL bIeEn;   // image enhancement
    HI_BOOL bDciEn;  // dynamic contrast improvement
    HI_BOOL bNrEn;   // noise reduction
    HI_BOOL bHistEn;
    HI_BOOL bEsEn;  // edge smoothing
    VPSS_DIE_MODE_E enDieMode;
    HI_U32 au32Reserved[2];
} VPSS_GRP_ATTR_S;

// Read and written only as a whole by HI_MPI_VPSS_GetGrpParam and SetGrpParam, so changing one
// strength without overwriting the others means a get, an edit of that field and a set.
typedef struct {
    HI_U32 u32Contrast;
    HI_U32 u32DieStrength;
    HI_U32 u32IeStrength;
    HI_U32 u32SfStrength;   // luma spatial filter
    HI_U32 u32TfStrength;   // luma temporal filter
    HI_U32 u32CfStrength;   // chroma spatial filter
    HI_U32 u32CTfStrength;  // chroma temporal filter
    HI_U32 u32CvbsStrength;
    HI_U32 u32DeMotionBlurring;
} VPSS_GRP_PARAM_S;

typedef struct {
    HI_BOOL bBorderEn;
    HI_U32 u32TopWidth;
    HI_U32 u32BottomWidth;
    HI_U32 u32LeftWidth;
    HI_U32 u32RightWidth;
    HI_U32 u32Color;
} BORDER_S;

typedef struct {
    HI_BOOL bSpEn;  // sharpening
    HI_BOOL bUVInvert;
    BORDER_S stBorder;
} VPSS_CHN_ATTR_S;

typedef enum : HI_S32 {
    VPSS_CHN_MODE_AUTO = 0,
    VPSS_CHN_MODE_USER = 1,
} VPSS_CHN_MODE_E;

typedef struct {
    HI_S32 s32SrcFrmRate;
    HI_S32 s32DstFrmRate;
} FRAME_RATE_CTRL_S;

// Output of a channel: its size (0 means the group's size) and format.
typedef struct {
    VPSS_CHN_MODE_E enChnMode;
    HI_U32 u32Width;
    HI_U32 u32Height;
    FRAME_RATE_CTRL_S stFrameRate;
    PIXEL_FORMAT_E enPixelFormat;
    COMPRESS_MODE_E enCompressMode;
} VPSS_CHN_MODE_S;

#define HI_ERR_VPSS_INVALID_DEVID HI_DEF_ERR(HI_ID_VPSS, EN_ERR_INVALID_DEVID)
#define HI_ERR_VPSS_INVALID_CHNID HI_DEF_ERR(HI_ID_VPSS, EN_ERR_INVALID_CHNID)
// With HI_ID_VPSS (7), for example, HI_ERR_VPSS_ILLEGAL_PARAM comes to 0xA0078003.
#define HI_ERR_VPSS_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VPSS, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VPSS_EXIST HI_DEF_ERR(HI_ID_VPSS, EN_ERR_EXIST)
#define HI_ERR_VPSS_UNEXIST HI_DEF_ERR(HI_ID_VPSS, EN_ERR_UNEXIST)
#define HI_ERR_VPSS_NULL_PTR HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NULL_PTR)
#define HI_ERR_VPSS_NOT_PERM HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NOT_PERM)
#define HI_ERR_VPSS_NOTREADY HI_DEF_ERR(HI_ID_VPSS, EN_ERR_SYS_NOTREADY)

#endif
