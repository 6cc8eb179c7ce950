/*
 * Keeps the state of audio input and output devices and, for each enabled input, runs a CAiCapture
 * thread that synthesizes a sine tone. Every API call takes the shared lock through the entry
 * macros, whose Dev checks the device and system state and registers teardown once. Enabling an
 * input starts its thread; disabling moves the capture out so its destructor joins after the lock
 * is released. Each round the thread reads its receiver's status, copies the device's attributes
 * and enabled channels under the lock, then hands each due frame to the encoders bound to those
 * channels. Frame and drop counts sit in a shared CSocDropCount that BoardSocAiCounts can read at
 * any time.
 */
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "boardsoc.h"
#include "hdmistatus.h"
#include "mpi_audio.h"
#include "socaudio.h"
#include "socdropcount.h"
#include "socframe.h"
#include "socstate.h"

// Audio input and output. An enabled input device captures a tone in real
// time, paced by the sample rate its HDMI receiver reports; the output
// devices play nothing and keep only their state.
namespace {

class CAiCapture;

// Used for both inputs and outputs; the resample and VQE flags are recorded only and change no
// samples.
struct ST_AIO_DEV_T {
    bool attrSet = false;
    bool enabled = false;
    AIO_ATTR_S attr{};
    bool chnEnabled[AIO_MAX_CHN_NUM] = {};
    bool resample[AIO_MAX_CHN_NUM] = {};
    bool vqeSet[AIO_MAX_CHN_NUM] = {};
    bool vqe[AIO_MAX_CHN_NUM] = {};
};

// mutex guards both device arrays, capture and counts; the capture thread takes it only to copy
// the attributes and enabled channels.
struct ST_AI_T {
    std::mutex mutex;
    ST_AIO_DEV_T ai[AIO_MAX_DEV_NUM];
    ST_AIO_DEV_T ao[AIO_MAX_DEV_NUM];
    std::unique_ptr<CAiCapture> capture[AIO_MAX_DEV_NUM];
    // What each input captured and dropped since it was last enabled.
    std::shared_ptr<CSocDropCount> counts[AIO_MAX_DEV_NUM];
    bool teardownAdded = false;
};

ST_AI_T& Ai()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_AI_T* s_ai = new ST_AI_T;
    return *s_ai;
}

class CAiCapture
{
public:
    // Called with the shared lock held; the thread starts last, once the counter is published.
    CAiCapture(ST_AI_T& ai, int dev) : m_dev(dev), m_counts(std::make_shared<CSocDropCount>("ai", dev))
    {
        ai.counts[dev] = m_counts;
        m_thread = std::thread([this] { Run(); });
    }
    // m_stop is set under m_mutex so a SleepUntil about to wait sees it. The join waits for the
    // thread's round to end, and that round may take the shared lock, so callers destroy a capture
    // only after letting that lock go.
    ~CAiCapture()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
        m_counts->Flush();
    }

