#include "orvwatchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string.h>

#include <event2/event.h>

#include "boarddevice.h"
#include "orvmsg.h"
#include "sdklog.h"

namespace {
const char* const kWatchdogDevice = "/dev/watchdog";
}

COrvwatchdog::COrvwatchdog(LPST_APP_CONTEXT_T ctx)
    : COrvbase(ctx), keepAliveInterval{0, 0}, keepAliveEvent(nullptr), fd(-1), rebooting(false), failedKeepAlives(0)
{
    ORV_LOGD("Create COrvwatchdog class!");
    fd = BoardOpen(kWatchdogDevice, O_RDWR);
    if (fd < 0) {
        ORV_LOGE("Open watchdog device [ %s ] failed!", kWatchdogDevice);
    } else {
        int options = WDIOS_ENABLECARD;
        BoardIoctl(fd, WDIOC_SETOPTIONS, &options);
        int timeout = 0;
        BoardIoctl(fd, WDIOC_GETTIMEOUT, &timeout);
        ORV_LOGD("Default watchdog timeout = %d Sec.", timeout);
        timeout = kTimeoutSeconds;
        BoardIoctl(fd, WDIOC_SETTIMEOUT, &timeout);
        timeout = 0;
        BoardIoctl(fd, WDIOC_GETTIMEOUT, &timeout);
        if (timeout == kTimeoutSeconds) {
            ORV_LOGD("Now watchdog timeout = %d Sec.", timeout);
        } else {
            ORV_LOGE("Set new timeout error!");
        }
        int dummy = 0;
        BoardIoctl(fd, WDIOC_KEEPALIVE, &dummy);
    }
    keepAliveInterval.tv_sec = kKeepAliveSeconds;
    keepAliveInterval.tv_usec = 0;
    ArmTimer(&keepAliveEvent, WatchdogTimerCallback, &keepAliveInterval);
}

COrvwatchdog::~COrvwatchdog()
{
    StopTimer(&keepAliveEvent);
    if (fd >= 0) {
        // After a reboot request the short timeout is the reset: a clean
        // exit within it must not cancel what the reset key, the web or an
        // upgrade asked for.
        if (!rebooting) {
            int options = WDIOS_DISABLECARD;
            BoardIoctl(fd, WDIOC_SETOPTIONS, &options);
        }
        BoardClose(fd);
        fd = -1;
    }
    ORV_LOGD("Destroy COrvwatchdog class!");
}

void WatchdogTimerCallback(int /*fd*/, short /*events*/, void* arg)
{
    static_cast<COrvwatchdog*>(arg)->KeepAlive();
}

void COrvwatchdog::KeepAlive()
{
    CLockGuard guard(&mutex);
    if (fd >= 0 && !rebooting) {
        int dummy = 0;
        ReportKeepAlive(BoardIoctl(fd, WDIOC_KEEPALIVE, &dummy) == 0 ? 0 : errno);
        keepAliveInterval.tv_sec = kKeepAliveSeconds;
        keepAliveInterval.tv_usec = 0;
        ArmTimer(&keepAliveEvent, WatchdogTimerCallback, &keepAliveInterval);
    }
}

// A board whose feeding fails resets 50 s later: the first failure of a
// streak and its end are logged, not every attempt.
void COrvwatchdog::ReportKeepAlive(int error)
{
    if (error != 0) {
        if (failedKeepAlives++ == 0) {
            ORV_LOGE("watchdog keep-alive failed: %s", strerror(error));
        }
        return;
    }
    if (failedKeepAlives > 0) {
        ORV_LOGE("watchdog keep-alive works again after %d failed", failedKeepAlives);
        failedKeepAlives = 0;
    }
}

long COrvwatchdog::KeepAliveInterval()
{
    CLockGuard guard(&mutex);
    return rebooting ? 0 : keepAliveInterval.tv_sec;
}

int COrvwatchdog::OnMessage(int id, void* /*data*/, int* /*arg*/)
{
    switch (id) {
    case ORV_MSG_REBOOT_SYSTEM:
        RequestReboot();
        break;
    default:
        break;
    }
    return 0;
}

// May run on the upgrade thread while the main loop feeds the watchdog: the
// flag, taken under the mutex, stops the feeding; the timer event itself stays
// allocated until the destructor, on the main thread, frees it.
void COrvwatchdog::RequestReboot()
{
    {
        CLockGuard guard(&mutex);
        if (fd < 0 || rebooting) {
            return;
        }
        rebooting = true;
    }

    ORV_LOGD("Reboot system after a few seconds.");
    g_SystemCmd("sync");
    if (keepAliveEvent != nullptr) {
        // outside the mutex: a keep-alive running on the main thread finishes first
        event_del(keepAliveEvent);
    }
    CLockGuard guard(&mutex);
    int timeout = kRebootSeconds;
    BoardIoctl(fd, WDIOC_SETTIMEOUT, &timeout);
}
