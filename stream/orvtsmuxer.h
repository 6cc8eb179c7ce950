// One channel's multiplexer: the frame pools the encoder threads fill, the
// start timer that (re)starts the channel's output, the muxer thread that
// interleaves the queued frames into it, and the output creation.
#ifndef STREAM_ORVTSMUXER_H
#define STREAM_ORVTSMUXER_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffowner.h"
#include "hi_comm_aio.h"
#include "hi_comm_venc.h"
#include "orvbase.h"
#include "orvchanneloutput.h"
#include "orvframepool.h"
#include "orvparamdef.h"

// Restart counter of the SRT outputs: while it is non-zero every SRT output's
// blocking operations are interrupted and no SRT output is started.
extern std::atomic<s32> gSrtLibReset;
// Bit n is set while channel n's output is open.
extern std::atomic<u32> gMuxRunningMask;

// Decreases gSrtLibReset by one when it is above 0, in one step.
void g_SrtLibResetDecrease();

enum {
    ORV_VIDEO_POOL_FRAMES = 50,
    ORV_VIDEO_FRAME_CAPACITY = 614400,
    ORV_AUDIO_POOL_FRAMES = 150,
    ORV_AUDIO_FRAME_CAPACITY = 2048,
    // One parameter set with its 4-byte start code.
    ORV_PARAM_SET_SIZE = 128,
    // VPS, SPS and PPS of the largest stored size.
    ORV_EXTRADATA_SIZE = 3 * ORV_PARAM_SET_SIZE,
    ORV_SRT_COUNT_NONE = 0,
};

// The parameter sets of one IDR frame in Annex B form, each behind 00 00 00 01.
typedef struct ST_PARAM_SETS {
    u8 vps[ORV_PARAM_SET_SIZE];
    s32 vpsLength;
    u8 sps[ORV_PARAM_SET_SIZE];
    s32 spsLength;
    u8 pps[ORV_PARAM_SET_SIZE];
    s32 ppsLength;
} ST_PARAM_SETS_T, *LPST_PARAM_SETS_T;

// Position of the next start code (3 or 4 bytes) at or after p, or end.
const u8* g_FindStartCode(const u8* p, const u8* end);
// Stores the H.264 SPS (7) and PPS (8), or the H.265 VPS (32), SPS (33) and
// PPS (34) of an Annex B range. A set longer than its buffer is not stored.
void g_ParseH264ParameterSets(const u8* data, s32 length, LPST_PARAM_SETS_T sets);
void g_ParseH265ParameterSets(const u8* data, s32 length, LPST_PARAM_SETS_T sets);

// Hands the channel's transport stream to its RTSP server (RTSP output).
void TsOutputCallback(const u8* data, int length, void* arg);
// Interrupt callback of every output the library opens: the exit, and for an
// SRT output the restart counter.
int MuxInterruptCallback(void* arg);
void* MuxerThreadEntry(void* arg);

class COrvtsmuxer : public COrvbase
{
public:
    COrvtsmuxer(LPST_APP_CONTEXT_T context, s32 channel);
    ~COrvtsmuxer() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    // Producers (encoder threads): 1 when the frame was queued, 0 when not.
    s32 ReceiveVideoFrame(const VENC_STREAM_S* stream);
    s32 ReceiveAudioFrame(const AUDIO_STREAM_S* stream);
    // Drops every queued frame (audio first), so an output starts fresh.
    void RefreshAVList();

    void RestartStream();
    void MuxerThreadFunc();

    // State views for the manager and the tests.
    bool IsStopped() const { return stopFlag.load() != 0; }
    bool HasOutput() const { return output.IsOpen(); }
    s32 GetChannel() const { return channel; }
    // Copies the extradata; returns its length (0 when none).
    s32 GetExtradata(u8* buffer, s32 size);
    COrvVideoFramePool& VideoPool() { return videoPool; }
    COrvAudioFramePool& AudioPool() { return audioPool; }
    // Frames written since construction (muxer thread's count).
    u64 VideoFramesWritten() const { return videoFramesWritten.load(); }
    u64 AudioFramesWritten() const { return audioFramesWritten.load(); }

private:
    void SetProgramParam(const ST_PROGRAM_PARAM_T* next);
    void SetVencParam(const ST_VENC_PARAM_T* next);
    void SetInputStatus(const ST_INPUT_STATUS_T* status);
    s32 ExtractParameterSets(const VENC_STREAM_S* stream);
    void ClearExtradata();
    void RearmStartTimer();
    void WakeMuxer();
    void WaitForFrames();

