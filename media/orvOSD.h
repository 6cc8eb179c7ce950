// The two overlays burnt into one channel's video before it is encoded: the
// scrolling text banner the renderer draws into msg.bmp, and the logo
// picture. Each is a SoC overlay region attached to the channel's processing
// group; the thread "OSD-%d" applies new settings, runs the show/pause
// schedule counted in minutes and scrolls the banner sideways.
#ifndef MEDIA_ORVOSD_H
#define MEDIA_ORVOSD_H

#include <pthread.h>

#include <atomic>
#include <memory>

#include "hi_comm_region.h"
#include "loadbmp.h"
#include "orvbase.h"
#include "orvparamdef.h"

// Region index 0 is the banner, 1 the logo; the same index picks the record,
// the schedule, the picture and the canvas.
#define ORV_OSD_REGION_COUNT 2
#define ORV_OSD_MSG 0
#define ORV_OSD_LOGO 1

// Key of the System V semaphore set the overlay modules share.
#define ORV_OSD_SEM_KEY 8192

// Schedule states of a region.
#define ORV_OSD_STOPPED 0
#define ORV_OSD_SHOWING 1
#define ORV_OSD_PAUSED 2

typedef struct ST_OSD_SCHEDULE {
    s32 state;         // ORV_OSD_STOPPED, _SHOWING or _PAUSED
    s32 DISPTIME;      // minutes shown before a pause
    s32 DISPINTERVAL;  // minutes paused; 0 never pauses
    u32 mark;          // showing: second the period began; paused: second showing resumes
} ST_OSD_SCHEDULE_T, *LPST_OSD_SCHEDULE_T;

// The id of the overlay semaphore set; -1 until an overlay module exists.
extern int g_OsdSemId;

// The schedule and refresh values as they are used, whatever their source:
// minutes are kept where their seconds cannot overflow, REFRESH in 0 .. 200.
s32 g_OsdClampMinutes(s32 minutes);
s32 g_OsdClampRefresh(s32 refresh);
// Milliseconds between two passes of the thread: 200 / REFRESH, 400 when still.
s32 g_OsdLoopPeriod(s32 refresh);
// The SoC takes even sizes and positions only: v when even, else
// v - (v rem 2) + 2 (29 gives 30, -3 gives 0), bounded to s32.
s32 g_OsdMakeEven(s32 v);

class COrvOSD : public COrvbase
{
public:
    COrvOSD(LPST_APP_CONTEXT_T context, s32 handleBase, u32 channel);
    ~COrvOSD() override;

    // Counts the seconds the schedules run on.
    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    // What the thread has made of the records, for the device's tests.
    ST_OSD_SCHEDULE_T GetSchedule(int region);
    ST_OSD_PARAM_T GetAppliedRecord(int region);
    u32 GetSeconds() const { return seconds.load(); }
    s32 GetScrollOffset() const { return scrollOffset.load(); }
    s32 GetLoopPeriod() const { return loopPeriod.load(); }
    s32 GetMsgPictureWidth() const { return msgPictureWidth.load(); }
    s32 GetMsgPictureHeight() const { return msgPictureHeight.load(); }
    u32 GetPassCount() const { return passCount.load(); }

private:
    s32 CreateRgn(s32 handle, const ST_OSD_PARAM_T& record);
    s32 UpdateOverlay(s32 handle, const ST_OSD_PARAM_T& record);
    s32 DestroyOverlay(s32 handle);
    s32 UpdateCanvas2(bool load, const char* path, s32 region, u32 firstColumn, u32 endColumn, u32 height);
    void ReadMsgInfo();

    static void* OsdThreadEntry(void* arg);
    void ThreadFunc();
    void RunPass();
    bool ApplyRecord(int region, char* path, size_t size);
    void ShowPicture(int region, const char* path);
    bool StepSchedule(int region, char* path, size_t size);
    void ScrollBanner();
    void RedrawLogo();

    void LockModule();
    void UnlockModule();
    RGN_ATTR_S RegionAttr(const ST_OSD_PARAM_T& record, u32 bgColor) const;
    RGN_CHN_ATTR_S ChannelAttr(s32 handle, const ST_OSD_PARAM_T& record) const;
    // "/mnt/mtd/osd/msg/<folder>/" followed by name.
    void BannerPath(const char* name, char* path, size_t size) const;
    void SetBannerFolder(const ST_OSD_PARAM_T& msg);

    s32 handleBase;  // 0 or 2: banner = base, logo = base + 1
    u32 channel;
    // What the regions show now (thread only), and the latest records
    // received (under the module mutex).
    ST_OSD_PARAM_T applied[ORV_OSD_REGION_COUNT];
    ST_OSD_PARAM_T incoming[ORV_OSD_REGION_COUNT];
    ST_OSD_SCHEDULE_T schedules[ORV_OSD_REGION_COUNT];  // thread, under the mutex
    std::atomic<s32> visibleWidth;
    // The banner picture's size from its info file, and the first picture
    // column shown: written by the resume message on the renderer's thread.
    std::atomic<s32> msgPictureHeight;
    std::atomic<s32> msgPictureWidth;
    std::atomic<s32> scrollOffset;
    std::atomic<s32> bannerFolder;  // the channel, or 0 for the shared banner
    // Set by the resume message: the renderer has drawn the banner picture
    // again, and the next pass loads it, whether its record changed or not.
    std::atomic<u8> bannerRedrawn;
    // The banner's record was applied while it was paused: its picture is
    // loaded when it is shown again (thread only).
    bool bannerLoadOnResume;
    std::atomic<u8> logoFileChanged;
    std::atomic<u8> logoRedraw;
    std::atomic<u32> seconds;  // written by the main loop's timer only
    std::atomic<s32> loopPeriod;
    std::atomic<u8> drawingEnabled;
    std::atomic<u8> stopThread;
    std::atomic<u32> passCount;
    std::unique_ptr<COrvBmp> pictures[ORV_OSD_REGION_COUNT];
    ST_OSD_CANVAS_T canvases[ORV_OSD_REGION_COUNT];
    // Whether each region is attached to the channel now: a region that is
    // off (disabled, paused, never shown) is not detached again, so a healthy
    // start, restart and stop log no failed call. Touched by the thread, and
    // by the destructor once the thread has ended.
    bool attached[ORV_OSD_REGION_COUNT] = {};
    MPP_CHN_S target;
    pthread_t thread;
    bool threadStarted;
};

#endif
