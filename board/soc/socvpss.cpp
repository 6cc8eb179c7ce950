/*
 * Implements VPSS groups as shared_ptr entries in a map guarded by the unit mutex, each with its
 * own mutex for its attributes, channels and state. The unit lock and a group lock are never held
 * together: FindGroup copies the pointer and releases the unit lock first. SocVpssPushFrame runs
 * on the VI capture thread under the group lock. For each enabled channel it applies frame-rate
 * control, scales or takes the picture as is, blends regions and pushes the result to bound VENC
 * channels. DestroyGrp moves a group's scaler buffers into spare for the next CreateGrp of that
 * number.
 */
#include <map>
#include <memory>
#include <mutex>

extern "C" {
#include <libswscale/swscale.h>
}

#include "ffowner.h"
#include "mpi_vpss.h"
#include "socframe.h"
#include "socstate.h"

// Video processing groups: each enabled channel scales the group's pictures
// to its size, carries its overlay regions and feeds what is bound to it.
namespace {

// A channel's output picture and its scaler.
struct ST_VPSS_SCALER_T {
    // The context is rebuilt only when the input or output size differs from these four recorded
    // sizes.
    OrvSwsPtr sws;
    int swsInW = 0, swsInH = 0, swsOutW = 0, swsOutH = 0;
    // The picture pushed to VENC for this channel.
    ST_SOC_FRAME_T out;
};

// The working memory of a group's channels. Like the board's video buffer
// pools it outlives the group: an input change destroys the group and
// creates it again, and the new group reuses the pictures of the old one
// (sized for the largest picture seen) instead of allocating them anew.
struct ST_VPSS_WORK_T {
    ST_VPSS_SCALER_T chns[VPSS_MAX_CHN_NUM];
};

struct ST_VPSS_CHN_T {
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    // The default mode: size 0x0 means the group's maximum size, and frame rate -1/-1 means no
    // rate control.
    VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_AUTO, 0, 0, {-1, -1}, PIXEL_FORMAT_YUV_SEMIPLANAR_420, COMPRESS_MODE_NONE};
    // Frame-rate accumulator; SetChnMode resets it.
    int64_t rateAcc = 0;
};

struct ST_VPSS_GRP_T {
    std::mutex mutex;  // taken by the capture thread while it processes a picture
    VPSS_GRP_ATTR_S attr{};
    VPSS_GRP_PARAM_S param{};
    bool started = false;
    ST_VPSS_CHN_T chns[VPSS_MAX_CHN_NUM];
    std::unique_ptr<ST_VPSS_WORK_T> work;  // none once the group is destroyed
};

struct ST_VPSS_T {
    std::mutex mutex;
    // A pusher holding a group's shared_ptr keeps the group alive after DestroyGrp or teardown has
    // erased it.
    std::map<int, std::shared_ptr<ST_VPSS_GRP_T>> groups;
    // Indexed by group number; CreateGrp of the same number takes it back.
    std::unique_ptr<ST_VPSS_WORK_T> spare[VPSS_MAX_GRP_NUM];  // of destroyed groups
    bool teardownAdded = false;
};

ST_VPSS_T& Vpss()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_VPSS_T* s_vpss = new ST_VPSS_T;
    return *s_vpss;
}

// The local map is declared before the lock, so the groups it takes are released after the unlock.
// Work memory of these groups is freed with them, not moved to spare.
void VpssTeardown()
{
    std::map<int, std::shared_ptr<ST_VPSS_GRP_T>> groups;
    ST_VPSS_T& vpss = Vpss();
    std::lock_guard<std::mutex> lock(vpss.mutex);
    groups.swap(vpss.groups);
}

// Looks the group up after the common checks; *ret holds the refusal.
std::shared_ptr<ST_VPSS_GRP_T> FindGroup(VPSS_GRP grp, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    if (grp < 0 || grp >= VPSS_MAX_GRP_NUM) {
        *ret = HI_ERR_VPSS_INVALID_DEVID;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = HI_ERR_VPSS_NOTREADY;
        return nullptr;
    }
    ST_VPSS_T& vpss = Vpss();
    std::lock_guard<std::mutex> lock(vpss.mutex);
    auto it = vpss.groups.find(grp);
    if (it == vpss.groups.end()) {
        *ret = HI_ERR_VPSS_UNEXIST;
        return nullptr;
    }
    return it->second;
}

