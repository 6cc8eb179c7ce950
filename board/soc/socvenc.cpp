#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "ffowner.h"
#include "mpi_venc.h"
#include "socdropcount.h"
#include "socframe.h"
#include "socstate.h"

// Video encoders: libx264 or libx265 through libavcodec, tuned like a
// hardware encoder (no B-frames, no look-ahead, fixed GOP), one Annex B
// access unit per frame with the parameter sets on every IDR frame.
namespace {

struct ST_VENC_OUT_T {
    std::vector<uint8_t> data;
    bool key = false;
    uint64_t pts = 0;
    HI_U32 seq = 0;
};

// The memory a channel encodes into. Like the board's stream buffers it
// outlives the channel: an input change destroys the channel and creates it
// again, and the new channel reuses the picture and packet records and the
// stream records (each sized for the largest frame seen) of the old one,
// instead of allocating them anew at every change and for every frame.
struct ST_VENC_WORK_T {
    static const size_t kMaxFree = 8;  // stream records kept for reuse

    OrvFramePtr frame;
    OrvPacketPtr pkt;
    std::vector<std::unique_ptr<ST_VENC_OUT_T>> free;

    std::unique_ptr<ST_VENC_OUT_T> Take()
    {
        if (free.empty())
            return std::make_unique<ST_VENC_OUT_T>();
        std::unique_ptr<ST_VENC_OUT_T> out = std::move(free.back());
        free.pop_back();
        return out;
    }
    void Give(std::unique_ptr<ST_VENC_OUT_T> out)
    {
        if (free.size() < kMaxFree)
            free.push_back(std::move(out));
    }
};

struct ST_VENC_CHN_T {
    explicit ST_VENC_CHN_T(int n) : chn(n), counts(std::make_shared<CSocDropCount>("venc", n)) {}

    const int chn;
    // Pictures taken after the frame-rate control: each is encoded or dropped.
    const std::shared_ptr<CSocDropCount> counts;
    // One picture is coded at a time, and the coder (ctx, work) stays while
    // it is. The coding itself runs outside the channel's lock: like the
    // hardware's, the stream buffer is open to the reader (Query, GetStream,
    // ReleaseStream) while the encoder works, so the reader never waits for
    // a picture to be coded before it takes the ones already done.
    std::mutex coding;
    std::mutex mutex;
    std::condition_variable cv;
    VENC_CHN_ATTR_S attr{};
    VENC_RC_PARAM_S rc{};
    VENC_PARAM_H264_VUI_S vui264{};
    VENC_PARAM_H265_VUI_S vui265{};
    bool receiving = false;
    bool reopen = true;
    bool idr = false;
    OrvCodecContextPtr ctx;
    std::unique_ptr<ST_VENC_WORK_T> work;
    int64_t rateAcc = 0;
    int64_t nextPts = 0;
    std::map<int64_t, uint64_t> capturePts;
    HI_U32 seq = 0;
    std::deque<std::unique_ptr<ST_VENC_OUT_T>> queue;
    std::vector<std::unique_ptr<ST_VENC_OUT_T>> held;
    size_t bytes = 0;     // queued and held, bounded by the stream buffer
    size_t maxFrame = 0;  // largest frame so far, to judge the room left
};

struct ST_VENC_T {
    std::mutex mutex;
    std::map<int, std::shared_ptr<ST_VENC_CHN_T>> chns;
    int fds[VENC_MAX_CHN_NUM];
    bool fdReady[VENC_MAX_CHN_NUM];
    // Streams still held by the application when their channel went away:
    // kept a while, as the board's stream memory stays mapped.
    std::deque<std::unique_ptr<ST_VENC_OUT_T>> orphans;
    std::unique_ptr<ST_VENC_WORK_T> spare[VENC_MAX_CHN_NUM];  // of destroyed channels
    std::shared_ptr<CSocDropCount> counts[VENC_MAX_CHN_NUM];  // of the channel created last
    int slowMs[VENC_MAX_CHN_NUM] = {};
    bool teardownAdded = false;

    ST_VENC_T()
    {
        std::fill(std::begin(fds), std::end(fds), -1);
        std::fill(std::begin(fdReady), std::end(fdReady), false);
    }
};

ST_VENC_T& Venc()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_VENC_T* s_venc = new ST_VENC_T;
    return *s_venc;
}

