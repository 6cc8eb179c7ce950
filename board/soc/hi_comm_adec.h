/*
 * Declares the audio decoder channel attributes, the table an external decoder registers with (its
 * name plus open, decode, frame-info, close and reset callbacks) and the decoder's error codes,
 * each built by HI_DEF_ERR from HI_ID_ADEC and a common error number.
 */
#ifndef BOARD_SOC_HI_COMM_ADEC_H
#define BOARD_SOC_HI_COMM_ADEC_H

#include "hi_comm_aio.h"

#define ADEC_MAX_CHN_NUM 32

typedef enum : HI_S32 {
    ADEC_MODE_PACK = 0,
    ADEC_MODE_STREAM = 1,
} ADEC_MODE_E;

typedef struct {
    PAYLOAD_TYPE_E enType;
    HI_U32 u32BufSize;
    ADEC_MODE_E enMode;
    HI_VOID* pValue;
} ADEC_CHN_ATTR_S;

// An external audio decoder. pfnDecodeFrm advances *pu8Inbuf and
// *ps32LeftByte past what it took and writes interleaved 16-bit samples.
typedef struct {
    PAYLOAD_TYPE_E enType;
    // 17 bytes hold a name of at most 16 characters plus its terminating NUL.
    HI_CHAR aszName[17];
    HI_S32 (*pfnOpenDecoder)(HI_VOID* pDecoderAttr, HI_VOID** ppDecoder);
    HI_S32 (*pfnDecodeFrm)
    (HI_VOID* pDecoder, HI_U8** pu8Inbuf, HI_S32* ps32LeftByte, HI_U16* pu16Outbuf, HI_U32* pu32OutLen,
     HI_U32* pu32Chns);
    HI_S32 (*pfnGetFrmInfo)(HI_VOID* pDecoder, HI_VOID* pInfo);
    HI_S32 (*pfnCloseDecoder)(HI_VOID* pDecoder);
    HI_S32 (*pfnResetDecoder)(HI_VOID* pDecoder);
} ADEC_DECODER_S;

// Each code differs from the AENC code of the same error only in the module id passed to
// HI_DEF_ERR.
#define HI_ERR_ADEC_INVALID_CHNID HI_DEF_ERR(HI_ID_ADEC, EN_ERR_INVALID_CHNID)
#define HI_ERR_ADEC_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_ADEC, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_ADEC_EXIST HI_DEF_ERR(HI_ID_ADEC, EN_ERR_EXIST)
#define HI_ERR_ADEC_UNEXIST HI_DEF_ERR(HI_ID_ADEC, EN_ERR_UNEXIST)
#define HI_ERR_ADEC_NULL_PTR HI_DEF_ERR(HI_ID_ADEC, EN_ERR_NULL_PTR)
#define HI_ERR_ADEC_NOT_SUPPORT HI_DEF_ERR(HI_ID_ADEC, EN_ERR_NOT_SUPPORT)
#define HI_ERR_ADEC_NOT_PERM HI_DEF_ERR(HI_ID_ADEC, EN_ERR_NOT_PERM)
#define HI_ERR_ADEC_BUF_EMPTY HI_DEF_ERR(HI_ID_ADEC, EN_ERR_BUF_EMPTY)
#define HI_ERR_ADEC_SYS_NOTREADY HI_DEF_ERR(HI_ID_ADEC, EN_ERR_SYS_NOTREADY)

#endif
