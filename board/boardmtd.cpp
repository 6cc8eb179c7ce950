/*
 * Models one MTD partition whose size and erase size are reread from the board's proc/mtd on each
 * request. IndexOf maps device paths to partition numbers. The two ioctls either report that
 * geometry or erase whole blocks through the shared flash base. Reads and writes are
 * CBoardFlash's, bounded by Size().
 */
#include "boardmtd.h"

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "boardjournal.h"
#include "boardroot.h"

CBoardMtd::CBoardMtd(int index) : CBoardFlash("mtd" + std::to_string(index)), m_index(index)
{
}

int CBoardMtd::IndexOf(const std::string& path)
{
    const std::string prefix = "/dev/mtd";
    // Only one or two digits may follow the prefix. "/dev/mtd5" gives 5, while "/dev/mtd",
    // "/dev/mtd123" and "/dev/mtdblock0" give -1.
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size() ||
        path.size() > prefix.size() + 2) {
        return -1;
    }
    int index = 0;
    for (size_t i = prefix.size(); i < path.size(); i++) {
        if (path[i] < '0' || path[i] > '9') {
            return -1;
        }
        index = index * 10 + (path[i] - '0');
    }
    return index;
}

int CBoardMtd::Geometry(int index, long long* size, long long* eraseSize)
{
    std::ifstream in(CBoardRoot::Map("/proc/mtd"));
    std::string line;
    char want[16];
    snprintf(want, sizeof(want), "mtd%d:", index);
    while (std::getline(in, line)) {
        unsigned long long s = 0;
        unsigned long long e = 0;
        char dev[16];
        // Size and erase size are parsed as hex. For example, "mtd5: 00020000 00010000" gives
        // 131072 and 65536. An erase size of zero counts as absent, which keeps Erase's modulo
        // from dividing by zero.
        if (sscanf(line.c_str(), "%15s %llx %llx", dev, &s, &e) == 3 && strcmp(dev, want) == 0) {
            *size = static_cast<long long>(s);
            *eraseSize = static_cast<long long>(e);
            return e > 0 ? 0 : -1;
        }
    }
    return -1;
}

long long CBoardMtd::Size()
{
    long long size = 0;
    long long eraseSize = 0;
    return Geometry(m_index, &size, &eraseSize) == 0 ? size : -1;
}

int CBoardMtd::Ioctl(unsigned long request, void* arg)
{
    if (request != MEMGETINFO && request != MEMERASE) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return request == MEMGETINFO ? GetInfo(arg) : Erase(arg);
}

int CBoardMtd::GetInfo(void* arg)
{
    long long size = 0;
    long long eraseSize = 0;
    if (Faulted("getinfo", 0)) {
        return -1;
    }
    if (Geometry(m_index, &size, &eraseSize) != 0) {
        errno = EIO;
        return -1;
    }
    struct mtd_info_user info;
    memset(&info, 0, sizeof(info));
    info.type = MTD_NORFLASH;
    info.flags = MTD_CAP_NORFLASH;
    // Both values are cast to the 32-bit fields of mtd_info_user.
    info.size = static_cast<__u32>(size);
    info.erasesize = static_cast<__u32>(eraseSize);
    info.writesize = 1;
    memcpy(arg, &info, sizeof(info));
    CBoardJournal::Write(m_name.c_str(), "getinfo");
    return 0;
}

int CBoardMtd::Erase(const void* arg)
{
    struct erase_info_user erase;
    memcpy(&erase, arg, sizeof(erase));
    long long size = 0;
    long long eraseSize = 0;
    if (Geometry(m_index, &size, &eraseSize) != 0) {
        errno = EIO;
        return -1;
    }
    long long start = erase.start;
    long long length = erase.length;
    // The chip erases whole blocks only; the driver refuses anything else.
    if (length == 0 || start % eraseSize != 0 || length % eraseSize != 0 || start + length > size) {
        CBoardJournal::Write(m_name.c_str(), "erase %lld %lld invalid", start, length);
        errno = EINVAL;
        return -1;
    }
    // The fault check comes after the range check, so an invalid request is refused as invalid
    // even while a fault is injected. The fault line is keyed by the start offset.
    if (Faulted("erase", start)) {
        return -1;
    }
    if (EraseRange(start, length) != 0) {
        return -1;
    }
    CBoardJournal::Write(m_name.c_str(), "erase %lld %lld", start, length);
    return 0;
}
