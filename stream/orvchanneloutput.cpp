#include "orvchanneloutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvRTSPServer.h"
#include "orvformats.h"
#include "sdklog.h"

namespace {

const char* const g_LocalAddress = "127.0.0.1";
const int g_RtspFeedBasePort = 9527;
// A channel whose audio stops (or never starts) must not hold its video back
// for the library's default 10 s.
const s64 g_MaxInterleaveDeltaUs = 100000;
// Pictures come later than their sound whenever the encoder is short of
// processor: while both streams flow the interleaver waits this long for the
// later one, so that each picture still leaves beside the sound of its moment.
const s64 g_LateStreamWaitUs = 500000;
// Both streams flow while neither has been silent this long (capture time)
// beside the other: a busy encoder drops pictures in runs, and the picture
// after a run comes as late as any.
const s64 g_StreamFlowsUs = 2000000;
// The transport stream's clock (PCR) runs this far behind the time stamps, so
// that each access unit has reached the receiver before it is decoded. Under
// one AAC frame (21.3 ms at 48 kHz), so that sound still leaves one frame to
// a PES packet.
const s64 g_MuxDelayUs = 20000;

// What each PROTOCOL makes of the output, apart from its URL.
struct ST_OUTPUT_KIND {
    s32 protocol;
    const char* formatName;
    s32 hasProgram;
    s32 udpMode;
    s32 ownSink;
    s32 flvOptions;
    s32 adtsToAsc;
    s32 rtspFeed;
    s32 srtRestart;
    s32 datagramPackets;
};

// Transport packets in a datagram of the regrouping udp mode, in the RTP
// packetiser's payload (its 1472-byte packets less the RTP header) and in a
// chunk of the RTSP ring. The library's srt protocol sends each packet the
// muxer flushes as a message of its own.
const s32 g_GroupedPackets = ORV_UDP_REGROUP_SIZE / ORV_UDP_TS_PACKET_SIZE;

// Columns: protocol, format, program, udp mode, own sink, flv options, ADTS
// filter, RTSP feed, SRT restart, packets sent together. The library's rtmp
// protocol is given the udp options too and leaves them unused.
const ST_OUTPUT_KIND g_OutputKinds[] = {
    {ORV_PROTOCOL_UDP, "mpegts", 1, ORV_UDP_SEND_REGROUP, 1, 0, 0, 0, 0, g_GroupedPackets},
    {ORV_PROTOCOL_RTP, "rtp_mpegts", 1, ORV_UDP_SEND_DATAGRAM, 1, 0, 0, 0, 0, g_GroupedPackets},
    {ORV_PROTOCOL_RTMP, "flv", 0, ORV_UDP_SEND_REGROUP, 0, 1, 1, 0, 0, 0},
    {ORV_PROTOCOL_RTSP, "mpegts", 1, ORV_UDP_SEND_CALLBACK, 1, 0, 0, 1, 0, g_GroupedPackets},
    {ORV_PROTOCOL_SRT, "mpegts", 1, -1, 0, 0, 0, 0, 1, 1},
};
static_assert((int)ORV_RTSP_CHUNK_SIZE == (int)ORV_UDP_REGROUP_SIZE, "the RTSP ring is read in datagrams' worth");

bool IsValidPort(s32 port)
{
    return port >= 1 && port <= 65535;
}

// The record's address field as text, cut at its size when it lacks its zero.
void CopyAddress(const char* field, size_t fieldSize, char* out)
{
    memcpy(out, field, fieldSize);
    out[fieldSize - 1] = '\0';
}

}  // namespace

