#include "orvOSD.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "boardroot.h"
#include "mpi_region.h"
#include "orvmsg.h"
#include "orvparamfields.h"
#include "orvtext.h"
#include "sdklog.h"

int g_OsdSemId = -1;

namespace {

const char kBannerRoot[] = "/mnt/mtd/osd/msg/";
const char kInfoFormat[] = "<info w=\"%d\"  h=\"%d\" />";
// A banner whose info file cannot be read is taken as the renderer's
// smallest picture.
const s32 kDefaultMsgWidth = 720;
const s32 kDefaultMsgHeight = 30;
const s32 kScrollStep = 4;  // pixels a pass
const s32 kMaxRefresh = 200;
const s32 kStillPeriodMs = 400;
// About two years: 60 times this still fits the second counter with room for
// the mark it is added to.
const s32 kMaxMinutes = 1 << 20;
// Source lines the canvas errors have always named; the device's log readers
// match on them.
const int kCanvasQueryLine = 526;
const int kCanvasCommitLine = 550;

u32 SecondsAfter(u32 from, s32 minutes)
{
    u64 at = static_cast<u64>(from) + 60ull * static_cast<u64>(g_OsdClampMinutes(minutes));
    return at > UINT_MAX ? UINT_MAX : static_cast<u32>(at);
}

}  // namespace

s32 g_OsdClampMinutes(s32 minutes)
{
    if (minutes < 0) {
        return 0;
    }
    return minutes > kMaxMinutes ? kMaxMinutes : minutes;
}

s32 g_OsdClampRefresh(s32 refresh)
{
    if (refresh < 0) {
        return 0;
    }
    return refresh > kMaxRefresh ? kMaxRefresh : refresh;
}

s32 g_OsdLoopPeriod(s32 refresh)
{
    s32 clamped = g_OsdClampRefresh(refresh);
    return clamped == 0 ? kStillPeriodMs : kMaxRefresh / clamped;
}

s32 g_OsdMakeEven(s32 v)
{
    if (v % 2 == 0) {
        return v;
    }
    s64 even = static_cast<s64>(v) - v % 2 + 2;
    return even > INT_MAX ? INT_MAX - 1 : static_cast<s32>(even);
}

COrvOSD::COrvOSD(LPST_APP_CONTEXT_T ctx, s32 base, u32 chn)
    : COrvbase(ctx),
      handleBase(base),
      channel(chn),
      visibleWidth(0),
      msgPictureHeight(kDefaultMsgHeight),
      msgPictureWidth(kDefaultMsgWidth),
      scrollOffset(0),
      bannerFolder(0),
      bannerRedrawn(0),
      bannerLoadOnResume(false),
      logoFileChanged(0),
      logoRedraw(1),
      seconds(0),
      loopPeriod(kStillPeriodMs),
      drawingEnabled(1),
      stopThread(0),
      passCount(0),
      thread(),
      threadStarted(false)
{
    target.enModId = HI_ID_VPSS;
    target.s32DevId = static_cast<HI_S32>(channel);
    target.s32ChnId = 0;
    memset(canvases, 0, sizeof(canvases));
    ORV_LOGD("Create COrvOSD[%d] class!", channel);

    memset(applied, 0, sizeof(applied));
    s32 arg = static_cast<s32>(channel);
    SendMessage(ORV_MSG_GET_OSD_MSG_PARAM, &applied[ORV_OSD_MSG], &arg);
    SendMessage(ORV_MSG_GET_OSD_LOGO_PARAM, &applied[ORV_OSD_LOGO], &arg);
    for (ST_OSD_PARAM_T& record : applied) {
        g_TerminateParamTexts(g_OsdParamRecord, &record);
    }
    memcpy(incoming, applied, sizeof(applied));
    visibleWidth.store(applied[ORV_OSD_MSG].W);
    SetBannerFolder(applied[ORV_OSD_MSG]);

    // Both channels' modules open the one set; nothing here waits on it.
    g_OsdSemId = g_SemCreate(ORV_OSD_SEM_KEY);

    ReadMsgInfo();
    for (int region = 0; region < ORV_OSD_REGION_COUNT; region++) {
        CreateRgn(handleBase + region, applied[region]);
        schedules[region].state = ORV_OSD_SHOWING;
        schedules[region].DISPTIME = g_OsdClampMinutes(applied[region].DISPTIME);
        schedules[region].DISPINTERVAL = g_OsdClampMinutes(applied[region].DISPINTERVAL);
        schedules[region].mark = seconds.load();
        // the thread's first pass applies both records
        incoming[region].changed = 1;
    }
    loopPeriod.store(g_OsdLoopPeriod(applied[ORV_OSD_MSG].REFRESH));

    if (pthread_create(&thread, nullptr, OsdThreadEntry, this) != 0) {
        ORV_LOGE("create OSD [%d] thread failed", channel);
    } else {
        threadStarted = true;
    }
    StartDelayTask(2, 100000);
}

