#ifndef BOARD_SOC_SOCFRAME_H
#define BOARD_SOC_SOCFRAME_H

#include <cstdint>
#include <vector>

// A picture travelling through the video units: planar YUV 4:2:0, even size.
struct ST_SOC_FRAME_T {
    int width = 0;
    int height = 0;
    uint64_t pts = 0;  // microseconds, monotonic clock
    std::vector<uint8_t> data;

    void Alloc(int w, int h)
    {
        width = w;
        height = h;
        data.resize(static_cast<size_t>(w) * h * 3 / 2);
    }
    uint8_t* Y() { return data.data(); }
    uint8_t* U() { return data.data() + static_cast<size_t>(width) * height; }
    uint8_t* V() { return U() + static_cast<size_t>(width / 2) * (height / 2); }
    const uint8_t* Y() const { return data.data(); }
    const uint8_t* U() const { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t* V() const { return U() + static_cast<size_t>(width / 2) * (height / 2); }
};

// Hand-offs between the units, called on the capture threads.
void SocVpssPushFrame(int grp, const ST_SOC_FRAME_T& frame);
void SocRgnBlend(int grp, int chn, ST_SOC_FRAME_T& frame);
void SocVencPushFrame(int chn, const ST_SOC_FRAME_T& frame);

// Microseconds of the monotonic clock: the time stamps of every stream.
uint64_t SocNowUs();

#endif
