// One channel's audio: its I2S input and the AAC encoder bound to it, set up
// again 100 ms after each accepted input status.
#ifndef MEDIA_ORVAENC_H
#define MEDIA_ORVAENC_H

#include "hi_comm_aio.h"
#include "orvaenclimits.h"
#include "orvbase.h"
#include "orvparamdef.h"

class COrvFrameSink;

class COrvAenc : public COrvbase
{
public:
    COrvAenc(LPST_APP_CONTEXT_T context, s32 channel);
    ~COrvAenc() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    s32 StartAiAenc();
    s32 StopAiAenc();
    s32 HisiAudioStartAenc(s32 aencChannel, const AIO_ATTR_S* aioAttr, s32 payloadType);
    s32 HisiAudioStopAenc(s32 aencChannel);

    // Stream thread side: one encoded frame fetched, handed to the muxer and
    // released, under the channel's lock so that no set-up runs in between.
    // -1 when the fetch failed; 0 also when there was nothing to fetch.
    s32 FetchStream(COrvFrameSink* sink);

    s32 GetChannel() const { return channel; }
    s32 GetSampleRate() const { return sampleRate; }
    bool IsRestartPending() const;

private:
    void OnInputStatus(const ST_INPUT_STATUS_T* status);

    s32 channel;
    s32 sampleRate;
    int failedStarts;  // set-ups failed since the last that worked (main thread)
    // Whether the last set-up created the channel's encoder: a stop destroys
    // only that, so the first set-up, and one after a signal loss, log no
    // failed destroy on a healthy box. Under the module's mutex.
    bool aencCreated = false;
    // Whether the last set-up bound the input to the encoder: a stop unbinds
    // only then. Under the module's mutex.
    bool aiBound = false;
};

#endif
