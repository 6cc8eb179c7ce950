#ifndef BOARD_SOC_HI_COMM_VENC_H
#define BOARD_SOC_HI_COMM_VENC_H

#include "hi_common.h"

#define VENC_MAX_CHN_NUM 16

typedef HI_U32 HI_FR32;

typedef struct {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;  // bytes of the stream buffer; bounds the queued frames
    HI_U32 u32Profile;  // 0 baseline, 1 main, 2 high
    HI_BOOL bByFrame;   // 1: one stream per frame
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_H264_S;

typedef struct {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;  // bytes of the stream buffer; bounds the queued frames
    HI_U32 u32Profile;  // 0 main
    HI_BOOL bByFrame;   // 1: one stream per frame
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_H265_S;

typedef struct {
    PAYLOAD_TYPE_E enType;
    union {
        VENC_ATTR_H264_S stAttrH264e;
        VENC_ATTR_H265_S stAttrH265e;
    };
} VENC_ATTR_S;

typedef enum : HI_S32 {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264FIXQP = 3,
    VENC_RC_MODE_H265CBR = 10,
    VENC_RC_MODE_H265VBR = 11,
    VENC_RC_MODE_H265FIXQP = 12,
} VENC_RC_MODE_E;

// Bit rates are in kbit/s; frame rates in frames per second.
typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;  // seconds over which the rate is held
    HI_U32 u32SrcFrmRate;
    HI_FR32 fr32DstFrmRate;
    HI_U32 u32BitRate;
    HI_U32 u32FluctuateLevel;
} VENC_ATTR_H264_CBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;  // seconds over which the rate is held
    HI_U32 u32SrcFrmRate;
    HI_FR32 fr32DstFrmRate;
    HI_U32 u32BitRate;
    HI_U32 u32FluctuateLevel;
} VENC_ATTR_H265_CBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_FR32 fr32DstFrmRate;
    HI_U32 u32MaxBitRate;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
    HI_U32 u32MinIQp;
} VENC_ATTR_H264_VBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32SrcFrmRate;
    HI_FR32 fr32DstFrmRate;
    HI_U32 u32MaxBitRate;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
    HI_U32 u32MinIQp;
} VENC_ATTR_H265_VBR_S;

typedef struct {
    VENC_RC_MODE_E enRcMode;
    union {
        VENC_ATTR_H264_CBR_S stAttrH264Cbr;
        VENC_ATTR_H264_VBR_S stAttrH264Vbr;
        VENC_ATTR_H265_CBR_S stAttrH265Cbr;
        VENC_ATTR_H265_VBR_S stAttrH265Vbr;
    };
} VENC_RC_ATTR_S;

typedef struct {
    VENC_ATTR_S stVeAttr;
    VENC_RC_ATTR_S stRcAttr;
} VENC_CHN_ATTR_S;

typedef struct {
    HI_U32 u32MinIprop;
    HI_U32 u32MaxIprop;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
    HI_U32 u32MaxIQp;
    HI_U32 u32MinIQp;
    HI_S32 s32QualityLevel;
} VENC_PARAM_H264_CBR_S;

typedef struct {
    HI_U32 u32MinIprop;
    HI_U32 u32MaxIprop;
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
    HI_U32 u32MaxIQp;
    HI_U32 u32MinIQp;
    HI_S32 s32QualityLevel;
} VENC_PARAM_H265_CBR_S;

typedef struct {
    HI_S32 s32ChangePos;  // percent of the maximum bit rate where VBR starts to hold back
    HI_U32 u32MinIprop;
    HI_U32 u32MaxIprop;
} VENC_PARAM_H264_VBR_S;

typedef struct {
    HI_S32 s32ChangePos;  // percent of the maximum bit rate where VBR starts to hold back
    HI_U32 u32MinIprop;
    HI_U32 u32MaxIprop;
} VENC_PARAM_H265_VBR_S;

// Rate-control parameters; the member that counts is the channel's mode's.
typedef struct {
    HI_U32 u32RowQpDelta;
    union {
        VENC_PARAM_H264_CBR_S stParamH264Cbr;
        VENC_PARAM_H264_VBR_S stParamH264VBR;
        VENC_PARAM_H265_CBR_S stParamH265Cbr;
        VENC_PARAM_H265_VBR_S stParamH265Vbr;
    };
} VENC_RC_PARAM_S;

