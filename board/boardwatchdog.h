#ifndef BOARD_BOARDWATCHDOG_H
#define BOARD_BOARDWATCHDOG_H

#include "boarddevice.h"

// Stand-in for the hardware watchdog (/dev/watchdog, the Linux watchdog
// interface). It keeps the timeout and journals every change as "wdt enable",
// "wdt disable", "wdt timeout <s>", "wdt keepalive". Nothing on this machine
// is ever armed.
class CBoardWatchdog : public CBoardDevice
{
public:
    int Ioctl(unsigned long request, void* arg) override;

    // The timeout the watchdog runs with (seconds).
    static int Timeout();
};

#endif