private:
    // Returns true on reaching the time, false once a stop is requested.
    bool SleepUntil(std::chrono::steady_clock::time_point when)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return !m_cv.wait_until(lock, when, [this] { return m_stop; });
    }

    void Run()
    {
        char name[16];
        snprintf(name, sizeof(name), "soc-ai-%d", m_dev);
        CSocState::BecomeUnitThread(name);
        using clock = std::chrono::steady_clock;
        const double kTwoPi = 6.283185307179586;
        double phase = 0;
        HI_U32 seq = 0;
        std::vector<int16_t> planes[2];
        // Devices 0 and 2 read receiver 1; devices 1 and 3 read receiver 2.
        CHdmiStatusFile receiver(CHdmiStatus::ReceiverPath(m_dev % 2 + 1));
        // The receiver's sample clock: frame n of it is complete at
        // start + n * points / rate, and carries that moment.
        clock::time_point start;
        HI_U32 paceRate = 0, pacePoints = 0;
        int64_t slot = 0;
        // Example: 1024 points at 48,000 Hz puts slot 3 at start plus 3 * 1024 * 1,000,000 /
        // 48,000 = 64,000 µs.
        auto slotTime = [&](int64_t n) {
            return start + std::chrono::microseconds(n * pacePoints * 1000000 / paceRate);
        };
        for (;;) {
            ST_HDMI_STATUS_T st;
            // A zero paceRate makes the clock restart when the signal returns; meanwhile the
            // status is polled every 100 ms.
            if (receiver.Read(&st) != 0 || st.signal == 0 || st.error != 0 || st.audio <= 0) {
                paceRate = 0;
                if (!SleepUntil(clock::now() + std::chrono::milliseconds(100)))
                    return;
                continue;
            }
            AIO_ATTR_S attr;
            std::vector<int> chns;
            {
                ST_AI_T& ai = Ai();
                std::lock_guard<std::mutex> lock(ai.mutex);
                attr = ai.ai[m_dev].attr;
                for (HI_U32 c = 0; c < attr.u32ChnCnt && c < AIO_MAX_CHN_NUM; ++c)
                    if (ai.ai[m_dev].chnEnabled[c])
                        chns.push_back(static_cast<int>(c));
            }
            HI_U32 points = attr.u32PtNumPerFrm;
            if (points == 0 || attr.enSamplerate == 0) {
                // the device's attributes are gone: it is being switched off
                paceRate = 0;
                if (!SleepUntil(clock::now() + std::chrono::milliseconds(100)))
                    return;
                continue;
            }
            clock::time_point now = clock::now();
            // A new rate or frame size restarts the clock at slot 0 from now.
            if (static_cast<HI_U32>(st.audio) != paceRate || points != pacePoints) {
                start = now;
                paceRate = static_cast<HI_U32>(st.audio);
                pacePoints = points;
                slot = 0;
            }
            // The device holds its last frames for a late reader, but the
            // encoder bound to it takes each frame as it comes, as the
            // hardware's binding does: a frame that could not be handed on
            // within two frame times is lost, so that sound is never late.
            int64_t due = (now - start) / std::chrono::microseconds(1) * paceRate / (int64_t(pacePoints) * 1000000);
            // Validated attributes have u32FrmNum of at least 2, so this is 2 once attributes are
            // set.
            int64_t kept = std::min<int64_t>(2, std::max<int64_t>(1, attr.u32FrmNum));
            // The tone is sampled at the rate the device is set to; the
            // frames come as fast as the receiver's clock delivers them.
            double step = kTwoPi * BoardSocToneHz(m_dev) / attr.enSamplerate;
            uint64_t frameUs = uint64_t(pacePoints) * 1000000 / paceRate;
            // Example: slot 3, due 7, kept 2 loses 3 frames, so slots 6 and 7 are sent; the phase
            // still advances over the lost samples, keeping the tone continuous.
            if (due - slot >= kept) {
                int64_t lost = due - slot - kept + 1;
                m_counts->Drop(static_cast<uint64_t>(lost));
                phase = std::fmod(phase + step * static_cast<double>(lost * points), kTwoPi);
                slot += lost;
            }
            for (; slot <= due; ++slot) {
                for (auto& p : planes)
                    p.resize(points);
                for (HI_U32 i = 0; i < points; ++i) {
                    // Amplitude 16000 stays within int16_t.
                    int16_t v = static_cast<int16_t>(std::lround(16000.0 * std::sin(phase)));
                    // Both planes carry the same samples; the second is handed on only in stereo.
                    planes[0][i] = planes[1][i] = v;
                    phase = std::fmod(phase + step, kTwoPi);
                }
                AUDIO_FRAME_S frame{};
                frame.enBitwidth = attr.enBitwidth;
                frame.enSoundmode = attr.enSoundmode;
                frame.pVirAddr[0] = planes[0].data();
                frame.pVirAddr[1] = attr.enSoundmode == AUDIO_SOUND_MODE_STEREO ? planes[1].data() : nullptr;
                // The timestamp is the slot's scheduled time, not the moment of sending, so the
                // encoder's lateness check measures the delay.
                frame.u64TimeStamp =
                    std::chrono::duration_cast<std::chrono::microseconds>(slotTime(slot).time_since_epoch()).count();
                frame.u32Seq = seq++;
                // Two bytes per sample, for one plane.
                frame.u32Len = points * 2;
                for (int c : chns) {
                    // Destinations are looked up per frame, so binds made while capturing take
                    // effect at once; the shared lock is not held here.
                    for (const MPP_CHN_S& dest : CSocState::FindDests(MPP_CHN_S{HI_ID_AI, m_dev, c})) {
                        if (dest.enModId == HI_ID_AENC)
                            SocAencPushFrame(dest.s32ChnId, frame, frameUs);
                    }
                }
                m_counts->Done();
            }
            // slot is now due + 1, so this sleeps until the next frame is complete.
            if (!SleepUntil(slotTime(slot)))
                return;
        }
    }

    int m_dev;
    std::shared_ptr<CSocDropCount> m_counts;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

