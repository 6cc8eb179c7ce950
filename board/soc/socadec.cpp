/*
 * Runs audio decoding in-process: decoders registered per payload type sit in a global table, and
 * each channel opens the matching one when created. SendStream calls the decoder's frame function
 * repeatedly over one input buffer and queues each result; GetFrame moves the oldest frame to a
 * held list and points the caller at its samples; ReleaseFrame frees it, matched by sequence and
 * address. The global mutex guards the tables and each channel's mutex its queues; channels are
 * shared_ptrs, so a call already holding one keeps it alive across DestroyChn.
 */
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mpi_audio.h"
#include "socstate.h"

// Audio decoders: each channel runs the external decoder registered for its
// payload type over the streams sent to it and queues the decoded frames.
namespace {

// seq comes from the channel's counter and, with the address of pcm, identifies the frame when it
// is released.
struct ST_ADEC_FRAME_T {
    std::vector<HI_U16> pcm;  // interleaved
    HI_U32 chns = 1;
    HI_U64 pts = 0;
    HI_U32 seq = 0;
};

// frames holds decoded frames not yet taken and held those handed out by GetFrame until
// ReleaseFrame; together they are capped by attr.u32BufSize.
struct ST_ADEC_CHN_T {
    std::mutex mutex;
    ADEC_CHN_ATTR_S attr{};
    ADEC_DECODER_S decoder{};
    HI_VOID* handle = nullptr;
    std::deque<std::unique_ptr<ST_ADEC_FRAME_T>> frames;
    std::vector<std::unique_ptr<ST_ADEC_FRAME_T>> held;
    HI_U32 seq = 0;
};

struct ST_ADEC_T {
    std::mutex mutex;
    std::map<int, std::shared_ptr<ST_ADEC_CHN_T>> chns;
    std::map<HI_S32, ADEC_DECODER_S> decoders;
    // Only ever incremented, so a handle is not reused after UnRegisterDecoder or a reset.
    HI_S32 nextHandle = 0;
    bool hooksAdded = false;
};

ST_ADEC_T& Adec()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_ADEC_T* s_adec = new ST_ADEC_T;
    return *s_adec;
}

// Room for one decoded frame of the longest AAC kind, both channels.
const size_t kMaxFrameSamples = 2048 * 2;

// Queued frames go but held ones stay, so samples a caller still holds are not freed here.
void Close(ST_ADEC_CHN_T& c)
{
    if (c.handle != nullptr && c.decoder.pfnCloseDecoder != nullptr)
        c.decoder.pfnCloseDecoder(c.handle);
    c.handle = nullptr;
    c.frames.clear();
}

// The map is swapped out under the global lock, then each channel is closed under its own lock
// only, so the decoder's close never runs with the global lock held.
void AdecTeardown()
{
    std::map<int, std::shared_ptr<ST_ADEC_CHN_T>> chns;
    {
        ST_ADEC_T& a = Adec();
        std::lock_guard<std::mutex> lock(a.mutex);
        chns.swap(a.chns);
    }
    for (auto& kv : chns) {
        std::lock_guard<std::mutex> lock(kv.second->mutex);
        Close(*kv.second);
    }
}

// Forgets registered decoders only; existing channels keep their copied ADEC_DECODER_S and stay
// usable.
void AdecReset()
{
    ST_ADEC_T& a = Adec();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.decoders.clear();
}

void EnsureHooks(ST_ADEC_T& a)
{
    if (!a.hooksAdded) {
        a.hooksAdded = true;
        CSocState::AddTeardown(AdecTeardown);
        CSocState::AddReset(AdecReset);
    }
}

// Checks run in order: id range, then system readiness, then existence, so an out-of-range id
// reports INVALID_CHNID even before the system is up.
std::shared_ptr<ST_ADEC_CHN_T> FindChn(ADEC_CHN chn, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    if (chn < 0 || chn >= ADEC_MAX_CHN_NUM) {
        *ret = HI_ERR_ADEC_INVALID_CHNID;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = HI_ERR_ADEC_SYS_NOTREADY;
        return nullptr;
    }
    ST_ADEC_T& a = Adec();
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.chns.find(chn);
    if (it == a.chns.end()) {
        *ret = HI_ERR_ADEC_UNEXIST;
        return nullptr;
    }
    return it->second;
}

}  // namespace

