// Where the encoder threads hand the encoded frames of a channel: the TS
// multiplexer manager answers ORV_MSG_GET_TSMUXER with itself as this sink.
// The encoders (media) and the multiplexers (stream) sit side by side over the
// core and meet only here.
#ifndef CORE_ORVFRAMESINK_H
#define CORE_ORVFRAMESINK_H

#include "hi_comm_aio.h"
#include "hi_comm_venc.h"
#include "orvtypes.h"

class COrvFrameSink
{
public:
    // Queues one access unit or one AAC frame for channel's output. 1 when
    // queued, 0 when not (no such channel, the queue is full or stopped).
    virtual s32 ReceiveVideoFrame(s32 channel, const VENC_STREAM_S* stream) = 0;
    virtual s32 ReceiveAudioFrame(s32 channel, const AUDIO_STREAM_S* stream) = 0;

protected:
    // never deleted through the sink: its owner is the module list
    ~COrvFrameSink() = default;
};

#endif
