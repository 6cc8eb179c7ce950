/*
 * Implements the VI calls of the MPI on one process-wide ST_VI_T whose mutex guards every device
 * and channel record. SetDevAttr, EnableDev, BindChn and SetChnAttr must all succeed before
 * EnableChn starts a CViCapture. Each capture runs its own thread: it polls the HDMI receiver
 * status, keeps pace with the reported rate, draws a test picture and hands it to the VPSS groups
 * or VENC channels bound to the channel. DisableChn and ViTeardown take the capture out under the
 * lock and destroy it after releasing it, because the destructor joins the thread and then takes
 * the lock itself. Drawing buffers and drop counters stay per channel across enable cycles.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "boardsoc.h"
#include "hdmistatus.h"
#include "mpi_vi.h"
#include "socdropcount.h"
#include "socframe.h"
#include "socstate.h"

// Video input: each enabled channel captures from its device's HDMI receiver
// in real time, at the size and rate the receiver reports now.
namespace {

// Per device: attrSet is required by EnableDev; while enabled, SetDevAttr is refused and bound
// channels may be enabled.
struct ST_VI_DEV_T {
    bool attrSet = false;
    bool enabled = false;
    VI_DEV_ATTR_S attr{};
};

class CViCapture;
struct ST_VI_BUFFERS_T;

// All VI state, guarded by mutex; each capture thread also takes the mutex once per picture to
// read its channel's attributes and publish the size it captured.
struct ST_VI_T {
    std::mutex mutex;
    ST_VI_DEV_T devs[VI_MAX_DEV_NUM];
    bool bound[VI_MAX_CHN_NUM] = {};
    VI_CHN_BIND_ATTR_S bind[VI_MAX_CHN_NUM] = {};
    bool attrSet[VI_MAX_CHN_NUM] = {};
    VI_CHN_ATTR_S attr[VI_MAX_CHN_NUM] = {};
    // Non-null exactly while the channel is enabled; BoardSocViCapturedSize reports this as
    // "running".
    std::unique_ptr<CViCapture> capture[VI_MAX_CHN_NUM];
    // The last size the capture thread saw, clamped to 4096 and made even; only ViTeardown zeroes
    // it, so it survives DisableChn.
    HI_U32 capturedW[VI_MAX_CHN_NUM] = {};
    HI_U32 capturedH[VI_MAX_CHN_NUM] = {};
    // A channel's pictures between one enable and the next (see ST_VI_BUFFERS_T).
    std::unique_ptr<ST_VI_BUFFERS_T> spare[VI_MAX_CHN_NUM];
    // What each channel captured and dropped since it was last enabled.
    std::shared_ptr<CSocDropCount> counts[VI_MAX_CHN_NUM];
    // Set under mutex by EnsureTeardown so that ViTeardown is registered once.
    bool teardownAdded = false;
};

// Created on the first call; the function-local static is initialised once even when threads race
// to it.
ST_VI_T& Vi()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_VI_T* s_vi = new ST_VI_T;
    return *s_vi;
}

// Colour bars (Y, U, V), 75 %: white, yellow, cyan, green, magenta, red, blue, black.
const uint8_t kBars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                             {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// 3x5 digits, one row a byte, bit 2 leftmost.
const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
                                {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Fills a rectangle in a planar 4:2:0 frame. Every edge is rounded down to even so the luma area
// maps onto whole chroma samples, then clipped to the frame. Example: x=-3, w=7 on a 100-wide
// frame gives x=-4, w=6, x1=2, x=0, so columns 0 and 1 are filled.
void FillRect(ST_SOC_FRAME_T& f, int x, int y, int w, int h, uint8_t Y, uint8_t U, uint8_t V)
{
    x &= ~1;
    y &= ~1;
    w &= ~1;
    h &= ~1;
    // The end is taken before the start is clamped, so a rectangle starting left of or above the
    // frame loses its hidden part instead of being shifted in.
    int x1 = std::min(f.width, x + w), y1 = std::min(f.height, y + h);
    x = std::max(0, x);
    y = std::max(0, y);
    if (x >= x1 || y >= y1)
        return;
    for (int r = y; r < y1; ++r)
        std::memset(f.Y() + static_cast<size_t>(r) * f.width + x, Y, x1 - x);
    // Chroma planes have half the rows and half the width, so the row and column ranges are
    // halved.
    for (int r = y / 2; r < y1 / 2; ++r) {
        std::memset(f.U() + static_cast<size_t>(r) * (f.width / 2) + x / 2, U, (x1 - x) / 2);
        std::memset(f.V() + static_cast<size_t>(r) * (f.width / 2) + x / 2, V, (x1 - x) / 2);
    }
}

// The test picture: colour bars (reversed on the second receiver), a box that
// moves with the frames, and the frame counter.
class CTestPicture
{
public:
    // Rebuilds the bars into m_bars only when the size or receiver changes; every call copies them
    // into f and draws the box and counter on top. f must already be allocated at its width and
    // height.
    void Draw(ST_SOC_FRAME_T& f, int receiver, uint64_t count)
    {
        if (m_bars.width != f.width || m_bars.height != f.height || m_receiver != receiver) {
            m_bars.Alloc(f.width, f.height);
            m_receiver = receiver;
            for (int i = 0; i < 8; ++i) {
                const uint8_t* c = kBars[receiver == 2 ? 7 - i : i];
                // Bar edges are even eighths of the width: at 1920, bar 1 spans 240 to 480.
                int x0 = (f.width * i / 8) & ~1, x1 = (f.width * (i + 1) / 8) & ~1;
                FillRect(m_bars, x0, 0, x1 - x0, f.height, c[0], c[1], c[2]);
            }
        }
        // m_bars has just been kept at f's size by the check above, so both hold the same number
        // of bytes.
        std::memcpy(f.data.data(), m_bars.data.data(), f.data.size());
        // The box is a sixth of the height and moves 8 pixels per frame, wrapping at width minus
        // box. At 1920x1080: box=180, span=1740, frame 300 puts it at 2400 % 1740 = 660.
        int box = std::max(2, f.height / 6);
        int span = std::max(1, f.width - box);
        FillRect(f, static_cast<int>((count * 8) % span), f.height / 2 - box / 2, box, box, 235, 128, 128);
        // One glyph pixel is height/72 (at least 2) pixels wide. Each digit takes 4 cells (3 plus
        // a gap), and the dark backdrop is (len*4+1) by 7 cells. At 1080 with count 123: scale 15,
        // backdrop 195x105.
        int scale = std::max(2, f.height / 72);
        char text[24];
        int len = snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(count));
        FillRect(f, 0, 0, (len * 4 + 1) * scale, 7 * scale, 16, 128, 128);
        for (int i = 0; i < len; ++i) {
            const uint8_t* g = kDigits[text[i] - '0'];
            for (int r = 0; r < 5; ++r)
                for (int c = 0; c < 3; ++c)
                    if (g[r] & (4 >> c))
                        FillRect(f, (1 + i * 4 + c) * scale, (1 + r) * scale, scale, scale, 235, 128, 128);
        }
    }

private:
    ST_SOC_FRAME_T m_bars;
    int m_receiver = 0;
};

// The pictures a channel's capture draws into. Like the board's video buffer
// pools they outlive the capture: an input change disables and enables the
// channel again, and the next capture reuses the memory of the largest
// picture seen instead of allocating it anew at every change.
struct ST_VI_BUFFERS_T {
    CTestPicture picture;
    ST_SOC_FRAME_T frame;
};

// One capture thread per enabled channel. EnableChn constructs it under the unit lock; DisableChn
// and ViTeardown destroy it without the lock.
class CViCapture
{
public:
    // Called with the unit's lock held: takes the channel's buffers.
    CViCapture(ST_VI_T& vi, int chn, int receiver) : m_chn(chn), m_receiver(receiver)
    {
        // A fresh counter on every enable, published in vi.counts so that BoardSocViCounts reports
        // only this run; the shared_ptr keeps it alive after ViTeardown resets vi.counts.
        m_counts = std::make_shared<CSocDropCount>("vi", chn);
        vi.counts[chn] = m_counts;
        // Takes over the picture cache and frame the previous capture of this channel left in
        // spare, or allocates new ones on the first enable.
        m_buffers = std::move(vi.spare[chn]);
        if (!m_buffers)
            m_buffers = std::make_unique<ST_VI_BUFFERS_T>();
        // The thread starts only after every member it reads has been set.
        m_thread = std::thread([this] { Run(); });
    }
    // Called without the unit's lock: gives the buffers back once the thread has ended.
    ~CViCapture()
    {
        {
            // m_stop is set under m_mutex, so SleepUntil cannot test the predicate and then miss
            // the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        // Join before returning the buffers: the thread draws into them until it ends.
        m_thread.join();
        m_counts->Flush();
        ST_VI_T& vi = Vi();
        // This takes the unit lock, which is why the destructor must never run with vi.mutex
        // already held.
        std::lock_guard<std::mutex> lock(vi.mutex);
        vi.spare[m_chn] = std::move(m_buffers);
    }

private:
    // Sleeps until the deadline; false when the channel is being disabled.
    bool SleepUntil(std::chrono::steady_clock::time_point when)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // wait_until with a predicate returns the predicate's value, so it returns true on stop
        // and false at the deadline; the result is inverted here.
        return !m_cv.wait_until(lock, when, [this] { return m_stop; });
    }

    void Run()
    {
        // the stand-in's capture and encoding cost shows apart from the program's in a profile
        char name[16];
        snprintf(name, sizeof(name), "soc-vi-%d", m_chn);
        CSocState::BecomeUnitThread(name);
        using clock = std::chrono::steady_clock;
        CTestPicture& picture = m_buffers->picture;
        ST_SOC_FRAME_T& frame = m_buffers->frame;
        CHdmiStatusFile receiver(CHdmiStatus::ReceiverPath(m_receiver));
        uint64_t count = 0;
        int64_t rateAcc = 0;
        // The input's pace: picture n of it arrives at start + n / rate.
        clock::time_point start;
        int paceRate = 0;
        int64_t slot = 0;
        // Time of slot n. With paceRate 25, slot 50 is start + 2,000,000 µs. It is only called
        // after a valid status has set paceRate to at least 1.
        auto slotTime = [&](int64_t n) { return start + std::chrono::microseconds(n * 1000000 / paceRate); };
        for (;;) {
            ST_HDMI_STATUS_T st;
            // Any read failure, missing signal, reported error, size under 16 or non-positive rate
            // counts as no picture.
            if (receiver.Read(&st) != 0 || st.signal == 0 || st.error != 0 || st.width < 16 || st.height < 16 ||
                st.rate <= 0) {
                // No picture from the receiver: look again a little later.
                paceRate = 0;
                if (!SleepUntil(clock::now() + std::chrono::milliseconds(100)))
                    return;
                continue;
            }
            // An interlaced input delivers a picture per field pair.
            int rate = st.interlaced ? std::max(1, st.rate / 2) : st.rate;
            clock::time_point now = clock::now();
            // A new or changed rate restarts pacing at slot 0 from now; paceRate 0 after a lost
            // signal forces this restart.
            if (rate != paceRate) {
                start = now;
                paceRate = rate;
                slot = 0;
            }
            // The pictures whose moment passed while the capture was away
            // are lost, as on the board: the receiver does not wait for it.
            int64_t due = (now - start) / std::chrono::microseconds(1) * paceRate / 1000000;
            if (due > slot) {
                m_counts->Drop(static_cast<uint64_t>(due - slot));
                count += static_cast<uint64_t>(due - slot);
                slot = due;
            }

            VI_CHN_ATTR_S attr;
            {
                ST_VI_T& vi = Vi();
                std::lock_guard<std::mutex> lock(vi.mutex);
                attr = vi.attr[m_chn];
                // Published with the same clamping and evening that frame.Alloc uses below.
                vi.capturedW[m_chn] = std::min(4096, st.width) & ~1;
                vi.capturedH[m_chn] = std::min(4096, st.height) & ~1;
            }
            bool keep = true;
            // Frame-rate control keeps Dst out of every Src pictures. With Src 30 and Dst 10,
            // rateAcc goes 10, 20, 30, keeps the third picture and returns to 0. A -1 on either
            // side, or Dst >= Src, keeps all. The attributes are read every picture, so SetChnAttr
            // takes effect while running.
            if (attr.s32SrcFrameRate > 0 && attr.s32DstFrameRate > 0 && attr.s32DstFrameRate < attr.s32SrcFrameRate) {
                rateAcc += attr.s32DstFrameRate;
                keep = rateAcc >= attr.s32SrcFrameRate;
                if (keep)
                    rateAcc -= attr.s32SrcFrameRate;
            }
            if (keep) {
                frame.Alloc(std::min(4096, st.width) & ~1, std::min(4096, st.height) & ~1);
                picture.Draw(frame, m_receiver, count);
                // A picture carries the moment it was captured.
                frame.pts =
                    std::chrono::duration_cast<std::chrono::microseconds>(slotTime(slot).time_since_epoch()).count();
                Deliver(frame);
            }
            // Reached for every slot, whether rate control kept the picture or not.
            m_counts->Done();
            ++count;
            ++slot;
            if (!SleepUntil(slotTime(slot)))
                return;
        }
    }

    // Pushes synchronously on this thread to each binding of (VI, 0, chn): VPSS by group, VENC by
    // channel; other modules are ignored. Time spent there delays the next slot and shows up as
    // drops in the due count.
    void Deliver(const ST_SOC_FRAME_T& frame)
    {
        MPP_CHN_S src{HI_ID_VI, 0, m_chn};
        for (const MPP_CHN_S& dest : CSocState::FindDests(src)) {
            if (dest.enModId == HI_ID_VPSS)
                SocVpssPushFrame(dest.s32DevId, frame);
            else if (dest.enModId == HI_ID_VENC)
                SocVencPushFrame(dest.s32ChnId, frame);
        }
    }

    int m_chn;
    int m_receiver;
    std::shared_ptr<CSocDropCount> m_counts;
    std::unique_ptr<ST_VI_BUFFERS_T> m_buffers;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::thread m_thread;
};

// Empties every channel and device record under the lock but keeps spare buffers and
// teardownAdded. The captures moved into the local array are destroyed at return, after the lock
// is released; each then joins its thread and briefly retakes the lock to hand back its buffers.
void ViTeardown()
{
    ST_VI_T& vi = Vi();
    std::unique_ptr<CViCapture> captures[VI_MAX_CHN_NUM];
    {
        std::lock_guard<std::mutex> lock(vi.mutex);
        for (int i = 0; i < VI_MAX_CHN_NUM; ++i) {
            captures[i] = std::move(vi.capture[i]);
            vi.bound[i] = vi.attrSet[i] = false;
            vi.capturedW[i] = vi.capturedH[i] = 0;
            vi.counts[i].reset();
        }
        for (ST_VI_DEV_T& d : vi.devs)
            d = ST_VI_DEV_T();
    }
    // captures join here, outside the lock their threads take
}

// Checks common to every call: system up, numbers in range.
HI_S32 CheckDev(VI_DEV dev)
{
    if (dev < 0 || dev >= VI_MAX_DEV_NUM)
        return HI_ERR_VI_INVALID_DEVID;
    if (!CSocState::SysReady())
        return HI_ERR_VI_SYS_NOTREADY;
    return HI_SUCCESS;
}

HI_S32 CheckChn(VI_CHN chn)
{
    if (chn < 0 || chn >= VI_MAX_CHN_NUM)
        return HI_ERR_VI_INVALID_CHNID;
    if (!CSocState::SysReady())
        return HI_ERR_VI_SYS_NOTREADY;
    return HI_SUCCESS;
}

// Caller holds vi.mutex.
void EnsureTeardown(ST_VI_T& vi)
{
    if (!vi.teardownAdded) {
        vi.teardownAdded = true;
        CSocState::AddTeardown(ViTeardown);
    }
}

// -1 means no frame-rate control; otherwise 1 to 240.
bool FrameRateValid(HI_S32 rate)
{
    return rate == -1 || (rate > 0 && rate <= 240);
}

}  // namespace

// Writes the last captured size even when the channel is not running; the result only tells
// whether a capture exists.
bool BoardSocViCapturedSize(int chn, HI_U32* width, HI_U32* height)
{
    if (chn < 0 || chn >= VI_MAX_CHN_NUM)
        return false;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    *width = vi.capturedW[chn];
    *height = vi.capturedH[chn];
    return vi.capture[chn] != nullptr;
}

// The counter is copied under the lock and read after it, so Counts never runs under the unit
// lock. Returns false before the first enable and after teardown.
bool BoardSocViCounts(int chn, ST_BOARD_SOC_COUNTS_T* counts)
{
    if (chn < 0 || chn >= VI_MAX_CHN_NUM)
        return false;
    std::shared_ptr<CSocDropCount> c;
    {
        ST_VI_T& vi = Vi();
        std::lock_guard<std::mutex> lock(vi.mutex);
        c = vi.counts[chn];
    }
    if (!c)
        return false;
    *counts = c->Counts();
    return true;
}

// Refused while the device is enabled; the teardown is registered on the first attribute set.
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV ViDev, const VI_DEV_ATTR_S* pstDevAttr)
{
    SOC_ENTER("HI_MPI_VI_SetDevAttr", ViDev);
    if (HI_S32 ret = CheckDev(ViDev))
        return ret;
    if (pstDevAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    if (pstDevAttr->enIntfMode < VI_MODE_BT656 || pstDevAttr->enIntfMode > VI_MODE_BT1120_INTERLEAVED ||
        pstDevAttr->enWorkMode < VI_WORK_MODE_1Multiplex || pstDevAttr->enWorkMode > VI_WORK_MODE_4Multiplex ||
        pstDevAttr->au32CompMask[0] == 0)
        return HI_ERR_VI_INVALID_PARA;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    EnsureTeardown(vi);
    if (vi.devs[ViDev].enabled)
        return HI_ERR_VI_NOT_PERM;
    vi.devs[ViDev].attr = *pstDevAttr;
    vi.devs[ViDev].attrSet = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetDevAttr(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr)
{
    SOC_ENTER("HI_MPI_VI_GetDevAttr", ViDev);
    if (HI_S32 ret = CheckDev(ViDev))
        return ret;
    if (pstDevAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.devs[ViDev].attrSet)
        return HI_ERR_VI_FAILED_NOTCONFIG;
    *pstDevAttr = vi.devs[ViDev].attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_EnableDev(VI_DEV ViDev)
{
    SOC_ENTER("HI_MPI_VI_EnableDev", ViDev);
    if (HI_S32 ret = CheckDev(ViDev))
        return ret;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.devs[ViDev].attrSet)
        return HI_ERR_VI_FAILED_NOTCONFIG;
    vi.devs[ViDev].enabled = true;
    return HI_SUCCESS;
}

// Refused while any enabled channel is bound to this device.
HI_S32 HI_MPI_VI_DisableDev(VI_DEV ViDev)
{
    SOC_ENTER("HI_MPI_VI_DisableDev", ViDev);
    if (HI_S32 ret = CheckDev(ViDev))
        return ret;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    // The channels of a device stop before the device does.
    for (int c = 0; c < VI_MAX_CHN_NUM; ++c) {
        if (vi.capture[c] && vi.bound[c] && vi.bind[c].ViDev == ViDev)
            return HI_ERR_VI_FAILED_CHNOTDISABLE;
    }
    vi.devs[ViDev].enabled = false;
    return HI_SUCCESS;
}

// Binding does not check the device; EnableChn does. A second bind without an unbind is refused.
HI_S32 HI_MPI_VI_BindChn(VI_CHN ViChn, const VI_CHN_BIND_ATTR_S* pstChnBindAttr)
{
    SOC_ENTER("HI_MPI_VI_BindChn", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    if (pstChnBindAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    if (pstChnBindAttr->ViDev < 0 || pstChnBindAttr->ViDev >= VI_MAX_DEV_NUM || pstChnBindAttr->ViWay < 0 ||
        pstChnBindAttr->ViWay > 3)
        return HI_ERR_VI_INVALID_PARA;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    EnsureTeardown(vi);
    if (vi.bound[ViChn])
        return HI_ERR_VI_FAILED_BINDED;
    vi.bound[ViChn] = true;
    vi.bind[ViChn] = *pstChnBindAttr;
    return HI_SUCCESS;
}

// Refused while the channel is enabled.
HI_S32 HI_MPI_VI_UnBindChn(VI_CHN ViChn)
{
    SOC_ENTER("HI_MPI_VI_UnBindChn", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.bound[ViChn])
        return HI_ERR_VI_FAILED_NOTBIND;
    if (vi.capture[ViChn])
        return HI_ERR_VI_NOT_PERM;
    vi.bound[ViChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnBind(VI_CHN ViChn, VI_CHN_BIND_ATTR_S* pstChnBindAttr)
{
    SOC_ENTER("HI_MPI_VI_GetChnBind", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    if (pstChnBindAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.bound[ViChn])
        return HI_ERR_VI_FAILED_NOTBIND;
    *pstChnBindAttr = vi.bind[ViChn];
    return HI_SUCCESS;
}

// Of these attributes, the capture uses only the two frame rates; the picture size always follows
// the receiver. Dst > Src is rejected only when Src is positive, so Src -1 accepts any valid Dst.
HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN ViChn, const VI_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_VI_SetChnAttr", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    if (pstAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    const RECT_S& cap = pstAttr->stCapRect;
    if (cap.s32X < 0 || cap.s32Y < 0 || cap.u32Width < 16 || cap.u32Width > 4096 || cap.u32Height < 16 ||
        cap.u32Height > 4096 || (cap.u32Width & 1) || (cap.u32Height & 1) || pstAttr->stDestSize.u32Width < 16 ||
        pstAttr->stDestSize.u32Width > 4096 || pstAttr->stDestSize.u32Height < 16 ||
        pstAttr->stDestSize.u32Height > 4096 || pstAttr->enCapSel < VI_CAPSEL_TOP ||
        pstAttr->enCapSel > VI_CAPSEL_BOTH || pstAttr->enScanMode < VI_SCAN_INTERLACED ||
        pstAttr->enScanMode > VI_SCAN_PROGRESSIVE || pstAttr->enPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 ||
        !FrameRateValid(pstAttr->s32SrcFrameRate) || !FrameRateValid(pstAttr->s32DstFrameRate) ||
        (pstAttr->s32SrcFrameRate > 0 && pstAttr->s32DstFrameRate > pstAttr->s32SrcFrameRate))
        return HI_ERR_VI_INVALID_PARA;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.bound[ViChn])
        return HI_ERR_VI_FAILED_NOTBIND;
    vi.attr[ViChn] = *pstAttr;
    vi.attrSet[ViChn] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN ViChn, VI_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_VI_GetChnAttr", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    if (pstAttr == nullptr)
        return HI_ERR_VI_INVALID_NULL_PTR;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.attrSet[ViChn])
        return HI_ERR_VI_FAILED_NOTCONFIG;
    *pstAttr = vi.attr[ViChn];
    return HI_SUCCESS;
}

// Enabling an enabled channel leaves the running capture as it is.
HI_S32 HI_MPI_VI_EnableChn(VI_CHN ViChn)
{
    SOC_ENTER("HI_MPI_VI_EnableChn", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    ST_VI_T& vi = Vi();
    std::lock_guard<std::mutex> lock(vi.mutex);
    if (!vi.bound[ViChn])
        return HI_ERR_VI_FAILED_NOTBIND;
    if (!vi.attrSet[ViChn])
        return HI_ERR_VI_FAILED_NOTCONFIG;
    if (!vi.devs[vi.bind[ViChn].ViDev].enabled)
        return HI_ERR_VI_FAILED_NOTENABLE;
    if (!vi.capture[ViChn]) {
        // Devices 0 and 1 capture from receiver 1; all others from receiver 2.
        int receiver = vi.bind[ViChn].ViDev < 2 ? 1 : 2;
        vi.capture[ViChn] = std::make_unique<CViCapture>(vi, ViChn, receiver);
    }
    return HI_SUCCESS;
}

// Succeeds whether or not the channel was enabled or bound.
HI_S32 HI_MPI_VI_DisableChn(VI_CHN ViChn)
{
    SOC_ENTER("HI_MPI_VI_DisableChn", ViChn);
    if (HI_S32 ret = CheckChn(ViChn))
        return ret;
    std::unique_ptr<CViCapture> capture;
    {
        ST_VI_T& vi = Vi();
        std::lock_guard<std::mutex> lock(vi.mutex);
        capture = std::move(vi.capture[ViChn]);
    }
    return HI_SUCCESS;  // the capture thread ends here
}
