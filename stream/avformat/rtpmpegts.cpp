// RTP wrapper around the system's MPEG-TS muxer.
#include "rtpmpegts.h"

#include "orvformats.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <cstdlib>
#include <new>
#include <vector>

#if LIBAVFORMAT_VERSION_MAJOR == 59

namespace {

// Private state of one "rtp_mpegts" output: the two inner outputs.
struct RtpTsChain {
    AVFormatContext *tsMuxer;   // writes into `pending` through a memory sink
    AVFormatContext *rtpMuxer;  // writes to this output's byte sink
    std::vector<uint8_t> *pending;  // transport bytes of the packet in hand
};

// Without a "serviceid" the service takes the MPEG-TS muxer's default number.
const int ORV_RTP_DEFAULT_SERVICE_ID = 0x1000;
const int ORV_RTP_SINK_BUFFER = 4096;

// The memory sink of the transport muxer. It stays open for the output's
// life (the muxer keeps the sink it was started with) and each packet takes
// what the sink gathered since the last one.
int CollectTsBytes(void *opaque, uint8_t *data, int size)
{
    std::vector<uint8_t> *pending = static_cast<std::vector<uint8_t> *>(opaque);
    pending->insert(pending->end(), data, data + size);
    return size;
}

void FreeTsMuxer(AVFormatContext *ts)
{
    if (!ts) {
        return;
    }
    if (ts->pb) {
        av_freep(&ts->pb->buffer);
        avio_context_free(&ts->pb);
    }
    avformat_free_context(ts);
}

void ReleaseChain(RtpTsChain *chain)
{
    if (chain->tsMuxer) {
        // What the transport muxer still queues at the end (audio) is
        // dropped: no RTP packet would carry it.
        av_write_trailer(chain->tsMuxer);
        FreeTsMuxer(chain->tsMuxer);
        chain->tsMuxer = nullptr;
    }
    if (chain->rtpMuxer) {
        av_write_trailer(chain->rtpMuxer);
        avformat_free_context(chain->rtpMuxer);
        chain->rtpMuxer = nullptr;
    }
    delete chain->pending;
    chain->pending = nullptr;
}

int ServiceIdFromMetadata(const AVDictionary *metadata)
{
    const AVDictionaryEntry *entry = av_dict_get(metadata, "serviceid", nullptr, 0);
    if (!entry) {
        return ORV_RTP_DEFAULT_SERVICE_ID;
    }
    return atoi(entry->value);
}

// The inner transport muxer: one service carrying every stream of the output,
// under the PIDs given as stream ids.
int OpenTsMuxer(AVFormatContext *s, const AVOutputFormat *tsFormat, std::vector<uint8_t> *pending,
                AVFormatContext **out)
{
    AVFormatContext *ts = avformat_alloc_context();
    if (!ts) {
        return AVERROR(ENOMEM);
    }
    ts->oformat = tsFormat;
    ts->max_delay = s->max_delay;

    int ret = 0;
    AVDictionary *options = nullptr;
    AVProgram *program = av_new_program(ts, ServiceIdFromMetadata(s->metadata));
    if (!program) {
        ret = AVERROR(ENOMEM);
        goto fail;
    }
    // "service_name" and "service_provider" become the service's SDT names
    av_dict_copy(&program->metadata, s->metadata, 0);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVStream *outer = s->streams[i];
        AVStream *inner = avformat_new_stream(ts, nullptr);
        if (!inner) {
            ret = AVERROR(ENOMEM);
            goto fail;
        }
        inner->time_base = outer->time_base;
        inner->sample_aspect_ratio = outer->sample_aspect_ratio;
        ret = avcodec_parameters_copy(inner->codecpar, outer->codecpar);
        if (ret < 0) {
            goto fail;
        }
        inner->id = outer->id;
        av_program_add_stream_index(ts, program->id, inner->index);
    }

    {
        uint8_t *sinkBuffer = static_cast<uint8_t *>(av_malloc(ORV_RTP_SINK_BUFFER));
        ts->pb = sinkBuffer ? avio_alloc_context(sinkBuffer, ORV_RTP_SINK_BUFFER, 1, pending, nullptr,
                                                 CollectTsBytes, nullptr)
                            : nullptr;
        if (!ts->pb) {
            av_free(sinkBuffer);
            ret = AVERROR(ENOMEM);
            goto fail;
        }
    }
    // Only metadata keys that name an option of the transport muxer act on
    // it: the options given to this output itself are not passed on.
    av_dict_copy(&options, s->metadata, 0);
    ret = avformat_write_header(ts, &options);
    av_dict_free(&options);
    if (ret < 0) {
        goto fail;
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        s->streams[i]->time_base = ts->streams[i]->time_base;
    }
    *out = ts;
    return 0;

fail:
    FreeTsMuxer(ts);
    return ret;
}

