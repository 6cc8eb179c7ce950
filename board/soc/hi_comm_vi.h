/*
 * Types for setting up video capture: the device and channel limits, enums for the interface,
 * multiplex, scan and field-capture modes, the device attributes with their sync settings, the
 * channel attributes and the channel-to-device binding, and the VI error codes built with
 * HI_DEF_ERR.
 */
#ifndef BOARD_SOC_HI_COMM_VI_H
#define BOARD_SOC_HI_COMM_VI_H

#include "hi_common.h"

#define VI_MAX_DEV_NUM 4
#define VI_MAX_CHN_NUM 16

typedef enum : HI_S32 {
    VI_MODE_BT656 = 0,
    VI_MODE_BT601 = 1,
    VI_MODE_DIGITAL_CAMERA = 2,
    VI_MODE_BT1120_STANDARD = 3,
    VI_MODE_BT1120_INTERLEAVED = 4,
} VI_INTF_MODE_E;

typedef enum : HI_S32 {
    VI_WORK_MODE_1Multiplex = 0,
    VI_WORK_MODE_2Multiplex = 1,
    VI_WORK_MODE_4Multiplex = 2,
} VI_WORK_MODE_E;

typedef enum : HI_S32 {
    VI_SCAN_INTERLACED = 0,
    VI_SCAN_PROGRESSIVE = 1,
} VI_SCAN_MODE_E;

typedef enum : HI_S32 {
    VI_CAPSEL_TOP = 0,
    VI_CAPSEL_BOTTOM = 1,
    VI_CAPSEL_BOTH = 2,
} VI_CAPSEL_E;

typedef struct {
    HI_S32 enVsync;
    HI_S32 enVsyncNeg;
    HI_S32 enHsync;
    HI_S32 enHsyncNeg;
    HI_S32 enVsyncValid;
    HI_S32 enVsyncValidNeg;
} VI_SYNC_CFG_S;

typedef struct {
    VI_INTF_MODE_E enIntfMode;
    VI_WORK_MODE_E enWorkMode;
    HI_U32 au32CompMask[2];
    HI_S32 enClkEdge;
    HI_S32 s32AdChnId[4];
    HI_S32 enDataSeq;
    VI_SYNC_CFG_S stSynCfg;
    HI_S32 enDataPath;
    HI_S32 enInputDataType;
    HI_BOOL bDataRev;
} VI_DEV_ATTR_S;

typedef struct {
    RECT_S stCapRect;
    SIZE_S stDestSize;
    VI_CAPSEL_E enCapSel;
    VI_SCAN_MODE_E enScanMode;
    PIXEL_FORMAT_E enPixFormat;
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_S32 s32SrcFrameRate;  // -1: no frame-rate control
    HI_S32 s32DstFrameRate;
} VI_CHN_ATTR_S;

// Given to HI_MPI_VI_BindChn and returned by HI_MPI_VI_GetChnBind; it names the device, and the
// way within it, that a channel captures from.
typedef struct {
    VI_DEV ViDev;
    VI_WAY ViWay;
} VI_CHN_BIND_ATTR_S;

#define HI_ERR_VI_INVALID_DEVID HI_DEF_ERR(HI_ID_VI, EN_ERR_INVALID_DEVID)
#define HI_ERR_VI_INVALID_CHNID HI_DEF_ERR(HI_ID_VI, EN_ERR_INVALID_CHNID)
#define HI_ERR_VI_INVALID_PARA HI_DEF_ERR(HI_ID_VI, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VI_INVALID_NULL_PTR HI_DEF_ERR(HI_ID_VI, EN_ERR_NULL_PTR)
#define HI_ERR_VI_FAILED_NOTCONFIG HI_DEF_ERR(HI_ID_VI, EN_ERR_NOT_CONFIG)
#define HI_ERR_VI_NOT_PERM HI_DEF_ERR(HI_ID_VI, EN_ERR_NOT_PERM)
#define HI_ERR_VI_SYS_NOTREADY HI_DEF_ERR(HI_ID_VI, EN_ERR_SYS_NOTREADY)
// Codes 0x40 to 0x47 lie outside EN_ERR_CODE_E and are written as numbers; with HI_ID_VI (16),
// 0x40 gives 0xA0108040 and 0x47 gives the 0xA0108047 noted on the last of them.
#define HI_ERR_VI_FAILED_NOTENABLE HI_DEF_ERR(HI_ID_VI, 0x40)
#define HI_ERR_VI_FAILED_NOTDISABLE HI_DEF_ERR(HI_ID_VI, 0x41)
#define HI_ERR_VI_FAILED_CHNOTDISABLE HI_DEF_ERR(HI_ID_VI, 0x42)
#define HI_ERR_VI_FAILED_BINDED HI_DEF_ERR(HI_ID_VI, 0x46)
#define HI_ERR_VI_FAILED_NOTBIND HI_DEF_ERR(HI_ID_VI, 0x47)  // 0xA0108047

#endif