bool IsH265(const VENC_CHN_ATTR_S& a)
{
    return a.stVeAttr.enType == PT_H265;
}

// The application fills each codec's own records; the stand-in reads both
// codecs through the H.264 members of the unions, which share their fields
// (a common initial sequence) with the H.265 ones.
static_assert(sizeof(VENC_ATTR_H264_S) == sizeof(VENC_ATTR_H265_S), "encoder attributes");
static_assert(sizeof(VENC_ATTR_H264_CBR_S) == sizeof(VENC_ATTR_H265_CBR_S), "CBR attributes");
static_assert(sizeof(VENC_ATTR_H264_VBR_S) == sizeof(VENC_ATTR_H265_VBR_S), "VBR attributes");
static_assert(sizeof(VENC_PARAM_H264_CBR_S) == sizeof(VENC_PARAM_H265_CBR_S), "CBR parameters");
static_assert(sizeof(VENC_PARAM_H264_VBR_S) == sizeof(VENC_PARAM_H265_VBR_S), "VBR parameters");

// Makes the channel's descriptor readable exactly while a stream is queued;
// called with the channel's lock held, so that readiness follows the queue.
void SetReady(int chn, bool ready)
{
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    int fd = v.fds[chn];
    if (fd < 0 || v.fdReady[chn] == ready)
        return;
    uint64_t one = 1;
    if (ready) {
        if (write(fd, &one, sizeof(one)) == sizeof(one))
            v.fdReady[chn] = true;
    } else {
        if (read(fd, &one, sizeof(one)) == sizeof(one))
            v.fdReady[chn] = false;
    }
}

void Orphan(std::vector<std::unique_ptr<ST_VENC_OUT_T>>& held)
{
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    for (auto& s : held)
        v.orphans.push_back(std::move(s));
    while (v.orphans.size() > 32)
        v.orphans.pop_front();
    held.clear();
}

void VencTeardown()
{
    std::map<int, std::shared_ptr<ST_VENC_CHN_T>> chns;
    {
        ST_VENC_T& v = Venc();
        std::lock_guard<std::mutex> lock(v.mutex);
        chns.swap(v.chns);
    }
    for (auto& kv : chns) {
        std::lock_guard<std::mutex> lock(kv.second->mutex);
        kv.second->receiving = false;
        Orphan(kv.second->held);
    }
}

// Power-on: no descriptor is open.
void VencReset()
{
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    for (int i = 0; i < VENC_MAX_CHN_NUM; ++i) {
        if (v.fds[i] >= 0)
            close(v.fds[i]);
        v.fds[i] = -1;
        v.fdReady[i] = false;
        v.counts[i].reset();
        v.slowMs[i] = 0;
    }
    v.orphans.clear();
}

// Called with the unit's lock held.
void EnsureHooks(ST_VENC_T& v)
{
    if (!v.teardownAdded) {
        v.teardownAdded = true;
        CSocState::AddTeardown(VencTeardown);
        CSocState::AddReset(VencReset);
    }
}

std::shared_ptr<ST_VENC_CHN_T> FindChn(VENC_CHN chn, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) {
        *ret = HI_ERR_VENC_INVALID_CHNID;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = HI_ERR_VENC_SYS_NOTREADY;
        return nullptr;
    }
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    auto it = v.chns.find(chn);
    if (it == v.chns.end()) {
        *ret = HI_ERR_VENC_UNEXIST;
        return nullptr;
    }
    return it->second;
}

bool FrameRatesValid(HI_U32 src, HI_U32 dst)
{
    return src >= 1 && src <= 240 && dst >= 1 && dst <= src;
}

