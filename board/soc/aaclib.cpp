/*
 * Implements the board's AAC calls on libavcodec. AacEncOpen checks the configuration and opens
 * the native encoder for planar float; AacEncFrame queues each call's interleaved 16-bit samples,
 * codes every whole 1024-sample frame and copies the packets out, behind an ADTS header when that
 * transport is chosen. AacDecFindSyncHeader moves to an ADTS syncword, AacDecFrame decodes the one
 * frame its header sizes into interleaved 16-bit samples and records what AacDecGetLastFrameInfo
 * returns.
 */
#include "aaclib.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "ffowner.h"

// The board's AAC libraries, over libavcodec's native AAC encoder (fast
// coder) and decoder. Every format is coded as AAC-LC; the frame sizes of the
// other formats only change how many samples a call takes.
namespace {

// ADTS header without CRC (protection_absent is 1), used both for the encoder's prefix and as the
// decoder's minimum frame.
const int kAdtsHeaderBytes = 7;

// The table position is the ADTS sampling_frequency_index: 48000 gives 3, 44100 gives 4; any other
// rate gives -1.
int SampleRateIndex(int rate)
{
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++i)
        if (kRates[i] == rate)
            return i;
    return -1;
}

// ADTS fixed and variable header, no CRC.
void WriteAdtsHeader(HI_U8* out, int rateIndex, int channels, int frameBytes)
{
    out[0] = 0xFF;                                           /* syncword (high 8 bits) */
    out[1] = 0xF0                                            /* syncword (low 4 bits) */
             | (0 << 3)                                      /* ID: MPEG-4 */
             | (0 << 1)                                      /* layer */
             | 1;                                            /* protection_absent */
    out[2] = static_cast<HI_U8>((1 << 6)                     /* profile_ObjectType: AAC LC */
                                | (rateIndex << 2)           /* sampling_frequency_index */
                                | (0 << 1)                   /* private_bit */
                                | ((channels >> 2) & 1));    /* channel_configuration (high bit) */
    out[3] = static_cast<HI_U8>(((channels & 3) << 6)        /* channel_configuration (low bits) */
                                | (0 << 5)                   /* original_copy */
                                | (0 << 4)                   /* home */
                                | (0 << 3)                   /* copyright_identification_bit */
                                | (0 << 2)                   /* copyright_identification_start */
                                | ((frameBytes >> 11) & 3)); /* aac_frame_length (high 2 bits) */
    // frameBytes counts the header too; 371 bytes split into 0, 46 and 3 across bytes 3, 4 and 5,
    // and 2 channels put 2 into the low channel bits of byte 3.
    out[4] = static_cast<HI_U8>((frameBytes >> 3) & 0xFF);   /* aac_frame_length (middle 8 bits) */
    out[5] = static_cast<HI_U8>(((frameBytes & 7) << 5)      /* aac_frame_length (low 3 bits) */
                                | 0x1F);                     /* adts_buffer_fullness (high 5 bits): VBR */
    out[6] = 0xFC                                            /* adts_buffer_fullness (low 6 bits) */
             | 0;                                            /* number_of_raw_data_blocks_in_frame */
}

}  // namespace

// State AacEncOpen builds and AacEncFrame carries across calls; AacEncClose deletes it with its
// members.
struct AAC_ENCODER_S {
    AACENC_CONFIG_S config{};
    OrvCodecContextPtr ctx;
    OrvFramePtr frame;
    OrvPacketPtr pkt;
    std::vector<HI_S16> fifo;  // interleaved samples not coded yet
    int rateIndex = 0;
    int channels = 0;
};

// info holds the last frame AacDecFrame decoded in full and stays all zero until one is.
struct AAC_DECODER_S {
    AAC_TRANSPORT_E transtype = AAC_TRANSPORT_ADTS;
    OrvCodecContextPtr ctx;
    OrvFramePtr frame;
    OrvPacketPtr pkt;
    AAC_FRAME_INFO_S info{};
};

