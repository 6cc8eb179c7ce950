#include "cyclebuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "orvlockguard.h"

CCycleBuffer::CCycleBuffer(s32 ringSize)
    : empty(1),
      full(0),
      data(new u8[ringSize > 0 ? ringSize : 1]),
      size(ringSize > 0 ? ringSize : 1),
      readPos(0),
      writePos(0)
{
    pthread_mutex_init(&mutex, nullptr);
}

CCycleBuffer::~CCycleBuffer()
{
    pthread_mutex_destroy(&mutex);
}

s32 CCycleBuffer::LengthLocked() const
{
    if (empty) {
        return 0;
    }
    if (full) {
        return size;
    }
    if (readPos < writePos) {
        return writePos - readPos;
    }
    return size - readPos + writePos;
}

s32 CCycleBuffer::Write(const u8* source, s32 length)
{
    if (length <= 0 || source == nullptr) {
        return 0;
    }
    CLockGuard guard(&mutex);
    if (full) {
        return 0;
    }
    s32 count = std::min(length, size - LengthLocked());
    s32 first = std::min(count, size - writePos);
    memcpy(data.get() + writePos, source, first);
    if (count > first) {
        memcpy(data.get(), source + first, count - first);
    }
    writePos = (writePos + count) % size;
    empty = 0;
    full = (writePos == readPos) ? 1 : 0;
    return count;
}

s32 CCycleBuffer::Read(u8* destination, s32 length)
{
    // A read of nothing must leave a full ring full: its positions are equal
    // and only the flags tell a full ring from an empty one.
    if (length <= 0 || destination == nullptr) {
        return 0;
    }
    CLockGuard guard(&mutex);
    if (empty) {
        return 0;
    }
    s32 count = std::min(length, LengthLocked());
    s32 first = std::min(count, size - readPos);
    memcpy(destination, data.get() + readPos, first);
    if (count > first) {
        memcpy(destination + first, data.get(), count - first);
    }
    readPos = (readPos + count) % size;
    full = 0;
    empty = (readPos == writePos) ? 1 : 0;
    return count;
}

s32 CCycleBuffer::GetLength()
{
    // Under the lock: the flags and positions change together, and a length
    // read halfway through a write could claim bytes that are not there.
    CLockGuard guard(&mutex);
    return LengthLocked();
}

void CCycleBuffer::Reset()
{
    {
        CLockGuard guard(&mutex);
        empty = 1;
        full = 0;
        readPos = 0;
        writePos = 0;
    }
    printf("e");
    fflush(stdout);
}
