/*
 * Keeps the direction of every pin of a 16-group, 8-bit GPIO block in process-wide state shared by
 * all instances. It journals direction changes and level writes.
 */
#include "boardgpio.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "boardjournal.h"

namespace {

const uint32_t kGroups = 16;
const uint32_t kBits = 8;

// Pin directions of the board's one GPIO block.
std::mutex g_PinLock;
bool g_Output[kGroups][kBits];

}  // namespace

int CBoardGpio::Ioctl(unsigned long request, void* arg)
{
    if (request != kSetDirection && request != kSetValue) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    uint32_t record[3];
    // The record is copied out of arg as group, bit, value and range-checked before the lock is
    // taken, so a bad record never touches the shared table.
    memcpy(record, arg, sizeof(record));
    uint32_t group = record[0];
    uint32_t bit = record[1];
    uint32_t value = record[2];
    if (group >= kGroups || bit >= kBits || value > 1) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_PinLock);
    if (request == kSetDirection) {
        g_Output[group][bit] = value == 1;
        CBoardJournal::Write("gpio", "%u.%u %s", group, bit, value == 1 ? "out" : "in");
        return 0;
    }
    // Pins start as inputs because static storage is zeroed, so setting a level before any
    // direction request fails with EPERM.
    if (!g_Output[group][bit]) {
        errno = EPERM;
        return -1;
    }
    CBoardJournal::Write("gpio", "%u.%u %u", group, bit, value);
    return 0;
}