HI_S32 CheckChnAttr(const VENC_CHN_ATTR_S& a)
{
    if (a.stVeAttr.enType != PT_H264 && a.stVeAttr.enType != PT_H265)
        return HI_ERR_VENC_NOT_SUPPORT;
    const VENC_ATTR_H264_S& e = a.stVeAttr.stAttrH264e;  // same layout for both codecs
    bool h265 = IsH265(a);
    if (e.u32MaxPicWidth < 64 || e.u32MaxPicWidth > 4096 || e.u32MaxPicHeight < 64 || e.u32MaxPicHeight > 4096 ||
        e.u32PicWidth < 64 || e.u32PicWidth > e.u32MaxPicWidth || e.u32PicHeight < 64 ||
        e.u32PicHeight > e.u32MaxPicHeight || (e.u32PicWidth & 1) || (e.u32PicHeight & 1) ||
        e.u32BufSize < e.u32PicWidth * e.u32PicHeight || e.u32BufSize > 64u * 1024 * 1024 ||
        e.u32Profile > (h265 ? 0u : 2u) || e.bByFrame < HI_FALSE || e.bByFrame > HI_TRUE)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    const VENC_RC_ATTR_S& rc = a.stRcAttr;
    VENC_RC_MODE_E cbr = h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H264CBR;
    VENC_RC_MODE_E vbr = h265 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_H264VBR;
    if (rc.enRcMode == cbr) {
        const VENC_ATTR_H264_CBR_S& c = rc.stAttrH264Cbr;
        if (c.u32Gop < 1 || c.u32Gop > 65536 || c.u32StatTime < 1 || c.u32StatTime > 60 ||
            !FrameRatesValid(c.u32SrcFrmRate, c.fr32DstFrmRate) || c.u32BitRate < 2 || c.u32BitRate > 102400 ||
            c.u32FluctuateLevel > 5)
            return HI_ERR_VENC_ILLEGAL_PARAM;
        return HI_SUCCESS;
    }
    if (rc.enRcMode == vbr) {
        const VENC_ATTR_H264_VBR_S& c = rc.stAttrH264Vbr;
        if (c.u32Gop < 1 || c.u32Gop > 65536 || c.u32StatTime < 1 || c.u32StatTime > 60 ||
            !FrameRatesValid(c.u32SrcFrmRate, c.fr32DstFrmRate) || c.u32MaxBitRate < 2 || c.u32MaxBitRate > 102400 ||
            c.u32MaxQp > 51 || c.u32MinQp > c.u32MaxQp || c.u32MinIQp > 51)
            return HI_ERR_VENC_ILLEGAL_PARAM;
        return HI_SUCCESS;
    }
    return HI_ERR_VENC_ILLEGAL_PARAM;
}

// Gop, frame rates and bit rate in common terms, whatever the mode.
struct ST_RC_T {
    bool cbr;
    HI_U32 gop, statTime, src, dst, kbps;
    int qmin, qmax;
};

ST_RC_T RcOf(const ST_VENC_CHN_T& c)
{
    const VENC_RC_ATTR_S& rc = c.attr.stRcAttr;
    ST_RC_T out{};
    out.cbr = rc.enRcMode == VENC_RC_MODE_H264CBR || rc.enRcMode == VENC_RC_MODE_H265CBR;
    if (out.cbr) {
        const VENC_ATTR_H264_CBR_S& a = rc.stAttrH264Cbr;
        out.gop = a.u32Gop;
        out.statTime = a.u32StatTime;
        out.src = a.u32SrcFrmRate;
        out.dst = a.fr32DstFrmRate;
        out.kbps = a.u32BitRate;
        const VENC_PARAM_H264_CBR_S& p = c.rc.stParamH264Cbr;
        out.qmin = static_cast<int>(std::min(p.u32MinQp, p.u32MinIQp));
        out.qmax = static_cast<int>(std::max(p.u32MaxQp, p.u32MaxIQp));
    } else {
        const VENC_ATTR_H264_VBR_S& a = rc.stAttrH264Vbr;
        out.gop = a.u32Gop;
        out.statTime = a.u32StatTime;
        out.src = a.u32SrcFrmRate;
        out.dst = a.fr32DstFrmRate;
        out.kbps = a.u32MaxBitRate;
        out.qmin = static_cast<int>(std::min(a.u32MinQp, a.u32MinIQp));
        out.qmax = static_cast<int>(a.u32MaxQp);
    }
    return out;
}

