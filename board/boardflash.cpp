/*
 * Shared NOR flash behaviour over a board file. Reads and writes are clipped to the Size() a
 * subclass supplies, and they run through pread/pwrite at this descriptor's own m_position after a
 * sim/faults check keyed by that offset. A write ANDs new data into the stored bytes. EraseRange
 * restores 0xFF and is called by subclasses after their own range checks. Most outcomes, including
 * a read of zero bytes and a write past the end, are journalled under m_name.
 */
#include "boardflash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "boardfaults.h"
#include "boardjournal.h"

int CBoardFlash::FileFlags() const
{
    return O_RDWR;
}

bool CBoardFlash::Faulted(const char* request, long long offset)
{
    // The offset becomes decimal text, so "mtd5 read 4096" fails only a read at position 4096,
    // while a line without an offset fails every read.
    if (!CBoardFaults::Has(m_name, request, std::to_string(offset))) {
        return false;
    }
    CBoardJournal::Write(m_name.c_str(), "%s %lld failed", request, offset);
    errno = EIO;
    return true;
}

ssize_t CBoardFlash::Read(void* buffer, size_t count)
{
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    long long size = Size();
    if (size < 0) {
        errno = EIO;
        return -1;
    }
    if (Faulted("read", m_position)) {
        return -1;
    }
    // At or past the end the read returns 0. For example, with size 65536, position 65000 and
    // count 1024, left is 536, so 536 bytes are read.
    long long left = m_position < size ? size - m_position : 0;
    size_t n = static_cast<long long>(count) < left ? count : static_cast<size_t>(left);
    CBoardJournal::Write(m_name.c_str(), "read %lld %zu", m_position, n);
    if (n == 0) {
        return 0;
    }
    ssize_t got = pread(m_fd, buffer, n, m_position);
    if (got < 0) {
        return -1;
    }
    m_position += got;
    return got;
}

ssize_t CBoardFlash::Write(const void* buffer, size_t count)
{
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    long long size = Size();
    if (size < 0) {
        errno = EIO;
        return -1;
    }
    // A write at the end fails with ENOSPC, unlike a read, so the board file never grows past the
    // chip's size.
    if (m_position >= size) {
        CBoardJournal::Write(m_name.c_str(), "write %lld %zu failed", m_position, count);
        errno = ENOSPC;
        return -1;
    }
    if (Faulted("write", m_position)) {
        return -1;
    }
    size_t n = static_cast<long long>(count) < size - m_position ? count : static_cast<size_t>(size - m_position);
    // The stored bytes are read first because programming combines with them. For example, stored
    // 0xF0 written with 0x3C leaves 0x30.
    std::vector<unsigned char> cells(n, 0xFF);
    if (pread(m_fd, cells.data(), n, m_position) < 0) {
        return -1;
    }
    // Programming only pulls bits from 1 to 0.
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    for (size_t i = 0; i < n; i++) {
        cells[i] &= bytes[i];
    }
    ssize_t done = pwrite(m_fd, cells.data(), n, m_position);
    if (done < 0) {
        return -1;
    }
    CBoardJournal::Write(m_name.c_str(), "write %lld %zd", m_position, done);
    m_position += done;
    return done;
}

off_t CBoardFlash::Seek(off_t offset, int whence)
{
    long long size = Size();
    long long base = 0;
    switch (whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = m_position;
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    // The target may equal size but may not go past it or below zero. For example, with size
    // 65536, SEEK_END with offset -4096 lands at 61440.
    long long target = base + offset;
    if (size < 0 || target < 0 || target > size) {
        errno = EINVAL;
        return -1;
    }
    m_position = target;
    return static_cast<off_t>(target);
}

int CBoardFlash::EraseRange(long long offset, long long length)
{
    // Erases in 64 KiB pieces so a whole chip is never buffered. A short pwrite just advances; a
    // zero or failing one ends with EIO.
    std::vector<unsigned char> erased(64 * 1024, 0xFF);
    while (length > 0) {
        size_t n = length < static_cast<long long>(erased.size()) ? static_cast<size_t>(length) : erased.size();
        ssize_t done = pwrite(m_fd, erased.data(), n, offset);
        if (done <= 0) {
            errno = EIO;
            return -1;
        }
        offset += done;
        length -= done;
    }
    return 0;
}
