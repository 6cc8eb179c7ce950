// Audio of both channels: the audio units brought to rest, the AAC codec
// registered, one channel object per input, and the audio stream thread.
#include "orvaencmanage.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <event2/event.h>

#include <cstdio>
#include <cstring>

#include "audio_aac_adp.h"
#include "mpi_audio.h"
#include "orvframesink.h"
#include "orvmsg.h"
#include "sample_comm_audio.h"
#include "sdklog.h"

namespace {

// The poll waits at most 10 ms, so the loop checks the exit flag and run at least that often. A
// stop or the destructor's join therefore waits about one wait at most.
const int kWaitMs = 10;
// The pause after a failed poll, or after a wake with no readable descriptor, keeps a lasting
// error from spinning the thread at full speed.
const useconds_t kFailPauseUs = 10000;

// arg is the manager's own streamRecord. It lives as long as the manager, and the destructor joins
// the thread before the record goes.
void* AudioStreamThreadEntry(void* arg)
{
    LPST_AENC_GET_STREAM_T record = static_cast<LPST_AENC_GET_STREAM_T>(arg);
    record->manager->AencThreadOneFunc(record);
    return nullptr;
}

}  // namespace

COrvAencManage::COrvAencManage(LPST_APP_CONTEXT_T context)
    : COrvbase(context), streamThread(), streamThreadStarted(false)
{
    ORV_LOGD("Create COrvAencManage class!");
    // The audio units are brought to rest before anything is set up. The channels built below then
    // start from nothing when their first set-up runs 100 ms later.
    SAMPLE_COMM_AUDIO_ResetAll();
    s32 ret = RegisterAacEncoder();
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "COrvAencManage", __LINE__);
    }
    ret = RegisterAacDecoder();
    if (ret != HI_SUCCESS) {
        printf("Error code=%#x,fuc:%s,line:%d\33[0;39m\n", ret, "COrvAencManage", __LINE__);
    }
    // Channel n drives AI device n and AENC channel n. Both objects exist before the thread
    // starts, because the thread calls them through channels[].
    channels[0] = new COrvAenc(context, 0);
    channels[1] = new COrvAenc(context, 1);
    CreateAudioStreamThread();
}

// The channel objects stay: their audio keeps running until the media system
// is shut down, and their timers live on the event base that goes with it.
COrvAencManage::~COrvAencManage()
{
    ORV_LOGD("Destroy COrvAencManage class!");
    // the thread ends within one poll wait
    streamRecord.run.store(0);
    if (streamThreadStarted) {
        pthread_join(streamThread, nullptr);
        streamThreadStarted = false;
    }
    StopDelayTask();
}

int COrvAencManage::OnMessage(int id, void* data, int* arg)
{
    switch (id) {
    case ORV_MSG_SET_INPUT_STATUS:
        // *arg picks the channel and indexes channels[], so anything out of range is dropped.
        if (arg != nullptr && *arg >= 0 && *arg < ORV_CHANNEL_COUNT) {
            channels[*arg]->OnMessage(id, data, arg);
        }
        break;
    case ORV_MSG_STOP_STREAM:
        // This only asks the thread to leave at its next check. The thread is not joined here;
        // streamThreadStarted stays true so the destructor still joins it.
        streamRecord.run.store(0);
        break;
    default:
        break;
    }
    return 0;
}

s32 COrvAencManage::CreateAudioStreamThread()
{
    COrvFrameSink* slot = nullptr;
    // When no muxer answers, the failure is logged and the thread starts anyway.
    // COrvAenc::FetchStream then fetches and releases frames without handing them on.
    SendMessage(ORV_MSG_GET_TSMUXER, &slot, nullptr);
    if (slot == nullptr) {
        ORV_LOGE("ORV_MSG_GET_TSMUXER failed");
    }
    streamRecord.sink = slot;
    streamRecord.manager = this;
    // run is set before pthread_create, so the thread never sees a stale 0 on its first check.
    streamRecord.run.store(1);
    streamRecord.count = ORV_CHANNEL_COUNT;

    if (pthread_create(&streamThread, nullptr, AudioStreamThreadEntry, &streamRecord) != 0) {
        ORV_LOGE("create audio stream thread failed");
        return -1;
    }
    streamThreadStarted = true;
    return 0;
}

void COrvAencManage::AencThreadOneFunc(LPST_AENC_GET_STREAM_T record)
{
    ORV_LOGD("Start Aenc Get Stream thread !");
    char name[16];
    // Thread names are limited to 16 bytes including the terminator; snprintf keeps the name
    // within the buffer.
    snprintf(name, sizeof(name), "Audio Stream %02d", record->count);
    prctl(PR_SET_NAME, name);

    // The encoder channels' descriptors stay the same across every restart
    // of the encoders, so they are taken once.
    struct pollfd fds[ORV_CHANNEL_COUNT];
    // owners maps each poll slot back to its channel index, since a channel without a valid
    // descriptor leaves no slot. That channel is never polled by this thread.
    s32 owners[ORV_CHANNEL_COUNT];
    nfds_t count = 0;
    for (s32 i = 0; i < record->count && i < ORV_CHANNEL_COUNT; i++) {
        s32 fd = HI_MPI_AENC_GetFd(i);
        if (fd > 0) {
            fds[count].fd = fd;
            fds[count].events = POLLIN;
            owners[count] = i;
            count++;
        }
    }

    while (context->exitFlag.load() == 0 && record->run.load() != 0) {
        for (nfds_t k = 0; k < count; k++) {
            fds[k].revents = 0;
        }
        // With count 0 the poll just sleeps 10 ms and returns 0, so the loop idles until it is
        // stopped.
        int ready = poll(fds, count, kWaitMs);
        if (ready < 0) {
            // An interrupted poll is not logged, but it still pauses before the next wait.
            if (errno != EINTR) {
                perror(name);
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
            s32 i = owners[k];
            served = true;
            // A failed fetch ends this round. The other ready channels stay readable and are
            // served after the next poll.
            if (channels[i]->FetchStream(record->sink) != 0) {
                break;
            }
        }
        // served is false when poll reported only errors or hang-ups with no POLLIN, so the thread
        // pauses instead of looping on them.
        if (!served) {
            usleep(kFailPauseUs);
        }
    }
    // The sink is cleared once the loop ends, so the record no longer points at the muxer.
    record->sink = nullptr;
    ORV_LOGD("Exit Aenc Get Stream thread !");
}