void AiTeardown()
{
    // Declared before the lock guard, so the captures are destroyed, and their threads joined,
    // after the lock is released.
    std::unique_ptr<CAiCapture> captures[AIO_MAX_DEV_NUM];
    ST_AI_T& ai = Ai();
    std::lock_guard<std::mutex> lock(ai.mutex);
    for (int d = 0; d < AIO_MAX_DEV_NUM; ++d) {
        captures[d] = std::move(ai.capture[d]);
        ai.counts[d].reset();
        ai.ai[d] = ST_AIO_DEV_T();
        ai.ao[d] = ST_AIO_DEV_T();
    }
}

bool SampleRateValid(HI_U32 rate)
{
    static const HI_U32 kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 96000};
    for (HI_U32 r : kRates)
        if (r == rate)
            return true;
    return false;
}

// Channel count must be 1, 2, 4, 8 or 16, and the clock channel count at least that and at most
// 16.
bool AttrValid(const AIO_ATTR_S& a)
{
    HI_U32 cnt = a.u32ChnCnt;
    return SampleRateValid(a.enSamplerate) && a.enBitwidth >= AUDIO_BIT_WIDTH_8 && a.enBitwidth <= AUDIO_BIT_WIDTH_24 &&
           a.enWorkmode >= AIO_MODE_I2S_MASTER && a.enWorkmode <= AIO_MODE_PCM_MASTER_NSTD &&
           a.enSoundmode >= AUDIO_SOUND_MODE_MONO && a.enSoundmode <= AUDIO_SOUND_MODE_STEREO && a.u32EXFlag <= 1 &&
           a.u32FrmNum >= 2 && a.u32FrmNum <= 50 && a.u32PtNumPerFrm >= 80 && a.u32PtNumPerFrm <= 2048 &&
           (cnt == 1 || cnt == 2 || cnt == 4 || cnt == 8 || cnt == 16) && a.u32ClkChnCnt >= cnt &&
           a.u32ClkChnCnt <= 16 && a.u32ClkSel <= 1;
}

// Common entry of the device calls: range and system; returns the device.
ST_AIO_DEV_T* Dev(bool output, AUDIO_DEV dev, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM) {
        *ret = output ? HI_ERR_AO_INVALID_DEVID : HI_ERR_AI_INVALID_DEVID;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = output ? HI_ERR_AO_SYS_NOTREADY : HI_ERR_AI_SYS_NOTREADY;
        return nullptr;
    }
    ST_AI_T& ai = Ai();
    if (!ai.teardownAdded) {
        ai.teardownAdded = true;
        CSocState::AddTeardown(AiTeardown);
    }
    return output ? &ai.ao[dev] : &ai.ai[dev];
}

// Holds the shared lock to the end of the calling function and defines ret and d for it.
#define AIO_DEV_ENTER(name, output, dev)         \
    SOC_ENTER(name, dev);                        \
    ST_AI_T& ai = Ai();                          \
    std::unique_lock<std::mutex> lock(ai.mutex); \
    HI_S32 ret;                                  \
    ST_AIO_DEV_T* d = Dev(output, dev, &ret);    \
    if (d == nullptr)                            \
    return ret

// Before attributes are set, any channel below AIO_MAX_CHN_NUM passes; afterwards it must also be
// below u32ChnCnt.
#define AIO_CHN_ENTER(name, output, dev, chn)                                                                   \
    SOC_ENTER(name, dev, chn);                                                                                  \
    ST_AI_T& ai = Ai();                                                                                         \
    std::unique_lock<std::mutex> lock(ai.mutex);                                                                \
    HI_S32 ret;                                                                                                 \
    ST_AIO_DEV_T* d = Dev(output, dev, &ret);                                                                   \
    if (d == nullptr)                                                                                           \
        return ret;                                                                                             \
    if ((chn) < 0 || (chn) >= AIO_MAX_CHN_NUM || (d->attrSet && static_cast<HI_U32>(chn) >= d->attr.u32ChnCnt)) \
    return output ? HI_ERR_AO_INVALID_CHNID : HI_ERR_AI_INVALID_CHNID

}  // namespace

// Device 0 plays 1000 Hz, device 1 1500 Hz.
int BoardSocToneHz(int dev)
{
    return 1000 + 500 * dev;
}

