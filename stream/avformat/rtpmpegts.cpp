// RTP wrapper around the system's MPEG-TS muxer.
#include "rtpmpegts.h"

#include "ffowner.h"
#include "mpegtsenc.h"
#include "orvformats.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#if LIBAVFORMAT_VERSION_MAJOR == 59

namespace {

// The two inner outputs of one "rtp_mpegts" output, declared in the reverse
// of their release: the transport muxer lets go of its memory sink before
// the sink and the bytes it gathers are freed.
struct RtpTsInner {
    std::vector<uint8_t> pending;      // transport bytes of the packet in hand
    int64_t bytesToRtp = 0;            // transport bytes handed to the packetiser
    int64_t lastPts = AV_NOPTS_VALUE;  // of the last packet handed to it, in its time base
    int64_t lastDts = AV_NOPTS_VALUE;
    OrvAvioPtr tsSink;  // the transport muxer's memory sink, into `pending`
    OrvFormatContextPtr tsMuxer;
    OrvFormatContextPtr rtpMuxer;  // writes to this output's byte sink
};

// Private state of one "rtp_mpegts" output (zeroed by the library).
struct RtpTsChain {
    RtpTsInner* inner;
};

// Without a "serviceid" the service takes the MPEG-TS muxer's default number.
const int ORV_RTP_DEFAULT_SERVICE_ID = 0x1000;
const int ORV_RTP_SINK_BUFFER = 4096;
const int ORV_RTP_HEADER_SIZE = 12;
const int ORV_TS_SIZE = 188;

// The memory sink of the transport muxer. It stays open for the output's
// life (the muxer keeps the sink it was started with) and each packet takes
// what the sink gathered since the last one.
int CollectTsBytes(void* opaque, uint8_t* data, int size)
{
    std::vector<uint8_t>* pending = static_cast<std::vector<uint8_t>*>(opaque);
    pending->insert(pending->end(), data, data + size);
    return size;
}

// The packetiser carries both streams on one: its time stamps must not go
// back where an audio frame went out before a video frame of an earlier time
// (the interleaving waits only so long for a late video frame).
int HandToPacketiser(RtpTsInner* inner, int64_t pts, int64_t dts)
{
    if (dts != AV_NOPTS_VALUE && inner->lastDts != AV_NOPTS_VALUE && dts < inner->lastDts) {
        dts = inner->lastDts;
    }
    if (pts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && pts < dts) {
        pts = dts;
    }
    OrvPacketPtr out(av_packet_alloc());
    if (!out) {
        inner->pending.clear();
        return AVERROR(ENOMEM);
    }
    out->data = inner->pending.data();
    out->size = (int)inner->pending.size();
    out->stream_index = 0;
    out->pts = pts;
    out->dts = dts;
    int ret = av_write_frame(inner->rtpMuxer.get(), out.get());
    inner->bytesToRtp += out->size;
    if (pts != AV_NOPTS_VALUE) {
        inner->lastPts = pts;
    }
    if (dts != AV_NOPTS_VALUE) {
        inner->lastDts = dts;
    }
    out.reset();
    inner->pending.clear();
    return ret;
}

// The packetiser sends only full payloads of whole transport packets and
// drops the rest at its end, which would cut the stream's last PES. What the
// transport muxer still holds (audio) and what the packetiser waits on leave
// in one last RTP packet, filled up with null packets.
void SendRest(RtpTsInner* inner)
{
    const AVFormatContext* rtp = inner->rtpMuxer.get();
    const int payload =
        std::max(ORV_TS_SIZE, ((int)rtp->packet_size - ORV_RTP_HEADER_SIZE) / ORV_TS_SIZE * ORV_TS_SIZE);
    const int64_t waiting = (inner->bytesToRtp + (int64_t)inner->pending.size()) % payload;
    if (waiting == 0 && inner->pending.empty()) {
        return;
    }
    if (waiting != 0) {
        uint8_t null[ORV_TS_SIZE];
        null[0] = 0x47; /* sync_byte */
        null[1] = 0x1F; /* PID 0x1FFF */
        null[2] = 0xFF;
        null[3] = 0x10; /* payload only */
        memset(null + 4, 0xFF, sizeof(null) - 4);
        for (int64_t n = (payload - waiting) / ORV_TS_SIZE; n > 0; n--) {
            inner->pending.insert(inner->pending.end(), null, null + sizeof(null));
        }
    }
    HandToPacketiser(inner, inner->lastPts, inner->lastDts);
}

void ReleaseChain(RtpTsChain* chain, bool sendRest)
{
    RtpTsInner* inner = chain->inner;
    if (!inner) {
        return;
    }
    if (inner->tsMuxer) {
        av_write_trailer(inner->tsMuxer.get());
    }
    if (inner->rtpMuxer) {
        if (sendRest) {
            SendRest(inner);
        }
        av_write_trailer(inner->rtpMuxer.get());
    }
    delete inner;
    chain->inner = nullptr;
}

int ServiceIdFromMetadata(const AVDictionary* metadata)
{
    const AVDictionaryEntry* entry = av_dict_get(metadata, "serviceid", nullptr, 0);
    if (!entry) {
        return ORV_RTP_DEFAULT_SERVICE_ID;
    }
    return atoi(entry->value);
}

// The inner transport muxer: one service carrying every stream of the output,
// under the PIDs given as stream ids.
int OpenTsMuxer(AVFormatContext* s, const AVOutputFormat* tsFormat, RtpTsInner* inner)
{
    OrvFormatContextPtr ts(avformat_alloc_context());
    if (!ts) {
        return AVERROR(ENOMEM);
    }
    ts->oformat = tsFormat;
    ts->max_delay = s->max_delay;

    AVProgram* program = av_new_program(ts.get(), ServiceIdFromMetadata(s->metadata));
    if (!program) {
        return AVERROR(ENOMEM);
    }
    // "service_name" and "service_provider" become the service's SDT names
    av_dict_copy(&program->metadata, s->metadata, 0);

    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVStream* outer = s->streams[i];
        AVStream* inner = avformat_new_stream(ts.get(), nullptr);
        if (!inner) {
            return AVERROR(ENOMEM);
        }
        inner->time_base = outer->time_base;
        inner->sample_aspect_ratio = outer->sample_aspect_ratio;
        int ret = avcodec_parameters_copy(inner->codecpar, outer->codecpar);
        if (ret < 0) {
            return ret;
        }
        inner->id = outer->id;
        av_program_add_stream_index(ts.get(), program->id, inner->index);
    }