s32 g_MakeOutputTarget(const ST_PROGRAM_PARAM_T& program, s32 channel, LPST_OUTPUT_TARGET_T target)
{
    memset(target, 0, sizeof(*target));
    target->udpMode = -1;
    const ST_OUTPUT_KIND* kind = nullptr;
    for (const ST_OUTPUT_KIND& k : g_OutputKinds) {
        if (k.protocol == program.PROTOCOL) {
            kind = &k;
            break;
        }
    }
    if (kind == nullptr) {
        return -1;
    }
    target->formatName = kind->formatName;
    target->hasProgram = kind->hasProgram;
    target->udpMode = kind->udpMode;
    target->ownSink = kind->ownSink;
    target->flvOptions = kind->flvOptions;
    target->adtsToAsc = kind->adtsToAsc;
    target->rtspFeed = kind->rtspFeed;
    target->srtRestart = kind->srtRestart;
    target->datagramPackets = kind->datagramPackets;

    char ip[sizeof(program.IP)];
    int n = -1;
    switch (program.PROTOCOL) {
    case ORV_PROTOCOL_UDP:
    case ORV_PROTOCOL_RTP:
        CopyAddress(program.IP, sizeof(program.IP), ip);
        if (!g_IsIpv4Address(ip) || !IsValidPort(program.PORT)) {
            return -1;
        }
        n = snprintf(target->url, sizeof(target->url), "udp://%s:%d", ip, program.PORT);
        break;
    case ORV_PROTOCOL_RTMP:
        n = snprintf(target->url, sizeof(target->url), "rtmp://%s/live/channel-%d", g_LocalAddress, channel + 1);
        break;
    case ORV_PROTOCOL_RTSP:
        n = snprintf(target->url, sizeof(target->url), "udp://%s:%d", g_LocalAddress, g_RtspFeedBasePort + channel);
        break;
    case ORV_PROTOCOL_SRT: {
        const ST_SRT_PARAM_T& srt = program.SRT;
        if (!IsValidPort(srt.PORT) || srt.DELAY < 0) {
            return -1;
        }
        // DELAY is in milliseconds; the library's latency option is in
        // microseconds.
        long long latencyUs = static_cast<long long>(srt.DELAY) * 1000;
        if (srt.MODE == 1) {
            n = snprintf(target->url, sizeof(target->url), "srt://:%d?mode=listener&latency=%lld", srt.PORT, latencyUs);
        } else {
            static_assert(sizeof(srt.IP) == sizeof(ip), "one address buffer for both records");
            CopyAddress(srt.IP, sizeof(srt.IP), ip);
            if (!g_IsIpv4Address(ip)) {
                return -1;
            }
            n = snprintf(target->url, sizeof(target->url), "srt://%s:%d?mode=caller&latency=%lld", ip, srt.PORT,
                         latencyUs);
        }
        break;
    }
    default:
        return -1;
    }
    if (n < 0 || n >= static_cast<int>(sizeof(target->url))) {
        target->url[0] = '\0';
        return -1;
    }
    return 0;
}

void OrvModuleRelease::operator()(COrvbase* module) const
{
    module->Release();
}

COrvChannelOutput::COrvChannelOutput(LPST_APP_CONTEXT_T context, s32 channel)
    : appContext(context),
      channel(channel),
      target{},
      open(false),
      headerWritten(false),
      videoStream(nullptr),
      audioStream(nullptr),
      lastVideoUs(AV_NOPTS_VALUE),
      lastAudioUs(AV_NOPTS_VALUE),
      firstAudioUs(AV_NOPTS_VALUE)
{
    target.udpMode = -1;
}

COrvChannelOutput::~COrvChannelOutput()
{
    Close();
}

