#include "zlogfilesink.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <spdlog/common.h>

namespace {

// Rotated copies past the count that an older configuration may have left.
const unsigned kMostCopiesLooked = 100;

unsigned long long AllocatedBytes(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<unsigned long long>(info.st_blocks) * 512ULL : 0;
}

}  // namespace

CZlogFileSink::CZlogFileSink(const std::string& file, unsigned long long most, unsigned files, mode_t mode)
    : path(file), maxSize(most), maxFiles(files), perms(mode), fd(-1), size(0), cut(false), dropped(0)
{
    if (maxSize > 0) {
        KeepToBudget();
    }
    Open();
    if (fd < 0) {
        spdlog::throw_spdlog_ex("cannot open " + path, errno);
    }
}

CZlogFileSink::~CZlogFileSink()
{
    if (fd >= 0) {
        close(fd);
    }
}

std::string CZlogFileSink::CopyPath(unsigned n) const
{
    // "sdk.log" -> "sdk.1.log": the number goes before the extension
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const std::string number = "." + std::to_string(n);
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot < slash + 2)) {
        return path + number;
    }
    return path.substr(0, dot) + number + path.substr(dot);
}

unsigned long long CZlogFileSink::Budget() const
{
    return maxSize * (static_cast<unsigned long long>(maxFiles) + 1);
}

unsigned long long CZlogFileSink::Used()
{
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned long long used = AllocatedBytes(path);
    for (unsigned n = 1; maxSize > 0 && n <= maxFiles; n++) {
        used += AllocatedBytes(CopyPath(n));
    }
    return used;
}

unsigned long long CZlogFileSink::DropCopies()
{
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned long long freed = 0;
    for (unsigned n = 1; maxSize > 0 && n <= maxFiles; n++) {
        const std::string copy = CopyPath(n);
        const unsigned long long bytes = AllocatedBytes(copy);
        if (unlink(copy.c_str()) == 0) {
            freed += bytes;
        }
    }
    return freed;
}

void CZlogFileSink::Open()
{
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, perms);
    if (fd < 0) {
        return;
    }
    fchmod(fd, perms);
    struct stat info;
    size = fstat(fd, &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

// Renames never need room on the flash, so a full one still rotates.
void CZlogFileSink::Rotate()
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    for (unsigned n = maxFiles; n > 1; n--) {
        rename(CopyPath(n - 1).c_str(), CopyPath(n).c_str());
    }
    if (rename(path.c_str(), CopyPath(1).c_str()) != 0) {
        // a file that cannot be moved aside is emptied: the budget holds over its old lines
        int emptied = truncate(path.c_str(), 0);
        (void)emptied;
    }
    Open();
    cut = false;
}

void CZlogFileSink::KeepToBudget()
{
    for (unsigned n = maxFiles + 1; n <= kMostCopiesLooked; n++) {
        unlink(CopyPath(n).c_str());
    }
    KeepNewestLines(path);
    for (unsigned n = 1; n <= maxFiles; n++) {
        KeepNewestLines(CopyPath(n));
    }
}

// Cuts a file past the size to its newest whole lines within it. The file is
// rewritten in place: a copy beside it might not fit a full flash.
void CZlogFileSink::KeepNewestLines(const std::string& file)
{
    struct stat info;
    if (stat(file.c_str(), &info) != 0 || static_cast<unsigned long long>(info.st_size) <= maxSize) {
        return;
    }
    int in = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (in < 0) {
        return;
    }
    std::vector<char> tail(static_cast<size_t>(maxSize));
    const off_t from = info.st_size - static_cast<off_t>(maxSize);
    ssize_t got = pread(in, tail.data(), tail.size(), from);
    size_t start = 0;
    if (got > 0) {
        // the line cut at the start of the tail goes with the older ones
        const void* newline = memchr(tail.data(), '\n', static_cast<size_t>(got));
        start = newline != nullptr ? static_cast<size_t>(static_cast<const char*>(newline) - tail.data()) + 1
                                   : static_cast<size_t>(got);
    }
    const size_t kept = got > 0 ? static_cast<size_t>(got) - start : 0;
    if (ftruncate(in, 0) == 0 && kept > 0) {
        ssize_t put = pwrite(in, tail.data() + start, kept, 0);
        (void)put;
    }
    close(in);
}

// One write(2) of the whole line, and more for the rest of a line a full
// flash took in part; true when it took all of it. On failure the bytes it
// took are in *taken and the error in *error (0 for a write that took
// nothing without saying why).
bool CZlogFileSink::TryWrite(const char* data, size_t length, size_t* taken, int* error)
{
    size_t done = 0;
    *error = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *error = n < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(n);
        size += static_cast<unsigned long long>(n);
    }
    *taken = done;
    return done == length;
}

// Takes back the start of a line the flash took in part, so that no line is
// left cut; the file only shrinks, which a full flash allows. False when the
// file cannot be cut back.
bool CZlogFileSink::TakeBack(size_t taken)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || static_cast<unsigned long long>(info.st_size) < taken ||
        ftruncate(fd, info.st_size - static_cast<off_t>(taken)) != 0) {
        return false;
    }
    size = static_cast<unsigned long long>(info.st_size) - taken;
    return true;
}

// The oldest rotated copy goes, so that the newest lines find room; false
// when there is none.
bool CZlogFileSink::DropOldestCopy()
{
    for (unsigned n = maxSize > 0 ? maxFiles : 0; n >= 1; n--) {
        if (unlink(CopyPath(n).c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool CZlogFileSink::WriteLine(const char* data, size_t length)
{
    size_t taken = 0;
    int error = 0;
    bool written = TryWrite(data, length, &taken, &error);
    // A full flash: the log's oldest lines make room for its newest.
    while (!written) {
        if (taken > 0 && !TakeBack(taken)) {
            cut = true;
            break;
        }
        if (error != ENOSPC || !DropOldestCopy()) {
            break;
        }
        written = TryWrite(data, length, &taken, &error);
    }
    if (written) {
        return true;
    }
    if (dropped++ == 0) {
        std::fprintf(stderr, "zlog: %s does not take the log (%s): lines are dropped until it does\n", path.c_str(),
                     error != 0 ? strerror(error) : "a short write");
    }
    return false;
}

void CZlogFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t body;
    formatter_->format(msg, body);
    if (maxSize > 0 && size > 0 && size + body.size() + (cut ? 1 : 0) > maxSize) {
        Rotate();
    }
    if (fd < 0) {
        Open();
    }
    spdlog::memory_buf_t line;
    if (cut) {
        line.push_back('\n');
    }
    line.append(body.data(), body.data() + body.size());
    if (fd < 0 || !WriteLine(line.data(), line.size())) {
        if (fd < 0) {
            dropped++;
        }
        // an error the flash cannot take is still said where someone may
        // read it: the console
        if (msg.level >= spdlog::level::err) {
            std::fwrite(body.data(), 1, body.size(), stderr);
            std::fflush(stderr);
        }
        return;
    }
    cut = false;
    if (dropped > 0) {
        std::fprintf(stderr, "zlog: %s takes the log again; %lu lines were dropped\n", path.c_str(), dropped);
        dropped = 0;
    }
}

void CZlogFileSink::flush_()
{
}
