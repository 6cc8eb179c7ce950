// The TS multiplexer module: owns one channel multiplexer per channel and
// passes the channel messages of the bus to them.
#ifndef STREAM_ORVTSMUXMANAGE_H
#define STREAM_ORVTSMUXMANAGE_H

#include "orvbase.h"
#include "orvframesink.h"
#include "orvparamdef.h"
#include "orvtsmuxer.h"

class COrvTsMuxManage : public COrvbase, public COrvFrameSink
{
public:
    explicit COrvTsMuxManage(LPST_APP_CONTEXT_T context);
    ~COrvTsMuxManage() override;

    int OnMessage(int id, void* data, int* arg) override;

    // The encoder threads' way in: channel's muxer queues the frame.
    s32 ReceiveVideoFrame(s32 channel, const VENC_STREAM_S* stream) override;
    s32 ReceiveAudioFrame(s32 channel, const AUDIO_STREAM_S* stream) override;

    // The channel's multiplexer; NULL outside 0..1.
    COrvtsmuxer* GetMuxer(s32 channel) const
    {
        return channel >= 0 && channel < ORV_CHANNEL_COUNT ? muxers[channel] : nullptr;
    }

private:
    COrvtsmuxer* muxers[ORV_CHANNEL_COUNT];
};

#endif
