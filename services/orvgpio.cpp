/*
 * Drives four pins of one GPIO group through the board's device calls. Opening the device sets the
 * four pins as outputs at level 0 and arms a timer whose ticks toggle the heartbeat pin and re-arm
 * it. Input-status messages set one signal pin per channel, and multiplexer state messages update
 * a bitmask of running channels that sets the stream pin. Every pin write goes through SetPin,
 * which does nothing when the device did not open; the mask is guarded by a mutex.
 */
#include "orvgpio.h"

#include <fcntl.h>

#include "boarddevice.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "sdklog.h"

namespace {

const char* const kGpioDevice = "/dev/hi_gpio";

// GPIO driver requests; each takes {group, bit, value}.
const unsigned long kGpioSetDirection = 0x400C6801;
const unsigned long kGpioSetValue = 0x400C6802;

typedef struct ST_GPIO_REQUEST {
    u32 group;
    u32 bit;
    u32 value;
} ST_GPIO_REQUEST_T, *LPST_GPIO_REQUEST_T;

}  // namespace

COrvgpio::COrvgpio(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx), fd(-1), heartbeatCount(0), runningMask(0)
{
    ORV_LOGD("Create COrvgpio class!");
    // When opening fails, fd stays negative: no pin is set and no timer is armed, so the heartbeat
    // never runs.
    fd = BoardOpen(kGpioDevice, O_RDWR);
    if (fd < 0) {
        ORV_LOGE("open [%s] fail!", kGpioDevice);
        return;
    }
    SetPin(kGroup, kHeartbeatBit, true, 0);
    SetPin(kGroup, kChannel0SignalBit, true, 0);
    SetPin(kGroup, kStreamBit, true, 0);
    SetPin(kGroup, kChannel1SignalBit, true, 0);
    // Only the first tick is armed here; each tick re-arms the next in DelayTaskFunc.
    StartDelayTask(1, 1000);
}

COrvgpio::~COrvgpio()
{
    if (fd >= 0) {
        BoardClose(fd);
        fd = -1;
    }
    ORV_LOGD("Destroy COrvgpio class!");
}

void COrvgpio::SetPin(u32 group, u32 bit, bool output, u32 level)
{
    if (fd < 0) {
        return;
    }
    // The direction request carries 1 for output, 0 for input; only outputs then get their level.
    // Request results are ignored.
    ST_GPIO_REQUEST_T request = {group, bit, output ? 1u : 0u};
    BoardIoctl(fd, kGpioSetDirection, &request);
    if (output) {
        request.value = level;
        BoardIoctl(fd, kGpioSetValue, &request);
    }
}

void COrvgpio::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    // An even count drives 1 and an odd one 0, so the pin alternates: tick 0 gives 1, tick 1 gives
    // 0.
    SetPin(kGroup, kHeartbeatBit, true, (heartbeatCount % 2 == 0) ? 1 : 0);
    heartbeatCount++;
    StartDelayTask(0, 500000);
}

int COrvgpio::OnMessage(int id, void* data, int* arg)
{
    switch (id) {
    case ORV_MSG_SET_INPUT_STATUS:
        ShowInputStatus(data, arg);
        break;
    case ORV_MSG_SET_MUXER_STATE:
        SetMuxerState(data, arg);
        break;
    default:
        break;
    }
    return 0;
}

void COrvgpio::ShowInputStatus(const void* status, const int* channel)
{
    if (status == nullptr || channel == nullptr) {
        return;
    }
    const ST_INPUT_STATUS_T* input = static_cast<const ST_INPUT_STATUS_T*>(status);
    // Channel 0 selects its own pin and any other value the channel 1 pin; the pin goes to 1 while
    // vloss is nonzero.
    u32 bit = *channel == 0 ? kChannel0SignalBit : kChannel1SignalBit;
    SetPin(kGroup, bit, true, input->vloss != 0 ? 1 : 0);
}

// Sent by the channel multiplexers from their own threads: the mask and the
// LED it drives change together under the mutex, so the LED always shows the
// last mask.
void COrvgpio::SetMuxerState(const void* state, const int* channel)
{
    if (state == nullptr || channel == nullptr) {
        return;
    }
    // Only the low byte of the channel counts, and only 0 .. 31 change the mask; channel 40 leaves
    // it as is but still rewrites the pin. The pin is 1 while no multiplexer runs.
    u32 n = static_cast<u32>(*channel) & 0xFF;
    bool running = *static_cast<const s32*>(state) != 0;
    CLockGuard guard(&mutex);
    if (n < 32) {
        if (running) {
            runningMask |= 1u << n;
        } else {
            runningMask &= ~(1u << n);
        }
    }
    SetPin(kGroup, kStreamBit, true, runningMask == 0 ? 1 : 0);
}

u32 COrvgpio::RunningMask()
{
    // Read under the same mutex as the updates.
    CLockGuard guard(&mutex);
    return runningMask;
}