bool GroupAttrValid(const VPSS_GRP_ATTR_S& a)
{
    return a.u32MaxW >= 64 && a.u32MaxW <= 4096 && a.u32MaxH >= 64 && a.u32MaxH <= 4096 &&
           a.enPixFmt == PIXEL_FORMAT_YUV_SEMIPLANAR_420 && a.enDieMode >= VPSS_DIE_MODE_AUTO &&
           a.enDieMode <= VPSS_DIE_MODE_DIE;
}

bool GroupParamValid(const VPSS_GRP_PARAM_S& p)
{
    return p.u32Contrast <= 64 && p.u32DieStrength <= 128 && p.u32IeStrength <= 63 && p.u32SfStrength <= 255 &&
           p.u32TfStrength <= 63 && p.u32CfStrength <= 255 && p.u32CTfStrength <= 32 && p.u32CvbsStrength <= 32 &&
           p.u32DeMotionBlurring <= 1;
}

bool FrameRateValid(HI_S32 rate)
{
    return rate == -1 || (rate > 0 && rate <= 240);
}

// Builds the context for the current sizes, sizes and stamps out, then scales every input row. If
// sws_getContext returned null, out is sized and stamped but not scaled into.
void Scale(ST_VPSS_SCALER_T& c, const ST_SOC_FRAME_T& in, int w, int h)
{
    if (!c.sws || c.swsInW != in.width || c.swsInH != in.height || c.swsOutW != w || c.swsOutH != h) {
        c.sws.reset(sws_getContext(in.width, in.height, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr));
        c.swsInW = in.width;
        c.swsInH = in.height;
        c.swsOutW = w;
        c.swsOutH = h;
    }
    c.out.Alloc(w, h);
    c.out.pts = in.pts;
    if (!c.sws)
        return;
    const uint8_t* src[3] = {in.Y(), in.U(), in.V()};
    // Tightly packed planes: luma stride is the width, chroma stride is half of it.
    int srcStride[3] = {in.width, in.width / 2, in.width / 2};
    uint8_t* dst[3] = {c.out.Y(), c.out.U(), c.out.V()};
    int dstStride[3] = {w, w / 2, w / 2};
    sws_scale(c.sws.get(), src, srcStride, 0, in.height, dst, dstStride);
}

}  // namespace

// Does nothing for an unknown, stopped or destroyed group. The group lock is held across scaling,
// blending and pushing to VENC, so MPI calls on this group wait until the picture is done.
void SocVpssPushFrame(int grp, const ST_SOC_FRAME_T& frame)
{
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(grp, &ret);
    if (!g)
        return;
    std::lock_guard<std::mutex> lock(g->mutex);
    // A group destroyed after FindGroup has no work left.
    if (!g->started || !g->work)
        return;
    for (int c = 0; c < VPSS_MAX_CHN_NUM; ++c) {
        ST_VPSS_CHN_T& chn = g->chns[c];
        ST_VPSS_SCALER_T& scaler = g->work->chns[c];
        if (!chn.enabled)
            continue;
        const FRAME_RATE_CTRL_S& fr = chn.mode.stFrameRate;
        // Same accumulator as VI: Src 30, Dst 15 keeps every second picture.
        if (fr.s32SrcFrmRate > 0 && fr.s32DstFrmRate > 0 && fr.s32DstFrmRate < fr.s32SrcFrmRate) {
            chn.rateAcc += fr.s32DstFrmRate;
            if (chn.rateAcc < fr.s32SrcFrmRate)
                continue;
            chn.rateAcc -= fr.s32SrcFrmRate;
        }
        // Size 0 takes the group's maximum, e.g. a MaxW of 1920.
        int w = chn.mode.u32Width ? static_cast<int>(chn.mode.u32Width) : static_cast<int>(g->attr.u32MaxW);
        int h = chn.mode.u32Height ? static_cast<int>(chn.mode.u32Height) : static_cast<int>(g->attr.u32MaxH);
        // The comparison uses the unrounded size; an odd group maximum never matches and goes
        // through the scaler at the even size below.
        if (w == frame.width && h == frame.height) {
            scaler.out = frame;
        } else {
            Scale(scaler, frame, w & ~1, h & ~1);
        }
        // Regions are blended onto this channel's out for (grp, c).
        SocRgnBlend(grp, c, scaler.out);
        MPP_CHN_S src{HI_ID_VPSS, grp, c};
        // Only VENC destinations are served from a VPSS channel.
        for (const MPP_CHN_S& dest : CSocState::FindDests(src)) {
            if (dest.enModId == HI_ID_VENC)
                SocVencPushFrame(dest.s32ChnId, scaler.out);
        }
    }
}