void DefaultParams(ST_VENC_CHN_T& c)
{
    ST_RC_T rc = RcOf(c);
    c.rc = VENC_RC_PARAM_S{};
    if (rc.cbr)
        c.rc.stParamH264Cbr = VENC_PARAM_H264_CBR_S{1, 100, 51, 10, 51, 10, 1};
    else
        c.rc.stParamH264VBR = VENC_PARAM_H264_VBR_S{90, 1, 100};
    c.vui264 = VENC_PARAM_H264_VUI_S{{0, 1, 1, 2 * rc.dst}};
    c.vui265 = VENC_PARAM_H265_VUI_S{{0, 1, rc.dst, 0}};
}

// Opens the library encoder for the channel's present settings. The frame
// rate the stream declares is the VUI timing's when it is set; the bit
// budget of a frame stays the channel's bit rate over its output rate.
bool OpenEncoder(ST_VENC_CHN_T& c)
{
    c.ctx.reset();
    bool h265 = IsH265(c.attr);
    const AVCodec* codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
    if (codec == nullptr)
        return false;
    OrvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx)
        return false;
    const VENC_ATTR_H264_S& e = c.attr.stVeAttr.stAttrH264e;
    ST_RC_T rc = RcOf(c);

    int fpsNum = static_cast<int>(rc.dst), fpsDen = 1;
    if (!h265 && c.vui264.stVuiTimeInfo.timing_info_present_flag) {
        fpsNum = static_cast<int>(c.vui264.stVuiTimeInfo.time_scale);
        fpsDen = static_cast<int>(2 * c.vui264.stVuiTimeInfo.num_units_in_tick);
    } else if (h265 && c.vui265.stVuiTimeInfo.timing_info_present_flag) {
        fpsNum = static_cast<int>(c.vui265.stVuiTimeInfo.time_scale);
        fpsDen = static_cast<int>(c.vui265.stVuiTimeInfo.num_units_in_tick);
    }
    double scale = (static_cast<double>(fpsNum) / fpsDen) / rc.dst;
    int64_t bitRate = static_cast<int64_t>(rc.kbps * 1000.0 * scale);

    ctx->width = static_cast<int>(e.u32PicWidth);
    ctx->height = static_cast<int>(e.u32PicHeight);
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->framerate = AVRational{fpsNum, fpsDen};
    ctx->time_base = AVRational{fpsDen, fpsNum};
    ctx->gop_size = static_cast<int>(rc.gop);
    ctx->keyint_min = static_cast<int>(rc.gop);
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    ctx->rc_max_rate = bitRate;
    ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(INT32_MAX, bitRate * rc.statTime));
    if (rc.cbr)
        ctx->bit_rate = bitRate;
    if (!h265) {
        ctx->qmin = rc.qmin;
        ctx->qmax = rc.qmax;
    }

    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    std::string params;
    if (!h265) {
        static const char* const kProfiles[] = {"baseline", "main", "high"};
        static const char* const kTools[] = {"cabac=0:8x8dct=0", "cabac=1:8x8dct=0", "cabac=1:8x8dct=1"};
        av_opt_set(ctx->priv_data, "profile", kProfiles[e.u32Profile], 0);
        params = std::string("log=0:scenecut=0:bframes=0:") + kTools[e.u32Profile];
        if (rc.cbr)
            av_opt_set(ctx->priv_data, "nal-hrd", "cbr", 0);
        else
            av_opt_set(ctx->priv_data, "crf", "23", 0);
        av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    } else {
        params = "log-level=error:info=0:repeat-headers=1:open-gop=0:scenecut=0:bframes=0";
        params += ":keyint=" + std::to_string(rc.gop);
        params += ":qpmin=" + std::to_string(rc.qmin) + ":qpmax=" + std::to_string(rc.qmax);
        if (rc.cbr)
            params += ":strict-cbr=1";
        else
            av_opt_set(ctx->priv_data, "crf", "28", 0);
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return false;
    ST_VENC_WORK_T& w = *c.work;
    if (!w.frame)
        w.frame.reset(av_frame_alloc());
    if (!w.pkt)
        w.pkt.reset(av_packet_alloc());
    c.ctx = std::move(ctx);
    c.nextPts = 0;
    c.capturePts.clear();
    c.reopen = false;
    return w.frame && w.pkt;
}