COrvOSD::~COrvOSD()
{
    // The thread draws with the regions and pictures released below.
    stopThread.store(1);
    if (threadStarted) {
        pthread_join(thread, nullptr);
        threadStarted = false;
    }
    StopDelayTask();
    for (int region = 0; region < ORV_OSD_REGION_COUNT; region++) {
        s32 handle = handleBase + region;
        DestroyOverlay(handle);
        s32 ret = HI_MPI_RGN_Destroy(handle);
        if (ret != HI_SUCCESS) {
            ORV_LOGE("HI_MPI_RGN_Destroy failed! handle=%d s32Ret: 0x%x.", handle, ret);
        }
    }
    ORV_LOGD("Destroy COrvOSD[%d] class!", channel);
}

void COrvOSD::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    seconds.fetch_add(1);
    StartDelayTask(1, 0);
}

int COrvOSD::OnMessage(int id, void* data, int* arg)
{
    if (arg == nullptr || *arg != static_cast<int>(channel)) {
        return 0;
    }
    switch (id) {
    case ORV_MSG_SET_OSD_MSG_PARAM:
        if (data == nullptr) {
            break;
        }
        LockModule();
        memcpy(&incoming[ORV_OSD_MSG], data, sizeof(ST_OSD_PARAM_T));
        g_TerminateParamTexts(g_OsdParamRecord, &incoming[ORV_OSD_MSG]);
        loopPeriod.store(g_OsdLoopPeriod(incoming[ORV_OSD_MSG].REFRESH));
        UnlockModule();
        break;
    case ORV_MSG_SET_OSD_LOGO_PARAM:
        if (data == nullptr) {
            break;
        }
        LockModule();
        memcpy(&incoming[ORV_OSD_LOGO], data, sizeof(ST_OSD_PARAM_T));
        g_TerminateParamTexts(g_OsdParamRecord, &incoming[ORV_OSD_LOGO]);
        logoFileChanged.store(1);
        UnlockModule();
        break;
    case ORV_MSG_PAUSE_OSD:
        drawingEnabled.store(0);
        break;
    case ORV_MSG_RESUME_OSD:
        ReadMsgInfo();
        bannerRedrawn.store(1);
        drawingEnabled.store(1);
        break;
    default:
        break;
    }
    return 0;
}

ST_OSD_SCHEDULE_T COrvOSD::GetSchedule(int region)
{
    LockModule();
    ST_OSD_SCHEDULE_T copy = schedules[region];
    UnlockModule();
    return copy;
}

ST_OSD_PARAM_T COrvOSD::GetAppliedRecord(int region)
{
    LockModule();
    ST_OSD_PARAM_T copy = applied[region];
    UnlockModule();
    return copy;
}

// The main thread waits here while a pass applies records; a pass never waits
// on the main thread, and never reads a file while it holds the module.
void COrvOSD::LockModule()
{
    while (pthread_mutex_trylock(&mutex) != 0) {
        usleep(5);
    }
}

void COrvOSD::UnlockModule()
{
    pthread_mutex_unlock(&mutex);
}

void COrvOSD::SetBannerFolder(const ST_OSD_PARAM_T& msg)
{
    bannerFolder.store(msg.ATTRIBUTE != 0 ? static_cast<s32>(channel) : 0);
}

void COrvOSD::BannerPath(const char* name, char* path, size_t size) const
{
    snprintf(path, size, "%s%d/%s", kBannerRoot, bannerFolder.load(), name);
}

RGN_ATTR_S COrvOSD::RegionAttr(const ST_OSD_PARAM_T& record, u32 bgColor) const
{
    RGN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    attr.enType = OVERLAY_RGN;
    OVERLAY_ATTR_S& overlay = attr.unAttr.stOverlay;
    overlay.enPixelFmt = PIXEL_FORMAT_RGB_1555;
    overlay.u32BgColor = bgColor;
    // The SoC refuses odd region sizes, and the banner width comes from the
    // picture width or the web as it is.
    overlay.stSize.u32Width = static_cast<u32>(g_OsdMakeEven(record.W));
    if (record.kind == 1) {
        overlay.stSize.u32Height = static_cast<u32>(g_OsdMakeEven(msgPictureHeight.load()));
    } else {
        overlay.stSize.u32Height = static_cast<u32>(g_OsdMakeEven(record.H));
    }
    return attr;
}

