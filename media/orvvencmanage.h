// The video encoders of both channels with their overlays, and the one
// stream thread that hands every encoded frame to its channel's muxer.
#ifndef MEDIA_ORVVENCMANAGE_H
#define MEDIA_ORVVENCMANAGE_H

#include <pthread.h>

#include <atomic>

#include "orvOSD.h"
#include "orvVenc.h"
#include "orvbase.h"
#include "orvparamdef.h"

class COrvFrameSink;

typedef struct ST_VENC_GET_STREAM {
    s32 count;
    std::atomic<s32> run;
    COrvVencManage* manager;
    COrvFrameSink* sink;
    COrvVenc* encoders[ORV_CHANNEL_COUNT];
} ST_VENC_GET_STREAM_T, *LPST_VENC_GET_STREAM_T;

class COrvVencManage : public COrvbase
{
public:
    explicit COrvVencManage(LPST_APP_CONTEXT_T context);
    ~COrvVencManage() override;

    int OnMessage(int id, void* data, int* arg) override;

    void GetVideoStreamThreadFunc(LPST_VENC_GET_STREAM_T record);

    COrvVenc* GetEncoder(s32 channel) const { return encoders[channel]; }
    COrvOSD* GetOverlay(s32 channel) const { return overlays[channel]; }

private:
    void CreateStreamThread();

    ST_VENC_GET_STREAM_T streamRecord;
    COrvVenc* encoders[ORV_CHANNEL_COUNT];
    COrvOSD* overlays[ORV_CHANNEL_COUNT];
    // The stream thread; the destructor joins it before the encoders go, so
    // it never reads a freed encoder.
    pthread_t streamThread;
    bool streamThreadStarted;
};

#endif