// How long the oldest frame of the stream buffer may wait for its reader
// before the encoder takes no more pictures.
const uint64_t kReaderLagUs = 100000;

// Called with the channel's coding lock and its lock (lock) held; lets the
// lock go while the library codes the picture.
void Encode(ST_VENC_CHN_T& c, const ST_SOC_FRAME_T& in, std::unique_lock<std::mutex>& lock)
{
    const VENC_ATTR_H264_S& e = c.attr.stVeAttr.stAttrH264e;
    ST_RC_T rc = RcOf(c);
    c.rateAcc += rc.dst;
    if (c.rateAcc < static_cast<int64_t>(rc.src))
        return;
    c.rateAcc -= rc.src;
    // The encoder takes pictures of its own size only; what comes between
    // an input change and the channel's rebuild is lost.
    if (in.width != static_cast<int>(e.u32PicWidth) || in.height != static_cast<int>(e.u32PicHeight)) {
        c.counts->Drop();
        return;
    }
    // The encoder keeps real time, like the hardware: a picture that comes
    // past its moment (its capture lost the processor on the way here), and
    // one that comes while the reader is behind (the oldest frame in the
    // stream buffer waits longer than the frames' time allows) is dropped
    // before it is coded, so the frames it does deliver are never late and
    // its own work does not keep the reader from catching up.
    uint64_t now = SocNowUs();
    uint64_t period = 1000000 / std::max<HI_U32>(1, rc.src);
    bool late = now > in.pts + period;
    bool behind = !c.queue.empty() && now > c.queue.front()->pts + kReaderLagUs;
    // A full stream buffer skips the picture before it is coded, so no
    // later frame refers to a frame that was thrown away.
    if (late || behind || c.bytes + c.maxFrame > e.u32BufSize || ((c.reopen || !c.ctx) && !OpenEncoder(c))) {
        c.counts->Drop();
        return;
    }

    ST_VENC_WORK_T& w = *c.work;
    AVFrame* f = w.frame.get();
    av_frame_unref(f);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = in.width;
    f->height = in.height;
    f->data[0] = const_cast<uint8_t*>(in.Y());
    f->data[1] = const_cast<uint8_t*>(in.U());
    f->data[2] = const_cast<uint8_t*>(in.V());
    f->linesize[0] = in.width;
    f->linesize[1] = f->linesize[2] = in.width / 2;
    f->pts = c.nextPts++;
    f->pict_type = c.idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    c.idr = false;
    c.capturePts[f->pts] = in.pts;
    lock.unlock();
    int sent = avcodec_send_frame(c.ctx.get(), f);
    lock.lock();
    av_frame_unref(f);
    if (sent < 0) {
        c.counts->Drop();
        return;
    }
    AVPacket* pkt = w.pkt.get();
    while (avcodec_receive_packet(c.ctx.get(), pkt) == 0) {
        std::unique_ptr<ST_VENC_OUT_T> out = w.Take();
        out->data.assign(pkt->data, pkt->data + pkt->size);
        out->key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        auto it = c.capturePts.find(pkt->pts);
        out->pts = it != c.capturePts.end() ? it->second : in.pts;
        c.capturePts.erase(c.capturePts.begin(), c.capturePts.upper_bound(pkt->pts));
        av_packet_unref(pkt);
        c.maxFrame = std::max(c.maxFrame, out->data.size());
        if (c.bytes + out->data.size() > e.u32BufSize) {
            c.idr = true;  // the stream must restart cleanly after a lost frame
            c.counts->Drop();
            w.Give(std::move(out));
            continue;
        }
        out->seq = c.seq++;
        c.bytes += out->data.size();
        // The hardware codes a picture within its frame time: one that
        // leaves later (the stand-in lost the processor while coding it)
        // is told, so that a receiver's late frame is put down to the board.
        uint64_t left = SocNowUs();
        if (left > out->pts + period)
            c.counts->Late(left - out->pts - period);
        c.queue.push_back(std::move(out));
        c.counts->Done();
    }
}

}  // namespace