HI_S32 HI_MPI_ADEC_RegisterDecoder(HI_S32* ps32Handle, const ADEC_DECODER_S* pstDecoder)
{
    SOC_ENTER("HI_MPI_ADEC_RegisterDecoder", pstDecoder ? pstDecoder->enType : -1);
    if (ps32Handle == nullptr || pstDecoder == nullptr)
        return HI_ERR_ADEC_NULL_PTR;
    if (pstDecoder->pfnOpenDecoder == nullptr || pstDecoder->pfnDecodeFrm == nullptr ||
        pstDecoder->pfnCloseDecoder == nullptr)
        return HI_ERR_ADEC_ILLEGAL_PARAM;
    ST_ADEC_T& a = Adec();
    std::lock_guard<std::mutex> lock(a.mutex);
    EnsureHooks(a);
    // One decoder per payload type: a second registration of the same enType is refused.
    for (auto& kv : a.decoders)
        if (kv.second.enType == pstDecoder->enType)
            return HI_ERR_ADEC_EXIST;
    HI_S32 handle = a.nextHandle++;
    a.decoders[handle] = *pstDecoder;
    *ps32Handle = handle;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_UnRegisterDecoder(HI_S32 s32Handle)
{
    SOC_ENTER("HI_MPI_ADEC_UnRegisterDecoder", s32Handle);
    ST_ADEC_T& a = Adec();
    std::lock_guard<std::mutex> lock(a.mutex);
    return a.decoders.erase(s32Handle) ? HI_SUCCESS : HI_ERR_ADEC_UNEXIST;
}

HI_S32 HI_MPI_ADEC_CreateChn(ADEC_CHN AdChn, const ADEC_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_ADEC_CreateChn", AdChn);
    if (AdChn < 0 || AdChn >= ADEC_MAX_CHN_NUM)
        return HI_ERR_ADEC_INVALID_CHNID;
    if (!CSocState::SysReady())
        return HI_ERR_ADEC_SYS_NOTREADY;
    if (pstAttr == nullptr || pstAttr->pValue == nullptr)
        return HI_ERR_ADEC_NULL_PTR;
    // u32BufSize (2 to 50) is the cap SendStream puts on queued plus held frames.
    if (pstAttr->u32BufSize < 2 || pstAttr->u32BufSize > 50 || pstAttr->enMode < ADEC_MODE_PACK ||
        pstAttr->enMode > ADEC_MODE_STREAM)
        return HI_ERR_ADEC_ILLEGAL_PARAM;
    auto c = std::make_shared<ST_ADEC_CHN_T>();
    {
        ST_ADEC_T& a = Adec();
        std::lock_guard<std::mutex> lock(a.mutex);
        EnsureHooks(a);
        if (a.chns.count(AdChn))
            return HI_ERR_ADEC_EXIST;
        bool found = false;
        for (auto& kv : a.decoders) {
            if (kv.second.enType == pstAttr->enType) {
                c->decoder = kv.second;
                found = true;
            }
        }
        if (!found)
            return HI_ERR_ADEC_NOT_SUPPORT;
    }
    c->attr = *pstAttr;
    // Opened outside the global lock, so another CreateChn for the same id may finish first; the
    // check below repeats and the loser closes its own decoder.
    HI_S32 ret = c->decoder.pfnOpenDecoder(pstAttr->pValue, &c->handle);
    if (ret != HI_SUCCESS)
        return ret;
    ST_ADEC_T& a = Adec();
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.chns.count(AdChn)) {
        Close(*c);
        return HI_ERR_ADEC_EXIST;
    }
    a.chns[AdChn] = c;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_DestroyChn(ADEC_CHN AdChn)
{
    SOC_ENTER("HI_MPI_ADEC_DestroyChn", AdChn);
    HI_S32 ret;
    std::shared_ptr<ST_ADEC_CHN_T> c = FindChn(AdChn, &ret);
    if (!c)
        return ret;
    {
        ST_ADEC_T& a = Adec();
        std::lock_guard<std::mutex> lock(a.mutex);
        // Removed from the table first so no new call finds it; the channel lock then waits out
        // any call already working on it.
        a.chns.erase(AdChn);
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    Close(*c);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_ClearChnBuf(ADEC_CHN AdChn)
{
    SOC_ENTER("HI_MPI_ADEC_ClearChnBuf", AdChn);
    HI_S32 ret;
    std::shared_ptr<ST_ADEC_CHN_T> c = FindChn(AdChn, &ret);
    if (!c)
        return ret;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->frames.clear();
    if (c->decoder.pfnResetDecoder != nullptr)
        return c->decoder.pfnResetDecoder(c->handle);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_SendStream(ADEC_CHN AdChn, const AUDIO_STREAM_S* pstStream, HI_BOOL bBlock)
{
    (void)bBlock;
    SOC_ENTER("HI_MPI_ADEC_SendStream", AdChn);
    HI_S32 ret;
    std::shared_ptr<ST_ADEC_CHN_T> c = FindChn(AdChn, &ret);
    if (!c)
        return ret;
    if (pstStream == nullptr || pstStream->pStream == nullptr)
        return HI_ERR_ADEC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    HI_U8* in = pstStream->pStream;
    HI_S32 left = static_cast<HI_S32>(pstStream->u32Len);
    std::vector<HI_U16> pcm(kMaxFrameSamples);
    while (left > 0) {
        HI_U32 outLen = 0, chns = 1;
        HI_S32 before = left;
        // Each call takes one frame's input, advancing in and lowering left; the code treats
        // outLen as bytes per channel.
        ret = c->decoder.pfnDecodeFrm(c->handle, &in, &left, pcm.data(), &outLen, &chns);
        if (ret != HI_SUCCESS)
            return ret;
        // Example: outLen 4096 with chns 2 gives 2048 * 2 = 4096 samples, exactly
        // kMaxFrameSamples; more, or a channel count other than 1 or 2, fails the call.
        if (chns == 0 || chns > 2 || static_cast<size_t>(outLen) / 2 * chns > pcm.size())
            return HI_ERR_ADEC_ILLEGAL_PARAM;
        // Example: u32BufSize 4 with 3 queued and 1 held fails here with BUF_FULL; frames queued
        // earlier in this call stay.
        if (c->frames.size() + c->held.size() >= c->attr.u32BufSize)
            return HI_DEF_ERR(HI_ID_ADEC, EN_ERR_BUF_FULL);
        auto f = std::make_unique<ST_ADEC_FRAME_T>();
        f->pcm.assign(pcm.begin(), pcm.begin() + outLen / 2 * chns);
        f->chns = chns;
        f->pts = pstStream->u64TimeStamp;
        f->seq = c->seq++;
        c->frames.push_back(std::move(f));
        if (left >= before)
            break;  // the decoder took nothing: wait for more data
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_GetFrame(ADEC_CHN AdChn, AUDIO_FRAME_S* pstFrame, HI_BOOL bBlock)
{
    (void)bBlock;
    SOC_ENTER("HI_MPI_ADEC_GetFrame", AdChn);
    HI_S32 ret;
    std::shared_ptr<ST_ADEC_CHN_T> c = FindChn(AdChn, &ret);
    if (!c)
        return ret;
    if (pstFrame == nullptr)
        return HI_ERR_ADEC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->frames.empty())
        return HI_ERR_ADEC_BUF_EMPTY;
    std::unique_ptr<ST_ADEC_FRAME_T> f = std::move(c->frames.front());
    c->frames.pop_front();
    *pstFrame = AUDIO_FRAME_S{};
    pstFrame->enBitwidth = AUDIO_BIT_WIDTH_16;
    pstFrame->enSoundmode = f->chns == 2 ? AUDIO_SOUND_MODE_STEREO : AUDIO_SOUND_MODE_MONO;
    // Points into the frame now in held; it stays valid until ReleaseFrame erases that entry.
    pstFrame->pVirAddr[0] = f->pcm.data();
    // Bytes of all channels together: 1024 samples per side in stereo is 2048 values, so 4096
    // bytes.
    pstFrame->u32Len = static_cast<HI_U32>(f->pcm.size() * 2);
    pstFrame->u64TimeStamp = f->pts;
    pstFrame->u32Seq = f->seq;
    c->held.push_back(std::move(f));
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ADEC_ReleaseFrame(ADEC_CHN AdChn, const AUDIO_FRAME_S* pstFrame)
{
    SOC_ENTER("HI_MPI_ADEC_ReleaseFrame", AdChn);
    HI_S32 ret;
    std::shared_ptr<ST_ADEC_CHN_T> c = FindChn(AdChn, &ret);
    if (!c)
        return ret;
    if (pstFrame == nullptr)
        return HI_ERR_ADEC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    for (auto it = c->held.begin(); it != c->held.end(); ++it) {
        // Sequence and address must both match, so a frame released twice, or one from another
        // channel, gets ILLEGAL_PARAM.
        if ((*it)->seq == pstFrame->u32Seq && (*it)->pcm.data() == pstFrame->pVirAddr[0]) {
            c->held.erase(it);
            return HI_SUCCESS;
        }
    }
    return HI_ERR_ADEC_ILLEGAL_PARAM;
}
