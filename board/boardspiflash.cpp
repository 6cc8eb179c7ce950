/*
 * Treats the whole board file as the chip. Size is the open file's length from fstat, and chip
 * erase fills all of it with 0xFF after the fault check.
 */
#include "boardspiflash.h"

#include <sys/stat.h>

#include <cerrno>

#include "boardjournal.h"

long long CBoardSpiFlash::Size()
{
    struct stat st;
    if (fstat(m_fd, &st) != 0) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

int CBoardSpiFlash::Ioctl(unsigned long request, void* arg)
{
    if (request != kChipErase) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (Faulted("erase", 0)) {
        return -1;
    }
    long long size = Size();
    // A failed size lookup or a failed erase gives EIO and writes no journal line.
    if (size < 0 || EraseRange(0, size) != 0) {
        errno = EIO;
        return -1;
    }
    CBoardJournal::Write(m_name.c_str(), "erase");
    return 0;
}
