/*
 * Keeps overlay regions in a table keyed by handle and blends the shown ones into the pictures
 * passing a VPSS group and channel. Each region holds two ARGB1555 canvases. The caller draws into
 * the one GetCanvasInfo hands out, and UpdateCanvas swaps it in as shown and converts it once into
 * per-pixel Y, U, V and foreground planes, which SocRgnBlend mixes in by layer. The table lock
 * guards the handle map, and each region's own lock guards its canvases and attachments.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mpi_region.h"
#include "socframe.h"
#include "socstate.h"

// Overlay regions: an ARGB1555 canvas per region, blended into the pictures
// of the VPSS channels it is attached to. Pixels with the alpha bit take the
// foreground alpha, the others the background alpha (0 .. 255, 255 opaque).
namespace {

const HI_U32 kOpaque = 255;

struct ST_RGN_T {
    std::mutex mutex;
    RGN_ATTR_S attr{};
    std::vector<uint16_t> shown;    // what the pictures carry
    std::vector<uint16_t> drawing;  // the canvas handed out
    // Set while a drawing canvas has been handed out and not yet swapped in; UpdateCanvas refuses
    // without it, and Reshape clears it.
    bool canvasOut = false;
    // The shown canvas in picture terms, remade when it changes.
    std::vector<uint8_t> y, u, v, fg;
    // A region is attached at most once per (group, channel); the stored attributes carry
    // position, alphas, layer and whether it is shown.
    std::map<std::pair<int, int>, RGN_CHN_ATTR_S> attached;  // (group, channel)
};

struct ST_RGN_TABLE_T {
    std::mutex mutex;
    std::map<int, std::shared_ptr<ST_RGN_T>> regions;
    bool teardownAdded = false;
};

ST_RGN_TABLE_T& Rgn()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_RGN_TABLE_T* s_rgn = new ST_RGN_TABLE_T;
    return *s_rgn;
}

void RgnTeardown()
{
    // The regions are moved out under the lock and released by this map after the lock is gone,
    // because it is declared before the guard; a region a blending thread still holds lives on
    // through its shared pointer.
    std::map<int, std::shared_ptr<ST_RGN_T>> regions;
    ST_RGN_TABLE_T& t = Rgn();
    std::lock_guard<std::mutex> lock(t.mutex);
    regions.swap(t.regions);
}

bool AttrValid(const RGN_ATTR_S& a)
{
    const OVERLAY_ATTR_S& o = a.unAttr.stOverlay;
    // Accepts only overlay regions in ARGB1555 with even width and height from 2 to 4096 and a
    // background colour that fits in 24 bits.
    return a.enType == OVERLAY_RGN && o.enPixelFmt == PIXEL_FORMAT_RGB_1555 && o.stSize.u32Width >= 2 &&
           o.stSize.u32Width <= 4096 && o.stSize.u32Height >= 2 && o.stSize.u32Height <= 4096 &&
           (o.stSize.u32Width & 1) == 0 && (o.stSize.u32Height & 1) == 0 && o.u32BgColor <= 0xFFFFFF;
}

// BT.601 studio range, from 5-bit components.
void ToYuv(uint16_t px, uint8_t* y, uint8_t* u, uint8_t* v)
{
    // Each 5-bit component is spread to 0..255. White 0x7FFF gives r = g = b = 255, Y = 16 + (220
    // * 255 + 128) / 256 = 235 and U = V = 128 + 128 / 256 = 128.
    int r = ((px >> 10) & 0x1F) * 255 / 31;
    int g = ((px >> 5) & 0x1F) * 255 / 31;
    int b = (px & 0x1F) * 255 / 31;
    *y = static_cast<uint8_t>(16 + (66 * r + 129 * g + 25 * b + 128) / 256);
    *u = static_cast<uint8_t>(128 + (-38 * r - 74 * g + 112 * b + 128) / 256);
    *v = static_cast<uint8_t>(128 + (112 * r - 94 * g - 18 * b + 128) / 256);
}

void Reshape(ST_RGN_T& r)
{
    // Both canvases start all zero, and the planes start as Y 16, U and V 128 with no foreground,
    // which is what Convert makes of a zero canvas.
    size_t n = static_cast<size_t>(r.attr.unAttr.stOverlay.stSize.u32Width) * r.attr.unAttr.stOverlay.stSize.u32Height;
    r.shown.assign(n, 0);
    r.drawing.assign(n, 0);
    r.y.assign(n, 16);
    r.u.assign(n, 128);
    r.v.assign(n, 128);
    r.fg.assign(n, 0);
    r.canvasOut = false;
}

void Convert(ST_RGN_T& r)
{
    for (size_t i = 0; i < r.shown.size(); ++i) {
        ToYuv(r.shown[i], &r.y[i], &r.u[i], &r.v[i]);
        // Bit 15 is the alpha bit; the flag later indexes the background (0) or foreground (1)
        // alpha.
        r.fg[i] = (r.shown[i] & 0x8000) ? 1 : 0;
    }
}

std::shared_ptr<ST_RGN_T> FindRegion(RGN_HANDLE handle, HI_S32* ret)
{
    *ret = HI_SUCCESS;
    // The checks run in a fixed order: handle range, then system readiness, then existence. An
    // out-of-range handle therefore reports an illegal parameter even before the system is
    // initialised.
    if (handle < 0 || handle >= RGN_HANDLE_MAX) {
        *ret = HI_ERR_RGN_ILLEGAL_PARAM;
        return nullptr;
    }
    if (!CSocState::SysReady()) {
        *ret = HI_ERR_RGN_NOTREADY;
        return nullptr;
    }
    ST_RGN_TABLE_T& t = Rgn();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.regions.find(handle);
    if (it == t.regions.end()) {
        *ret = HI_ERR_RGN_UNEXIST;
        return nullptr;
    }
    // The shared pointer keeps the region alive for the caller after the table lock is released,
    // even if Destroy removes it meanwhile.
    return it->second;
}

HI_S32 TargetKey(const MPP_CHN_S* chn, std::pair<int, int>* key)
{
    if (chn == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    // Only VPSS channels carry regions: group 0..31, channel 0..3. The pair is the key into a
    // region's attachments.
    if (chn->enModId != HI_ID_VPSS || chn->s32DevId < 0 || chn->s32DevId >= 32 || chn->s32ChnId < 0 ||
        chn->s32ChnId >= 4)
        return HI_ERR_RGN_INVALID_CHNID;
    *key = {chn->s32DevId, chn->s32ChnId};
    return HI_SUCCESS;
}

}  // namespace

void SocRgnBlend(int grp, int chn, ST_SOC_FRAME_T& frame)
{
    std::vector<std::shared_ptr<ST_RGN_T>> regions;
    {
        ST_RGN_TABLE_T& t = Rgn();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto& kv : t.regions)
            regions.push_back(kv.second);
    }
    struct ST_DRAW_T {
        std::shared_ptr<ST_RGN_T> rgn;
        RGN_CHN_ATTR_S attr;
    };
    std::vector<ST_DRAW_T> draws;
    for (auto& r : regions) {
        std::lock_guard<std::mutex> lock(r->mutex);
        auto it = r->attached.find({grp, chn});
        if (it != r->attached.end() && it->second.bShow)
            draws.push_back({r, it->second});
    }
    // Lower layers are drawn first and later ones cover them; stable_sort keeps equal layers in
    // ascending handle order, which is the map's order.
    std::stable_sort(draws.begin(), draws.end(), [](const ST_DRAW_T& a, const ST_DRAW_T& b) {
        return a.attr.unChnAttr.stOverlayChn.u32Layer < b.attr.unChnAttr.stOverlayChn.u32Layer;
    });
    for (ST_DRAW_T& d : draws) {
        ST_RGN_T& r = *d.rgn;
        std::lock_guard<std::mutex> lock(r.mutex);
        const OVERLAY_CHN_ATTR_S& oc = d.attr.unChnAttr.stOverlayChn;
        int rw = static_cast<int>(r.attr.unAttr.stOverlay.stSize.u32Width);
        int rh = static_cast<int>(r.attr.unAttr.stOverlay.stSize.u32Height);
        int x0 = oc.stPoint.s32X, y0 = oc.stPoint.s32Y;
        // The region is clipped at the picture's right and bottom edges. x0 and y0 are not
        // negative, because AttachToChn checks them for shown regions.
        int x1 = std::min(frame.width, x0 + rw), y1 = std::min(frame.height, y0 + rh);
        // Skips a region whose converted planes do not hold width times height pixels, which keeps
        // the indexing below inside them.
        if (static_cast<size_t>(rw) * rh != r.y.size())
            continue;
        int alpha[2] = {static_cast<int>(oc.u32BgAlpha), static_cast<int>(oc.u32FgAlpha)};
        for (int y = y0; y < y1; ++y) {
            uint8_t* line = frame.Y() + static_cast<size_t>(y) * frame.width;
            size_t src = static_cast<size_t>(y - y0) * rw;
            for (int x = x0; x < x1; ++x) {
                size_t i = src + (x - x0);
                // An alpha of 0 leaves the sample as it is. With alpha 128, region Y 235 over
                // picture Y 16 gives (235 * 128 + 16 * 127) / 255 = 125.
                int a = alpha[r.fg[i]];
                if (a)
                    line[x] = static_cast<uint8_t>((r.y[i] * a + line[x] * (kOpaque - a)) / kOpaque);
            }
        }
        // Chroma is at half resolution. Each chroma sample takes the region pixel at the top-left
        // of its 2x2 block, row 2 * y - y0 and column 2 * x - x0; these land on whole region rows
        // and columns because x0 and y0 are even.
        for (int y = y0 / 2; y < y1 / 2; ++y) {
            uint8_t* lu = frame.U() + static_cast<size_t>(y) * (frame.width / 2);
            uint8_t* lv = frame.V() + static_cast<size_t>(y) * (frame.width / 2);
            size_t src = static_cast<size_t>(2 * y - y0) * rw;
            for (int x = x0 / 2; x < x1 / 2; ++x) {
                size_t i = src + (2 * x - x0);
                int a = alpha[r.fg[i]];
                if (a) {
                    lu[x] = static_cast<uint8_t>((r.u[i] * a + lu[x] * (kOpaque - a)) / kOpaque);
                    lv[x] = static_cast<uint8_t>((r.v[i] * a + lv[x] * (kOpaque - a)) / kOpaque);
                }
            }
        }
    }
}

HI_S32 HI_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S* pstRegion)
{
    SOC_ENTER("HI_MPI_RGN_Create", Handle);
    if (Handle < 0 || Handle >= RGN_HANDLE_MAX)
        return HI_ERR_RGN_ILLEGAL_PARAM;
    if (!CSocState::SysReady())
        return HI_ERR_RGN_NOTREADY;
    if (pstRegion == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    if (!AttrValid(*pstRegion))
        return HI_ERR_RGN_ILLEGAL_PARAM;
    ST_RGN_TABLE_T& t = Rgn();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.teardownAdded) {
        t.teardownAdded = true;
        CSocState::AddTeardown(RgnTeardown);
    }
    if (t.regions.count(Handle))
        return HI_ERR_RGN_EXIST;
    auto r = std::make_shared<ST_RGN_T>();
    r->attr = *pstRegion;
    Reshape(*r);
    t.regions[Handle] = r;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE Handle)
{
    SOC_ENTER("HI_MPI_RGN_Destroy", Handle);
    HI_S32 ret;
    if (!FindRegion(Handle, &ret))
        return ret;
    ST_RGN_TABLE_T& t = Rgn();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.regions.erase(Handle);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_GetAttr(RGN_HANDLE Handle, RGN_ATTR_S* pstRegion)
{
    SOC_ENTER("HI_MPI_RGN_GetAttr", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    if (pstRegion == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    std::lock_guard<std::mutex> lock(r->mutex);
    *pstRegion = r->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_SetAttr(RGN_HANDLE Handle, const RGN_ATTR_S* pstRegion)
{
    SOC_ENTER("HI_MPI_RGN_SetAttr", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    if (pstRegion == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    if (!AttrValid(*pstRegion))
        return HI_ERR_RGN_ILLEGAL_PARAM;
    std::lock_guard<std::mutex> lock(r->mutex);
    const SIZE_S& now = r->attr.unAttr.stOverlay.stSize;
    const SIZE_S& want = pstRegion->unAttr.stOverlay.stSize;
    // Only a change of size reshapes the canvases; other changes, such as the background colour,
    // keep what has been drawn.
    bool resize = now.u32Width != want.u32Width || now.u32Height != want.u32Height;
    // The size of a region is fixed while it is attached.
    if (resize && !r->attached.empty())
        return HI_ERR_RGN_NOT_PERM;
    r->attr = *pstRegion;
    // Reshaping clears both canvases and the planes and takes back any canvas handed out, so the
    // caller must fetch it again.
    if (resize)
        Reshape(*r);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S* pstChn, const RGN_CHN_ATTR_S* pstChnAttr)
{
    SOC_ENTER("HI_MPI_RGN_AttachToChn", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    std::pair<int, int> key;
    if ((ret = TargetKey(pstChn, &key)) != HI_SUCCESS)
        return ret;
    if (pstChnAttr == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    const OVERLAY_CHN_ATTR_S& oc = pstChnAttr->unChnAttr.stOverlayChn;
    // The type must be overlay. The position, alpha and layer limits apply only when the region is
    // shown, and positions must be even, as the chroma blend requires.
    if (pstChnAttr->enType != OVERLAY_RGN ||
        (pstChnAttr->bShow &&
         (oc.stPoint.s32X < 0 || oc.stPoint.s32Y < 0 || (oc.stPoint.s32X & 1) || (oc.stPoint.s32Y & 1) ||
          oc.u32FgAlpha > kOpaque || oc.u32BgAlpha > kOpaque || oc.u32Layer > 7)))
        return HI_ERR_RGN_ILLEGAL_PARAM;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->attached.count(key))
        return HI_ERR_RGN_EXIST;
    r->attached[key] = *pstChnAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_DetachFromChn(RGN_HANDLE Handle, const MPP_CHN_S* pstChn)
{
    SOC_ENTER("HI_MPI_RGN_DetachFromChn", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    std::pair<int, int> key;
    if ((ret = TargetKey(pstChn, &key)) != HI_SUCCESS)
        return ret;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->attached.erase(key) == 0)
        return HI_ERR_RGN_UNEXIST;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_GetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S* pstChn, RGN_CHN_ATTR_S* pstChnAttr)
{
    SOC_ENTER("HI_MPI_RGN_GetDisplayAttr", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    std::pair<int, int> key;
    if ((ret = TargetKey(pstChn, &key)) != HI_SUCCESS)
        return ret;
    if (pstChnAttr == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    std::lock_guard<std::mutex> lock(r->mutex);
    auto it = r->attached.find(key);
    if (it == r->attached.end())
        return HI_ERR_RGN_UNEXIST;
    *pstChnAttr = it->second;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_GetCanvasInfo(RGN_HANDLE Handle, RGN_CANVAS_INFO_S* pstCanvasInfo)
{
    SOC_ENTER("HI_MPI_RGN_GetCanvasInfo", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    if (pstCanvasInfo == nullptr)
        return HI_ERR_RGN_NULL_PTR;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Repeated calls before UpdateCanvas return the same canvas without copying again, so drawing
    // already done is kept.
    if (!r->canvasOut) {
        // The canvas handed out starts as what is shown now.
        r->drawing = r->shown;
        r->canvasOut = true;
    }
    pstCanvasInfo->u32PhyAddr = 0x90000000u + static_cast<HI_U32>(Handle) * 0x200000u;
    // The address points into the region's drawing vector. The stride is two bytes per 16-bit
    // pixel, and each handle's physical address lies 0x200000 past the one before.
    pstCanvasInfo->pVirtAddr = r->drawing.data();
    pstCanvasInfo->stSize = r->attr.unAttr.stOverlay.stSize;
    pstCanvasInfo->u32Stride = r->attr.unAttr.stOverlay.stSize.u32Width * 2;
    pstCanvasInfo->enPixelFmt = PIXEL_FORMAT_RGB_1555;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_UpdateCanvas(RGN_HANDLE Handle)
{
    SOC_ENTER("HI_MPI_RGN_UpdateCanvas", Handle);
    HI_S32 ret;
    std::shared_ptr<ST_RGN_T> r = FindRegion(Handle, &ret);
    if (!r)
        return ret;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (!r->canvasOut)
        return HI_ERR_RGN_NOT_PERM;
    // The swap makes the drawn canvas the shown one; Convert then redoes the planes once here
    // rather than for every blended picture.
    r->shown.swap(r->drawing);
    r->canvasOut = false;
    Convert(*r);
    return HI_SUCCESS;
}