void SocVencPushFrame(int chn, const ST_SOC_FRAME_T& frame)
{
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(chn, &ret);
    if (!c)
        return;
    int slowMs;
    {
        ST_VENC_T& v = Venc();
        std::lock_guard<std::mutex> lock(v.mutex);
        slowMs = v.slowMs[chn];
    }
    {
        std::lock_guard<std::mutex> coding(c->coding);
        std::unique_lock<std::mutex> lock(c->mutex);
        if (!c->receiving)
            return;
        Encode(*c, frame, lock);
        if (!c->queue.empty()) {
            SetReady(chn, true);
            c->cv.notify_all();
        }
    }
    if (slowMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
}

bool BoardSocVencCounts(int chn, ST_BOARD_SOC_COUNTS_T* counts)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        return false;
    std::shared_ptr<CSocDropCount> c;
    {
        ST_VENC_T& v = Venc();
        std::lock_guard<std::mutex> lock(v.mutex);
        c = v.counts[chn];
    }
    if (!c)
        return false;
    *counts = c->Counts();
    return true;
}

void BoardSocSlowVenc(int chn, int ms)
{
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM)
        return;
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    EnsureHooks(v);
    v.slowMs[chn] = ms;
}

HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_VENC_CreateChn", VeChn);
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN_NUM)
        return HI_ERR_VENC_INVALID_CHNID;
    if (!CSocState::SysReady())
        return HI_ERR_VENC_SYS_NOTREADY;
    if (pstAttr == nullptr)
        return HI_ERR_VENC_NULL_PTR;
    if (HI_S32 ret = CheckChnAttr(*pstAttr))
        return ret;
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    EnsureHooks(v);
    if (v.chns.count(VeChn))
        return HI_ERR_VENC_EXIST;
    auto c = std::make_shared<ST_VENC_CHN_T>(VeChn);
    v.counts[VeChn] = c->counts;
    c->attr = *pstAttr;
    c->work = std::move(v.spare[VeChn]);
    if (!c->work)
        c->work = std::make_unique<ST_VENC_WORK_T>();
    DefaultParams(*c);
    v.chns[VeChn] = c;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN VeChn)
{
    SOC_ENTER("HI_MPI_VENC_DestroyChn", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    std::unique_ptr<ST_VENC_WORK_T> work;
    {
        // the picture being coded, if any, is done first
        std::lock_guard<std::mutex> coding(c->coding);
        std::lock_guard<std::mutex> lock(c->mutex);
        // A channel stops receiving before it goes.
        if (c->receiving)
            return HI_ERR_VENC_NOT_PERM;
        Orphan(c->held);
        for (auto& s : c->queue)
            c->work->Give(std::move(s));
        c->queue.clear();
        c->bytes = 0;
        SetReady(VeChn, false);
        work = std::move(c->work);
        c->counts->Flush();
    }
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    v.chns.erase(VeChn);
    v.spare[VeChn] = std::move(work);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN VeChn, VENC_CHN_ATTR_S* pstAttr)
{
    SOC_ENTER("HI_MPI_VENC_GetChnAttr", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    if (pstAttr == nullptr)
        return HI_ERR_VENC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    *pstAttr = c->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_StartRecvPic(VENC_CHN VeChn)
{
    SOC_ENTER("HI_MPI_VENC_StartRecvPic", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    std::lock_guard<std::mutex> lock(c->mutex);
    if (!c->receiving) {
        c->receiving = true;
        c->idr = true;
    }
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN VeChn)
{
    SOC_ENTER("HI_MPI_VENC_StopRecvPic", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->receiving = false;
    return HI_SUCCESS;
}

#define VENC_CHN_ENTER(name, ptr)                            \
    SOC_ENTER(name, VeChn);                                  \
    HI_S32 ret;                                              \
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret); \
    if (!c)                                                  \
        return ret;                                          \
    if ((ptr) == nullptr)                                    \
        return HI_ERR_VENC_NULL_PTR;                         \
    std::lock_guard<std::mutex> lock(c->mutex)

HI_S32 HI_MPI_VENC_GetH264Vui(VENC_CHN VeChn, VENC_PARAM_H264_VUI_S* pstH264Vui)
{
    VENC_CHN_ENTER("HI_MPI_VENC_GetH264Vui", pstH264Vui);
    if (IsH265(c->attr))
        return HI_ERR_VENC_NOT_PERM;
    *pstH264Vui = c->vui264;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetH264Vui(VENC_CHN VeChn, const VENC_PARAM_H264_VUI_S* pstH264Vui)
{
    VENC_CHN_ENTER("HI_MPI_VENC_SetH264Vui", pstH264Vui);
    if (IsH265(c->attr))
        return HI_ERR_VENC_NOT_PERM;
    const VENC_VUI_H264_TIME_INFO_S& t = pstH264Vui->stVuiTimeInfo;
    if (t.timing_info_present_flag > 1 || t.fixed_frame_rate_flag > 1 ||
        (t.timing_info_present_flag && (t.num_units_in_tick == 0 || t.time_scale == 0 ||
                                        t.num_units_in_tick > 0x3FFFFFFF || t.time_scale > 0x7FFFFFFF)))
        return HI_ERR_VENC_ILLEGAL_PARAM;
    c->vui264 = *pstH264Vui;
    c->reopen = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetH265Vui(VENC_CHN VeChn, VENC_PARAM_H265_VUI_S* pstH265Vui)
{
    VENC_CHN_ENTER("HI_MPI_VENC_GetH265Vui", pstH265Vui);
    if (!IsH265(c->attr))
        return HI_ERR_VENC_NOT_PERM;
    *pstH265Vui = c->vui265;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetH265Vui(VENC_CHN VeChn, const VENC_PARAM_H265_VUI_S* pstH265Vui)
{
    VENC_CHN_ENTER("HI_MPI_VENC_SetH265Vui", pstH265Vui);
    if (!IsH265(c->attr))
        return HI_ERR_VENC_NOT_PERM;
    const VENC_VUI_H265_TIME_INFO_S& t = pstH265Vui->stVuiTimeInfo;
    if (t.timing_info_present_flag > 1 ||
        (t.timing_info_present_flag && (t.num_units_in_tick == 0 || t.time_scale == 0 ||
                                        t.num_units_in_tick > 0x7FFFFFFF || t.time_scale > 0x7FFFFFFF)))
        return HI_ERR_VENC_ILLEGAL_PARAM;
    c->vui265 = *pstH265Vui;
    c->reopen = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetRcParam(VENC_CHN VeChn, VENC_RC_PARAM_S* pstRcParam)
{
    VENC_CHN_ENTER("HI_MPI_VENC_GetRcParam", pstRcParam);
    *pstRcParam = c->rc;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetRcParam(VENC_CHN VeChn, const VENC_RC_PARAM_S* pstRcParam)
{
    VENC_CHN_ENTER("HI_MPI_VENC_SetRcParam", pstRcParam);
    const VENC_RC_PARAM_S& p = *pstRcParam;
    if (p.u32RowQpDelta > 10)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    if (RcOf(*c).cbr) {
        const VENC_PARAM_H264_CBR_S& q = p.stParamH264Cbr;
        if (q.u32MinIprop < 1 || q.u32MaxIprop > 100 || q.u32MinIprop > q.u32MaxIprop || q.u32MaxQp > 51 ||
            q.u32MinQp > q.u32MaxQp || q.u32MaxIQp > 51 || q.u32MinIQp > q.u32MaxIQp || q.s32QualityLevel < 0 ||
            q.s32QualityLevel > 5)
            return HI_ERR_VENC_ILLEGAL_PARAM;
    } else {
        const VENC_PARAM_H264_VBR_S& q = p.stParamH264VBR;
        if (q.s32ChangePos < 50 || q.s32ChangePos > 100 || q.u32MinIprop < 1 || q.u32MaxIprop > 100 ||
            q.u32MinIprop > q.u32MaxIprop)
            return HI_ERR_VENC_ILLEGAL_PARAM;
    }
    c->rc = p;
    c->reopen = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_RequestIDR(VENC_CHN VeChn, HI_BOOL bInstant)
{
    SOC_ENTER("HI_MPI_VENC_RequestIDR", VeChn, bInstant);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->idr = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetFd(VENC_CHN VeChn)
{
    SOC_ENTER("HI_MPI_VENC_GetFd", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    std::lock_guard<std::mutex> chnLock(c->mutex);
    ST_VENC_T& v = Venc();
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        if (v.fds[VeChn] >= 0)
            return v.fds[VeChn];
        v.fds[VeChn] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        v.fdReady[VeChn] = false;
        if (v.fds[VeChn] < 0)
            return HI_ERR_VENC_NOBUF;
        ret = v.fds[VeChn];
    }
    SetReady(VeChn, !c->queue.empty());
    return ret;
}

HI_S32 HI_MPI_VENC_CloseFd(VENC_CHN VeChn)
{
    SOC_ENTER("HI_MPI_VENC_CloseFd", VeChn);
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN_NUM)
        return HI_ERR_VENC_INVALID_CHNID;
    ST_VENC_T& v = Venc();
    std::lock_guard<std::mutex> lock(v.mutex);
    if (v.fds[VeChn] < 0)
        return HI_ERR_VENC_NOT_PERM;
    close(v.fds[VeChn]);
    v.fds[VeChn] = -1;
    v.fdReady[VeChn] = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_Query(VENC_CHN VeChn, VENC_CHN_STAT_S* pstStat)
{
    VENC_CHN_ENTER("HI_MPI_VENC_Query", pstStat);
    *pstStat = VENC_CHN_STAT_S{};
    pstStat->u32LeftStreamFrames = static_cast<HI_U32>(c->queue.size());
    pstStat->u32CurPacks = c->queue.empty() ? 0 : 1;
    for (const auto& s : c->queue)
        pstStat->u32LeftStreamBytes += static_cast<HI_U32>(s->data.size());
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream, HI_S32 s32MilliSec)
{
    SOC_ENTER("HI_MPI_VENC_GetStream", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    if (pstStream == nullptr || pstStream->pstPack == nullptr)
        return HI_ERR_VENC_NULL_PTR;
    if (s32MilliSec < -1)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    std::unique_lock<std::mutex> lock(c->mutex);
    auto has = [&] { return !c->queue.empty(); };
    if (s32MilliSec < 0)
        c->cv.wait(lock, has);
    else if (!c->cv.wait_for(lock, std::chrono::milliseconds(s32MilliSec), has))
        return HI_ERR_VENC_BUF_EMPTY;
    if (pstStream->u32PackCount < 1)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    std::unique_ptr<ST_VENC_OUT_T> s = std::move(c->queue.front());
    c->queue.pop_front();
    bool h265 = IsH265(c->attr);
    VENC_PACK_S& pack = pstStream->pstPack[0];
    pack = VENC_PACK_S{};
    pack.u32PhyAddr = 0x80000000u + (s->seq % 64) * 0x100000u;
    pack.pu8Addr = s->data.data();
    pack.u32Len = static_cast<HI_U32>(s->data.size());
    pack.u64PTS = s->pts;
    pack.bFrameEnd = HI_TRUE;
    pack.u32Offset = 0;
    // The data type names the frame, whatever NAL unit the library wrote first.
    if (h265)
        pack.DataType.enH265EType = s->key ? H265E_NALU_ISLICE : H265E_NALU_PSLICE;
    else
        pack.DataType.enH264EType = s->key ? H264E_NALU_ISLICE : H264E_NALU_PSLICE;
    pstStream->u32PackCount = 1;
    pstStream->u32Seq = s->seq;
    c->held.push_back(std::move(s));
    if (c->queue.empty())
        SetReady(VeChn, false);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S* pstStream)
{
    SOC_ENTER("HI_MPI_VENC_ReleaseStream", VeChn);
    HI_S32 ret;
    std::shared_ptr<ST_VENC_CHN_T> c = FindChn(VeChn, &ret);
    if (!c)
        return ret;
    if (pstStream == nullptr || pstStream->pstPack == nullptr)
        return HI_ERR_VENC_NULL_PTR;
    std::lock_guard<std::mutex> lock(c->mutex);
    for (auto it = c->held.begin(); it != c->held.end(); ++it) {
        if ((*it)->seq == pstStream->u32Seq && (*it)->data.data() == pstStream->pstPack[0].pu8Addr) {
            c->bytes -= (*it)->data.size();
            if (c->work)
                c->work->Give(std::move(*it));
            c->held.erase(it);
            return HI_SUCCESS;
        }
    }
    return HI_ERR_VENC_ILLEGAL_PARAM;
}
