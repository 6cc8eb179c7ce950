#ifndef BOARD_BOARDWATCHDOG_H
#define BOARD_BOARDWATCHDOG_H

#include "boarddevice.h"

// Stand-in for the hardware watchdog (/dev/watchdog, the Linux watchdog
// interface). It keeps the timeout and journals every change as "wdt enable",
// "wdt disable", "wdt timeout <s>", "wdt keepalive". Nothing on this machine
// is ever armed.
//
// The countdown is published in <root>/state/watchdog, one line replaced in
// one step: "armed=1 timeout=<s> deadline=<ms>" while armed (the deadline on
// the monotonic clock: the last feed, enable or new timeout plus the timeout),
// "armed=0 timeout=<s>" once disabled. The board's supervisor (tools/simboard
// run) resets the program when the deadline passes, as the hardware resets
// the board. As on a watchdog that needs its magic close, closing the device
// does not stop it: only a disable does.
//
// A request needs no descriptor beyond the device's own (the countdown files
// are opened with the device), as a feed of the real device needs none. A
// request whose countdown cannot be published fails with EIO and changes
// nothing ("wdt <request> failed" in the journal): the countdown runs on.
class CBoardWatchdog : public CBoardDevice
{
public:
    CBoardWatchdog();
    ~CBoardWatchdog() override;

    int Ioctl(unsigned long request, void* arg) override;

    // The timeout the watchdog runs with (seconds).
    static int Timeout();
};

#endif
