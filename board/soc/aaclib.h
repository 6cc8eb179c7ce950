#ifndef BOARD_SOC_AACLIB_H
#define BOARD_SOC_AACLIB_H

#include "hi_type.h"

// The board's AAC encoder and decoder libraries.

typedef enum : HI_S32 {
    AAC_CODER_AACLC = 0,
    AAC_CODER_EAAC = 1,
    AAC_CODER_EAACPLUS = 2,
    AAC_CODER_AACLD = 3,
    AAC_CODER_AACELD = 4,
} AAC_CODER_FORMAT_E;

typedef enum : HI_S32 {
    AAC_TRANSPORT_ADTS = 0,
    AAC_TRANSPORT_LOAS = 1,
    AAC_TRANSPORT_LATM = 2,
} AAC_TRANSPORT_E;

typedef struct {
    HI_S32 quality;  // 0 best .. 3
    AAC_CODER_FORMAT_E coderFormat;
    HI_S16 bitsPerSample;
    HI_S32 sampleRate;
    HI_S32 bitRate;
    HI_S16 nChannelsIn;
    HI_S16 nChannelsOut;
    HI_S16 bandWidth;  // Hz, 0: the library chooses
    AAC_TRANSPORT_E transtype;
} AACENC_CONFIG_S;

typedef struct AAC_ENCODER_S AAC_ENCODER_S;
typedef struct AAC_DECODER_S AAC_DECODER_S;

// The largest frame the encoder writes, header included.
#define AAC_MAX_FRAME_BYTES 1536

#define AAC_ERR_PARAM (-2)
#define AAC_ERR_OPEN (-3)
#define AAC_ERR_ENCODE (-4)
#define AAC_ERR_NO_SYNC (-5)
#define AAC_ERR_DECODE (-6)

// Samples (per channel) the encoder takes in one call: 1024 for AAC-LC,
// 2048 for EAAC and EAACPLUS, 512 for AACLD and AACELD.
HI_S32 AacEncFrameSamples(AAC_CODER_FORMAT_E coderFormat);

HI_S32 AacEncInitDefaultConfig(AACENC_CONFIG_S* pstConfig);
HI_S32 AacEncOpen(AAC_ENCODER_S** ppEncoder, const AACENC_CONFIG_S* pstConfig);
// Encodes one frame of interleaved samples (AacEncFrameSamples per channel)
// into pu8Out (room for AAC_MAX_FRAME_BYTES); *ps32OutBytes may be 0 while the
// encoder fills its look-ahead. With ADTS transport each frame has its header;
// the other transports give the raw access units. A frame that would not fit
// in AAC_MAX_FRAME_BYTES is refused (AAC_ERR_ENCODE) and lost. Every format is
// coded as AAC-LC on this board.
HI_S32 AacEncFrame(AAC_ENCODER_S* pEncoder, const HI_S16* ps16Pcm, HI_U8* pu8Out, HI_S32* ps32OutBytes);
HI_VOID AacEncClose(AAC_ENCODER_S* pEncoder);

typedef struct {
    HI_S32 bitRate;
    HI_S32 nChans;
    HI_S32 sampRateCore;
    HI_S32 sampRateOut;
    HI_S32 bitsPerSample;
    HI_S32 outputSamps;  // samples of all channels together
    HI_S32 profile;      // 1: AAC-LC
    HI_S32 tnsUsed;
    HI_S32 pnsUsed;
} AAC_FRAME_INFO_S;

// Decodes ADTS; returns NULL when no decoder can be made.
AAC_DECODER_S* AacDecCreate(AAC_TRANSPORT_E transtype);
HI_VOID AacDecFree(AAC_DECODER_S* pDecoder);
// Moves *ppInbuf and *ps32BytesLeft to the next frame header.
HI_S32 AacDecFindSyncHeader(AAC_DECODER_S* pDecoder, HI_U8** ppInbuf, HI_S32* ps32BytesLeft);
// Decodes the frame at *ppInbuf into interleaved 16-bit samples (room for
// 2048 per channel, 2 channels) and moves past it.
HI_S32 AacDecFrame(AAC_DECODER_S* pDecoder, HI_U8** ppInbuf, HI_S32* ps32BytesLeft, HI_S16* ps16OutPcm);
HI_S32 AacDecGetLastFrameInfo(AAC_DECODER_S* pDecoder, AAC_FRAME_INFO_S* pstInfo);

#endif