s32 COrvChannelOutput::Allocate(const ST_OUTPUT_TARGET_T& next, const AVIOInterruptCB& interrupt)
{
    target = next;
    const AVOutputFormat* format = g_FindOutputFormat(target.formatName);
    // "rtp_mpegts" and "flv" must be the system's own muxers: the library's
    // carry neither the service tables nor H.265 in FLV.
    if (format == nullptr ||
        (strcmp(target.formatName, "mpegts") != 0 && format == av_guess_format(target.formatName, nullptr, nullptr))) {
        return AVERROR_MUXER_NOT_FOUND;
    }
    int ret =
        avformat_alloc_output_context2(g_OutPtr(context), const_cast<AVOutputFormat*>(format), nullptr, target.url);
    if (ret < 0 || context == nullptr) {
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    context->interrupt_callback = interrupt;
    context->max_interleave_delta = g_MaxInterleaveDeltaUs;
    context->max_delay = g_MuxDelayUs;
    lastVideoUs = AV_NOPTS_VALUE;
    lastAudioUs = AV_NOPTS_VALUE;
    firstAudioUs = AV_NOPTS_VALUE;
    rtspChunk.clear();
    open.store(true);
    return 0;
}

void COrvChannelOutput::StartRtspServer(s32 rtspBasePort)
{
    if (target.rtspFeed && rtspServer == nullptr) {
        rtspServer.reset(new COrvLive555MediaServer(appContext, channel, rtspBasePort));
    }
}

void COrvChannelOutput::NoteArrival(bool video, s64 ptsUs)
{
    (video ? lastVideoUs : lastAudioUs) = ptsUs;
    if (!video && firstAudioUs == AV_NOPTS_VALUE) {
        firstAudioUs = ptsUs;
    }
    bool wait = false;
    if (lastVideoUs == AV_NOPTS_VALUE) {
        // At the start the first pictures are still in the encoder.
        wait = ptsUs - firstAudioUs < g_LateStreamWaitUs;
    } else if (lastAudioUs != AV_NOPTS_VALUE) {
        const s64 apart = lastVideoUs > lastAudioUs ? lastVideoUs - lastAudioUs : lastAudioUs - lastVideoUs;
        wait = apart < g_StreamFlowsUs;
    }
    if (context != nullptr) {
        context->max_interleave_delta = wait ? g_LateStreamWaitUs : g_MaxInterleaveDeltaUs;
    }
}

void COrvChannelOutput::KeepStreams(AVStream* video, AVStream* audio)
{
    videoStream = video;
    audioStream = audio;
}

s32 COrvChannelOutput::OpenSink(PFN_SINK_USER_CALLBACK feed, void* feedArg)
{
    if (context == nullptr) {
        return AVERROR(EINVAL);
    }
    if (!target.ownSink) {
        return avio_open2(&context->pb, target.url, AVIO_FLAG_WRITE, &context->interrupt_callback,
                          g_OutPtr(protocolOptions));
    }
    int ret =
        COrvUdpProtocol::Open(target.url, g_OutPtr(protocolOptions), target.rtspFeed ? feed : nullptr, feedArg, &sink);
    if (ret >= 0) {
        context->pb = sink->Avio();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    return ret;
}

s32 COrvChannelOutput::WriteHeader()
{
    if (context == nullptr) {
        return AVERROR(EINVAL);
    }
    int ret = avformat_write_header(context.get(), g_OutPtr(muxerOptions));
    if (ret < 0) {
        return ret;
    }
    headerWritten = true;
    if (target.adtsToAsc) {
        OpenAdtsFilter();
    }
    return ret;
}

// Without the filter the FLV output goes on with its audio as it comes.
void COrvChannelOutput::OpenAdtsFilter()
{
    const AVBitStreamFilter* kind = av_bsf_get_by_name("aac_adtstoasc");
    if (kind == nullptr || audioStream == nullptr || av_bsf_alloc(kind, g_OutPtr(adtsFilter)) < 0) {
        ORV_LOGE("ch%d aac_adtstoasc unavailable", channel);
        return;
    }
    if (avcodec_parameters_copy(adtsFilter->par_in, audioStream->codecpar) < 0) {
        adtsFilter.reset();
        return;
    }
    adtsFilter->time_base_in = audioStream->time_base;
    int ret = av_bsf_init(adtsFilter.get());
    if (ret < 0) {
        ORV_LOGE("ch%d aac_adtstoasc init failed %#x", channel, ret);
        adtsFilter.reset();
    }
}

s32 COrvChannelOutput::WriteAudio(AVPacket* packet)
{
    const u8* data = packet->data;
    if (adtsFilter != nullptr && audioStream != nullptr && packet->size >= 2 && data[0] == 0xFF &&
        (data[1] & 0xF0) == 0xF0) {
        int ret = av_bsf_send_packet(adtsFilter.get(), packet);
        if (ret >= 0) {
            ret = av_bsf_receive_packet(adtsFilter.get(), packet);
        }
        if (ret < 0 || packet->size <= 0) {
            // A frame the filter refuses is not written empty.
            av_packet_unref(packet);
            return ORV_OUTPUT_FRAME_DROPPED;
        }
        packet->stream_index = audioStream->index;
    }
    return Write(packet);
}

s32 COrvChannelOutput::Write(AVPacket* packet)
{
    if (context == nullptr) {
        av_packet_unref(packet);
        return AVERROR(EINVAL);
    }
    int ret = av_interleaved_write_frame(context.get(), packet);
    av_packet_unref(packet);
    return ret;
}

// The muxer counts its datagrams from the output's first byte, and fills a
// chunk with null packets rather than let a PCR wait in it: the ring gets
// whole chunks, so that such a chunk is read at once, and after a ring that
// overflowed starts again, its chunks still begin where the muxer's do.
void COrvChannelOutput::FeedRtspServer(const u8* data, s32 length)
{
    if (rtspServer == nullptr) {
        return;
    }
    while (length > 0) {
        const s32 n = std::min<s32>(length, ORV_RTSP_CHUNK_SIZE - (s32)rtspChunk.size());
        rtspChunk.insert(rtspChunk.end(), data, data + n);
        data += n;
        length -= n;
        if ((s32)rtspChunk.size() == ORV_RTSP_CHUNK_SIZE) {
            rtspServer->ReceiveTsData(rtspChunk.data(), ORV_RTSP_CHUNK_SIZE);
            rtspChunk.clear();
        }
    }
}

s64 COrvChannelOutput::Tick()
{
    if (context == nullptr || !headerWritten) {
        return -1;
    }
    return g_OrvOutputTick(context.get());
}

void COrvChannelOutput::Close()
{
    rtspServer.reset();
    adtsFilter.reset();
    if (context != nullptr && headerWritten) {
        av_write_trailer(context.get());
    }
    headerWritten = false;
    rtspChunk.clear();
    videoStream = nullptr;
    audioStream = nullptr;
    context.reset();
    sink.reset();
    protocolOptions.reset();
    muxerOptions.reset();
    open.store(false);
}