// The teardown is registered once, on the first create. The spare work of this group number is
// reused when present.
HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr)
{
    SOC_ENTER("HI_MPI_VPSS_CreateGrp", VpssGrp);
    if (VpssGrp < 0 || VpssGrp >= VPSS_MAX_GRP_NUM)
        return HI_ERR_VPSS_INVALID_DEVID;
    if (!CSocState::SysReady())
        return HI_ERR_VPSS_NOTREADY;
    if (pstGrpAttr == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    if (!GroupAttrValid(*pstGrpAttr))
        return HI_ERR_VPSS_ILLEGAL_PARAM;
    ST_VPSS_T& vpss = Vpss();
    std::lock_guard<std::mutex> lock(vpss.mutex);
    if (!vpss.teardownAdded) {
        vpss.teardownAdded = true;
        CSocState::AddTeardown(VpssTeardown);
    }
    if (vpss.groups.count(VpssGrp))
        return HI_ERR_VPSS_EXIST;
    auto g = std::make_shared<ST_VPSS_GRP_T>();
    g->attr = *pstGrpAttr;
    // Defaults that pass GroupParamValid.
    g->param = VPSS_GRP_PARAM_S{32, 32, 0, 8, 8, 8, 8, 8, 0};
    g->work = std::move(vpss.spare[VpssGrp]);
    if (!g->work)
        g->work = std::make_unique<ST_VPSS_WORK_T>();
    vpss.groups[VpssGrp] = g;
    return HI_SUCCESS;
}

// Refused while started. The work is taken under the group lock, so a pusher that still holds the
// group then finds none. The group is erased under the unit lock afterwards, never with both locks
// held.
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP VpssGrp)
{
    SOC_ENTER("HI_MPI_VPSS_DestroyGrp", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    std::unique_ptr<ST_VPSS_WORK_T> work;
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        if (g->started)
            return HI_ERR_VPSS_NOT_PERM;
        work = std::move(g->work);
    }
    ST_VPSS_T& vpss = Vpss();
    std::lock_guard<std::mutex> lock(vpss.mutex);
    vpss.groups.erase(VpssGrp);
    vpss.spare[VpssGrp] = std::move(work);
    return HI_SUCCESS;
}

