/*
 * Runs registered external audio encoders on PCM frames and queues the coded output for readers. A
 * registered encoder is stored by handle; creating a channel copies the encoder for its payload
 * type, opens it and publishes the channel. Frames come from the API's send call or from the
 * capture side through SocAencPushFrame, and both paths code through EncodeFrame. A reader moves a
 * queued frame into the held list until it releases it, and each channel's eventfd mirrors whether
 * its queue is non-empty. Locks are taken in the order coding, then channel, then global, and
 * SetReady and CloseChn rely on that order.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mpi_audio.h"
#include "socaudio.h"
#include "socdropcount.h"
#include "socframe.h"
#include "socstate.h"

// Audio encoders: each channel runs the external encoder registered for its
// payload type on the frames of the input bound to it.
namespace {

// One coded frame: its bytes copied out of the encoder's buffer, the input frame's timestamp, and
// the channel's sequence number.
struct ST_AENC_OUT_T {
    std::vector<HI_U8> data;
    HI_U64 pts = 0;
    HI_U32 seq = 0;
};

struct ST_AENC_CHN_T {
    explicit ST_AENC_CHN_T(int chn) : late("aenc", chn) {}

    // Frames from the bound input that left later than the hardware's would.
    CSocDropCount late;
    // One frame is coded at a time, and the encoder (handle, outBuf) stays
    // open while it is. The coding runs outside the channel's lock, so that
    // the reader takes the frames already done meanwhile, as from the
    // hardware's stream buffer.
    std::mutex coding;
    // Guards attr, queue, held, seq and closed.
    std::mutex mutex;
    // Signalled when EncodeFrame queues a frame, waking GetStream.
    std::condition_variable cv;
    AENC_CHN_ATTR_S attr{};
    AENC_ENCODER_S encoder{};
    // Set by pfnOpenEncoder at creation and cleared by CloseChn.
    HI_VOID* handle = nullptr;
    // Sized to the encoder's u32MaxFrmLen; each frame is coded here, then its first len bytes are
    // copied into a queued frame.
    std::vector<HI_U8> outBuf;
    // Coded frames not yet read, oldest first.
    std::deque<std::unique_ptr<ST_AENC_OUT_T>> queue;
    // Frames given out by GetStream, kept until ReleaseStream so the pointer the reader got still
    // points at their bytes; they count against u32BufSize with the queue.
    std::vector<std::unique_ptr<ST_AENC_OUT_T>> held;
    // Next sequence number; it grows only when a frame is queued, which SocAencPushFrame uses to
    // see whether anything was delivered.
    HI_U32 seq = 0;
    // Once set, EncodeFrame refuses frames and GetStream reports the channel gone after the queue
    // is empty.
    bool closed = false;
};

struct ST_AENC_T {
    std::mutex mutex;
    std::map<int, std::shared_ptr<ST_AENC_CHN_T>> chns;
    // AencReset clears this map but not nextHandle, so handles keep counting up across resets.
    std::map<HI_S32, AENC_ENCODER_S> encoders;  // by handle
    HI_S32 nextHandle = 0;
    // One eventfd per channel id, -1 until GetFd makes it; it may exist before or after the
    // channel itself.
    int fds[AENC_MAX_CHN_NUM];
    // Whether the descriptor's counter is currently raised, so SetReady moves it only on a real
    // change.
    bool fdReady[AENC_MAX_CHN_NUM];
    // Frames a reader still held when their channel closed, kept beyond the channel; at most 64,
    // oldest dropped first.
    std::deque<std::unique_ptr<ST_AENC_OUT_T>> orphans;
    bool hooksAdded = false;

    ST_AENC_T()
    {
        // -1 marks a slot with no descriptor, which SetReady and AencReset skip.
        std::fill(std::begin(fds), std::end(fds), -1);
        std::fill(std::begin(fdReady), std::end(fdReady), false);
    }
};

ST_AENC_T& Aenc()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_AENC_T* s_aenc = new ST_AENC_T;
    return *s_aenc;
}

// Called with the channel's lock held: the descriptor is readable exactly
// while a frame is queued.
void SetReady(int chn, bool ready)
{
    // Writing 1 makes the eventfd readable; a read takes the whole counter back to 0. The flag
    // changes only after a full 8-byte transfer, so a failed call is retried on the next change.
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    int fd = a.fds[chn];
    if (fd < 0 || a.fdReady[chn] == ready)
        return;
    uint64_t one = 1;
    if (ready ? write(fd, &one, sizeof(one)) == sizeof(one) : read(fd, &one, sizeof(one)) == sizeof(one))
        a.fdReady[chn] = ready;
}

// Closes the channel's encoder and drops its frames; the channel's coding
// lock and its lock are held.
void CloseChn(int chn, ST_AENC_CHN_T& c)
{
    // closed makes a second close, from teardown after destroy, skip the encoder.
    if (!c.closed && c.encoder.pfnCloseEncoder != nullptr && c.handle != nullptr)
        c.encoder.pfnCloseEncoder(c.handle);
    c.closed = true;
    c.handle = nullptr;
    c.queue.clear();
    c.late.Flush();
    SetReady(chn, false);
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    // Held frames move to the global list under its lock, after the channel's lock, keeping the
    // lock order.
    for (auto& s : c.held)
        a.orphans.push_back(std::move(s));
    while (a.orphans.size() > 64)
        a.orphans.pop_front();
    c.held.clear();
}

// Swaps the whole map out under the global lock, then closes each channel with only its own locks
// held, since CloseChn takes the global lock itself.
void AencTeardown()
{
    std::map<int, std::shared_ptr<ST_AENC_CHN_T>> chns;
    {
        ST_AENC_T& a = Aenc();
        std::lock_guard<std::mutex> lock(a.mutex);
        chns.swap(a.chns);
    }
    for (auto& kv : chns) {
        std::lock_guard<std::mutex> coding(kv.second->coding);
        std::lock_guard<std::mutex> lock(kv.second->mutex);
        CloseChn(kv.first, *kv.second);
    }
}

// Forgets registered encoders, closes every descriptor and drops orphaned frames; channels
// themselves are closed by AencTeardown.
void AencReset()
{
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.encoders.clear();
    for (int i = 0; i < AENC_MAX_CHN_NUM; ++i) {
        if (a.fds[i] >= 0)
            close(a.fds[i]);
        a.fds[i] = -1;
        a.fdReady[i] = false;
    }
    a.orphans.clear();
}

// Called with the global lock held, so the hooks are added once.
void EnsureHooks(ST_AENC_T& a)
{
    if (!a.hooksAdded) {
        a.hooksAdded = true;
        CSocState::AddTeardown(AencTeardown);
        CSocState::AddReset(AencReset);
    }
}

// Returns a shared pointer, so the channel stays alive for the caller even if DestroyChn removes
// it from the map meanwhile.
std::shared_ptr<ST_AENC_CHN_T> FindChn(AENC_CHN chn, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    if (chn < 0 || chn >= AENC_MAX_CHN_NUM) {
        *ret = HI_ERR_AENC_INVALID_CHNID;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = HI_ERR_AENC_SYS_NOTREADY;
        return nullptr;
    }
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.chns.find(chn);
    if (it == a.chns.end()) {
        *ret = HI_ERR_AENC_UNEXIST;
        return nullptr;
    }
    return it->second;
}

// Encodes one frame into the channel's queue; the channel's coding lock and
// its lock (lock) are held, the lock let go while the encoder codes.
HI_S32 EncodeFrame(int chn, ST_AENC_CHN_T& c, const AUDIO_FRAME_S& frame, std::unique_lock<std::mutex>& lock)
{
    if (c.closed)
        return HI_ERR_AENC_UNEXIST;
    HI_U32 len = 0;
    // With the channel lock released, readers can take and release frames during coding; the
    // coding lock still keeps other frames and CloseChn out, so handle stays open.
    lock.unlock();
    HI_S32 ret = c.encoder.pfnEncodeFrm(c.handle, &frame, c.outBuf.data(), &len);
    lock.lock();
    if (ret != HI_SUCCESS)
        return ret;
    // The encoder kept the frame without output: success, but seq is unchanged and nothing is
    // queued.
    if (len == 0)
        return HI_SUCCESS;
    if (len > c.outBuf.size())
        return HI_ERR_AENC_ILLEGAL_PARAM;
    // Held frames count too: with u32BufSize 2, one queued and one held, the next frame is refused
    // as full.
    if (c.queue.size() + c.held.size() >= c.attr.u32BufSize)
        return HI_DEF_ERR(HI_ID_AENC, EN_ERR_BUF_FULL);
    auto out = std::make_unique<ST_AENC_OUT_T>();
    out->data.assign(c.outBuf.begin(), c.outBuf.begin() + len);
    out->pts = frame.u64TimeStamp;
    out->seq = c.seq++;
    c.queue.push_back(std::move(out));
    // The descriptor is raised before readers wake, so a poller and a waiter see the same frame.
    SetReady(chn, true);
    c.cv.notify_all();
    return HI_SUCCESS;
}

}  // namespace

// Called by the capture thread for each frame bound to this channel; failures are not reported
// back to it.
void SocAencPushFrame(int chn, const AUDIO_FRAME_S& frame, uint64_t periodUs)
{
    HI_S32 ret;
    std::shared_ptr<ST_AENC_CHN_T> c = FindChn(chn, &ret);
    if (!c)
        return;
    std::lock_guard<std::mutex> coding(c->coding);
    std::unique_lock<std::mutex> lock(c->mutex);
    HI_U32 seq = c->seq;
    if (EncodeFrame(chn, *c, frame, lock) != HI_SUCCESS || c->seq == seq)
        return;  // nothing delivered (the coder's look-ahead, or no room)
    // The hardware hands each frame on within the frame's time of its
    // capture: one that leaves later (the capture or the coding lost the
    // processor) is told, as the video encoder tells its late pictures.
    uint64_t left = SocNowUs();
    // Example: timestamp 1,000,000 µs, period 21,333 µs, left at 1,030,000 µs gives 8,667 µs late.
    if (left > frame.u64TimeStamp + periodUs)
        c->late.Late(left - frame.u64TimeStamp - periodUs);
}

// Needs all three callbacks and a maximum frame length of 1 to 65,536 bytes; only one encoder may
// be registered per payload type.
HI_S32 HI_MPI_AENC_RegisterEncoder(HI_S32* ps32Handle, const AENC_ENCODER_S* pstEncoder)
{
    SOC_ENTER("HI_MPI_AENC_RegisterEncoder", pstEncoder ? pstEncoder->enType : -1);
    if (ps32Handle == nullptr || pstEncoder == nullptr)
        return HI_ERR_AENC_NULL_PTR;
    if (pstEncoder->pfnOpenEncoder == nullptr || pstEncoder->pfnEncodeFrm == nullptr ||
        pstEncoder->pfnCloseEncoder == nullptr || pstEncoder->u32MaxFrmLen == 0 || pstEncoder->u32MaxFrmLen > 64 * 1024)
        return HI_ERR_AENC_ILLEGAL_PARAM;
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    EnsureHooks(a);
    for (auto& kv : a.encoders)
        if (kv.second.enType == pstEncoder->enType)
            return HI_ERR_AENC_EXIST;
    HI_S32 handle = a.nextHandle++;
    a.encoders[handle] = *pstEncoder;
    *ps32Handle = handle;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AENC_UnRegisterEncoder(HI_S32 s32Handle)
{
    SOC_ENTER("HI_MPI_AENC_UnRegisterEncoder", s32Handle);
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.encoders.find(s32Handle);
    if (it == a.encoders.end())
        return HI_ERR_AENC_UNEXIST;
    // Refused while any channel still uses this payload type.
    for (auto& kv : a.chns)
        if (kv.second->attr.enType == it->second.enType)
            return HI_ERR_AENC_NOT_PERM;
    a.encoders.erase(it);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AENC_CreateChn(AENC_CHN AeChn, const AENC_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_AENC_CreateChn", AeChn);
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN_NUM)
        return HI_ERR_AENC_INVALID_CHNID;
    if (!CSocState::SysReady())
        return HI_ERR_AENC_SYS_NOTREADY;
    if (pstAttr == nullptr || pstAttr->pValue == nullptr)
        return HI_ERR_AENC_NULL_PTR;
    // u32BufSize, from 2 to 50, caps queued plus held frames; the frame size must be 80 to 2048
    // points.
    if (pstAttr->u32BufSize < 2 || pstAttr->u32BufSize > 50 || pstAttr->u32PtNumPerFrm < 80 ||
        pstAttr->u32PtNumPerFrm > 2048)
        return HI_ERR_AENC_ILLEGAL_PARAM;
    auto c = std::make_shared<ST_AENC_CHN_T>(AeChn);
    {
        ST_AENC_T& a = Aenc();
        std::lock_guard<std::mutex> lock(a.mutex);
        EnsureHooks(a);
        if (a.chns.count(AeChn))
            return HI_ERR_AENC_EXIST;
        bool found = false;
        // Registration refuses duplicate types, so at most one encoder matches.
        for (auto& kv : a.encoders) {
            if (kv.second.enType == pstAttr->enType) {
                c->encoder = kv.second;
                found = true;
            }
        }
        if (!found)
            return HI_ERR_AENC_NOT_SUPPORT;
    }
    c->attr = *pstAttr;
    c->outBuf.resize(c->encoder.u32MaxFrmLen);
    // The encoder's own refusal is the channel's.
    HI_S32 ret = c->encoder.pfnOpenEncoder(pstAttr->pValue, &c->handle);
    if (ret != HI_SUCCESS)
        return ret;
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.chns.count(AeChn)) {
        c->encoder.pfnCloseEncoder(c->handle);
        return HI_ERR_AENC_EXIST;
    }
    a.chns[AeChn] = c;
    return HI_SUCCESS;
}

// The channel leaves the map first so new calls fail to find it; taking the coding lock then waits
// out any frame being coded before the encoder is closed.
HI_S32 HI_MPI_AENC_DestroyChn(AENC_CHN AeChn)
{
    SOC_ENTER("HI_MPI_AENC_DestroyChn", AeChn);
    HI_S32 ret;
    std::shared_ptr<ST_AENC_CHN_T> c = FindChn(AeChn, &ret);
    if (!c)
        return ret;
    {
        ST_AENC_T& a = Aenc();
        std::lock_guard<std::mutex> lock(a.mutex);
        a.chns.erase(AeChn);
    }
    std::lock_guard<std::mutex> coding(c->coding);
    std::lock_guard<std::mutex> lock(c->mutex);
    CloseChn(AeChn, *c);
    return HI_SUCCESS;
}

// The echo-cancellation frame is ignored.
HI_S32 HI_MPI_AENC_SendFrame(AENC_CHN AeChn, const AUDIO_FRAME_S* pstFrm, const HI_VOID* pstAecFrm)
{
    (void)pstAecFrm;
    SOC_ENTER("HI_MPI_AENC_SendFrame", AeChn);
    HI_S32 ret;
    std::shared_ptr<ST_AENC_CHN_T> c = FindChn(AeChn, &ret);
    if (!c)
        return ret;
    if (pstFrm == nullptr || pstFrm->pVirAddr[0] == nullptr)
        return HI_ERR_AENC_NULL_PTR;
    std::lock_guard<std::mutex> coding(c->coding);
    std::unique_lock<std::mutex> lock(c->mutex);
    return EncodeFrame(AeChn, *c, *pstFrm, lock);
}

// s32MilliSec -1 waits until a frame or close, 0 polls, and a positive value waits up to that many
// milliseconds.
HI_S32 HI_MPI_AENC_GetStream(AENC_CHN AeChn, AUDIO_STREAM_S* pstStream, HI_S32 s32MilliSec)
{
    SOC_ENTER("HI_MPI_AENC_GetStream", AeChn);
    HI_S32 ret;
    std::shared_ptr<ST_AENC_CHN_T> c = FindChn(AeChn, &ret);
    if (!c)
        return ret;
    if (pstStream == nullptr)
        return HI_ERR_AENC_NULL_PTR;
    if (s32MilliSec < -1)
        return HI_ERR_AENC_ILLEGAL_PARAM;
    std::unique_lock<std::mutex> lock(c->mutex);
    auto has = [&] { return !c->queue.empty() || c->closed; };
    if (s32MilliSec < 0)
        c->cv.wait(lock, has);
    else
        c->cv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), has);
    // An empty queue after the wait means timeout, or a closed channel.
    if (c->queue.empty())
        return c->closed ? HI_ERR_AENC_UNEXIST : HI_ERR_AENC_BUF_EMPTY;
    std::unique_ptr<ST_AENC_OUT_T> s = std::move(c->queue.front());
    c->queue.pop_front();
    pstStream->pStream = s->data.data();
    // The address cycles through 64 slots 0x1000 apart by sequence number; seq 65 gives
    // 0x88001000.
    pstStream->u32PhyAddr = 0x88000000u + (s->seq % 64) * 0x1000u;
    pstStream->u32Len = static_cast<HI_U32>(s->data.size());
    pstStream->u64TimeStamp = s->pts;
    pstStream->u32Seq = s->seq;
    c->held.push_back(std::move(s));
    // Clear the descriptor only once the last queued frame is taken.
    if (c->queue.empty())
        SetReady(AeChn, false);
    return HI_SUCCESS;
}

// Frames may be released in any order; both the sequence number and the data pointer must match a
// held frame.
HI_S32 HI_MPI_AENC_ReleaseStream(AENC_CHN AeChn, const AUDIO_STREAM_S* pstStream)
{
    SOC_ENTER("HI_MPI_AENC_ReleaseStream", AeChn);
    HI_S32 ret;
    std::shared_ptr<ST_AENC_CHN_T> c = FindChn(AeChn, &ret);
    if (!c)
        return ret;
    if (pstStream == nullptr)
        return HI_ERR_AENC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    for (auto it = c->held.begin(); it != c->held.end(); ++it) {
        if ((*it)->seq == pstStream->u32Seq && (*it)->data.data() == pstStream->pStream) {
            c->held.erase(it);
            return HI_SUCCESS;
        }
    }
    return HI_ERR_AENC_ILLEGAL_PARAM;
}

// Creates the descriptor on first call and returns the same one afterwards, also for a channel not
// yet created.
HI_S32 HI_MPI_AENC_GetFd(AENC_CHN AeChn)
{
    SOC_ENTER("HI_MPI_AENC_GetFd", AeChn);
    if (AeChn < 0 || AeChn >= AENC_MAX_CHN_NUM)
        return HI_ERR_AENC_INVALID_CHNID;
    std::shared_ptr<ST_AENC_CHN_T> c;
    {
        ST_AENC_T& a = Aenc();
        std::lock_guard<std::mutex> lock(a.mutex);
        EnsureHooks(a);
        if (a.fds[AeChn] >= 0)
            return a.fds[AeChn];
        // Non-blocking, so SetReady's read cannot block.
        a.fds[AeChn] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        a.fdReady[AeChn] = false;
        if (a.fds[AeChn] < 0)
            return HI_ERR_AENC_NOMEM;
        auto it = a.chns.find(AeChn);
        if (it != a.chns.end())
            c = it->second;
    }
    // The global lock was let go first, since SetReady takes it after the channel lock; this
    // raises the new descriptor if frames are already waiting.
    if (c) {
        std::lock_guard<std::mutex> lock(c->mutex);
        SetReady(AeChn, !c->queue.empty());
    }
    ST_AENC_T& a = Aenc();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.fds[AeChn];
}