RGN_CHN_ATTR_S COrvOSD::ChannelAttr(s32 handle, const ST_OSD_PARAM_T& record) const
{
    RGN_CHN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    attr.enType = OVERLAY_RGN;
    if (record.kind != 0 && record.kind != 1) {
        attr.bShow = HI_FALSE;
        return attr;
    }
    attr.bShow = record.ENABLE != 0 ? HI_TRUE : HI_FALSE;
    OVERLAY_CHN_ATTR_S& overlay = attr.unChnAttr.stOverlayChn;
    overlay.stPoint.s32X = record.kind == 1 ? 0 : g_OsdMakeEven(record.X);
    overlay.stPoint.s32Y = g_OsdMakeEven(record.Y);
    overlay.u32FgAlpha = static_cast<u32>(2 * static_cast<s64>(record.FGALPHA));
    overlay.u32BgAlpha = 0;
    overlay.u32Layer = static_cast<u32>(handle) & 7;
    overlay.stQpInfo.bAbsQp = HI_FALSE;
    overlay.stQpInfo.s32Qp = 0;
    overlay.stQpInfo.bQpDisable = HI_FALSE;
    u32 area = (handle & 1) == 0 ? 16 : 32;
    overlay.stInvertColor.stInvColArea.u32Width = area;
    overlay.stInvertColor.stInvColArea.u32Height = area;
    overlay.stInvertColor.bInvColEn = HI_FALSE;
    return attr;
}

s32 COrvOSD::CreateRgn(s32 handle, const ST_OSD_PARAM_T& record)
{
    RGN_ATTR_S attr = RegionAttr(record, static_cast<u32>(record.BGCOLOR));
    s32 ret = HI_MPI_RGN_Create(handle, &attr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("RGN HANDLE: %d; ERROR CODE: 0x%x", handle, ret);
    }
    return ret;
}

s32 COrvOSD::UpdateOverlay(s32 handle, const ST_OSD_PARAM_T& record)
{
    RGN_ATTR_S attr;
    memset(&attr, 0, sizeof(attr));
    s32 ret = HI_MPI_RGN_GetAttr(handle, &attr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_RGN_GetAttr: %d; ERROR CODE: 0x%x", handle, ret);
        return ret;
    }
    RGN_ATTR_S wanted = RegionAttr(record, 0);
    attr.unAttr.stOverlay.u32BgColor = 0;
    attr.unAttr.stOverlay.stSize = wanted.unAttr.stOverlay.stSize;
    ret = HI_MPI_RGN_SetAttr(handle, &attr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_RGN_SetAttr: %d; ERROR CODE: 0x%x", handle, ret);
    }
    RGN_CHN_ATTR_S chnAttr = ChannelAttr(handle, record);
    ret = HI_MPI_RGN_AttachToChn(handle, &target, &chnAttr);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_RGN_AttachToChn: %d; VPSS[%d:%d]  ERROR CODE: 0x%x", handle, target.s32DevId, target.s32ChnId,
                 ret);
    } else {
        attached[handle - handleBase] = true;
    }
    return ret;
}

s32 COrvOSD::DestroyOverlay(s32 handle)
{
    if (!attached[handle - handleBase]) {
        return HI_SUCCESS;
    }
    s32 ret = HI_MPI_RGN_DetachFromChn(handle, &target);
    if (ret != HI_SUCCESS) {
        ORV_LOGE("HI_MPI_RGN_DetachFromChn fail! handle=%d s32Ret: 0x%x.", handle, ret);
    } else {
        attached[handle - handleBase] = false;
    }
    return ret;
}

// Query the region's canvas, draw the picture's columns into it, commit.
s32 COrvOSD::UpdateCanvas2(bool load, const char* path, s32 region, u32 firstColumn, u32 endColumn, u32 height)
{
    RGN_CANVAS_INFO_S info;
    memset(&info, 0, sizeof(info));
    s32 handle = handleBase + region;
    s32 ret = HI_MPI_RGN_GetCanvasInfo(handle, &info);
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "UpdateCanvas2", kCanvasQueryLine);
        return -1;
    }
    if (load) {
        pictures[region].reset(new COrvBmp(context, path, static_cast<s32>(info.u32Stride)));
    }
    ST_OSD_CANVAS_T& canvas = canvases[region];
    canvas.pixelFormat = PIXEL_FORMAT_RGB_1555;
    canvas.width = info.stSize.u32Width;
    canvas.height = info.stSize.u32Height;
    canvas.address = info.pVirtAddr;
    if (pictures[region] != nullptr && pictures[region]->IsLoaded()) {
        pictures[region]->DrawToCanvas(canvas, firstColumn, endColumn, height);
    }
    ret = HI_MPI_RGN_UpdateCanvas(handle);
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "UpdateCanvas2", kCanvasCommitLine);
        return -1;
    }
    return 0;
}