// Any value outside the enum gives -1, which AacEncOpen uses to refuse the configuration.
HI_S32 AacEncFrameSamples(AAC_CODER_FORMAT_E coderFormat)
{
    switch (coderFormat) {
    case AAC_CODER_AACLC:
        return 1024;
    case AAC_CODER_EAAC:
    case AAC_CODER_EAACPLUS:
        return 2048;
    case AAC_CODER_AACLD:
    case AAC_CODER_AACELD:
        return 512;
    }
    return -1;
}

HI_S32 AacEncInitDefaultConfig(AACENC_CONFIG_S* pstConfig)
{
    if (pstConfig == nullptr)
        return AAC_ERR_PARAM;
    *pstConfig = AACENC_CONFIG_S{};
    pstConfig->quality = 1;
    pstConfig->coderFormat = AAC_CODER_AACLC;
    pstConfig->bitsPerSample = 16;
    pstConfig->sampleRate = 48000;
    pstConfig->bitRate = 128000;
    pstConfig->nChannelsIn = 2;
    pstConfig->nChannelsOut = 2;
    pstConfig->bandWidth = 0;
    pstConfig->transtype = AAC_TRANSPORT_ADTS;
    return HI_SUCCESS;
}

HI_S32 AacEncOpen(AAC_ENCODER_S** ppEncoder, const AACENC_CONFIG_S* pstConfig)
{
    if (ppEncoder == nullptr || pstConfig == nullptr)
        return AAC_ERR_PARAM;
    const AACENC_CONFIG_S& cfg = *pstConfig;
    int rateIndex = SampleRateIndex(cfg.sampleRate);
    // Index 12 (7350 Hz) is refused along with unlisted rates; only 1 or 2 channels, equal in and
    // out, 16-bit samples and a transport from ADTS to LATM pass.
    if (rateIndex < 0 || rateIndex > 11 || AacEncFrameSamples(cfg.coderFormat) < 0 || cfg.bitsPerSample != 16 ||
        cfg.nChannelsIn < 1 || cfg.nChannelsIn > 2 || cfg.nChannelsOut != cfg.nChannelsIn || cfg.bitRate <= 0 ||
        cfg.transtype < AAC_TRANSPORT_ADTS || cfg.transtype > AAC_TRANSPORT_LATM)
        return AAC_ERR_PARAM;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr)
        return AAC_ERR_OPEN;
    // Every early return below lets the unique_ptr delete the half-built encoder; *ppEncoder is
    // written only on success.
    std::unique_ptr<AAC_ENCODER_S> enc(new (std::nothrow) AAC_ENCODER_S);
    if (!enc)
        return AAC_ERR_OPEN;
    enc->ctx.reset(avcodec_alloc_context3(codec));
    enc->frame.reset(av_frame_alloc());
    enc->pkt.reset(av_packet_alloc());
    if (!enc->ctx || !enc->frame || !enc->pkt)
        return AAC_ERR_OPEN;
    AVCodecContext* ctx = enc->ctx.get();
    // The native encoder takes planar float, so AacEncFrame converts the 16-bit input.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = cfg.sampleRate;
    av_channel_layout_default(&ctx->ch_layout, cfg.nChannelsIn);
    ctx->bit_rate = cfg.bitRate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    if (cfg.bandWidth > 0)
        ctx->cutoff = cfg.bandWidth;
    av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
    // AacEncFrame cuts 1024-sample frames, so an encoder asking any other frame size is refused.
    if (avcodec_open2(ctx, codec, nullptr) < 0 || ctx->frame_size != 1024)
        return AAC_ERR_OPEN;
    enc->config = cfg;
    enc->rateIndex = rateIndex;
    enc->channels = cfg.nChannelsIn;
    *ppEncoder = enc.release();
    return HI_SUCCESS;
}