// VUI timing: frame rate = time_scale / (2 * num_units_in_tick) for H.264,
// time_scale / num_units_in_tick for H.265.
typedef struct {
    HI_U8 timing_info_present_flag;
    HI_U8 fixed_frame_rate_flag;
    HI_U32 num_units_in_tick;
    HI_U32 time_scale;
} VENC_VUI_H264_TIME_INFO_S;

typedef struct {
    VENC_VUI_H264_TIME_INFO_S stVuiTimeInfo;
} VENC_PARAM_H264_VUI_S;

typedef struct {
    HI_U32 timing_info_present_flag;
    HI_U32 num_units_in_tick;
    HI_U32 time_scale;
    HI_U32 num_ticks_poc_diff_one_minus1;
} VENC_VUI_H265_TIME_INFO_S;

typedef struct {
    VENC_VUI_H265_TIME_INFO_S stVuiTimeInfo;
} VENC_PARAM_H265_VUI_S;

typedef enum : HI_S32 {
    H264E_NALU_PSLICE = 1,
    H264E_NALU_ISLICE = 5,  // an IDR frame
    H264E_NALU_SEI = 6,
    H264E_NALU_SPS = 7,
    H264E_NALU_PPS = 8,
} H264E_NALU_TYPE_E;

typedef enum : HI_S32 {
    H265E_NALU_PSLICE = 1,
    H265E_NALU_ISLICE = 19,  // an IDR frame
    H265E_NALU_VPS = 32,
    H265E_NALU_SPS = 33,
    H265E_NALU_PPS = 34,
    H265E_NALU_SEI = 39,
} H265E_NALU_TYPE_E;

typedef union {
    H264E_NALU_TYPE_E enH264EType;
    H265E_NALU_TYPE_E enH265EType;
} VENC_DATA_TYPE_U;

// One pack of an encoded frame. Its payload is the u32Len - u32Offset bytes
// from pu8Addr + u32Offset, in Annex B form (start codes included).
typedef struct {
    HI_U32 u32PhyAddr;
    HI_U8* pu8Addr;
    HI_U32 u32Len;
    HI_U64 u64PTS;  // microseconds, monotonic clock
    HI_BOOL bFrameEnd;
    VENC_DATA_TYPE_U DataType;
    HI_U32 u32Offset;
} VENC_PACK_S;

// The caller gives the pack array and its size (u32PackCount); GetStream fills
// the packs and sets u32PackCount to the number used.
typedef struct {
    VENC_PACK_S* pstPack;
    HI_U32 u32PackCount;
    HI_U32 u32Seq;
} VENC_STREAM_S;

typedef struct {
    HI_U32 u32LeftPics;
    HI_U32 u32LeftStreamBytes;
    HI_U32 u32LeftStreamFrames;
    HI_U32 u32CurPacks;  // packs of the next frame to get
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STAT_S;

#define HI_ERR_VENC_INVALID_CHNID HI_DEF_ERR(HI_ID_VENC, EN_ERR_INVALID_CHNID)
#define HI_ERR_VENC_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VENC, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VENC_EXIST HI_DEF_ERR(HI_ID_VENC, EN_ERR_EXIST)
#define HI_ERR_VENC_UNEXIST HI_DEF_ERR(HI_ID_VENC, EN_ERR_UNEXIST)
#define HI_ERR_VENC_NULL_PTR HI_DEF_ERR(HI_ID_VENC, EN_ERR_NULL_PTR)
#define HI_ERR_VENC_NOT_SUPPORT HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOT_SUPPORT)
#define HI_ERR_VENC_NOT_PERM HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOT_PERM)
#define HI_ERR_VENC_NOBUF HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOBUF)
#define HI_ERR_VENC_BUF_EMPTY HI_DEF_ERR(HI_ID_VENC, EN_ERR_BUF_EMPTY)
#define HI_ERR_VENC_SYS_NOTREADY HI_DEF_ERR(HI_ID_VENC, EN_ERR_SYS_NOTREADY)

#endif