// The renderer's info file gives the banner picture's size; a new picture
// scrolls from its start.
void COrvOSD::ReadMsgInfo()
{
    char path[128];
    BannerPath("info", path, sizeof(path));
    int fd = open(CBoardRoot::Map(path).c_str(), O_RDONLY);
    if (fd < 0) {
        perror(path);
        msgPictureWidth.store(kDefaultMsgWidth);
        msgPictureHeight.store(kDefaultMsgHeight);
        return;
    }
    char text[256];
    ssize_t count = read(fd, text, sizeof(text) - 1);
    if (count > 0) {
        text[count] = '\0';
        int width = msgPictureWidth.load();
        int height = msgPictureHeight.load();
        sscanf(text, kInfoFormat, &width, &height);
        msgPictureWidth.store(width);
        msgPictureHeight.store(height);
    }
    close(fd);
    scrollOffset.store(0);
}

void* COrvOSD::OsdThreadEntry(void* arg)
{
    static_cast<COrvOSD*>(arg)->ThreadFunc();
    return nullptr;
}

void COrvOSD::ThreadFunc()
{
    ORV_LOGD("Start OSD [%d] thread !", channel);
    char name[16];
    snprintf(name, sizeof(name), "OSD-%d", static_cast<int>(channel));
    prctl(PR_SET_NAME, name);
    while (context->exitFlag.load() == 0 && stopThread.load() == 0) {
        if (drawingEnabled.load() != 0) {
            RunPass();
        }
        passCount.fetch_add(1);
        g_SleepMs(static_cast<unsigned>(loopPeriod.load()));
    }
    ORV_LOGD("Exit OSD [%d] thread !", channel);
}

void COrvOSD::RunPass()
{
    for (int region = 0; region < ORV_OSD_REGION_COUNT; region++) {
        char path[sizeof(ST_OSD_PARAM_T::FILE) + 64];
        LockModule();
        bool load = ApplyRecord(region, path, sizeof(path));
        UnlockModule();
        // the picture is read and decoded with the module free: the main
        // thread takes it for every record it hands over
        if (load) {
            ShowPicture(region, path);
        }
        LockModule();
        bool reload = StepSchedule(region, path, sizeof(path));
        UnlockModule();
        if (reload) {
            ShowPicture(region, path);
        }
    }
    ScrollBanner();
    RedrawLogo();
}

// A record that differs from what the region shows is applied: a change of
// its schedule fields restarts the schedule, and a region that is to be seen
// gets its picture loaded again (true, with the picture's path).
bool COrvOSD::ApplyRecord(int region, char* path, size_t size)
{
    ST_OSD_PARAM_T& next = incoming[region];
    ST_OSD_PARAM_T& now = applied[region];
    // A banner drawn again is loaded again even when its record was applied
    // before: a pause and a resume of another render may have let this
    // record in while the renderer was still drawing its text.
    const bool redrawn = region == ORV_OSD_MSG && bannerRedrawn.exchange(0) != 0;
    // what the records say, not the bytes a sender left after a text's end
    if (g_IsSameOsdParam(next, now) && !redrawn) {
        return false;
    }
    s32 handle = handleBase + region;
    ST_OSD_SCHEDULE_T& schedule = schedules[region];
    if (next.DISPTIME != now.DISPTIME || next.DISPINTERVAL != now.DISPINTERVAL || next.ENABLE != now.ENABLE) {
        schedule.DISPTIME = g_OsdClampMinutes(next.DISPTIME);
        schedule.DISPINTERVAL = g_OsdClampMinutes(next.DISPINTERVAL);
        schedule.mark = seconds.load();
        if (next.DISPTIME != 0 && next.ENABLE != 0) {
            schedule.state = ORV_OSD_SHOWING;
            ORV_LOGD("rgn[%d]switch to start__", handle);
        } else {
            schedule.state = ORV_OSD_STOPPED;
            ORV_LOGD("rgn[%d]switch to stop__", handle);
        }
    }
    next.changed = 0;
    now = next;
    if (region == ORV_OSD_MSG) {
        SetBannerFolder(now);
    }
    DestroyOverlay(handle);

    // A new logo file is loaded even during a pause, and shown at once.
    bool load = (schedule.state == ORV_OSD_SHOWING && now.ENABLE != 0) ||
                (region == ORV_OSD_LOGO && schedule.state == ORV_OSD_PAUSED && logoFileChanged.load() != 0);
    if (!load) {
        // A banner applied during its pause (the renderer may have drawn it
        // again meanwhile) is loaded when it is shown again, not the picture
        // read before the pause.
        if (region == ORV_OSD_MSG && schedule.state == ORV_OSD_PAUSED) {
            bannerLoadOnResume = true;
        }
        return false;
    }
    if (region == ORV_OSD_MSG) {
        bannerLoadOnResume = false;
        BannerPath("msg.bmp", path, size);
    } else {
        snprintf(path, size, "%s", now.FILE);
        logoFileChanged.store(0);
    }
    return true;
}