    s32 PushAudioStream(LPST_AUDIO_FRAME_T frame);
    s32 PushVideoStream(LPST_VIDEO_FRAME_T frame);
    bool StartsVideo(const ST_VIDEO_FRAME_T& frame) const;
    s64 VideoFramePeriod(AVRational tb) const;
    void CloseStream();

    s32 CreateStream2();
    AVStream* AddStream2(const ST_PROGRAM_PARAM_T& program, AVMediaType kind, AVFormatContext* oc, const u8* extradata,
                         s32 extradataLength);
    s32 CreateAVPrograme(AVFormatContext* oc);
    void SetUdpOptions(s32 mode);
    void SetMuxerOptions();
    // step 1: the output could not be opened; 2: its header not written.
    void LogStartError(s32 step, const char* what, s32 result);
    void UseFactoryWhereRefused(ST_PROGRAM_PARAM_T* prog);
    s32 RtspBasePort(const ST_STREAM_PROTOCOL_T& ports);

    std::atomic<u8> stopFlag;
    // Set by the destructor: aborts a blocking open and ends the thread.
    std::atomic<u8> quitFlag;
    s32 channel;
    // The records as the bus delivered them (main thread, under mutex) ...
    ST_PROGRAM_PARAM_T program;
    ST_INPUT_STATUS_T inputStatus;
    // The rate the channel's audio encoder runs at: it takes a status's rate
    // only within its limits, so the reported rate may not be it.
    s32 audioRate;
    s32 videoNorm;
    s32 picSizeCode;
    // ... and the copies the running output was made from (muxer thread).
    ST_PROGRAM_PARAM_T activeProgram;
    ST_INPUT_STATUS_T activeInput;
    s32 activeAudioRate;
    s32 activeNorm;
    s32 activePicSize;

    s32 tablesVersion;
    // The open output and everything that carries it; opened, written and
    // closed by the muxer thread.
    COrvChannelOutput output;
    OrvPacketPtr packet;

    // Parameter sets: written by the video producer while stopped, read by
    // the start timer and the output creation, always under extradataLock.
    std::mutex extradataLock;
    u8 extradata[ORV_EXTRADATA_SIZE];
    s32 extradataLength;
    std::atomic<s32> extradataReady;

    COrvVideoFramePool videoPool;
    COrvAudioFramePool audioPool;

    // Time stamps of the open output, in its streams' time bases; reset for
    // every output, so a new output never inherits another time base.
    s64 prevVideoTs;
    s64 prevAudioTs;
    // No video is written before the output's first key frame with its
    // parameter sets; the frames before it are counted.
    bool videoStarted;
    u32 framesBeforeKey;

    // The muxer thread sleeps here when both queues are empty; producers wake it.
    std::mutex wakeLock;
    std::condition_variable wakeCond;
    std::atomic<bool> wakePending;
    std::atomic<bool> muxerWaiting;

    // Only the main thread starts and joins the muxer thread; muxThreadBusy
    // is set from its start until its last step, so the timer never waits
    // on a thread that has not finished.
    pthread_t muxThread;
    bool muxThreadJoinable;
    std::atomic<bool> muxThreadBusy;
    std::mutex timerLock;

    s32 lastStartError;
    s64 lastStartErrorLogUs;
    u32 repeatedStartErrors;
    // What was last refused and logged, so each refusal is logged once.
    s32 refusedVideoPid;
    s32 refusedAudioPid;
    s32 refusedRtspPort;
    s64 lastDropLogUs;

    std::atomic<u64> videoFramesWritten;
    std::atomic<u64> audioFramesWritten;

    friend void TsOutputCallback(const u8* data, int length, void* arg);
    friend class COrvtsmuxerTest;  // the table tests drive the start protocol step by step
    friend int MuxInterruptCallback(void* arg);
    friend void* MuxerThreadEntry(void* arg);
};

#endif