// Start and stop only set the flag that SocVpssPushFrame checks.
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP VpssGrp)
{
    SOC_ENTER("HI_MPI_VPSS_StartGrp", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->started = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP VpssGrp)
{
    SOC_ENTER("HI_MPI_VPSS_StopGrp", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->started = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetGrpAttr(VPSS_GRP VpssGrp, VPSS_GRP_ATTR_S* pstGrpAttr)
{
    SOC_ENTER("HI_MPI_VPSS_GetGrpAttr", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    if (pstGrpAttr == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    std::lock_guard<std::mutex> lock(g->mutex);
    *pstGrpAttr = g->attr;
    return HI_SUCCESS;
}

// Allowed while started; a new maximum size applies from the next picture to channels with size 0.
HI_S32 HI_MPI_VPSS_SetGrpAttr(VPSS_GRP VpssGrp, const VPSS_GRP_ATTR_S* pstGrpAttr)
{
    SOC_ENTER("HI_MPI_VPSS_SetGrpAttr", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    if (pstGrpAttr == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    if (!GroupAttrValid(*pstGrpAttr))
        return HI_ERR_VPSS_ILLEGAL_PARAM;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->attr = *pstGrpAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetGrpParam(VPSS_GRP VpssGrp, VPSS_GRP_PARAM_S* pstVpssParam)
{
    SOC_ENTER("HI_MPI_VPSS_GetGrpParam", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    if (pstVpssParam == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    std::lock_guard<std::mutex> lock(g->mutex);
    *pstVpssParam = g->param;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SetGrpParam(VPSS_GRP VpssGrp, const VPSS_GRP_PARAM_S* pstVpssParam)
{
    SOC_ENTER("HI_MPI_VPSS_SetGrpParam", VpssGrp);
    HI_S32 ret;
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret);
    if (!g)
        return ret;
    if (pstVpssParam == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    if (!GroupParamValid(*pstVpssParam))
        return HI_ERR_VPSS_ILLEGAL_PARAM;
    std::lock_guard<std::mutex> lock(g->mutex);
    g->param = *pstVpssParam;
    return HI_SUCCESS;
}

// Declares ret, g, lock and chn in the calling function; the group lock holds until it returns. An
// unknown group is reported before an invalid channel number.
#define VPSS_CHN_ENTER(name)                                     \
    SOC_ENTER(name, VpssGrp, VpssChn);                           \
    HI_S32 ret;                                                  \
    std::shared_ptr<ST_VPSS_GRP_T> g = FindGroup(VpssGrp, &ret); \
    if (!g)                                                      \
        return ret;                                              \
    if (VpssChn < 0 || VpssChn >= VPSS_MAX_CHN_NUM)              \
        return HI_ERR_VPSS_INVALID_CHNID;                        \
    std::lock_guard<std::mutex> lock(g->mutex);                  \
    ST_VPSS_CHN_T& chn = g->chns[VpssChn]

HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_ATTR_S* pstChnAttr)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_SetChnAttr");
    if (pstChnAttr == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    const BORDER_S& b = pstChnAttr->stBorder;
    // Border widths up to 14 and a colour of at most 24 bits. The attributes are stored only for
    // GetChnAttr; the push does not read them.
    if (b.u32TopWidth > 14 || b.u32BottomWidth > 14 || b.u32LeftWidth > 14 || b.u32RightWidth > 14 ||
        b.u32Color > 0xFFFFFF)
        return HI_ERR_VPSS_ILLEGAL_PARAM;
    chn.attr = *pstChnAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnAttr(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_ATTR_S* pstChnAttr)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_GetChnAttr");
    if (pstChnAttr == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    *pstChnAttr = chn.attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SetChnMode(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, const VPSS_CHN_MODE_S* pstVpssMode)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_SetChnMode");
    if (pstVpssMode == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    const VPSS_CHN_MODE_S& m = *pstVpssMode;
    // Either 0x0 (group maximum) or both sides even within 16 to 4096.
    bool sizeOk = (m.u32Width == 0 && m.u32Height == 0) ||
                  (m.u32Width >= 16 && m.u32Width <= 4096 && m.u32Height >= 16 && m.u32Height <= 4096 &&
                   (m.u32Width & 1) == 0 && (m.u32Height & 1) == 0);
    if (m.enChnMode < VPSS_CHN_MODE_AUTO || m.enChnMode > VPSS_CHN_MODE_USER || !sizeOk ||
        m.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || m.enCompressMode != COMPRESS_MODE_NONE ||
        !FrameRateValid(m.stFrameRate.s32SrcFrmRate) || !FrameRateValid(m.stFrameRate.s32DstFrmRate))
        return HI_ERR_VPSS_ILLEGAL_PARAM;
    chn.mode = m;
    // A new ratio starts with an empty accumulator.
    chn.rateAcc = 0;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnMode(VPSS_GRP VpssGrp, VPSS_CHN VpssChn, VPSS_CHN_MODE_S* pstVpssMode)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_GetChnMode");
    if (pstVpssMode == nullptr)
        return HI_ERR_VPSS_NULL_PTR;
    *pstVpssMode = chn.mode;
    return HI_SUCCESS;
}

// Takes effect from the next picture, since pushes hold the same group lock.
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_EnableChn");
    chn.enabled = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP VpssGrp, VPSS_CHN VpssChn)
{
    VPSS_CHN_ENTER("HI_MPI_VPSS_DisableChn");
    chn.enabled = false;
    return HI_SUCCESS;
}
