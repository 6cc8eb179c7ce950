// Audio capture and AAC encoding of both channels, and the one audio stream
// thread that hands every encoded frame to its channel's muxer.
#ifndef MEDIA_ORVAENCMANAGE_H
#define MEDIA_ORVAENCMANAGE_H

#include <pthread.h>

#include <atomic>

#include "orvaenc.h"
#include "orvbase.h"
#include "orvparamdef.h"

class COrvFrameSink;
class COrvAencManage;

typedef struct ST_AENC_GET_STREAM {
    std::atomic<s32> run;
    s32 count;
    COrvFrameSink* sink;
    COrvAencManage* manager;
} ST_AENC_GET_STREAM_T, *LPST_AENC_GET_STREAM_T;

class COrvAencManage : public COrvbase
{
public:
    explicit COrvAencManage(LPST_APP_CONTEXT_T context);
    ~COrvAencManage() override;

    int OnMessage(int id, void* data, int* arg) override;

    s32 CreateAudioStreamThread();
    void AencThreadOneFunc(LPST_AENC_GET_STREAM_T record);

    COrvAenc* GetChannel(s32 channel) const { return channels[channel]; }

private:
    // Kept for the life of the process: their inputs and encoders stay set
    // up until the media system itself is shut down.
    COrvAenc* channels[ORV_CHANNEL_COUNT];
    ST_AENC_GET_STREAM_T streamRecord;
    // The stream thread; the destructor joins it.
    pthread_t streamThread;
    bool streamThreadStarted;
};

#endif