    OrvBufferPtr sinkBuffer(static_cast<uint8_t*>(av_malloc(ORV_RTP_SINK_BUFFER)));
    if (!sinkBuffer) {
        return AVERROR(ENOMEM);
    }
    inner->tsSink.reset(avio_alloc_context(sinkBuffer.get(), ORV_RTP_SINK_BUFFER, 1, &inner->pending, nullptr,
                                           CollectTsBytes, nullptr));
    if (!inner->tsSink) {
        return AVERROR(ENOMEM);
    }
    sinkBuffer.release();  // the sink's now
    ts->pb = inner->tsSink.get();
    ts->flags |= AVFMT_FLAG_CUSTOM_IO;

    // Only metadata keys that name an option of the transport muxer act on
    // it: the options given to this output itself are not passed on.
    OrvDictionaryPtr options;
    av_dict_copy(g_OutPtr(options), s->metadata, 0);
    int ret = avformat_write_header(ts.get(), g_OutPtr(options));
    if (ret < 0) {
        return ret;
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        s->streams[i]->time_base = ts->streams[i]->time_base;
    }
    inner->tsMuxer = std::move(ts);
    return 0;
}

int OpenRtpMuxer(AVFormatContext* s, const AVOutputFormat* rtpFormat, RtpTsInner* inner)
{
    OrvFormatContextPtr rtp(avformat_alloc_context());
    if (!rtp) {
        return AVERROR(ENOMEM);
    }
    rtp->oformat = rtpFormat;
    AVStream* st = avformat_new_stream(rtp.get(), nullptr);
    if (!st) {
        return AVERROR(ENOMEM);
    }
    st->time_base = AVRational{1, 90000};
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
    // the outer output's byte sink, lent: it stays the outer output's
    rtp->pb = s->pb;
    rtp->flags |= AVFMT_FLAG_CUSTOM_IO;
    int ret = avformat_write_header(rtp.get(), nullptr);
    if (ret < 0) {
        return ret;
    }
    inner->rtpMuxer = std::move(rtp);
    return 0;
}