HI_S32 AacEncFrame(AAC_ENCODER_S* pEncoder, const HI_S16* ps16Pcm, HI_U8* pu8Out, HI_S32* ps32OutBytes)
{
    if (pEncoder == nullptr || ps16Pcm == nullptr || pu8Out == nullptr || ps32OutBytes == nullptr)
        return AAC_ERR_PARAM;
    AAC_ENCODER_S& e = *pEncoder;
    int ch = e.channels;
    // The caller must supply AacEncFrameSamples values per channel: EAAC stereo appends 4096
    // values and the loop codes two frames; AACLD appends 512 per channel, so a frame comes out
    // only on every second call.
    size_t take = static_cast<size_t>(AacEncFrameSamples(e.config.coderFormat)) * ch;
    e.fifo.insert(e.fifo.end(), ps16Pcm, ps16Pcm + take);
    *ps32OutBytes = 0;
    // written sums all packets of this call, so together they must fit AAC_MAX_FRAME_BYTES.
    int written = 0;
    const size_t frameValues = 1024 * static_cast<size_t>(ch);
    while (e.fifo.size() >= frameValues) {
        AVFrame* f = e.frame.get();
        av_frame_unref(f);
        f->nb_samples = 1024;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = e.config.sampleRate;
        av_channel_layout_default(&f->ch_layout, ch);
        if (av_frame_get_buffer(f, 0) < 0)
            return AAC_ERR_ENCODE;
        for (int c = 0; c < ch; ++c) {
            float* plane = reinterpret_cast<float*>(f->data[c]);
            for (int i = 0; i < 1024; ++i)
                plane[i] = e.fifo[static_cast<size_t>(i) * ch + c] / 32768.0f;
        }
        e.fifo.erase(e.fifo.begin(), e.fifo.begin() + static_cast<std::ptrdiff_t>(frameValues));
        if (avcodec_send_frame(e.ctx.get(), f) < 0)
            return AAC_ERR_ENCODE;
        // The encoder may hold frames back, so one sent frame can drain zero or several packets.
        while (avcodec_receive_packet(e.ctx.get(), e.pkt.get()) == 0) {
            int header = e.config.transtype == AAC_TRANSPORT_ADTS ? kAdtsHeaderBytes : 0;
            int bytes = header + e.pkt->size;
            // On overflow the packet is dropped and *ps32OutBytes stays 0, even for packets
            // already copied in this call.
            if (written + bytes > AAC_MAX_FRAME_BYTES) {
                av_packet_unref(e.pkt.get());
                return AAC_ERR_ENCODE;
            }
            if (header)
                WriteAdtsHeader(pu8Out + written, e.rateIndex, ch, bytes);
            std::memcpy(pu8Out + written + header, e.pkt->data, static_cast<size_t>(e.pkt->size));
            written += bytes;
            av_packet_unref(e.pkt.get());
        }
    }
    *ps32OutBytes = written;
    return HI_SUCCESS;
}

HI_VOID AacEncClose(AAC_ENCODER_S* pEncoder)
{
    delete pEncoder;
}

