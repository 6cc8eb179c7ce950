#ifndef BOARD_SOC_HI_COMM_REGION_H
#define BOARD_SOC_HI_COMM_REGION_H

#include "hi_common.h"

#define RGN_HANDLE_MAX 128

typedef enum : HI_S32 {
    OVERLAY_RGN = 0,
} RGN_TYPE_E;

typedef struct {
    PIXEL_FORMAT_E enPixelFmt;  // ARGB1555 only
    HI_U32 u32BgColor;          // RGB888
    SIZE_S stSize;              // even, 2 .. 4096
} OVERLAY_ATTR_S;

typedef struct {
    RGN_TYPE_E enType;
    union {
        OVERLAY_ATTR_S stOverlay;
    } unAttr;
} RGN_ATTR_S;

typedef struct {
    HI_BOOL bAbsQp;
    HI_S32 s32Qp;
    HI_BOOL bQpDisable;
} OVERLAY_QP_INFO_S;

typedef struct {
    SIZE_S stInvColArea;
    HI_U32 u32LumThresh;
    HI_S32 enChgMod;
    HI_BOOL bInvColEn;
} OVERLAY_INVERT_COLOR_S;

typedef struct {
    POINT_S stPoint;    // even
    HI_U32 u32FgAlpha;  // 0 .. 255, for pixels with the alpha bit set
    HI_U32 u32BgAlpha;  // 0 .. 255, for pixels without it
    HI_U32 u32Layer;    // 0 .. 7, higher layers on top
    OVERLAY_QP_INFO_S stQpInfo;
    OVERLAY_INVERT_COLOR_S stInvertColor;
} OVERLAY_CHN_ATTR_S;

typedef struct {
    HI_BOOL bShow;
    RGN_TYPE_E enType;
    union {
        OVERLAY_CHN_ATTR_S stOverlayChn;
    } unChnAttr;
} RGN_CHN_ATTR_S;

// The region's drawing canvas: ARGB1555 pixels, u32Stride bytes a line.
// What is drawn shows after HI_MPI_RGN_UpdateCanvas.
typedef struct {
    HI_U32 u32PhyAddr;
    HI_VOID* pVirtAddr;
    SIZE_S stSize;
    HI_U32 u32Stride;
    PIXEL_FORMAT_E enPixelFmt;
} RGN_CANVAS_INFO_S;

#define HI_ERR_RGN_INVALID_CHNID HI_DEF_ERR(HI_ID_RGN, EN_ERR_INVALID_CHNID)
#define HI_ERR_RGN_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_RGN, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_RGN_EXIST HI_DEF_ERR(HI_ID_RGN, EN_ERR_EXIST)
#define HI_ERR_RGN_UNEXIST HI_DEF_ERR(HI_ID_RGN, EN_ERR_UNEXIST)
#define HI_ERR_RGN_NULL_PTR HI_DEF_ERR(HI_ID_RGN, EN_ERR_NULL_PTR)
#define HI_ERR_RGN_NOT_PERM HI_DEF_ERR(HI_ID_RGN, EN_ERR_NOT_PERM)
#define HI_ERR_RGN_NOTREADY HI_DEF_ERR(HI_ID_RGN, EN_ERR_SYS_NOTREADY)

#endif
