#include "boardwatchdog.h"

#include <linux/watchdog.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "boardfaults.h"
#include "boardjournal.h"
#include "boardroot.h"

namespace {
// One watchdog on the board, whichever descriptor talks to it.
std::mutex g_Lock;
int g_Timeout = 60;    // under g_Lock
bool g_Armed = false;  // under g_Lock

long long MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Starts the countdown again from the timeout (or stops it) and publishes it
// for the supervisor, which reads the file while the program writes it: the
// new line replaces the old in one rename. Called under g_Lock.
void Restart(bool armed)
{
    g_Armed = armed;
    char line[96];
    if (armed) {
        snprintf(line, sizeof(line), "armed=1 timeout=%d deadline=%lld\n", g_Timeout,
                 MonotonicMs() + 1000LL * g_Timeout);
    } else {
        snprintf(line, sizeof(line), "armed=0 timeout=%d\n", g_Timeout);
    }
    std::string path = CBoardRoot::Map("/state/watchdog");
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        return;
    }
    bool ok = fputs(line, f) >= 0;
    ok = fclose(f) == 0 && ok;
    if (ok) {
        rename(tmp.c_str(), path.c_str());
    }
}
}  // namespace

int CBoardWatchdog::Timeout()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    return g_Timeout;
}

int CBoardWatchdog::Ioctl(unsigned long request, void* arg)
{
    int* value = static_cast<int*>(arg);
    std::lock_guard<std::mutex> lock(g_Lock);
    switch (request) {
    case WDIOC_KEEPALIVE:
        if (CBoardFaults::Has("wdt", "WDIOC_KEEPALIVE")) {
            // the feed did not reach the watchdog: its countdown runs on
            CBoardJournal::Write("wdt", "keepalive failed");
            errno = EIO;
            return -1;
        }
        CBoardJournal::Write("wdt", "keepalive");
        if (g_Armed) {
            Restart(true);
        }
        return 0;
    case WDIOC_SETOPTIONS:
        if (value == nullptr) {
            break;
        }
        if (*value & WDIOS_DISABLECARD) {
            CBoardJournal::Write("wdt", "disable");
            Restart(false);
        }
        if (*value & WDIOS_ENABLECARD) {
            CBoardJournal::Write("wdt", "enable");
            Restart(true);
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
        // a running watchdog takes its new timeout from now, as the Linux
        // watchdog core feeds it after the change
        if (g_Armed) {
            Restart(true);
        }
        return 0;
    case WDIOC_GETTIMEOUT:
        if (value == nullptr) {
            break;
        }
        *value = g_Timeout;
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
    errno = EFAULT;
    return -1;
}
