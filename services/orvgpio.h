#ifndef SERVICES_ORVGPIO_H
#define SERVICES_ORVGPIO_H

#include "orvbase.h"

// The status LEDs on the GPIO block: a heartbeat, one signal-loss LED per
// channel and a streaming LED.
class COrvgpio : public COrvbase
{
public:
    // LED pins, all in group 0.
    static const u32 kGroup = 0;
    static const u32 kHeartbeatBit = 6;
    static const u32 kChannel0SignalBit = 1;  // 1 while channel 0 has no signal
    static const u32 kChannel1SignalBit = 5;  // 1 while channel 1 has no signal
    static const u32 kStreamBit = 4;          // 0 while any channel's output runs

    explicit COrvgpio(LPST_APP_CONTEXT_T context);
    ~COrvgpio() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    void SetPin(u32 group, u32 bit, bool output, u32 level);

    u32 RunningMask();

private:
    void ShowInputStatus(const void* status, const int* channel);
    void SetMuxerState(const void* state, const int* channel);

    int fd;
    s32 heartbeatCount;
    u32 runningMask;  // bit n set while channel n's output runs; under the mutex
};

#endif