int RtpTsWriteHeader(AVFormatContext* s)
{
    RtpTsChain* chain = static_cast<RtpTsChain*>(s->priv_data);
    const AVOutputFormat* tsFormat = g_FindOutputFormat("mpegts");
    const AVOutputFormat* rtpFormat = g_FindOutputFormat("rtp");
    if (!tsFormat || !rtpFormat) {
        return AVERROR(ENOSYS);
    }
    chain->inner = new (std::nothrow) RtpTsInner();
    if (!chain->inner) {
        return AVERROR(ENOMEM);
    }
    int ret = OpenTsMuxer(s, tsFormat, chain->inner);
    if (ret < 0) {
        return ret;
    }
    ret = OpenRtpMuxer(s, rtpFormat, chain->inner);
    if (ret < 0) {
        ReleaseChain(chain, false);
        return ret;
    }
    // the header step's own bytes (none, or tables) go with the first packet
    return 0;
}

int RtpTsWritePacket(AVFormatContext* s, AVPacket* pkt)
{
    RtpTsChain* chain = static_cast<RtpTsChain*>(s->priv_data);
    RtpTsInner* inner = chain->inner;
    if (!inner || !inner->tsMuxer || !inner->rtpMuxer) {
        return AVERROR(EINVAL);
    }
    int ret = av_write_frame(inner->tsMuxer.get(), pkt);
    if (ret < 0) {
        return ret;
    }
    avio_flush(inner->tsMuxer->pb);
    if (inner->pending.empty()) {
        // an audio frame the transport muxer only queued
        return 0;
    }

    const AVRational from = s->streams[pkt->stream_index]->time_base;
    const AVRational to = inner->rtpMuxer->streams[0]->time_base;
    const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? av_rescale_q(pkt->pts, from, to) : AV_NOPTS_VALUE;
    const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? av_rescale_q(pkt->dts, from, to) : AV_NOPTS_VALUE;
    return HandToPacketiser(inner, pts, dts);
}

int RtpTsWriteTrailer(AVFormatContext* s)
{
    ReleaseChain(static_cast<RtpTsChain*>(s->priv_data), true);
    return 0;
}

// An output freed without its trailer (a failed start) still frees the chain.
void RtpTsDeinit(AVFormatContext* s)
{
    ReleaseChain(static_cast<RtpTsChain*>(s->priv_data), false);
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

}  // namespace

const AVOutputFormat g_OrvRtpMpegtsMuxer = MakeRtpMpegtsMuxer();

// What the transport muxer sends while nothing is written (a PCR that is
// due, null packets that end a datagram) goes to the packetiser at once.
int64_t g_RtpTsTick(AVFormatContext* s)
{
    RtpTsInner* inner = static_cast<RtpTsChain*>(s->priv_data)->inner;
    if (!inner || !inner->tsMuxer || !inner->rtpMuxer) {
        return -1;
    }
    const int64_t wait = g_TsMuxTick(inner->tsMuxer.get());
    avio_flush(inner->tsMuxer->pb);
    if (!inner->pending.empty()) {
        HandToPacketiser(inner, inner->lastPts, inner->lastDts);
    }
    return wait;
}

#else
#error "the own muxers are written against libavformat 59 (FFmpeg 5.1)"
#endif
