// A channel's open output: where its transport stream goes, decided once
// from the program record, and every library object that carries it there
// (the output context with its byte channel, the ADTS filter of the FLV
// output, the option dictionaries and the RTSP server of the RTSP output).
// The channel's muxer thread opens, writes and closes it; the main thread
// only asks whether it is open.
#ifndef STREAM_ORVCHANNELOUTPUT_H
#define STREAM_ORVCHANNELOUTPUT_H

#include <atomic>
#include <memory>
#include <vector>

#include "ffowner.h"
#include "orvbase.h"
#include "orvparamdef.h"
#include "udp.h"

class COrvLive555MediaServer;

enum {
    ORV_OUTPUT_URL_SIZE = 256,
    // WriteAudio: the ADTS filter kept nothing of the frame, so nothing was written.
    ORV_OUTPUT_FRAME_DROPPED = 1,
};

// Where and how a channel's output goes, worked out from its program record.
typedef struct ST_OUTPUT_TARGET {
    char url[ORV_OUTPUT_URL_SIZE];
    const char* formatName;
    s32 hasProgram;  // the output carries a program (service) of its own
    s32 udpMode;     // send mode given as the udp byte channel's option, -1 when none is given
    s32 ownSink;     // 1: the system's udp byte channel; 0: the library opens the URL
    s32 flvOptions;  // 1: the FLV muxer's options; 0: the MPEG-TS muxer's
    s32 adtsToAsc;   // audio frames lose their ADTS headers (FLV carries the AAC configuration once)
    s32 rtspFeed;    // every byte feeds the channel's RTSP server instead of the network
    s32 srtRestart;  // follows gSrtLibReset: interrupted while it is set, started only when it is 0
    // Transport packets the way out sends together (a datagram, an RTP
    // payload, a chunk of the RTSP ring); 0 for an output that carries no
    // transport stream. Its PCR tells the time, and never waits in a
    // part-filled one.
    s32 datagramPackets;
} ST_OUTPUT_TARGET_T, *LPST_OUTPUT_TARGET_T;

// Builds the output URL and picks the format and the kind of output for the
// program record; refuses addresses that are not IPv4 literals, ports outside
// 1..65535, a negative SRT latency and unknown protocols, so that no outside
// text reaches a URL. For a known PROTOCOL the kind fields are filled even
// when its address is refused (the start rule follows them).
s32 g_MakeOutputTarget(const ST_PROGRAM_PARAM_T& program, s32 channel, LPST_OUTPUT_TARGET_T target);

// A module is freed through Release, which takes its timer with it.
struct OrvModuleRelease {
    void operator()(COrvbase* module) const;
};

class COrvChannelOutput
{
public:
    COrvChannelOutput(LPST_APP_CONTEXT_T context, s32 channel);
    ~COrvChannelOutput();

    // Makes the output context for the target's format. The interrupt
    // callback guards every blocking call the library makes for it.
    // AVERROR_MUXER_NOT_FOUND when the format is not available as the
    // system's own, another negative code when no context could be made.
    s32 Allocate(const ST_OUTPUT_TARGET_T& next, const AVIOInterruptCB& interrupt);
    // Creates the channel's RTSP server, when the target feeds one and none exists.
    void StartRtspServer(s32 rtspBasePort);
    // Keeps the streams the output creation added (owned by the context).
    void KeepStreams(AVStream* video, AVStream* audio);
    // Opens the byte channel with the protocol options; an RTSP feed hands
    // every write to feed(data, length, feedArg).
    s32 OpenSink(PFN_SINK_USER_CALLBACK feed, void* feedArg);
    // Writes the header with the muxer options, then opens the ADTS filter
    // when the target asks for one.
    s32 WriteHeader();

    // Write one packet (released afterwards). Audio goes through the ADTS
    // filter first: ORV_OUTPUT_FRAME_DROPPED when the filter kept nothing.
    s32 WriteAudio(AVPacket* packet);
    s32 Write(AVPacket* packet);
    // Tells the output a frame came for it (capture time, microseconds),
    // written or not. The interleaver holds one stream's packets long for
    // the other's while both flow (the later one is only late) and at the
    // start until the first picture comes; briefly when a stream stopped or
    // never started.
    void NoteArrival(bool video, s64 ptsUs);
    // Hands transport bytes to the RTSP server, when there is one, in the
    // whole chunks its ring is read in.
    void FeedRtspServer(const u8* data, s32 length);
    // Lets the muxer send what is due while no frame comes (the PCR of a
    // channel whose sound is missing, a datagram a PCR must not wait in).
    // Returns the microseconds until it wants the next tick, or -1.
    s64 Tick();

    // Releases in the order a peer expects: the RTSP server (its clients
    // go), the filter, the trailer, the context, the byte channel, the
    // options. Nothing happens for what was never made.
    void Close();

    bool IsOpen() const { return open.load(); }
    const ST_OUTPUT_TARGET_T& Target() const { return target; }
    AVFormatContext* Context() const { return context.get(); }
    AVStream* VideoStream() const { return videoStream; }
    AVStream* AudioStream() const { return audioStream; }
    OrvDictionaryPtr& ProtocolOptions() { return protocolOptions; }
    OrvDictionaryPtr& MuxerOptions() { return muxerOptions; }

    COrvChannelOutput(const COrvChannelOutput&) = delete;
    COrvChannelOutput& operator=(const COrvChannelOutput&) = delete;

private:
    void OpenAdtsFilter();

    LPST_APP_CONTEXT_T appContext;
    s32 channel;
    ST_OUTPUT_TARGET_T target;
    std::atomic<bool> open;
    bool headerWritten;
    AVStream* videoStream;
    AVStream* audioStream;
    s64 lastVideoUs;
    s64 lastAudioUs;
    s64 firstAudioUs;
    // transport packets for the RTSP server that do not make a chunk yet
    std::vector<u8> rtspChunk;

    // Declared in the reverse of their release: the context lets go of the
    // sink's byte channel before the sink is freed.
    OrvDictionaryPtr protocolOptions;
    OrvDictionaryPtr muxerOptions;
    std::unique_ptr<COrvUdpProtocol> sink;
    OrvFormatContextPtr context;
    OrvBsfPtr adtsFilter;
    std::unique_ptr<COrvLive555MediaServer, OrvModuleRelease> rtspServer;

    friend class COrvtsmuxerTest;  // stands a context in for an output under way
};

#endif
