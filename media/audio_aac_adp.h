// AAC for the SoC's audio encoder and decoder units: the board's AAC
// libraries wrapped as external codecs of payload types AAC and AAC-LC.
#ifndef MEDIA_AUDIO_AAC_ADP_H
#define MEDIA_AUDIO_AAC_ADP_H

#include "aaclib.h"
#include "hi_comm_adec.h"
#include "hi_comm_aenc.h"

typedef enum : HI_S32 {
    AAC_TYPE_AACLC = 0,
    AAC_TYPE_EAAC = 1,
    AAC_TYPE_EAACPLUS = 2,
    AAC_TYPE_AACLD = 3,
    AAC_TYPE_AACELD = 4,
} AAC_TYPE_E;

typedef enum : HI_S32 {
    AAC_TRANS_TYPE_ADTS = 0,
    AAC_TRANS_TYPE_LOAS = 1,
    AAC_TRANS_TYPE_LATM_MCP1 = 2,
} AAC_TRANS_TYPE_E;

// What an audio encoder channel of payload type AAC hands to the open call.
typedef struct {
    AAC_TYPE_E enAACType;
    HI_S32 s32BitRate;  // bit/s
    AUDIO_SAMPLE_RATE_E enSmpRate;
    AUDIO_BIT_WIDTH_E enBitWidth;
    AUDIO_SOUND_MODE_E enSoundMode;
    AAC_TRANS_TYPE_E enTransType;
    HI_S16 s16BandWidth;  // Hz, 0: the library chooses
} AENC_ATTR_AAC_S;

typedef struct {
    AAC_TRANS_TYPE_E enTransType;
} ADEC_ATTR_AAC_S;

typedef struct {
    HI_S32 s32Samplerate;
    HI_S32 s32BitRate;
    HI_S32 s32Profile;
    HI_S32 s32TnsUsed;
    HI_S32 s32PnsUsed;
} AAC_FRAME_INFO_OUT_S;

// Refusal codes of the adapter.
#define HI_ERR_AENC_AAC_ILLEGAL_PARAM ((HI_S32)0xA0178003)
#define HI_ERR_AENC_AAC_NULL_PTR ((HI_S32)0xA0178006)
#define HI_ERR_AENC_AAC_NOMEM ((HI_S32)0xA017800C)
#define HI_ERR_ADEC_AAC_NOMEM ((HI_S32)0xA018800C)
#define HI_ERR_ADEC_AAC_DECODER ((HI_S32)0xA0188040)
#define HI_ERR_ADEC_AAC_NO_SYNC ((HI_S32)0xA0188041)

HI_S32 RegisterAacEncoder(void);
HI_S32 RegisterAacDecoder(void);

HI_S32 OpenAACEncoder(HI_VOID* pEncoderAttr, HI_VOID** ppEncoder);
HI_S32 EncodeAACFrm(HI_VOID* pEncoder, const AUDIO_FRAME_S* pstData, HI_U8* pu8Outbuf, HI_U32* pu32OutLen);
HI_S32 CloseAACEncoder(HI_VOID* pEncoder);
HI_S32 AencAACCheckConfig(const AACENC_CONFIG_S* pconfig);

HI_S32 OpenAACDecoder(HI_VOID* pDecoderAttr, HI_VOID** ppDecoder);
HI_S32 DecodeAACFrm(HI_VOID* pDecoder, HI_U8** pu8Inbuf, HI_S32* ps32LeftByte, HI_U16* pu16Outbuf, HI_U32* pu32OutLen,
                    HI_U32* pu32Chns);
HI_S32 GetAACFrmInfo(HI_VOID* pDecoder, HI_VOID* pInfo);
HI_S32 CloseAACDecoder(HI_VOID* pDecoder);
HI_S32 ResetAACDecoder(HI_VOID* pDecoder);

#endif
