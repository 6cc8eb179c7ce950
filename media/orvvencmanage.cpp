// Both channels' video encoders and the "Venc_GetStream" thread. The thread
// waits on the encoders' descriptors with poll; a wait that fails (a
// descriptor closed by a rebuild) is passed over after a short pause, so a
// restart never ends video for good.
#include "orvvencmanage.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <event2/event.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "orvframesink.h"
#include "orvmsg.h"
#include "sample_comm_sys.h"
#include "sdklog.h"

namespace {

// Because the wait lasts up to 500 ms, a stop or the destructor's join can take that long. An
// encoder's new descriptor is picked up at the latest one wait after a rebuild.
const int kWaitMs = 500;
const useconds_t kFailPauseUs = 10000;
// The packs vector is created once and reused by both channels' fetches for the whole life of the
// thread.
const size_t kInitialPacks = 16;

void* VideoStreamThreadEntry(void* arg)
{
    LPST_VENC_GET_STREAM_T record = static_cast<LPST_VENC_GET_STREAM_T>(arg);
    record->manager->GetVideoStreamThreadFunc(record);
    return nullptr;
}

}  // namespace

COrvVencManage::COrvVencManage(LPST_APP_CONTEXT_T context)
    : COrvbase(context), streamThread(), streamThreadStarted(false)
{
    ORV_LOGD("Create COrvVencManage class!");
    // The arguments give context, manager, channel, group and vpssChannel: channel n reads
    // processing group n, channel 0.
    encoders[0] = new COrvVenc(context, this, 0, 0, 0);
    encoders[1] = new COrvVenc(context, this, 1, 1, 0);
    overlays[0] = new COrvOSD(context, 0, 0);
    overlays[1] = new COrvOSD(context, 2, 1);
    // The thread is started last, because streamRecord copies the encoder pointers set up above.
    CreateStreamThread();
}

COrvVencManage::~COrvVencManage()
{
    ORV_LOGD("Destroy COrvVencManage class!");
    // the thread ends within one poll wait
    streamRecord.run.store(0);
    if (streamThreadStarted) {
        pthread_join(streamThread, nullptr);
        streamThreadStarted = false;
    }
    StopDelayTask();
    // The encoders are deleted only after the join above, so the thread can no longer call into
    // them.
    delete encoders[0];
    delete encoders[1];
    // each overlay joins its thread and frees its own timer
    overlays[0]->Release();
    overlays[1]->Release();
}

int COrvVencManage::OnMessage(int id, void* data, int* arg)
{
    switch (id) {
    case ORV_MSG_SET_PROGRAM_PARAM:
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM:
    case ORV_MSG_PAUSE_OSD:
    case ORV_MSG_RESUME_OSD:
    case ORV_MSG_SET_INPUT_STATUS:
    case ORV_MSG_SET_VENC_PARAM: {
        if (arg == nullptr || *arg < 0 || *arg >= ORV_CHANNEL_COUNT) {
            break;
        }
        s32 channel = *arg;
        // A channel's message goes first to its encoder, then to its overlay if there is one.
        encoders[channel]->OnMessage(id, data, arg);
        if (overlays[channel] != nullptr) {
            overlays[channel]->OnMessage(id, data, arg);
        }
        break;
    }
    case ORV_MSG_SET_MUXER_STATE:
        // A channel's output has (re)started: its stream begins with an IDR frame.
        if (data != nullptr && arg != nullptr && *arg >= 0 && *arg < ORV_CHANNEL_COUNT &&
            *static_cast<const s32*>(data) == 1) {
            // data points to the muxer state. Only the value 1 asks for an IDR frame; any other
            // state is ignored.
            encoders[*arg]->RequestIdr();
        }
        break;
    case ORV_MSG_STOP_STREAM:
        streamRecord.run.store(0);
        break;
    default:
        break;
    }
    return 0;
}

void COrvVencManage::CreateStreamThread()
{
    streamRecord.count = ORV_CHANNEL_COUNT;
    streamRecord.manager = this;
    streamRecord.encoders[0] = encoders[0];
    streamRecord.encoders[1] = encoders[1];
    COrvFrameSink* slot = nullptr;
    // When no muxer answers, the failure is logged and the thread is still started with a null
    // sink.
    SendMessage(ORV_MSG_GET_TSMUXER, &slot, nullptr);
    if (slot == nullptr) {
        ORV_LOGE("ORV_MSG_GET_TSMUXER failed");
    }
    streamRecord.sink = slot;
    // run is set before the thread is created, so its first check of the loop sees 1.
    streamRecord.run.store(1);

    if (pthread_create(&streamThread, nullptr, VideoStreamThreadEntry, &streamRecord) != 0) {
        ORV_LOGE("create video stream thread failed");
        return;
    }
    streamThreadStarted = true;
}

void COrvVencManage::GetVideoStreamThreadFunc(LPST_VENC_GET_STREAM_T record)
{
    ORV_LOGD("Start GetVideoStreamThreadFunc thread!");
    prctl(PR_SET_NAME, "Venc_GetStream");
    std::vector<VENC_PACK_S> packs(kInitialPacks);

    while (context->exitFlag.load() == 0 && record->run.load() != 0) {
        struct pollfd fds[ORV_CHANNEL_COUNT];
        s32 owners[ORV_CHANNEL_COUNT];
        nfds_t count = 0;
        // The descriptors are read again every round, unlike audio, because a rebuild replaces the
        // encoder. GetDescriptor gives -1 while no encoder exists, and the fd > 0 test skips that
        // channel.
        for (s32 j = 0; j < record->count && j < ORV_CHANNEL_COUNT; j++) {
            s32 fd = record->encoders[j]->GetDescriptor();
            if (fd > 0) {
                fds[count].fd = fd;
                fds[count].events = POLLIN;
                fds[count].revents = 0;
                owners[count] = j;
                count++;
            }
        }

        // With no encoder ready, count is 0 and the poll simply sleeps 500 ms, which is the wait
        // for a rebuild to finish.
        int ready = poll(fds, count, kWaitMs);
        if (ready < 0) {
            if (errno != EINTR) {
                SAMPLE_PRT("VENC select failed!\n");
            }
            usleep(kFailPauseUs);
            continue;
        }
        if (ready == 0) {
            continue;
        }
        bool served = false;
        for (nfds_t k = 0; k < count; k++) {
            if ((fds[k].revents & POLLIN) == 0) {
                continue;
            }
            s32 j = owners[k];
            // Every ready channel is served in the same round. FetchStream reports no failure, so
            // one channel's trouble does not stop the others.
            record->encoders[j]->FetchStream(record->sink, packs);
            served = true;
        }
        // Only closed or failed descriptors: the rebuild is under way.
        if (!served) {
            usleep(kFailPauseUs);
        }
    }
    ORV_LOGD("GetVideoStreamThreadFunc thread exit!");
}
