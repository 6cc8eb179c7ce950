#include "orvtsmuxer.h"

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <event2/event.h>

#include "orvaenclimits.h"
#include "orvmsg.h"
#include "orvparamfields.h"
#include "orvvenclimits.h"
// The media layer sits beside this folder; its library is linked by the program.
#include "sample_comm_sys.h"
#include "sdklog.h"
#include "udp.h"

std::atomic<s32> gSrtLibReset{0};
std::atomic<u32> gMuxRunningMask{0};

namespace {

const AVRational g_MicroTimeBase = {1, 1000000};
const long g_StartDelaySec = 1;
const long g_StartDelayUsec = 200000;
// A failing start retries every 1.2 s; the same failure is logged again only
// after this long.
const s64 g_StartErrorLogIntervalUs = 60LL * 1000000;
const s64 g_DropLogIntervalUs = 10LL * 1000000;
// The PID our MPEG-TS muxer gives the program map table.
const s32 kPmtPid = 0x1000;
// How far a live PCR runs behind the clock the frames were captured by. On a
// box at rest a picture reaches the muxer up to about 35 ms after it was
// taken, and a sound frame up to about 135 ms (it waits in the interleaver
// for the picture after it). The muxer adds 40 ms to every time stamp and
// wants each unit in 10 ms before it is decoded: with this the latest sound
// still has some 45 ms to spare, and a picture is shown about 190 ms after
// it was taken. Units that come later re-base the PCR's time line.
const s64 g_PcrLatencyUs = 150000;

bool IsIdrType(s32 type)
{
    return type == H264E_NALU_ISLICE || type == H265E_NALU_ISLICE;
}

s64 RescaleToStream(s64 us, AVRational timeBase)
{
    return av_rescale_q_rnd(us, g_MicroTimeBase, timeBase,
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

void StoreNal(u8* buffer, s32* length, const u8* nal, s32 nalLength)
{
    if (nalLength <= 0 || nalLength + 4 > ORV_PARAM_SET_SIZE) {
        return;
    }
    buffer[0] = 0;
    buffer[1] = 0;
    buffer[2] = 0;
    buffer[3] = 1;
    memcpy(buffer + 4, nal, nalLength);
    *length = nalLength + 4;
}

// Walks the NAL units of an Annex B range.
template <typename F>
void ForEachNal(const u8* data, s32 length, F&& onNal)
{
    const u8* end = data + length;
    const u8* p = g_FindStartCode(data, end);
    while (p < end) {
        while (p < end && *p == 0) {
            p++;
        }
        p++;  // the start code's byte 1
        if (p >= end) {
            break;
        }
        const u8* next = g_FindStartCode(p, end);
        onNal(p, static_cast<s32>(next - p));
        p = next;
    }
}

void PrintBytes(const char* label, const u8* data, s32 length)
{
    printf(label, length);
    for (s32 i = 0; i < length; i++) {
        printf("0x%02x,", data[i]);
    }
}

bool SameBytes(const u8* a, s32 aLength, const u8* b, s32 bLength)
{
    return aLength == bLength && memcmp(a, b, aLength) == 0;
}

}  // namespace

void g_SrtLibResetDecrease()
{
    s32 value = gSrtLibReset.load();
    while (value > 0 && !gSrtLibReset.compare_exchange_weak(value, value - 1)) {
    }
}

const u8* g_FindStartCode(const u8* p, const u8* end)
{
    while (p + 3 <= end) {
        if (p[0] != 0) {
            p += 1;
        } else if (p[1] != 0) {
            p += 2;
        } else if (p[2] == 1) {
            return p;
        } else if (p[2] == 0 && p + 3 < end && p[3] == 1) {
            return p;
        } else {
            p += 3;
        }
    }
    return end;
}

void g_ParseH264ParameterSets(const u8* data, s32 length, LPST_PARAM_SETS_T sets)
{
    ForEachNal(data, length, [sets](const u8* nal, s32 nalLength) {
        switch (nal[0] & 0x1F) {
        case H264E_NALU_SPS:
            StoreNal(sets->sps, &sets->spsLength, nal, nalLength);
            break;
        case H264E_NALU_PPS:
            StoreNal(sets->pps, &sets->ppsLength, nal, nalLength);
            break;
        default:
            break;
        }
    });
}

void g_ParseH265ParameterSets(const u8* data, s32 length, LPST_PARAM_SETS_T sets)
{
    ForEachNal(data, length, [sets](const u8* nal, s32 nalLength) {
        switch ((nal[0] >> 1) & 0x3F) {
        case H265E_NALU_VPS:
            StoreNal(sets->vps, &sets->vpsLength, nal, nalLength);
            break;
        case H265E_NALU_SPS:
            StoreNal(sets->sps, &sets->spsLength, nal, nalLength);
            break;
        case H265E_NALU_PPS:
            StoreNal(sets->pps, &sets->ppsLength, nal, nalLength);
            break;
        default:
            break;
        }
    });
}

void TsOutputCallback(const u8* data, int length, void* arg)
{
    COrvtsmuxer* muxer = static_cast<COrvtsmuxer*>(arg);
    if (muxer != nullptr && muxer->stopFlag.load() == 0) {
        muxer->output.FeedRtspServer(data, length);
    }
}

int MuxInterruptCallback(void* arg)
{
    COrvtsmuxer* muxer = static_cast<COrvtsmuxer*>(arg);
    if (muxer->quitFlag.load() != 0 || (muxer->context != nullptr && muxer->context->exitFlag.load() != 0)) {
        return 1;
    }
    if (muxer->output.Target().srtRestart) {
        return gSrtLibReset.load();
    }
    return 0;
}

void* MuxerThreadEntry(void* arg)
{
    COrvtsmuxer* muxer = static_cast<COrvtsmuxer*>(arg);
    muxer->MuxerThreadFunc();
    muxer->muxThreadBusy.store(false);
    return nullptr;
}

// ---------------------------------------------------------------- life

COrvtsmuxer::COrvtsmuxer(LPST_APP_CONTEXT_T context, s32 channel)
    : COrvbase(context),
      stopFlag(1),
      quitFlag(0),
      channel(channel),
      program{},
      inputStatus{},
      audioRate(kAencDefaultSampleRate),
      videoNorm(0),
      picSizeCode(PIC_D1),
      activeProgram{},
      activeInput{},
      activeAudioRate(kAencDefaultSampleRate),
      activeNorm(0),
      activePicSize(PIC_D1),
      tablesVersion(0),
      output(context, channel),
      packet(av_packet_alloc()),
      extradata{},
      extradataLength(0),
      extradataReady(0),
      videoPool(ORV_VIDEO_POOL_FRAMES, ORV_VIDEO_FRAME_CAPACITY),
      audioPool(ORV_AUDIO_POOL_FRAMES, ORV_AUDIO_FRAME_CAPACITY),
      prevVideoTs(AV_NOPTS_VALUE),
      prevAudioTs(AV_NOPTS_VALUE),
      videoStarted(false),
      framesBeforeKey(0),
      wakePending(false),
      muxerWaiting(false),
      muxThread(),
      muxThreadJoinable(false),
      muxThreadBusy(false),
      lastStartError(0),
      lastStartErrorLogUs(0),
      repeatedStartErrors(0),
      refusedVideoPid(-1),
      refusedAudioPid(-1),
      refusedRtspPort(0),
      lastDropLogUs(0),
      videoFramesWritten(0),
      audioFramesWritten(0)
{
    ORV_LOGD("Create COrvtsmuxer[%d] class!", channel);
    SendMessage(ORV_MSG_GET_PROGRAM_PARAM, &program, &this->channel);
    inputStatus.fps = 30;
    s32 state = 0;
    SendMessage(ORV_MSG_SET_MUXER_STATE, &state, &this->channel);
    RearmStartTimer();
}

COrvtsmuxer::~COrvtsmuxer()
{
    ORV_LOGD("Destroy COrvtsmuxer[%d] class!\r\n", channel);
    stopFlag.store(1);
    quitFlag.store(1);
    WakeMuxer();
    // The thread closes its own output; the pools and the server may go only
    // once it has ended.
    if (muxThreadJoinable) {
        pthread_join(muxThread, nullptr);
        muxThreadJoinable = false;
    }
    {
        std::lock_guard<std::mutex> lock(timerLock);
        StopTimer(&timerEvent);
    }
    // The output, the RTSP server and the packet go with their owners.
}

void COrvtsmuxer::RearmStartTimer()
{
    std::lock_guard<std::mutex> lock(timerLock);
    StartDelayTask(g_StartDelaySec, g_StartDelayUsec);
}

// ---------------------------------------------------------------- bus

int COrvtsmuxer::OnMessage(int id, void* data, int* arg)
{
    if (id == ORV_MSG_STOP_STREAM) {
        stopFlag.store(1);
        WakeMuxer();
        return 0;
    }
    if (data == nullptr || arg == nullptr || *arg != channel) {
        return 0;
    }
    switch (id) {
    case ORV_MSG_SET_PROGRAM_PARAM:
        SetProgramParam(static_cast<const ST_PROGRAM_PARAM_T*>(data));
        break;
    case ORV_MSG_SET_VENC_PARAM:
        SetVencParam(static_cast<const ST_VENC_PARAM_T*>(data));
        break;
    case ORV_MSG_SET_INPUT_STATUS:
        SetInputStatus(static_cast<const ST_INPUT_STATUS_T*>(data));
        break;
    default:
        break;
    }
    return 0;
}

void COrvtsmuxer::SetProgramParam(const ST_PROGRAM_PARAM_T* next)
{
    pthread_mutex_lock(&mutex);
    const bool changed = !g_IsSameProgramParam(program, *next);
    const bool encoderChanged = !g_IsSameVencParam(program.RC, next->RC);
    if (changed) {
        program = *next;
    }
    pthread_mutex_unlock(&mutex);
    if (!changed) {
        return;
    }
    RestartStream();
    if (encoderChanged) {
        // The encoder is rebuilt too: its next IDR frame brings new sets.
        ClearExtradata();
    }
}

void COrvtsmuxer::SetVencParam(const ST_VENC_PARAM_T* next)
{
    pthread_mutex_lock(&mutex);
    const bool changed = !g_IsSameVencParam(program.RC, *next);
    if (changed) {
        program.RC = *next;
    }
    pthread_mutex_unlock(&mutex);
    if (changed) {
        RestartStream();
        ClearExtradata();
    }
}

void COrvtsmuxer::SetInputStatus(const ST_INPUT_STATUS_T* status)
{
    s32 code = -1;
    switch (status->resolution) {
    case 1:
    case 2:
        code = PIC_D1;
        break;
    case 3:
        code = PIC_HD720;
        break;
    case 5:
        code = PIC_HD1080;
        break;
    default:
        break;
    }
    pthread_mutex_lock(&mutex);
    inputStatus = *status;
    if (g_AencAcceptsStatus(*status)) {
        audioRate = status->audioSR;
    }
    if (!status->vloss) {
        videoNorm = status->fps % 25 != 0 ? 1 : 0;
        if (code >= 0) {
            picSizeCode = code;
        }
    }
    pthread_mutex_unlock(&mutex);

    if (status->vloss) {
        stopFlag.store(1);
        WakeMuxer();
        return;
    }
    if (code < 0) {
        ORV_LOGE("ch%d not support size %d", channel, status->resolution);
        return;
    }
    // The encoders are rebuilt for the new input: the next IDR frame brings
    // the parameter sets of the new picture.
    RestartStream();
    ClearExtradata();
}

void COrvtsmuxer::RestartStream()
{
    s32 srtCount = ORV_SRT_COUNT_NONE;
    SendMessage(ORV_MSG_GET_SRT_COUNT, &srtCount, nullptr);
    if (output.IsOpen()) {
        if (srtCount == 0) {
            gSrtLibReset.store(1);
        } else {
            s32 value = gSrtLibReset.load();
            while (true) {
                s32 next = value != 0 ? value + 1 : srtCount;
                if (gSrtLibReset.compare_exchange_weak(value, next)) {
                    break;
                }
            }
        }
    }
    stopFlag.store(1);
    WakeMuxer();
    RearmStartTimer();
}

void COrvtsmuxer::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    const u32 bit = 1u << channel;
    ST_OUTPUT_TARGET_T next;
    pthread_mutex_lock(&mutex);
    g_MakeOutputTarget(program, channel, &next);
    const u8 vloss = inputStatus.vloss;
    pthread_mutex_unlock(&mutex);

    if (output.IsOpen()) {
        ClearExtradata();
        stopFlag.store(1);
        RearmStartTimer();
    } else if (muxThreadBusy.load()) {
        // The last thread is still finishing (or not yet made its output).
        RearmStartTimer();
    } else if (extradataReady.load() == 0 || (next.srtRestart && gSrtLibReset.load() > 0)) {
        RearmStartTimer();
        const u32 mask = gMuxRunningMask.load();
        if (mask == 0) {
            gSrtLibReset.store(0);
        } else if ((mask & bit) == 0) {
            g_SrtLibResetDecrease();
        }
    } else {
        // The previous thread has closed its output; it only has its last
        // log line left.
        if (muxThreadJoinable) {
            pthread_join(muxThread, nullptr);
            muxThreadJoinable = false;
        }
        muxThreadBusy.store(true);
        if (pthread_create(&muxThread, nullptr, MuxerThreadEntry, this) == 0) {
            muxThreadJoinable = true;
        } else {
            muxThreadBusy.store(false);
        }
    }
    if (vloss == 0) {
        ORV_LOGD("Start to creat mux-%d thread, wait... (g %d/%d)", channel, gSrtLibReset.load(),
                 gMuxRunningMask.load());
    }
}

// ---------------------------------------------------------------- producers

s32 COrvtsmuxer::ReceiveVideoFrame(const VENC_STREAM_S* stream)
{
    if (stream == nullptr || stream->pstPack == nullptr || stream->u32PackCount == 0) {
        return 0;
    }
    const VENC_PACK_S& first = stream->pstPack[0];
    const s32 type = first.DataType.enH264EType;
    if (stopFlag.load() != 0) {
        if (IsIdrType(type)) {
            ExtractParameterSets(stream);
        }
        return 0;
    }

    s64 total = 0;
    for (u32 i = 0; i < stream->u32PackCount; i++) {
        const VENC_PACK_S& pack = stream->pstPack[i];
        if (pack.u32Len > pack.u32Offset) {
            total += pack.u32Len - pack.u32Offset;
        }
    }
    if (total == 0 || total > INT32_MAX / 2) {
        return 0;
    }

    LPST_VIDEO_FRAME_T frame = videoPool.TakeFree();
    if (frame == nullptr) {
        printf("%dV", channel);
        fflush(stdout);
        return 0;
    }
    s32 grown = COrvVideoFramePool::Grow(frame, static_cast<s32>(total));
    if (grown < 0) {
        videoPool.GiveBack(frame);
        return 0;
    }
    if (grown > 0) {
        ORV_LOGD("Video reallocate buffer: %d!!!", grown);
    }
    frame->length = 0;
    for (u32 i = 0; i < stream->u32PackCount; i++) {
        const VENC_PACK_S& pack = stream->pstPack[i];
        if (pack.u32Len > pack.u32Offset) {
            s32 size = static_cast<s32>(pack.u32Len - pack.u32Offset);
            memcpy(frame->data + frame->length, pack.pu8Addr + pack.u32Offset, size);
            frame->length += size;
        }
    }
    frame->keyframe = IsIdrType(type) ? 1 : 0;
    frame->pts = static_cast<s64>(first.u64PTS);
    frame->sequence = stream->u32Seq;
    videoPool.Enqueue(frame);
    WakeMuxer();
    return 1;
}

s32 COrvtsmuxer::ReceiveAudioFrame(const AUDIO_STREAM_S* stream)
{
    if (stopFlag.load() != 0) {
        return 0;
    }
    if (stream == nullptr || stream->pStream == nullptr || stream->u32Len == 0 || stream->u32Len > INT32_MAX / 2) {
        return 0;
    }
    LPST_AUDIO_FRAME_T frame = audioPool.TakeFree();
    if (frame == nullptr) {
        printf("%dA", channel);
        fflush(stdout);
        return 0;
    }
    const s32 length = static_cast<s32>(stream->u32Len);
    s32 grown = COrvAudioFramePool::Grow(frame, length);
    if (grown < 0) {
        audioPool.GiveBack(frame);
        return 0;
    }
    if (grown > 0) {
        ORV_LOGD("Audio reallocate buffer: %d!!!", grown);
    }
    memcpy(frame->data, stream->pStream, length);
    frame->length = length;
    frame->pts = static_cast<s64>(stream->u64TimeStamp);
    frame->sequence = stream->u32Seq;
    audioPool.Enqueue(frame);
    WakeMuxer();
    return 1;
}

s32 COrvtsmuxer::ExtractParameterSets(const VENC_STREAM_S* stream)
{
    const VENC_PACK_S& first = stream->pstPack[0];
    if (first.pu8Addr == nullptr || first.u32Len <= first.u32Offset) {
        return -1;
    }
    const u8* payload = first.pu8Addr + first.u32Offset;
    const s32 length = static_cast<s32>(first.u32Len - first.u32Offset);
    const bool h264 = first.DataType.enH264EType == H264E_NALU_ISLICE;

    ST_PARAM_SETS_T sets = {};
    if (h264) {
        g_ParseH264ParameterSets(payload, length, &sets);
    } else {
        g_ParseH265ParameterSets(payload, length, &sets);
    }

    u8 next[ORV_EXTRADATA_SIZE];
    s32 nextLength = 0;
    if (!h264 && sets.vpsLength > 0) {
        memcpy(next, sets.vps, sets.vpsLength);
        nextLength = sets.vpsLength;
    }
    memcpy(next + nextLength, sets.sps, sets.spsLength);
    nextLength += sets.spsLength;
    memcpy(next + nextLength, sets.pps, sets.ppsLength);
    nextLength += sets.ppsLength;
    if (sets.spsLength == 0 || sets.ppsLength == 0) {
        // Without both sets no decoder can start; the next IDR frame is tried.
        return -1;
    }

    std::lock_guard<std::mutex> lock(extradataLock);
    // While stopped every IDR frame is looked at, so that a rebuilt encoder's
    // new sets replace the old ones before the output starts.
    if (SameBytes(extradata, extradataLength, next, nextLength)) {
        return 0;
    }
    PrintBytes("VPS(len=%d):", sets.vps, sets.vpsLength);
    printf("\n");
    PrintBytes("PPS(len=%d):", sets.pps, sets.ppsLength);
    PrintBytes("\nSPS(len=%d)", sets.sps, sets.spsLength);
    printf("\n");
    memcpy(extradata, next, nextLength);
    extradataLength = nextLength;
    extradataReady.store(1);
    return 0;
}

void COrvtsmuxer::ClearExtradata()
{
    std::lock_guard<std::mutex> lock(extradataLock);
    extradataLength = 0;
    extradataReady.store(0);
}

s32 COrvtsmuxer::GetExtradata(u8* buffer, s32 size)
{
    std::lock_guard<std::mutex> lock(extradataLock);
    if (extradataLength > size) {
        return -1;
    }
    memcpy(buffer, extradata, extradataLength);
    return extradataLength;
}

void COrvtsmuxer::RefreshAVList()
{
    ORV_LOGD("RefreshAVList ch%d", channel);
    audioPool.Flush();
    videoPool.Flush();
}

void COrvtsmuxer::WakeMuxer()
{
    wakePending.store(true);
    if (muxerWaiting.load()) {
        std::lock_guard<std::mutex> lock(wakeLock);
        wakeCond.notify_one();
    }
}

void COrvtsmuxer::WaitForFrames()
{
    // The output's PCR keeps coming while no frame does (sound that never
    // started, pictures once a second): the muxer sends what is due now and
    // says when it wants the next turn.
    const s64 tickUs = output.Tick();
    // The timeout also bounds how late the thread sees the context's exit
    // flag, which nobody signals.
    s64 waitUs = 20000;
    if (tickUs >= 0 && tickUs < waitUs) {
        waitUs = std::max<s64>(tickUs, 500);
    }
    std::unique_lock<std::mutex> lock(wakeLock);
    muxerWaiting.store(true);
    wakeCond.wait_for(lock, std::chrono::microseconds(waitUs), [this] { return wakePending.exchange(false); });
    muxerWaiting.store(false);
}

// ---------------------------------------------------------------- muxer thread

void COrvtsmuxer::MuxerThreadFunc()
{
    ORV_LOGD("Start Muxer [%d] thread[%d]", channel, static_cast<int>(syscall(SYS_gettid)));
    char name[16];
    snprintf(name, sizeof(name), "Muxer-%02d", channel);
    prctl(PR_SET_NAME, name, 0, 0, 0);

    if (CreateStream2() != 0) {
        RearmStartTimer();
        CloseStream();
        ORV_LOGD("exit Muxer[%d] Thread! gSrtLibReset=%d", channel, gSrtLibReset.load());
        return;
    }

    LPST_AUDIO_FRAME_T audio = nullptr;
    LPST_VIDEO_FRAME_T video = nullptr;
    while (context->exitFlag.load() == 0 && stopFlag.load() == 0) {
        if (audio == nullptr) {
            audio = audioPool.TakeHead();
        }
        if (video == nullptr) {
            video = videoPool.TakeHead();
        }
        if (audio != nullptr && (video == nullptr || audio->pts < video->pts)) {
            PushAudioStream(audio);
            audioPool.GiveBack(audio);
            audio = nullptr;
        } else if (video != nullptr) {
            PushVideoStream(video);
            videoPool.GiveBack(video);
            video = nullptr;
        } else {
            WaitForFrames();
        }
    }
    if (audio != nullptr) {
        audioPool.GiveBack(audio);
    }
    if (video != nullptr) {
        videoPool.GiveBack(video);
    }
    CloseStream();
    ORV_LOGD("exit Muxer[%d] Thread! gSrtLibReset=%d", channel, gSrtLibReset.load());
}

s32 COrvtsmuxer::PushAudioStream(LPST_AUDIO_FRAME_T frame)
{
    AVStream* audioStream = output.AudioStream();
    if (audioStream == nullptr || frame->length <= 0) {
        return -1;
    }
    output.NoteArrival(false, frame->pts);
    const s64 ts = RescaleToStream(frame->pts, audioStream->time_base);
    if (prevAudioTs != AV_NOPTS_VALUE && ts <= prevAudioTs) {
        // A time stamp that goes back would fail the write and restart the
        // output for nothing: the frame is dropped instead.
        return 0;
    }
    prevAudioTs = ts;

    av_packet_unref(packet.get());
    packet->data = frame->data;
    packet->size = frame->length;
    packet->stream_index = audioStream->index;
    packet->pts = ts;
    packet->dts = ts;

    int ret = output.WriteAudio(packet.get());
    if (ret == ORV_OUTPUT_FRAME_DROPPED) {
        return 0;
    }
    if (ret < 0) {
        ORV_LOGD("writing data to output file error, ch%d ret=%d", channel, ret);
        RestartStream();
        return ret;
    }
    audioFramesWritten.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A decoder that joins a new output (or still holds the sets of another
// picture size) can only start on a key frame that brings its parameter sets.
bool COrvtsmuxer::StartsVideo(const ST_VIDEO_FRAME_T& frame) const
{
    if (!frame.keyframe) {
        return false;
    }
    ST_PARAM_SETS_T sets = {};
    if (activeProgram.RC.ENC_TYPE == ORV_ENC_TYPE_H265) {
        g_ParseH265ParameterSets(frame.data, frame.length, &sets);
        return sets.vpsLength > 0 && sets.spsLength > 0 && sets.ppsLength > 0;
    }
    g_ParseH264ParameterSets(frame.data, frame.length, &sets);
    return sets.spsLength > 0 && sets.ppsLength > 0;
}

// One period of the encoder's output, in the time base tb.
s64 COrvtsmuxer::VideoFramePeriod(AVRational tb) const
{
    s32 inputRate = 0, outputRate = 0;
    g_VencFrameRates(activeInput, activeProgram.RC.FPS, &inputRate, &outputRate);
    return av_rescale_q(1, AVRational{1, outputRate > 0 ? outputRate : 30}, tb);
}

s32 COrvtsmuxer::PushVideoStream(LPST_VIDEO_FRAME_T frame)
{
    AVStream* videoStream = output.VideoStream();
    if (videoStream == nullptr || frame->length <= 0) {
        return -1;
    }
    output.NoteArrival(true, frame->pts);
    if (!videoStarted) {
        if (!StartsVideo(*frame)) {
            framesBeforeKey++;
            return 0;
        }
        videoStarted = true;
        if (framesBeforeKey > 0) {
            ORV_LOGD("ch%d video starts at key frame %u, %u frames before it dropped", channel, frame->sequence,
                     framesBeforeKey);
        }
    }
    const AVRational tb = videoStream->time_base;
    const s64 ts = RescaleToStream(frame->pts, tb);
    s64 dts;
    if (prevVideoTs == AV_NOPTS_VALUE) {
        // One frame period before the first frame, in this output's time base.
        const s32 fps = activeInput.fps > 0 ? activeInput.fps : 30;
        dts = ts - av_rescale_q(1, AVRational{1, fps}, tb);
    } else if (ts <= prevVideoTs) {
        s64 now = g_GetTimeUs();
        if (now - lastDropLogUs >= g_DropLogIntervalUs) {
            lastDropLogUs = now;
            ORV_LOGD("ch%d video frame %u dropped: time stamp not after the previous one", channel, frame->sequence);
        }
        return 0;
    } else {
        dts = prevVideoTs;
        // After pictures were dropped (a busy encoder, a rebuild) the previous
        // picture lies several periods back: the interleaver would send this
        // one that much ahead of the sound of its moment. It is decoded one
        // frame period before it is shown instead, as at the regular pace.
        const s64 period = VideoFramePeriod(tb);
        if (ts - prevVideoTs > period + period / 2) {
            dts = ts - period;
        }
    }
    prevVideoTs = ts;

    av_packet_unref(packet.get());
    packet->data = frame->data;
    packet->size = frame->length;
    packet->stream_index = videoStream->index;
    packet->flags = frame->keyframe ? AV_PKT_FLAG_KEY : 0;
    packet->pts = ts;
    packet->dts = dts;
    int ret = output.Write(packet.get());
    if (ret < 0) {
        fprintf(stderr, "Error during writing v data to output file. Error code: %x\n", ret);
        RestartStream();
        return ret;
    }
    videoFramesWritten.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void COrvtsmuxer::CloseStream()
{
    output.Close();
    s32 state = 0;
    SendMessage(ORV_MSG_SET_MUXER_STATE, &state, &channel);
    g_SrtLibResetDecrease();
    gMuxRunningMask.fetch_and(~(1u << channel));
}

// ---------------------------------------------------------------- output creation

// "ch%d error 1" (the byte channel) and "ch%d error 2" (the header) are the
// lines a failed start leaves; what failed and how goes on a progress line
// after it. An output that keeps failing the same way is reported once a
// minute, with the count of the starts that failed in between.
void COrvtsmuxer::LogStartError(s32 step, const char* what, s32 result)
{
    const s32 key = result ^ (step << 28);
    s64 now = g_GetTimeUs();
    if (key == lastStartError && now - lastStartErrorLogUs < g_StartErrorLogIntervalUs) {
        repeatedStartErrors++;
        return;
    }
    ORV_LOGE("ch%d error %d", channel, step);
    if (repeatedStartErrors > 0) {
        ORV_LOGD("ch%d output start: %s (%#x; %u more times since the last report)", channel, what, result,
                 repeatedStartErrors);
    } else {
        ORV_LOGD("ch%d output start: %s (%#x)", channel, what, result);
    }
    lastStartError = key;
    lastStartErrorLogUs = now;
    repeatedStartErrors = 0;
}

// A stored record may hold what no output can carry (a file edited by hand
// or written by an older firmware); such values give way to the channel's
// factory ones for this start only, so the stored record stays as it is and
// a correction through the web still applies.
void COrvtsmuxer::UseFactoryWhereRefused(ST_PROGRAM_PARAM_T* prog)
{
    ST_PROGRAM_PARAM_T factory;
    memset(&factory, 0, sizeof(factory));
    g_SetParamDefaults(g_ProgramParamRecord, &factory, channel);

    // The PMT goes out on 0x1000, and each stream needs a PID of its own.
    const bool pidsRefused = prog->VIDEO == kPmtPid || prog->AUDIO == kPmtPid || prog->VIDEO == prog->AUDIO;
    if (pidsRefused) {
        if (prog->VIDEO != refusedVideoPid || prog->AUDIO != refusedAudioPid) {
            ORV_LOGE("ch%d VIDEOPID %d and AUDIOPID %d can't be carried, factory PIDs %d and %d used", channel,
                     prog->VIDEO, prog->AUDIO, factory.VIDEO, factory.AUDIO);
            refusedVideoPid = prog->VIDEO;
            refusedAudioPid = prog->AUDIO;
        }
        prog->VIDEO = factory.VIDEO;
        prog->AUDIO = factory.AUDIO;
    }
    // The encoder starts with its factory settings when it can't take the
    // stored ones (and says so); the stream's codec and rates follow it.
    if (g_CheckVencParam(&prog->RC, nullptr, 0) != 0) {
        prog->RC = factory.RC;
    }
}

// Channel n's RTSP server listens on the base port + n: a base whose second
// port is no port is refused here, where it is used.
s32 COrvtsmuxer::RtspBasePort(const ST_STREAM_PROTOCOL_T& ports)
{
    if (ports.RTSPPORT >= 1 && ports.RTSPPORT < 65535) {
        refusedRtspPort = 0;
        return ports.RTSPPORT;
    }
    ST_STREAM_PROTOCOL_T factory;
    memset(&factory, 0, sizeof(factory));
    g_SetParamDefaults(g_StreamProtocolRecord, &factory, 0);
    if (ports.RTSPPORT != refusedRtspPort) {
        ORV_LOGE("ch%d RTSPPORT %d refused (channel 2 listens on it + 1), factory port %d used", channel,
                 ports.RTSPPORT, factory.RTSPPORT);
        refusedRtspPort = ports.RTSPPORT;
    }
    return factory.RTSPPORT;
}

s32 COrvtsmuxer::CreateStream2()
{
    ORV_LOGD("tsmuxer[%d] Create stream2.", channel);
    ST_STREAM_PROTOCOL_T ports = {8080, 8554};
    SendMessage(ORV_MSG_GET_STREAM_PROTOCOL, &ports, nullptr);

    pthread_mutex_lock(&mutex);
    activeProgram = program;
    activeInput = inputStatus;
    activeAudioRate = audioRate;
    UseFactoryWhereRefused(&activeProgram);
    activeNorm = videoNorm;
    activePicSize = picSizeCode;
    pthread_mutex_unlock(&mutex);
    prevVideoTs = AV_NOPTS_VALUE;
    prevAudioTs = AV_NOPTS_VALUE;
    videoStarted = false;
    framesBeforeKey = 0;

    ST_OUTPUT_TARGET_T target;
    if (g_MakeOutputTarget(activeProgram, channel, &target) != 0) {
        LogStartError(1, "invalid destination, port or latency", AVERROR(EINVAL));
        return AVERROR(EINVAL);
    }
    const AVIOInterruptCB interrupt = {MuxInterruptCallback, this};
    int ret = output.Allocate(target, interrupt);
    if (ret == AVERROR_MUXER_NOT_FOUND) {
        LogStartError(1, "output format not available", ret);
        return ret;
    }
    if (ret < 0) {
        LogStartError(1, "no output context", ret);
        return ret;
    }
    AVFormatContext* oc = output.Context();

    if (target.hasProgram && CreateAVPrograme(oc) != 0) {
        return AVERROR(ENOMEM);
    }
    if (target.udpMode >= 0) {
        SetUdpOptions(target.udpMode);
    }
    output.StartRtspServer(RtspBasePort(ports));

    u8 sets[ORV_EXTRADATA_SIZE];
    s32 setsLength = GetExtradata(sets, sizeof(sets));
    AVStream* videoStream = AddStream2(activeProgram, AVMEDIA_TYPE_VIDEO, oc, sets, setsLength);
    AVStream* audioStream = AddStream2(activeProgram, AVMEDIA_TYPE_AUDIO, oc, nullptr, 0);
    if (videoStream == nullptr || audioStream == nullptr) {
        return AVERROR(ENOMEM);
    }
    output.KeepStreams(videoStream, audioStream);
    av_dump_format(oc, 0, target.url, 1);

    ret = output.OpenSink(TsOutputCallback, this);
    if (ret < 0) {
        LogStartError(1, "byte channel not opened", ret);
        return ret;
    }

    SetMuxerOptions();
    ret = output.WriteHeader();
    if (ret < 0) {
        LogStartError(2, "header not written", ret);
        return ret;
    }
    lastStartError = 0;
    repeatedStartErrors = 0;

    // The queues are emptied while the producers still store nothing, so the
    // key frame the encoder is asked for below is never emptied with them.
    RefreshAVList();
    stopFlag.store(0);
    gMuxRunningMask.fetch_or(1u << channel);
    s32 state = 1;
    SendMessage(ORV_MSG_SET_MUXER_STATE, &state, &channel);
    return ret;
}

AVStream* COrvtsmuxer::AddStream2(const ST_PROGRAM_PARAM_T& prog, AVMediaType kind, AVFormatContext* oc, const u8* sets,
                                  s32 setsLength)
{
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (st == nullptr) {
        ORV_LOGE("Call av_new_stream function failed!");
        return nullptr;
    }
    AVCodecParameters* par = st->codecpar;
    par->codec_type = kind;
    par->codec_tag = 0;
    if (kind == AVMEDIA_TYPE_VIDEO) {
        par->codec_id = prog.RC.ENC_TYPE == ORV_ENC_TYPE_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        par->bit_rate = static_cast<int64_t>(prog.RC.VBPS) * 1000;
        SIZE_S size = {0, 0};
        if (SAMPLE_COMM_SYS_GetPicSize(activeNorm, activePicSize, &size) == 0) {
            par->width = static_cast<int>(size.u32Width);
            par->height = static_cast<int>(size.u32Height);
        }
        par->format = AV_PIX_FMT_YUV420P;
        if (sets != nullptr && setsLength > 0) {
            par->extradata = static_cast<uint8_t*>(av_mallocz(setsLength + AV_INPUT_BUFFER_PADDING_SIZE));
            if (par->extradata != nullptr) {
                memcpy(par->extradata, sets, setsLength);
                par->extradata_size = setsLength;
            }
        }
        st->id = prog.VIDEO;
        if (oc->oformat->flags & AVFMT_GLOBALHEADER) {
            printf("set video GLOBAL_HEADER\n");
        }
    } else {
        par->codec_id = AV_CODEC_ID_AAC;
        par->profile = FF_PROFILE_AAC_LOW;
        par->bit_rate = 48000;
        par->sample_rate = activeAudioRate;
        av_channel_layout_default(&par->ch_layout, 2);
        par->frame_size = 1024;
        st->id = prog.AUDIO;
    }
    st->time_base = g_MicroTimeBase;
    // No effect when the output has no program.
    av_program_add_stream_index(oc, prog.PROGRAM, st->index);
    return st;
}

// Converts a UTF-8 name to GB2312 behind the DVB character-table byte 0x13.
static void ConvertName(const char* name, size_t nameSize, char* out, size_t outSize)
{
    char in[1024];
    size_t inLeft = strnlen(name, nameSize);
    if (inLeft >= sizeof(in)) {
        inLeft = sizeof(in) - 1;
    }
    memcpy(in, name, inLeft);
    in[inLeft] = '\0';
    memset(out, 0, outSize);
    out[0] = 0x13;
    size_t outLeft = outSize - 2;
    g_ConvertFromUtf8("GB2312", in, &inLeft, out + 1, &outLeft);
}

s32 COrvtsmuxer::CreateAVPrograme(AVFormatContext* oc)
{
    const bool gb2312 = context != nullptr && context->language == 1;
    AVProgram* avProgram = av_new_program(oc, activeProgram.PROGRAM);
    if (avProgram == nullptr) {
        ORV_LOGE("Call av_new_program function failed!");
        return -1;
    }
    char serviceName[1024];
    char provider[1024];
    if (gb2312) {
        ConvertName(activeProgram.SERVICENAME, sizeof(activeProgram.SERVICENAME), serviceName, sizeof(serviceName));
        ConvertName(activeProgram.SERVICEPROVIDER, sizeof(activeProgram.SERVICEPROVIDER), provider, sizeof(provider));
    } else {
        snprintf(serviceName, sizeof(serviceName), "%.*s", static_cast<int>(sizeof(activeProgram.SERVICENAME)),
                 activeProgram.SERVICENAME);
        snprintf(provider, sizeof(provider), "%.*s", static_cast<int>(sizeof(activeProgram.SERVICEPROVIDER)),
                 activeProgram.SERVICEPROVIDER);
    }
    char serviceId[16];
    snprintf(serviceId, sizeof(serviceId), "%d", activeProgram.PROGRAM);
    for (AVDictionary** metadata : {&avProgram->metadata, &oc->metadata}) {
        av_dict_set(metadata, "service_name", serviceName, 0);
        av_dict_set(metadata, "service_provider", provider, 0);
        av_dict_set(metadata, "serviceid", serviceId, 0);
    }
    return 0;
}

void COrvtsmuxer::SetUdpOptions(s32 mode)
{
    // The RTSP feed's callback and argument are typed members of the byte
    // channel (given at its opening), never integer options.
    av_dict_set_int(g_OutPtr(output.ProtocolOptions()), "sendByFFmpeg", mode, 0);
}

void COrvtsmuxer::SetMuxerOptions()
{
    COrvOutPtr<AVDictionary, OrvDictionaryFree> options(output.MuxerOptions());
    if (output.Target().flvOptions) {
        av_dict_set_int(options, "flvflags", 1, 0);
        return;
    }
    av_dict_set_int(options, "mpegts_transport_stream_id", activeProgram.TSID, 0);
    av_dict_set_int(options, "mpegts_original_network_id", activeProgram.ONID, 0);
    av_dict_set_int(options, "mpegts_network_id", activeProgram.NID, 0);
    if (context != nullptr && context->language == 1) {
        char netname[1024];
        ConvertName(activeProgram.NETWORKNAME, sizeof(activeProgram.NETWORKNAME), netname, sizeof(netname));
        av_dict_set(options, "netname", netname, 0);
    } else {
        char netname[sizeof(activeProgram.NETWORKNAME) + 1];
        snprintf(netname, sizeof(netname), "%.*s", static_cast<int>(sizeof(activeProgram.NETWORKNAME)),
                 activeProgram.NETWORKNAME);
        av_dict_set(options, "netname", netname, 0);
    }
    av_dict_set_int(options, "mpegts_service_type", activeProgram.RC.ENC_TYPE == ORV_ENC_TYPE_H265 ? 0x1F : 0x19, 0);
    tablesVersion = (tablesVersion + 1) % 32;
    av_dict_set_int(options, "tables_version", tablesVersion, 0);
    av_dict_set_int(options, "disable_psi", 0, 0);
    av_dict_set_int(options, "pcr_by_audio", 1, 0);
    // Each output is a new stream to its receivers: counters from 0 and a
    // clock that jumps. The first packet of every PID says so, so that no
    // receiver counts the restart as lost packets.
    av_dict_set(options, "mpegts_flags", "+initial_discontinuity", 0);
    // A receiver recovers the encoder's clock from the PCR: it tells the
    // clock the frames were stamped by, at the moment its packet leaves.
    av_dict_set(options, "pcr_clock", "monotonic", 0);
    av_dict_set_int(options, "pcr_latency", g_PcrLatencyUs, 0);
    av_dict_set_int(options, "datagram_packets", output.Target().datagramPackets, 0);
    // The RTP wrapper has no options of its own: it hands its inner MPEG-TS
    // muxer the output's metadata as options, so the channel's transport
    // settings go there too.
    if (output.Context() != nullptr) {
        AVDictionary** set = options;
        av_dict_copy(&output.Context()->metadata, *set, 0);
    }
}
