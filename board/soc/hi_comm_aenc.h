#ifndef BOARD_SOC_HI_COMM_AENC_H
#define BOARD_SOC_HI_COMM_AENC_H

#include "hi_comm_aio.h"

#define AENC_MAX_CHN_NUM 49
#define MAX_ENCODER_NAME_LEN 17

// pValue points at the attributes of the payload type's registered encoder,
// handed unchanged to its open callback.
typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32PtNumPerFrm;
    HI_U32 u32BufSize;  // encoded frames queued, 2 .. 50
    HI_VOID* pValue;
} AENC_CHN_ATTR_S;

// An external audio encoder: the channel calls it for every captured frame.
typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32MaxFrmLen;  // bytes of the output buffer handed to pfnEncodeFrm
    HI_CHAR aszName[MAX_ENCODER_NAME_LEN];
    HI_S32 (*pfnOpenEncoder)(HI_VOID* pEncoderAttr, HI_VOID** ppEncoder);
    HI_S32 (*pfnEncodeFrm)(HI_VOID* pEncoder, const AUDIO_FRAME_S* pstData, HI_U8* pu8Outbuf, HI_U32* pu32OutLen);
    HI_S32 (*pfnCloseEncoder)(HI_VOID* pEncoder);
} AENC_ENCODER_S;

#define HI_ERR_AENC_INVALID_CHNID HI_DEF_ERR(HI_ID_AENC, EN_ERR_INVALID_CHNID)
#define HI_ERR_AENC_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_AENC, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_AENC_EXIST HI_DEF_ERR(HI_ID_AENC, EN_ERR_EXIST)
#define HI_ERR_AENC_UNEXIST HI_DEF_ERR(HI_ID_AENC, EN_ERR_UNEXIST)
#define HI_ERR_AENC_NULL_PTR HI_DEF_ERR(HI_ID_AENC, EN_ERR_NULL_PTR)
#define HI_ERR_AENC_NOT_SUPPORT HI_DEF_ERR(HI_ID_AENC, EN_ERR_NOT_SUPPORT)
#define HI_ERR_AENC_NOT_PERM HI_DEF_ERR(HI_ID_AENC, EN_ERR_NOT_PERM)
#define HI_ERR_AENC_NOMEM HI_DEF_ERR(HI_ID_AENC, EN_ERR_NOMEM)
#define HI_ERR_AENC_BUF_EMPTY HI_DEF_ERR(HI_ID_AENC, EN_ERR_BUF_EMPTY)
#define HI_ERR_AENC_SYS_NOTREADY HI_DEF_ERR(HI_ID_AENC, EN_ERR_SYS_NOTREADY)

#endif
