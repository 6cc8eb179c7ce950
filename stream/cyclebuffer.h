// Ring buffer between a channel's muxer thread (writer) and its RTSP server
// (reader).
#ifndef STREAM_CYCLEBUFFER_H
#define STREAM_CYCLEBUFFER_H

#include <pthread.h>

#include <memory>

#include "orvtypes.h"

// A fixed ring of bytes. The writer never waits: a full ring refuses the
// write and the owner empties it with Reset. One mutex guards the bytes,
// the positions and the flags.
class CCycleBuffer
{
public:
    explicit CCycleBuffer(s32 size);
    virtual ~CCycleBuffer();

    // Stores at most the free bytes; returns the count (0 when full).
    s32 Write(const u8* data, s32 length);
    // Copies at most the stored bytes; returns the count (0 when empty).
    s32 Read(u8* destination, s32 length);
    // Bytes stored.
    s32 GetLength();
    // Empties the ring; prints "e" so a full ring shows on the console.
    void Reset();

    s32 GetSize() const { return size; }

    CCycleBuffer(const CCycleBuffer&) = delete;
    CCycleBuffer& operator=(const CCycleBuffer&) = delete;

private:
    s32 LengthLocked() const;

    u8 empty;
    u8 full;
    std::unique_ptr<u8[]> data;
    s32 size;
    s32 readPos;
    s32 writePos;
    pthread_mutex_t mutex;
};

#endif
