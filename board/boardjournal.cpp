/*
 * Appends time-stamped request lines to log/board.log. The file is opened and closed on every
 * call, so no descriptor is shared between writers.
 */
#include "boardjournal.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "boardroot.h"

long long CBoardJournal::NowMs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void CBoardJournal::Write(const char* device, const char* format, ...)
{
    char request[400];
    va_list args;
    va_start(args, format);
    // The formatted request is cut at 399 characters, leaving room in line for the time stamp and
    // device name.
    vsnprintf(request, sizeof(request), format, args);
    va_end(args);

    char line[512];
    int len = snprintf(line, sizeof(line), "%lld %s %s\n", NowMs(), device, request);
    if (len <= 0) {
        return;
    }
    // On overflow, snprintf kept 511 bytes plus a NUL. The last kept byte becomes a newline, so a
    // cut line still ends its record.
    if (static_cast<size_t>(len) >= sizeof(line)) {
        len = sizeof(line) - 1;
        line[len - 1] = '\n';
    }
    // One write on an O_APPEND descriptor: lines of the stand-in tools and of
    // other threads never interleave inside a line.
    int fd = open(CBoardRoot::Map("/log/board.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t written = write(fd, line, static_cast<size_t>(len));
    (void)written;
    close(fd);
}
