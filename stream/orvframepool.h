// Fixed pools of frame descriptors between the encoder threads (producers) and
// a channel's muxer thread (consumer).
#ifndef STREAM_ORVFRAMEPOOL_H
#define STREAM_ORVFRAMEPOOL_H

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <vector>

#include "orvtypes.h"

// One encoded video frame: the payloads of all its packs in pack order.
typedef struct ST_VIDEO_FRAME {
    u8 keyframe;   // 1 for an IDR frame: the packet's key flag
    s64 pts;       // microseconds, the PTS of the first pack
    u32 sequence;  // the encoder's stream sequence number
    s32 capacity;  // bytes allocated for data
    s32 length;    // bytes stored
    u8* data;      // owned by the pool
} ST_VIDEO_FRAME_T, *LPST_VIDEO_FRAME_T;

// One encoded AAC frame as the encoder delivers it (ADTS header included).
typedef struct ST_AUDIO_FRAME {
    s64 pts;  // microseconds
    u32 sequence;
    s32 capacity;
    s32 length;
    u8* data;
} ST_AUDIO_FRAME_T, *LPST_AUDIO_FRAME_T;

// Free list and queue of one kind of descriptor. A descriptor is on the free
// list, on the queue, or held by one thread (a producer filling it, or the
// muxer thread writing it). Both lists keep their nodes: moving a descriptor
// between them never allocates. Every lock is a try-lock loop with 5 us
// sleeps, so that no thread ever sleeps in the kernel on the other's behalf.
template <typename T>
class COrvFramePool
{
public:
    COrvFramePool(int count, s32 capacity) : frames(count)
    {
        pthread_mutex_init(&mutex, nullptr);
        for (T& frame : frames) {
            frame = T();
            frame.capacity = capacity;
            frame.data = static_cast<u8*>(malloc(capacity));
            freeList.push_back(&frame);
        }
    }

    ~COrvFramePool()
    {
        for (T& frame : frames) {
            free(frame.data);
        }
        pthread_mutex_destroy(&mutex);
    }

    // Front of the free list, or NULL when every descriptor is in use.
    T* TakeFree()
    {
        Lock();
        T* frame = nullptr;
        if (!freeList.empty()) {
            frame = freeList.front();
            spare.splice(spare.end(), freeList, freeList.begin());
        }
        Unlock();
        return frame;
    }

    // Appends a filled descriptor at the tail of the queue.
    void Enqueue(T* frame)
    {
        Lock();
        spare.front() = frame;
        queue.splice(queue.end(), spare, spare.begin());
        Unlock();
    }

    // Head of the queue, or NULL when it is empty.
    T* TakeHead()
    {
        Lock();
        T* frame = nullptr;
        if (!queue.empty()) {
            frame = queue.front();
            spare.splice(spare.end(), queue, queue.begin());
        }
        Unlock();
        return frame;
    }

    // Gives a descriptor back at the front of the free list.
    void GiveBack(T* frame)
    {
        Lock();
        spare.front() = frame;
        freeList.splice(freeList.begin(), spare, spare.begin());
        Unlock();
    }

    // Moves every queued descriptor, head first, to the front of the free list.
    void Flush()
    {
        Lock();
        while (!queue.empty()) {
            freeList.splice(freeList.begin(), queue, queue.begin());
        }
        Unlock();
    }

    // Makes room for size bytes: the new capacity is size rounded down to a
    // multiple of 1024, plus 1024. Returns the new capacity, 0 when the frame
    // already fits, -1 when no memory is left (the frame is then dropped).
    static s32 Grow(T* frame, s32 size)
    {
        if (frame->capacity >= size) {
            return 0;
        }
        s32 capacity = (size / 1024) * 1024 + 1024;
        u8* data = static_cast<u8*>(malloc(capacity));
        if (data == nullptr) {
            return -1;
        }
        free(frame->data);
        frame->data = data;
        frame->capacity = capacity;
        return capacity;
    }

    int FreeCount()
    {
        Lock();
        int n = static_cast<int>(freeList.size());
        Unlock();
        return n;
    }

    int QueuedCount()
    {
        Lock();
        int n = static_cast<int>(queue.size());
        Unlock();
        return n;
    }

    int Size() const { return static_cast<int>(frames.size()); }

    COrvFramePool(const COrvFramePool&) = delete;
    COrvFramePool& operator=(const COrvFramePool&) = delete;

private:
    void Lock()
    {
        while (pthread_mutex_trylock(&mutex) != 0) {
            usleep(5);
        }
    }
    void Unlock() { pthread_mutex_unlock(&mutex); }

    pthread_mutex_t mutex;
    std::vector<T> frames;
    std::list<T*> freeList;
    std::list<T*> queue;
    // Nodes of the descriptors held outside both lists, so that handing a
    // descriptor over never allocates a node.
    std::list<T*> spare;
};

typedef COrvFramePool<ST_VIDEO_FRAME_T> COrvVideoFramePool;
typedef COrvFramePool<ST_AUDIO_FRAME_T> COrvAudioFramePool;

#endif