int OpenRtpMuxer(AVFormatContext *s, const AVOutputFormat *rtpFormat, AVFormatContext **out)
{
    AVFormatContext *rtp = avformat_alloc_context();
    if (!rtp) {
        return AVERROR(ENOMEM);
    }
    rtp->oformat = rtpFormat;
    AVStream *st = avformat_new_stream(rtp, nullptr);
    if (!st) {
        avformat_free_context(rtp);
        return AVERROR(ENOMEM);
    }
    st->time_base = AVRational{1, 90000};
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
    rtp->pb = s->pb;
    int ret = avformat_write_header(rtp, nullptr);
    if (ret < 0) {
        rtp->pb = nullptr;
        avformat_free_context(rtp);
        return ret;
    }
    *out = rtp;
    return 0;
}

int RtpTsWriteHeader(AVFormatContext *s)
{
    RtpTsChain *chain = static_cast<RtpTsChain *>(s->priv_data);
    const AVOutputFormat *tsFormat = g_FindOutputFormat("mpegts");
    const AVOutputFormat *rtpFormat = g_FindOutputFormat("rtp");
    if (!tsFormat || !rtpFormat) {
        return AVERROR(ENOSYS);
    }
    chain->pending = new (std::nothrow) std::vector<uint8_t>();
    if (!chain->pending) {
        return AVERROR(ENOMEM);
    }
    int ret = OpenTsMuxer(s, tsFormat, chain->pending, &chain->tsMuxer);
    if (ret < 0) {
        return ret;
    }
    ret = OpenRtpMuxer(s, rtpFormat, &chain->rtpMuxer);
    if (ret < 0) {
        ReleaseChain(chain);
        return ret;
    }
    // the header step's own bytes (none, or tables) go with the first packet
    return 0;
}

int RtpTsWritePacket(AVFormatContext *s, AVPacket *pkt)
{
    RtpTsChain *chain = static_cast<RtpTsChain *>(s->priv_data);
    if (!chain->tsMuxer || !chain->rtpMuxer) {
        return AVERROR(EINVAL);
    }
    int ret = av_write_frame(chain->tsMuxer, pkt);
    if (ret < 0) {
        return ret;
    }
    avio_flush(chain->tsMuxer->pb);
    if (chain->pending->empty()) {
        // an audio frame the transport muxer only queued
        return 0;
    }

    AVPacket *out = av_packet_alloc();
    if (!out) {
        chain->pending->clear();
        return AVERROR(ENOMEM);
    }
    out->data = chain->pending->data();
    out->size = (int)chain->pending->size();
    out->stream_index = 0;
    const AVRational from = s->streams[pkt->stream_index]->time_base;
    const AVRational to = chain->rtpMuxer->streams[0]->time_base;
    if (pkt->pts != AV_NOPTS_VALUE) {
        out->pts = av_rescale_q(pkt->pts, from, to);
    }
    if (pkt->dts != AV_NOPTS_VALUE) {
        out->dts = av_rescale_q(pkt->dts, from, to);
    }
    ret = av_write_frame(chain->rtpMuxer, out);
    av_packet_free(&out);
    chain->pending->clear();
    return ret;
}

int RtpTsWriteTrailer(AVFormatContext *s)
{
    ReleaseChain(static_cast<RtpTsChain *>(s->priv_data));
    return 0;
}

// An output freed without its trailer (a failed start) still frees the chain.
void RtpTsDeinit(AVFormatContext *s)
{
    ReleaseChain(static_cast<RtpTsChain *>(s->priv_data));
}

AVOutputFormat MakeRtpMpegtsMuxer()
{
    AVOutputFormat f = {};
    f.name = "rtp_mpegts";
    f.long_name = "RTP/mpegts output format";
    f.audio_codec = AV_CODEC_ID_AAC;
    f.video_codec = AV_CODEC_ID_MPEG4;
    f.priv_data_size = sizeof(RtpTsChain);
    f.write_header = RtpTsWriteHeader;
    f.write_packet = RtpTsWritePacket;
    f.write_trailer = RtpTsWriteTrailer;
    f.deinit = RtpTsDeinit;
    return f;
}

} // namespace

const AVOutputFormat g_OrvRtpMpegtsMuxer = MakeRtpMpegtsMuxer();

#else
#error "the own muxers are written against libavformat 59 (FFmpeg 5.1)"
#endif
