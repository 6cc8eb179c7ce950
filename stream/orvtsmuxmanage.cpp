/*
 * Creates one COrvtsmuxer per channel and passes bus messages and encoder frames on to them.
 * Channel messages go only to the muxer whose channel *arg names. The stop message goes to every
 * muxer. The get message hands this object out as the frame sink that the encoder threads call.
 */
#include "orvtsmuxmanage.h"

#include "orvmsg.h"
#include "sdklog.h"

COrvTsMuxManage::COrvTsMuxManage(LPST_APP_CONTEXT_T context) : COrvbase(context), muxers{}
{
    ORV_LOGD("Create COrvTsMuxManage class!");
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        muxers[channel] = new COrvtsmuxer(context, channel);
    }
}

COrvTsMuxManage::~COrvTsMuxManage()
{
    ORV_LOGD("Destroy COrvTsMuxManage class!");
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        delete muxers[channel];
        muxers[channel] = nullptr;
    }
}

// Always returns 0. A channel message with a null or out-of-range channel, and any id not listed,
// is dropped.
int COrvTsMuxManage::OnMessage(int id, void* data, int* arg)
{
    switch (id) {
    case ORV_MSG_GET_TSMUXER:
        // data must point at a COrvFrameSink* slot; the slot receives this object through its sink
        // base.
        if (data != nullptr) {
            *static_cast<COrvFrameSink**>(data) = this;
        }
        break;
    case ORV_MSG_SET_PROGRAM_PARAM:
    case ORV_MSG_SET_INPUT_STATUS:
    case ORV_MSG_SET_VENC_PARAM:
        if (arg != nullptr && *arg >= 0 && *arg < ORV_CHANNEL_COUNT) {
            muxers[*arg]->OnMessage(id, data, arg);
        }
        break;
    case ORV_MSG_STOP_STREAM:
        for (COrvtsmuxer* muxer : muxers) {
            muxer->OnMessage(id, data, arg);
        }
        break;
    default:
        break;
    }
    return 0;
}

s32 COrvTsMuxManage::ReceiveVideoFrame(s32 channel, const VENC_STREAM_S* stream)
{
    COrvtsmuxer* muxer = GetMuxer(channel);
    // A channel outside the range returns 0, the same as a frame its muxer did not queue.
    return muxer != nullptr ? muxer->ReceiveVideoFrame(stream) : 0;
}

s32 COrvTsMuxManage::ReceiveAudioFrame(s32 channel, const AUDIO_STREAM_S* stream)
{
    COrvtsmuxer* muxer = GetMuxer(channel);
    return muxer != nullptr ? muxer->ReceiveAudioFrame(stream) : 0;
}