AAC_DECODER_S* AacDecCreate(AAC_TRANSPORT_E transtype)
{
    if (transtype != AAC_TRANSPORT_ADTS)
        return nullptr;  // only ADTS carries what the decoder needs to start
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr)
        return nullptr;
    std::unique_ptr<AAC_DECODER_S> dec(new (std::nothrow) AAC_DECODER_S);
    if (!dec)
        return nullptr;
    dec->transtype = transtype;
    dec->ctx.reset(avcodec_alloc_context3(codec));
    dec->frame.reset(av_frame_alloc());
    dec->pkt.reset(av_packet_alloc());
    if (!dec->ctx || !dec->frame || !dec->pkt || avcodec_open2(dec->ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return dec.release();
}

HI_VOID AacDecFree(AAC_DECODER_S* pDecoder)
{
    delete pDecoder;
}

HI_S32 AacDecFindSyncHeader(AAC_DECODER_S* pDecoder, HI_U8** ppInbuf, HI_S32* ps32BytesLeft)
{
    if (pDecoder == nullptr || ppInbuf == nullptr || *ppInbuf == nullptr || ps32BytesLeft == nullptr)
        return AAC_ERR_PARAM;
    HI_U8* p = *ppInbuf;
    HI_S32 left = *ps32BytesLeft;
    // The mask 0xF6 checks the syncword bits and layer 00 while ignoring the ID and
    // protection_absent bits. With no syncword the scan stops on the last byte, so only that byte
    // is left to the caller.
    while (left >= 2 && !(p[0] == 0xFF && (p[1] & 0xF6) == 0xF0)) {
        ++p;
        --left;
    }
    *ppInbuf = p;
    *ps32BytesLeft = left;
    // A syncword found with fewer than 7 bytes from it also gives AAC_ERR_NO_SYNC, with the
    // pointer left on it.
    return left >= kAdtsHeaderBytes ? HI_SUCCESS : AAC_ERR_NO_SYNC;
}

HI_S32 AacDecFrame(AAC_DECODER_S* pDecoder, HI_U8** ppInbuf, HI_S32* ps32BytesLeft, HI_S16* ps16OutPcm)
{
    if (pDecoder == nullptr || ppInbuf == nullptr || *ppInbuf == nullptr || ps32BytesLeft == nullptr ||
        ps16OutPcm == nullptr)
        return AAC_ERR_PARAM;
    HI_U8* p = *ppInbuf;
    HI_S32 left = *ps32BytesLeft;
    if (left < kAdtsHeaderBytes || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0)
        return AAC_ERR_NO_SYNC;
    // 13-bit aac_frame_length, header included: bytes 0x00, 0x2E, 0x7F at 3..5 give 0 + 368 + 3 =
    // 371.
    int frameBytes = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    // A frame longer than the bytes left is refused without moving the input, so the caller can
    // append more and call again.
    if (frameBytes < kAdtsHeaderBytes || frameBytes > left)
        return AAC_ERR_DECODE;
    AAC_DECODER_S& d = *pDecoder;
    if (av_new_packet(d.pkt.get(), frameBytes) < 0)
        return AAC_ERR_DECODE;
    std::memcpy(d.pkt->data, p, static_cast<size_t>(frameBytes));
    int sent = avcodec_send_packet(d.ctx.get(), d.pkt.get());
    av_packet_unref(d.pkt.get());
    *ppInbuf = p + frameBytes;
    *ps32BytesLeft = left - frameBytes;
    if (sent < 0 || avcodec_receive_frame(d.ctx.get(), d.frame.get()) < 0)
        return AAC_ERR_DECODE;
    AVFrame* f = d.frame.get();
    int ch = f->ch_layout.nb_channels;
    // Limits match the caller's buffer: at most 2048 samples per channel and 2 channels.
    if (ch < 1 || ch > 2 || f->nb_samples < 1 || f->nb_samples > 2048 || f->format != AV_SAMPLE_FMT_FLTP) {
        av_frame_unref(f);
        return AAC_ERR_DECODE;
    }
    for (int i = 0; i < f->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c) {
            float v = reinterpret_cast<const float*>(f->data[c])[i] * 32768.0f;
            // Clamp, as 1.0 scales to 32768, one past the 16-bit maximum.
            v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
            ps16OutPcm[i * ch + c] = static_cast<HI_S16>(v);
        }
    }
    // Reset first, so tnsUsed and pnsUsed report 0.
    d.info = AAC_FRAME_INFO_S{};
    d.info.nChans = ch;
    d.info.sampRateCore = f->sample_rate;
    d.info.sampRateOut = f->sample_rate;
    d.info.bitsPerSample = 16;
    d.info.outputSamps = f->nb_samples * ch;
    // Bits per second from this frame: 371 bytes of 1024 samples at 48000 Hz give 371*8*48000/1024
    // = 139125.
    d.info.bitRate = f->sample_rate > 0 ? frameBytes * 8 * f->sample_rate / f->nb_samples : 0;
    d.info.profile = 1;
    av_frame_unref(f);
    return HI_SUCCESS;
}

// Returns the record of the last successful AacDecFrame; before the first it is all zeros.
HI_S32 AacDecGetLastFrameInfo(AAC_DECODER_S* pDecoder, AAC_FRAME_INFO_S* pstInfo)
{
    if (pDecoder == nullptr || pstInfo == nullptr)
        return AAC_ERR_PARAM;
    *pstInfo = pDecoder->info;
    return HI_SUCCESS;
}