// Attaches the region as its applied record places it and draws the picture
// at path into it.
void COrvOSD::ShowPicture(int region, const char* path)
{
    const ST_OSD_PARAM_T& now = applied[region];
    if (region == ORV_OSD_MSG) {
        ReadMsgInfo();
    }
    UpdateOverlay(handleBase + region, now);
    UpdateCanvas2(true, path, region, 0, static_cast<u32>(now.W), static_cast<u32>(now.H));
}

// Moves the region's schedule on; true (with the picture's path) when the
// region is shown again with a picture to load first.
bool COrvOSD::StepSchedule(int region, char* path, size_t size)
{
    s32 handle = handleBase + region;
    ST_OSD_SCHEDULE_T& schedule = schedules[region];
    u32 now = seconds.load();
    switch (schedule.state) {
    case ORV_OSD_SHOWING:
        if (now >= SecondsAfter(schedule.mark, schedule.DISPTIME) && schedule.DISPINTERVAL != 0) {
            schedule.state = ORV_OSD_PAUSED;
            schedule.mark = SecondsAfter(now, applied[region].DISPINTERVAL);
            ORV_LOGD("rgn[%d]switch to pause", handle);
            DestroyOverlay(handle);
        }
        break;
    case ORV_OSD_PAUSED:
        if (now >= schedule.mark) {
            // the next showing period counts from the planned resume second
            schedule.state = ORV_OSD_SHOWING;
            ORV_LOGD("rgn[%d]switch to start", handle);
            if (region == ORV_OSD_MSG && bannerLoadOnResume) {
                // attached as the picture is drawn
                bannerLoadOnResume = false;
                BannerPath("msg.bmp", path, size);
                return true;
            }
            UpdateOverlay(handle, applied[region]);
            if (region == ORV_OSD_LOGO) {
                logoRedraw.store(1);
            }
        }
        break;
    default:
        break;
    }
    return false;
}

// Moves the banner four picture columns on; the renderer pads the text with a
// banner's width of blanks on both sides, so offset 0 is an empty banner.
void COrvOSD::ScrollBanner()
{
    const ST_OSD_PARAM_T& msg = applied[ORV_OSD_MSG];
    if (msg.ENABLE == 0 || schedules[ORV_OSD_MSG].state != ORV_OSD_SHOWING) {
        return;
    }
    visibleWidth.store(msg.W);
    s32 width = visibleWidth.load();
    s32 offset = scrollOffset.load();
    UpdateCanvas2(false, nullptr, ORV_OSD_MSG, static_cast<u32>(offset),
                  static_cast<u32>(static_cast<s64>(offset) + width), static_cast<u32>(msgPictureHeight.load()));
    if (g_OsdClampRefresh(msg.REFRESH) == 0) {
        // a still banner shows the text from the banner's left edge
        scrollOffset.store(width);
        return;
    }
    s64 next = static_cast<s64>(offset) + kScrollStep;
    if (next + width > msgPictureWidth.load()) {
        next = 0;
    }
    scrollOffset.store(static_cast<s32>(next));
}

void COrvOSD::RedrawLogo()
{
    const ST_OSD_PARAM_T& logo = applied[ORV_OSD_LOGO];
    if (logo.ENABLE == 0 || logoRedraw.load() == 0) {
        return;
    }
    logoRedraw.store(0);
    UpdateCanvas2(false, nullptr, ORV_OSD_LOGO, 0, static_cast<u32>(logo.W), static_cast<u32>(logo.H));
}
