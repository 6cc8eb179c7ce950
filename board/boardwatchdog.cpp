#include "boardwatchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "boardfaults.h"
#include "boardjournal.h"
#include "boardroot.h"

namespace {
// One watchdog on the board, whichever descriptor talks to it.
std::mutex g_Lock;
int g_Timeout = 60;    // under g_Lock
bool g_Armed = false;  // under g_Lock

// The countdown file the supervisor reads and a spare file beside it that
// takes the next line. Both are opened with the device and kept open while
// any descriptor of it is, so that a feed needs no descriptor of its own: a
// watchdog device is fed even when the program has used up all of its
// descriptors, and only a stalled program lets it expire.
struct ST_COUNTDOWN_FILES_T {
    std::string path;
    int shown = -1;  // the file at path
    int spare = -1;  // the file at path + ".tmp"
    int users = 0;   // watchdog devices open
    bool canExchange = true;
};
ST_COUNTDOWN_FILES_T g_Files;  // under g_Lock

long long MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void CloseCountdownFiles()
{
    for (int* fd : {&g_Files.shown, &g_Files.spare}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

// Called under g_Lock.
void OpenCountdownFiles()
{
    const std::string path = CBoardRoot::Map("/state/watchdog");
    if (path == g_Files.path && g_Files.shown >= 0 && g_Files.spare >= 0) {
        return;
    }
    CloseCountdownFiles();
    g_Files.path = path;
    // the countdown keeps what it says (a watchdog opened again keeps
    // running); a new file says nothing, which the supervisor reads as off
    g_Files.shown = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    g_Files.spare = open((path + ".tmp").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_Files.shown < 0 || g_Files.spare < 0) {
        CloseCountdownFiles();
    }
}

// Where the file system cannot exchange two names, or the files could not be
// opened: a new file renamed over the countdown.
bool PublishThroughNewFile(const std::string& path, const char* line)
{
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    bool ok = fputs(line, f) >= 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// The supervisor reads the file while the program writes it, so a line is
// never rewritten in place: it goes into the spare file, and one exchange of
// the two names shows it whole. Called under g_Lock.
bool Publish(const char* line)
{
    const std::string path = CBoardRoot::Map("/state/watchdog");
    if (g_Files.users > 0 && g_Files.canExchange) {
        OpenCountdownFiles();
    }
    if (path == g_Files.path && g_Files.shown >= 0 && g_Files.spare >= 0) {
        const size_t length = strlen(line);
        if (pwrite(g_Files.spare, line, length, 0) != static_cast<ssize_t>(length) ||
            ftruncate(g_Files.spare, static_cast<off_t>(length)) != 0) {
            return false;
        }
        const std::string tmp = path + ".tmp";
        if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            std::swap(g_Files.shown, g_Files.spare);
            return true;
        }
        // a name taken away under the board, or a file system that cannot
        // exchange names: the files are opened again at the next request
        g_Files.canExchange = errno != EINVAL;
        CloseCountdownFiles();
    }
    return PublishThroughNewFile(path, line);
}

// Starts the countdown again from the timeout (or stops it) and publishes it
// for the supervisor. The watchdog takes the new state only when the
// supervisor can see it: a countdown it cannot publish runs on as it was.
// Called under g_Lock.
bool Restart(bool armed, int timeout)
{
    char line[96];
    if (armed) {
        snprintf(line, sizeof(line), "armed=1 timeout=%d deadline=%lld\n", timeout, MonotonicMs() + 1000LL * timeout);
    } else {
        snprintf(line, sizeof(line), "armed=0 timeout=%d\n", timeout);
    }
    if (!Publish(line)) {
        return false;
    }
    g_Armed = armed;
    g_Timeout = timeout;
    return true;
}

// A request that did not reach the watchdog.
int Unpublished(const char* request)
{
    CBoardJournal::Write("wdt", "%s failed", request);
    errno = EIO;
    return -1;
}
}  // namespace

CBoardWatchdog::CBoardWatchdog()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    ++g_Files.users;
    OpenCountdownFiles();
}

CBoardWatchdog::~CBoardWatchdog()
{
    std::lock_guard<std::mutex> lock(g_Lock);
    if (--g_Files.users > 0) {
        return;
    }
    // the countdown file stays: a watchdog closed while armed still resets
    CloseCountdownFiles();
    if (!g_Files.path.empty()) {
        unlink((g_Files.path + ".tmp").c_str());
    }
}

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
            return Unpublished("keepalive");
        }
        if (g_Armed && !Restart(true, g_Timeout)) {
            return Unpublished("keepalive");
        }
        CBoardJournal::Write("wdt", "keepalive");
        return 0;
    case WDIOC_SETOPTIONS:
        if (value == nullptr) {
            break;
        }
        if (*value & WDIOS_DISABLECARD) {
            if (!Restart(false, g_Timeout)) {
                return Unpublished("disable");
            }
            CBoardJournal::Write("wdt", "disable");
        }
        if (*value & WDIOS_ENABLECARD) {
            if (!Restart(true, g_Timeout)) {
                return Unpublished("enable");
            }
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
        // a running watchdog takes its new timeout from now, as the Linux
        // watchdog core feeds it after the change
        if (g_Armed && !Restart(true, *value)) {
            return Unpublished("timeout");
        }
        g_Timeout = *value;
        CBoardJournal::Write("wdt", "timeout %d", *value);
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