// False for a device never enabled, or after teardown; the counts are read outside the shared
// lock.
bool BoardSocAiCounts(int dev, ST_BOARD_SOC_COUNTS_T* counts)
{
    if (dev < 0 || dev >= AIO_MAX_DEV_NUM)
        return false;
    std::shared_ptr<CSocDropCount> c;
    {
        ST_AI_T& ai = Ai();
        std::lock_guard<std::mutex> lock(ai.mutex);
        c = ai.counts[dev];
    }
    if (!c)
        return false;
    *counts = c->Counts();
    return true;
}

HI_S32 HI_MPI_AI_SetPubAttr(AUDIO_DEV AudioDevId, const AIO_ATTR_S* pstAttr)
{
    AIO_DEV_ENTER("HI_MPI_AI_SetPubAttr", false, AudioDevId);
    if (pstAttr == nullptr)
        return HI_ERR_AI_NULL_PTR;
    if (!AttrValid(*pstAttr))
        return HI_ERR_AI_ILLEGAL_PARAM;
    // A running device keeps its attributes until it is disabled.
    if (d->enabled)
        return HI_ERR_AI_NOT_PERM;
    d->attr = *pstAttr;
    d->attrSet = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_GetPubAttr(AUDIO_DEV AudioDevId, AIO_ATTR_S* pstAttr)
{
    AIO_DEV_ENTER("HI_MPI_AI_GetPubAttr", false, AudioDevId);
    if (pstAttr == nullptr)
        return HI_ERR_AI_NULL_PTR;
    if (!d->attrSet)
        return HI_ERR_AI_NOT_CONFIG;
    *pstAttr = d->attr;
    return HI_SUCCESS;
}

// Safe under the lock: the constructor only starts the thread, which takes the lock later.
HI_S32 HI_MPI_AI_Enable(AUDIO_DEV AudioDevId)
{
    AIO_DEV_ENTER("HI_MPI_AI_Enable", false, AudioDevId);
    if (!d->attrSet)
        return HI_ERR_AI_NOT_CONFIG;
    if (d->enabled)
        return HI_ERR_AI_NOT_PERM;
    d->enabled = true;
    ai.capture[AudioDevId] = std::make_unique<CAiCapture>(ai, AudioDevId);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_Disable(AUDIO_DEV AudioDevId)
{
    std::unique_ptr<CAiCapture> capture;
    {
        AIO_DEV_ENTER("HI_MPI_AI_Disable", false, AudioDevId);
        // Every input channel must be disabled first.
        for (bool on : d->chnEnabled)
            if (on)
                return HI_ERR_AI_NOT_PERM;  // channels go first
        d->enabled = false;
        capture = std::move(ai.capture[AudioDevId]);
    }
    return HI_SUCCESS;  // the capture thread ends here, outside the lock
}

// The capture thread picks up the channel on its next round.
HI_S32 HI_MPI_AI_EnableChn(AUDIO_DEV AudioDevId, AI_CHN AiChn)
{
    AIO_CHN_ENTER("HI_MPI_AI_EnableChn", false, AudioDevId, AiChn);
    if (!d->enabled)
        return HI_ERR_AI_NOT_ENABLED;
    d->chnEnabled[AiChn] = true;
    return HI_SUCCESS;
}

// Also drops the channel's resample and VQE flags, so they must be set again after re-enabling.
HI_S32 HI_MPI_AI_DisableChn(AUDIO_DEV AudioDevId, AI_CHN AiChn)
{
    AIO_CHN_ENTER("HI_MPI_AI_DisableChn", false, AudioDevId, AiChn);
    d->chnEnabled[AiChn] = false;
    d->resample[AiChn] = false;
    d->vqe[AiChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_EnableReSmp(AUDIO_DEV AudioDevId, AI_CHN AiChn, AUDIO_SAMPLE_RATE_E enOutSampleRate)
{
    AIO_CHN_ENTER("HI_MPI_AI_EnableReSmp", false, AudioDevId, AiChn);
    if (!d->chnEnabled[AiChn])
        return HI_ERR_AI_NOT_ENABLED;
    // The output rate is checked but not stored.
    if (!SampleRateValid(enOutSampleRate))
        return HI_ERR_AI_ILLEGAL_PARAM;
    d->resample[AiChn] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_DisableReSmp(AUDIO_DEV AudioDevId, AI_CHN AiChn)
{
    AIO_CHN_ENTER("HI_MPI_AI_DisableReSmp", false, AudioDevId, AiChn);
    d->resample[AiChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_SetVqeAttr(AUDIO_DEV AiDevId, AI_CHN AiChn, AUDIO_DEV AoDevId, AO_CHN AoChn,
                            const AI_VQE_CONFIG_S* pstVqeConfig)
{
    AIO_CHN_ENTER("HI_MPI_AI_SetVqeAttr", false, AiDevId, AiChn);
    if (pstVqeConfig == nullptr)
        return HI_ERR_AI_NULL_PTR;
    // The output device and channel are only range-checked.
    if (AoDevId < 0 || AoDevId >= AIO_MAX_DEV_NUM || AoChn < 0 || AoChn >= AIO_MAX_CHN_NUM ||
        pstVqeConfig->s32FrameSample <= 0 || !SampleRateValid(static_cast<HI_U32>(pstVqeConfig->s32WorkSampleRate)))
        return HI_ERR_AI_ILLEGAL_PARAM;
    d->vqeSet[AiChn] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_EnableVqe(AUDIO_DEV AudioDevId, AI_CHN AiChn)
{
    AIO_CHN_ENTER("HI_MPI_AI_EnableVqe", false, AudioDevId, AiChn);
    if (!d->vqeSet[AiChn])
        return HI_ERR_AI_NOT_CONFIG;
    d->vqe[AiChn] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AI_DisableVqe(AUDIO_DEV AudioDevId, AI_CHN AiChn)
{
    AIO_CHN_ENTER("HI_MPI_AI_DisableVqe", false, AudioDevId, AiChn);
    d->vqe[AiChn] = false;
    return HI_SUCCESS;
}

// Same checks as the input, with errors in the output module's codes.
HI_S32 HI_MPI_AO_SetPubAttr(AUDIO_DEV AudioDevId, const AIO_ATTR_S* pstAttr)
{
    AIO_DEV_ENTER("HI_MPI_AO_SetPubAttr", true, AudioDevId);
    if (pstAttr == nullptr)
        return HI_DEF_ERR(HI_ID_AO, EN_ERR_NULL_PTR);
    if (!AttrValid(*pstAttr))
        return HI_DEF_ERR(HI_ID_AO, EN_ERR_ILLEGAL_PARAM);
    if (d->enabled)
        return HI_DEF_ERR(HI_ID_AO, EN_ERR_NOT_PERM);
    d->attr = *pstAttr;
    d->attrSet = true;
    return HI_SUCCESS;
}

// No thread runs for an output, and enabling it twice succeeds.
HI_S32 HI_MPI_AO_Enable(AUDIO_DEV AudioDevId)
{
    AIO_DEV_ENTER("HI_MPI_AO_Enable", true, AudioDevId);
    if (!d->attrSet)
        return HI_DEF_ERR(HI_ID_AO, EN_ERR_NOT_CONFIG);
    d->enabled = true;
    return HI_SUCCESS;
}

// Every output channel must be disabled first.
HI_S32 HI_MPI_AO_Disable(AUDIO_DEV AudioDevId)
{
    AIO_DEV_ENTER("HI_MPI_AO_Disable", true, AudioDevId);
    for (bool on : d->chnEnabled)
        if (on)
            return HI_DEF_ERR(HI_ID_AO, EN_ERR_NOT_PERM);
    d->enabled = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AO_EnableChn(AUDIO_DEV AudioDevId, AO_CHN AoChn)
{
    AIO_CHN_ENTER("HI_MPI_AO_EnableChn", true, AudioDevId, AoChn);
    if (!d->enabled)
        return HI_DEF_ERR(HI_ID_AO, 0x40);
    d->chnEnabled[AoChn] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AO_DisableChn(AUDIO_DEV AudioDevId, AO_CHN AoChn)
{
    AIO_CHN_ENTER("HI_MPI_AO_DisableChn", true, AudioDevId, AoChn);
    d->chnEnabled[AoChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AO_DisableReSmp(AUDIO_DEV AudioDevId, AO_CHN AoChn)
{
    AIO_CHN_ENTER("HI_MPI_AO_DisableReSmp", true, AudioDevId, AoChn);
    d->resample[AoChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_AO_DisableVqe(AUDIO_DEV AudioDevId, AO_CHN AoChn)
{
    AIO_CHN_ENTER("HI_MPI_AO_DisableVqe", true, AudioDevId, AoChn);
    d->vqe[AoChn] = false;
    return HI_SUCCESS;
}
