#include "boardwatchdog.h"

#include <linux/watchdog.h>

#include <atomic>
#include <cerrno>

#include "boardfaults.h"
#include "boardjournal.h"

namespace {
// One watchdog on the board, whichever descriptor talks to it.
std::atomic<int> g_Timeout{60};
}  // namespace

int CBoardWatchdog::Timeout()
{
    return g_Timeout.load();
}

int CBoardWatchdog::Ioctl(unsigned long request, void* arg)
{
    int* value = static_cast<int*>(arg);
    switch (request) {
    case WDIOC_KEEPALIVE:
        if (CBoardFaults::Has("wdt", "WDIOC_KEEPALIVE")) {
            CBoardJournal::Write("wdt", "keepalive failed");
            errno = EIO;
            return -1;
        }
        CBoardJournal::Write("wdt", "keepalive");
        return 0;
    case WDIOC_SETOPTIONS:
        if (value == nullptr) {
            break;
        }
        if (*value & WDIOS_DISABLECARD) {
            CBoardJournal::Write("wdt", "disable");
        }
        if (*value & WDIOS_ENABLECARD) {
            CBoardJournal::Write("wdt", "enable");
        }
        return 0;
    case WDIOC_SETTIMEOUT:
        if (value == nullptr) {
            break;
        }
        if (*value < 1 || *value > 255) {
            errno = EINVAL;
            return -1;
        }
        g_Timeout = *value;
        CBoardJournal::Write("wdt", "timeout %d", *value);
        return 0;
    case WDIOC_GETTIMEOUT:
        if (value == nullptr) {
            break;
        }
        *value = g_Timeout.load();
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
    errno = EFAULT;
    return -1;
}
