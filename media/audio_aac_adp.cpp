// The board's AAC libraries as external codecs of the audio units. The
// attribute and configuration checks keep every channel within what the
// library supports, so a refused setting is reported at channel creation and
// never reaches the encoder.
#include "audio_aac_adp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpi_audio.h"

// Prints the calling function's name, the line of the macro's use (__LINE__ expands where the
// macro is written, not here) and one message, on standard output.
#define AAC_PRT_INFO(func, info) printf("[Func]:%s [Line]:%d [Info]:%s\n", func, __LINE__, info)

namespace {

// Interleaved input of the largest frame: 2048 samples of two channels.
const HI_U32 kMaxInputValues = 4096;

// Per-channel encoder state. The library handle is kept untyped, and a copy of the attributes is
// kept because each frame is checked against its sound mode and AAC type.
typedef struct {
    HI_VOID* encoder;  // AAC_ENCODER_S of the library
    AENC_ATTR_AAC_S attr;
} ST_AAC_ENCODER_T;

// Per-channel decoder state. The transport type is kept so that ResetAACDecoder can create a new
// decoder of the same kind.
typedef struct {
    AAC_DECODER_S* decoder;
    AAC_TRANS_TYPE_E transType;
} ST_AAC_DECODER_T;

// Bit-rate bounds in bits per second. Only min and max decide; recommended appears only in the
// refusal message.
typedef struct {
    HI_S32 min;
    HI_S32 max;
    HI_S32 recommended;
} ST_AAC_BPS_RANGE_T;

// Bit-rate limits of one coder format at one sample rate.
typedef struct {
    // Rows are matched on both format and sample rate. A pair with no row is a sample rate the
    // format does not support.
    AAC_CODER_FORMAT_E format;
    HI_S32 sampleRate;
    ST_AAC_BPS_RANGE_T mono;
    ST_AAC_BPS_RANGE_T stereo;
} ST_AAC_BPS_ROW_T;

// EAAC and EAACPLUS have no 8000 Hz row, so a configuration with those formats at 8000 Hz is
// refused by the sample-rate check. The EAACPLUS mono ranges are all zero, but CheckChannels
// refuses mono EAACPLUS before they are read.
const ST_AAC_BPS_ROW_T kBitRateTable[] = {
    {AAC_CODER_AACLC, 8000, {16000, 48000, 24000}, {16000, 96000, 32000}},
    {AAC_CODER_AACLC, 16000, {24000, 96000, 48000}, {24000, 192000, 48000}},
    {AAC_CODER_AACLC, 22050, {32000, 132000, 64000}, {32000, 265000, 48000}},
    {AAC_CODER_AACLC, 24000, {32000, 144000, 48000}, {32000, 288000, 48000}},
    {AAC_CODER_AACLC, 32000, {32000, 192000, 48000}, {32000, 320000, 128000}},
    {AAC_CODER_AACLC, 44100, {48000, 265000, 64000}, {48000, 320000, 128000}},
    {AAC_CODER_AACLC, 48000, {48000, 288000, 64000}, {48000, 320000, 128000}},
    {AAC_CODER_EAAC, 16000, {24000, 48000, 32000}, {24000, 96000, 32000}},
    {AAC_CODER_EAAC, 22050, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {AAC_CODER_EAAC, 24000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {AAC_CODER_EAAC, 32000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {AAC_CODER_EAAC, 44100, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {AAC_CODER_EAAC, 48000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    // EAACPLUS is stereo only
    {AAC_CODER_EAACPLUS, 16000, {0, 0, 0}, {16000, 48000, 32000}},
    {AAC_CODER_EAACPLUS, 22050, {0, 0, 0}, {16000, 64000, 32000}},
    {AAC_CODER_EAACPLUS, 24000, {0, 0, 0}, {16000, 64000, 32000}},
    {AAC_CODER_EAACPLUS, 32000, {0, 0, 0}, {16000, 64000, 32000}},
    {AAC_CODER_EAACPLUS, 44100, {0, 0, 0}, {16000, 64000, 48000}},
    {AAC_CODER_EAACPLUS, 48000, {0, 0, 0}, {16000, 64000, 48000}},
    {AAC_CODER_AACLD, 8000, {16000, 96000, 24000}, {16000, 192000, 48000}},
    {AAC_CODER_AACLD, 16000, {24000, 192000, 48000}, {32000, 320000, 96000}},
    {AAC_CODER_AACLD, 22050, {32000, 256000, 48000}, {48000, 320000, 96000}},
    {AAC_CODER_AACLD, 24000, {32000, 256000, 64000}, {48000, 320000, 128000}},
    {AAC_CODER_AACLD, 32000, {48000, 320000, 64000}, {64000, 320000, 128000}},
    {AAC_CODER_AACLD, 44100, {64000, 320000, 128000}, {44000, 320000, 256000}},
    {AAC_CODER_AACLD, 48000, {64000, 320000, 128000}, {64000, 320000, 256000}},
    {AAC_CODER_AACELD, 8000, {32000, 96000, 32000}, {64000, 192000, 64000}},
    {AAC_CODER_AACELD, 16000, {16000, 256000, 48000}, {32000, 320000, 96000}},
    {AAC_CODER_AACELD, 22050, {24000, 256000, 48000}, {32000, 320000, 96000}},
    {AAC_CODER_AACELD, 24000, {24000, 256000, 64000}, {32000, 320000, 128000}},
    {AAC_CODER_AACELD, 32000, {32000, 320000, 64000}, {64000, 320000, 128000}},
    {AAC_CODER_AACELD, 44100, {96000, 320000, 128000}, {192000, 320000, 256000}},
    {AAC_CODER_AACELD, 48000, {96000, 320000, 128000}, {192000, 320000, 256000}},
};

// Indexed by the coder format value, so the order must follow the enum from AACLC to AACELD. It is
// read only after AencAACCheckConfig has checked that range.
const char* const kFormatNames[] = {"AACLC", "EAAC", "EAACPLUS", "AACLD", "AACELD"};

// A linear search over the table that returns the first row matching both keys, or nullptr. For
// example, AAC_CODER_AACLD at 44100 finds its row, and AAC_CODER_EAACPLUS at 8000 finds none.
const ST_AAC_BPS_ROW_T* FindBitRateRow(AAC_CODER_FORMAT_E format, HI_S32 sampleRate)
{
    for (const ST_AAC_BPS_ROW_T& row : kBitRateTable) {
        if (row.format == format && row.sampleRate == sampleRate) {
            return &row;
        }
    }
    return nullptr;
}

// Checks the attributes as the audio unit gives them, before any library configuration is built.
// Only the first failing reason is printed, and every refusal returns the same illegal-parameter
// code.
HI_S32 AencCheckAACAttr(const AENC_ATTR_AAC_S* attr)
{
    const char* reason = nullptr;
    if (attr->enBitWidth != AUDIO_BIT_WIDTH_16) {
        reason = "invalid bitwidth for AAC encoder";
    } else if (attr->enSoundMode > AUDIO_SOUND_MODE_STEREO || attr->enSoundMode < AUDIO_SOUND_MODE_MONO) {
        reason = "invalid sound mode for AAC encoder";
    } else if (attr->enAACType == AAC_TYPE_EAACPLUS && attr->enSoundMode == AUDIO_SOUND_MODE_MONO) {
        reason = "invalid sound mode for AAC encoder";
    } else if ((attr->enAACType == AAC_TYPE_AACLD || attr->enAACType == AAC_TYPE_AACELD) &&
               attr->enTransType == AAC_TRANS_TYPE_ADTS) {
        reason = "AACLD or AACELD not support AAC_TRANS_TYPE_ADTS";
    }
    if (reason != nullptr) {
        AAC_PRT_INFO("AencCheckAACAttr", reason);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    return HI_SUCCESS;
}

// Step 7 of the configuration check: the channel counts each format needs.
bool CheckChannels(const AACENC_CONFIG_S* config)
{
    // LC, LD, ELD and EAAC need as many output channels as input channels. EAACPLUS needs exactly
    // two of each.
    HI_S16 in = config->nChannelsIn;
    HI_S16 out = config->nChannelsOut;
    switch (config->coderFormat) {
    case AAC_CODER_AACLC:
    case AAC_CODER_AACLD:
    case AAC_CODER_AACELD:
        if (out != in) {
            printf("%s nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", kFormatNames[config->coderFormat], out, in);
            return false;
        }
        return true;
    case AAC_CODER_EAAC:
        if (out != in) {
            printf("EAAC nChannelsOut(%d) is not equal to nChannelsIn(%d)\n", out, in);
            return false;
        }
        return true;
    case AAC_CODER_EAACPLUS:
        if (out != 2 || in != 2) {
            printf("EAACPLUS nChannelsOut(%d) and nChannelsIn(%d) should be 2\n", out, in);
            return false;
        }
        return true;
    }
    // Reached only for a format value outside the five cases, which then counts as a refusal.
    return false;
}

}  // namespace

// Checks a library configuration in a fixed order: format, quality 0 to 3, 16 bits per sample,
// transport, band width, channels, then the bit rate for the format and sample rate. The channel
// check comes before the bit-rate lookup, so the range picked from nChannelsIn always matches a
// channel count the format accepts.
HI_S32 AencAACCheckConfig(const AACENC_CONFIG_S* pconfig)
{
    if (pconfig == nullptr) {
        AAC_PRT_INFO("AencAACCheckConfig", "pconfig is null");
        return HI_ERR_AENC_AAC_NULL_PTR;
    }
    if (pconfig->coderFormat < AAC_CODER_AACLC || pconfig->coderFormat > AAC_CODER_AACELD) {
        printf("aacenc coderFormat(%d) invalid\n", pconfig->coderFormat);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    if (pconfig->quality < 0 || pconfig->quality > 3) {
        printf("aacenc quality(%d) invalid\n", pconfig->quality);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    if (pconfig->bitsPerSample != 16) {
        printf("aacenc bitsPerSample(%d) should be 16\n", pconfig->bitsPerSample);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    if (pconfig->transtype < AAC_TRANSPORT_ADTS || pconfig->transtype > AAC_TRANSPORT_LATM) {
        printf("invalid transtype(%d), not in [0, 2]\n", pconfig->transtype);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    // A band width of 0 passes. Any other value must lie from 1000 up to half the sample rate, so
    // at 48000 Hz the highest is 24000.
    if (pconfig->bandWidth != 0 && (pconfig->bandWidth < 1000 || pconfig->bandWidth > pconfig->sampleRate / 2)) {
        printf("AAC bandWidth(%d) should be 0, or 1000 ~ %d\n", pconfig->bandWidth, pconfig->sampleRate / 2);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    if (!CheckChannels(pconfig)) {
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    const char* name = kFormatNames[pconfig->coderFormat];
    const ST_AAC_BPS_ROW_T* row = FindBitRateRow(pconfig->coderFormat, pconfig->sampleRate);
    if (row == nullptr) {
        printf("%s invalid samplerate(%d)\n", name, pconfig->sampleRate);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    // One input channel selects the mono range and anything else the stereo one. For example,
    // AACLC at 48000 Hz stereo accepts 48000 to 320000, so 128000 passes and 400000 is refused.
    const ST_AAC_BPS_RANGE_T& range = pconfig->nChannelsIn == 1 ? row->mono : row->stereo;
    if (pconfig->bitRate < range.min || pconfig->bitRate > range.max) {
        printf("%s %d Hz bitRate(%d) should be %d ~ %d, recommed %d\n", name, row->sampleRate, pconfig->bitRate,
               range.min, range.max, range.recommended);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    return HI_SUCCESS;
}

// Validates the attributes, builds a library configuration from the library defaults, validates it
// again in the library's terms and opens the encoder. Every failure after the allocation frees the
// state. On success the caller owns *ppEncoder until CloseAACEncoder.
HI_S32 OpenAACEncoder(HI_VOID* pEncoderAttr, HI_VOID** ppEncoder)
{
    if (pEncoderAttr == nullptr || ppEncoder == nullptr) {
        AAC_PRT_INFO("OpenAACEncoder", "null pointer");
        return HI_ERR_AENC_AAC_NULL_PTR;
    }
    const AENC_ATTR_AAC_S* attr = static_cast<const AENC_ATTR_AAC_S*>(pEncoderAttr);
    HI_S32 ret = AencCheckAACAttr(attr);
    if (ret != HI_SUCCESS) {
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", "OpenAACEncoder", __LINE__, ret);
        return ret;
    }

    // calloc leaves the state zeroed until the encoder and attributes are stored at the end.
    ST_AAC_ENCODER_T* state = static_cast<ST_AAC_ENCODER_T*>(calloc(1, sizeof(ST_AAC_ENCODER_T)));
    if (state == nullptr) {
        AAC_PRT_INFO("OpenAACEncoder", "no memory");
        return HI_ERR_AENC_AAC_NOMEM;
    }

    AACENC_CONFIG_S config;
    ret = AacEncInitDefaultConfig(&config);
    if (ret != HI_SUCCESS) {
        free(state);
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", "OpenAACEncoder", __LINE__, ret);
        return ret;
    }
    // The quality is fixed at 1, inside the 0 to 3 range that AencAACCheckConfig allows.
    config.quality = 1;
    config.coderFormat = static_cast<AAC_CODER_FORMAT_E>(attr->enAACType);
    // The bit width becomes bits per sample as 8 shifted by its value. AencAACCheckConfig accepts
    // only 16, so only the width value with 8 << width == 16 opens.
    config.bitsPerSample = static_cast<HI_S16>(8 << attr->enBitWidth);
    config.sampleRate = attr->enSmpRate;
    config.bitRate = attr->s32BitRate;
    // EAACPLUS always gets two channels, which CheckChannels demands. The other formats follow the
    // sound mode.
    HI_S16 channels = (attr->enSoundMode == AUDIO_SOUND_MODE_STEREO || attr->enAACType == AAC_TYPE_EAACPLUS) ? 2 : 1;
    config.nChannelsIn = channels;
    config.nChannelsOut = channels;
    config.bandWidth = attr->s16BandWidth;
    config.transtype = static_cast<AAC_TRANSPORT_E>(attr->enTransType);

    // Refusals here carry the illegal-parameter code, whatever the check printed.
    if (AencAACCheckConfig(&config) != HI_SUCCESS) {
        free(state);
        printf("[Func]:%s [Line]:%d #########\n", "OpenAACEncoder", __LINE__);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }

    AAC_ENCODER_S* encoder = nullptr;
    ret = AacEncOpen(&encoder, &config);
    if (ret != HI_SUCCESS) {
        free(state);
        printf("[Func]:%s [Line]:%d s32Ret:0x%x.#########\n", "OpenAACEncoder", __LINE__, ret);
        return ret;
    }
    state->encoder = encoder;
    // The attributes are copied, so the caller's structure need not outlive the channel.
    state->attr = *attr;
    *ppEncoder = state;
    return HI_SUCCESS;
}

// Checks the frame against the channel, works out the samples per channel from the AAC type, lays
// the samples out in one buffer and hands it to the library. The encoded bytes go to pu8Outbuf and
// their count to *pu32OutLen.
HI_S32 EncodeAACFrm(HI_VOID* pEncoder, const AUDIO_FRAME_S* pstData, HI_U8* pu8Outbuf, HI_U32* pu32OutLen)
{
    if (pEncoder == nullptr || pstData == nullptr || pu8Outbuf == nullptr || pu32OutLen == nullptr) {
        AAC_PRT_INFO("EncodeAACFrm", "null pointer");
        return HI_ERR_AENC_AAC_NULL_PTR;
    }
    ST_AAC_ENCODER_T* state = static_cast<ST_AAC_ENCODER_T*>(pEncoder);
    // Only a stereo encoder checks the frame's mode. A mono encoder given a stereo frame encodes
    // the left channel alone.
    bool stereo = state->attr.enSoundMode == AUDIO_SOUND_MODE_STEREO;
    if (stereo && pstData->enSoundmode != AUDIO_SOUND_MODE_STEREO) {
        AAC_PRT_INFO("EncodeAACFrm", "AAC encode receive a frame which not match its Soundmode");
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }

    // Samples per channel in one frame: 1024 for LC, 2048 for EAAC and EAACPLUS, 512 for LD and
    // ELD. At most 2048 per channel times two channels fits the 4096-value input buffer.
    HI_U32 samples = 0;
    switch (state->attr.enAACType) {
    case AAC_TYPE_AACLC:
        samples = 1024;
        break;
    case AAC_TYPE_EAAC:
    case AAC_TYPE_EAACPLUS:
        samples = 2048;
        break;
    case AAC_TYPE_AACLD:
    case AAC_TYPE_AACELD:
        samples = 512;
        break;
    default:
        AAC_PRT_INFO("EncodeAACFrm", "invalid AAC coder type");
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }

    // The byte length is divided by the bit-width value plus one. For a 16-bit frame (width value
    // 1), an AACLC frame of 2048 bytes gives 1024 points, which matches.
    HI_U32 points = pstData->u32Len / (pstData->enBitwidth + 1);
    if (points != samples) {
        printf("[Func]:%s [Line]:%d [Info]:invalid u32PtNums%d for AACType:%d\n", "EncodeAACFrm", __LINE__, points,
               state->attr.enAACType);
        return HI_ERR_AENC_AAC_ILLEGAL_PARAM;
    }
    // pVirAddr[0] holds the left (or only) channel and pVirAddr[1] the right. The right channel is
    // required only for stereo.
    const HI_S16* left = static_cast<const HI_S16*>(pstData->pVirAddr[0]);
    const HI_S16* right = static_cast<const HI_S16*>(pstData->pVirAddr[1]);
    if (left == nullptr || (stereo && right == nullptr)) {
        AAC_PRT_INFO("EncodeAACFrm", "null pointer");
        return HI_ERR_AENC_AAC_NULL_PTR;
    }

    HI_S16 input[kMaxInputValues];
    if (stereo) {
        // Stereo is interleaved left, right, left, right. For example, 2048 EAAC samples per
        // channel fill all 4096 input values.
        for (HI_U32 i = 0; i < samples; i++) {
            input[2 * i] = left[i];
            input[2 * i + 1] = right[i];
        }
    } else {
        memcpy(input, left, samples * sizeof(HI_S16));
    }

    HI_S32 outBytes = 0;
    // A failure from the library is returned unchanged, and *pu32OutLen is then left untouched.
    HI_S32 ret = AacEncFrame(static_cast<AAC_ENCODER_S*>(state->encoder), input, pu8Outbuf, &outBytes);
    if (ret != HI_SUCCESS) {
        AAC_PRT_INFO("EncodeAACFrm", "AAC encode failed");
        return ret;
    }
    *pu32OutLen = static_cast<HI_U32>(outBytes);
    return HI_SUCCESS;
}

// Closes the library encoder, then frees the state from OpenAACEncoder. The pointer must not be
// used afterwards.
HI_S32 CloseAACEncoder(HI_VOID* pEncoder)
{
    if (pEncoder == nullptr) {
        AAC_PRT_INFO("CloseAACEncoder", "null pointer");
        return HI_ERR_AENC_AAC_NULL_PTR;
    }
    ST_AAC_ENCODER_T* state = static_cast<ST_AAC_ENCODER_T*>(pEncoder);
    AacEncClose(static_cast<AAC_ENCODER_S*>(state->encoder));
    free(state);
    return HI_SUCCESS;
}

// Creates a library decoder for the attribute's transport type. Null arguments return the general
// decoder error, not a null-pointer code.
HI_S32 OpenAACDecoder(HI_VOID* pDecoderAttr, HI_VOID** ppDecoder)
{
    if (pDecoderAttr == nullptr || ppDecoder == nullptr) {
        AAC_PRT_INFO("OpenAACDecoder", "null pointer");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    const ADEC_ATTR_AAC_S* attr = static_cast<const ADEC_ATTR_AAC_S*>(pDecoderAttr);
    ST_AAC_DECODER_T* state = static_cast<ST_AAC_DECODER_T*>(calloc(1, sizeof(ST_AAC_DECODER_T)));
    if (state == nullptr) {
        AAC_PRT_INFO("OpenAACDecoder", "no memory");
        return HI_ERR_ADEC_AAC_NOMEM;
    }
    state->decoder = AacDecCreate(static_cast<AAC_TRANSPORT_E>(attr->enTransType));
    if (state->decoder == nullptr) {
        free(state);
        AAC_PRT_INFO("OpenAACDecoder", "AACInitDecoder failed");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    state->transType = attr->enTransType;
    *ppDecoder = state;
    return HI_SUCCESS;
}

// Finds a sync header, decodes one frame into pu16Outbuf and reports the channel count and the
// bytes per channel. The same input pointer and remaining-byte count are passed to both library
// calls.
HI_S32 DecodeAACFrm(HI_VOID* pDecoder, HI_U8** pu8Inbuf, HI_S32* ps32LeftByte, HI_U16* pu16Outbuf, HI_U32* pu32OutLen,
                    HI_U32* pu32Chns)
{
    if (pDecoder == nullptr || pu8Inbuf == nullptr || ps32LeftByte == nullptr || pu16Outbuf == nullptr ||
        pu32OutLen == nullptr || pu32Chns == nullptr) {
        AAC_PRT_INFO("DecodeAACFrm", "null pointer");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    ST_AAC_DECODER_T* state = static_cast<ST_AAC_DECODER_T*>(pDecoder);
    *pu32Chns = 1;
    if (AacDecFindSyncHeader(state->decoder, pu8Inbuf, ps32LeftByte) < 0) {
        AAC_PRT_INFO("DecodeAACFrm", "AAC decoder can't find sync header");
        return HI_ERR_ADEC_AAC_NO_SYNC;
    }
    HI_S32 ret = AacDecFrame(state->decoder, pu8Inbuf, ps32LeftByte, reinterpret_cast<HI_S16*>(pu16Outbuf));
    if (ret != HI_SUCCESS) {
        printf("aac decoder failed!, s32Ret:0x%x\n", ret);
        return ret;
    }
    AAC_FRAME_INFO_S info;
    memset(&info, 0, sizeof(info));
    AacDecGetLastFrameInfo(state->decoder, &info);
    // A zero channel count is read as 1 so the division cannot fail. For example, 2048 output
    // samples on two channels give 1024 per channel and an output length of 2048 bytes.
    HI_S32 channels = info.nChans == 0 ? 1 : info.nChans;
    HI_S32 perChannel = info.outputSamps / channels;
    // Only the three per-channel frame sizes the encoder side produces are accepted. Any other
    // value is reported as a decoder failure.
    if (perChannel != 512 && perChannel != 1024 && perChannel != 2048) {
        printf("aac decoder failed!\n");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    *pu32Chns = static_cast<HI_U32>(channels);
    *pu32OutLen = static_cast<HI_U32>(perChannel * 2);
    return HI_SUCCESS;
}

// Copies the sample rate, bit rate, profile and tool flags of the last decoded frame into the
// caller's AAC_FRAME_INFO_OUT_S.
HI_S32 GetAACFrmInfo(HI_VOID* pDecoder, HI_VOID* pInfo)
{
    if (pDecoder == nullptr || pInfo == nullptr) {
        AAC_PRT_INFO("GetAACFrmInfo", "null pointer");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    ST_AAC_DECODER_T* state = static_cast<ST_AAC_DECODER_T*>(pDecoder);
    AAC_FRAME_INFO_S info;
    memset(&info, 0, sizeof(info));
    AacDecGetLastFrameInfo(state->decoder, &info);
    AAC_FRAME_INFO_OUT_S* out = static_cast<AAC_FRAME_INFO_OUT_S*>(pInfo);
    out->s32Samplerate = info.sampRateOut;
    out->s32BitRate = info.bitRate;
    out->s32Profile = info.profile;
    out->s32TnsUsed = info.tnsUsed;
    out->s32PnsUsed = info.pnsUsed;
    return HI_SUCCESS;
}

// Frees the library decoder, then the state from OpenAACDecoder.
HI_S32 CloseAACDecoder(HI_VOID* pDecoder)
{
    if (pDecoder == nullptr) {
        AAC_PRT_INFO("CloseAACDecoder", "null pointer");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    ST_AAC_DECODER_T* state = static_cast<ST_AAC_DECODER_T*>(pDecoder);
    AacDecFree(state->decoder);
    free(state);
    return HI_SUCCESS;
}

// Resets by freeing the library decoder and creating a new one with the stored transport type.
HI_S32 ResetAACDecoder(HI_VOID* pDecoder)
{
    if (pDecoder == nullptr) {
        AAC_PRT_INFO("ResetAACDecoder", "null pointer");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    ST_AAC_DECODER_T* state = static_cast<ST_AAC_DECODER_T*>(pDecoder);
    AacDecFree(state->decoder);
    state->decoder = AacDecCreate(static_cast<AAC_TRANSPORT_E>(state->transType));
    if (state->decoder == nullptr) {
        AAC_PRT_INFO("ResetAACDecoder", "AACResetDecoder failed");
        return HI_ERR_ADEC_AAC_DECODER;
    }
    return HI_SUCCESS;
}

// Registers the same three callbacks twice: as PT_AAC named "Aac", then as PT_AACLC named "Aaclc".
// A failure of the first registration returns before the second, and the handles are not kept.
HI_S32 RegisterAacEncoder(void)
{
    AENC_ENCODER_S encoder;
    memset(&encoder, 0, sizeof(encoder));
    encoder.enType = PT_AAC;
    // The most bytes one encoded frame may take in the output buffer, as told to the audio unit.
    encoder.u32MaxFrmLen = 1536;
    snprintf(encoder.aszName, sizeof(encoder.aszName), "%s", "Aac");
    encoder.pfnOpenEncoder = OpenAACEncoder;
    encoder.pfnEncodeFrm = EncodeAACFrm;
    encoder.pfnCloseEncoder = CloseAACEncoder;
    HI_S32 handle = 0;
    HI_S32 ret = HI_MPI_AENC_RegisterEncoder(&handle, &encoder);
    if (ret != HI_SUCCESS) {
        return ret;
    }
    encoder.enType = PT_AACLC;
    snprintf(encoder.aszName, sizeof(encoder.aszName), "%s", "Aaclc");
    return HI_MPI_AENC_RegisterEncoder(&handle, &encoder);
}

// Registers the decoder callbacks, including frame info and reset, first under PT_AAC and then
// under PT_AACLC. It stops at the first failure.
HI_S32 RegisterAacDecoder(void)
{
    ADEC_DECODER_S decoder;
    memset(&decoder, 0, sizeof(decoder));
    decoder.enType = PT_AAC;
    snprintf(decoder.aszName, sizeof(decoder.aszName), "%s", "Aac");
    decoder.pfnOpenDecoder = OpenAACDecoder;
    decoder.pfnDecodeFrm = DecodeAACFrm;
    decoder.pfnGetFrmInfo = GetAACFrmInfo;
    decoder.pfnCloseDecoder = CloseAACDecoder;
    decoder.pfnResetDecoder = ResetAACDecoder;
    HI_S32 handle = 0;
    HI_S32 ret = HI_MPI_ADEC_RegisterDecoder(&handle, &decoder);
    if (ret != HI_SUCCESS) {
        return ret;
    }
    decoder.enType = PT_AACLC;
    snprintf(decoder.aszName, sizeof(decoder.aszName), "%s", "Aaclc");
    return HI_MPI_ADEC_RegisterDecoder(&handle, &decoder);
}
