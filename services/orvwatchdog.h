#ifndef SERVICES_ORVWATCHDOG_H
#define SERVICES_ORVWATCHDOG_H

#include <sys/time.h>

#include "orvbase.h"

// The hardware watchdog: armed with a 50-second timeout and fed every 30
// seconds from the main event loop, so a stalled loop resets the board. A
// reboot request shortens the timeout to 2 seconds and stops the feeding; the
// watchdog then stays armed through the program's exit.
class COrvwatchdog : public COrvbase
{
public:
    static const int kTimeoutSeconds = 50;
    static const int kKeepAliveSeconds = 30;
    static const int kRebootSeconds = 2;

    explicit COrvwatchdog(LPST_APP_CONTEXT_T context);
    ~COrvwatchdog() override;

    int OnMessage(int id, void* data, int* arg) override;

    void KeepAlive();

    // The interval the keep-alive timer is armed with; 0 once a reboot was asked for.
    long KeepAliveInterval();

private:
    void RequestReboot();
    // errno of the last keep-alive, 0 when it worked.
    void ReportKeepAlive(int error);

    struct timeval keepAliveInterval;
    struct event* keepAliveEvent;
    int fd;
    bool rebooting;        // under the module mutex: no feeding after a reboot request
    int failedKeepAlives;  // under the module mutex: length of the current failure streak
};

void WatchdogTimerCallback(int fd, short events, void* arg);

#endif
