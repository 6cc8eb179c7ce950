// The capture path of both channels: the video-buffer pools, the two capture
// devices with one channel each, and the processing group every channel
// feeds (group n, channel 0 is what channel n's encoder and overlays use).
#ifndef MEDIA_ORVVI_H
#define MEDIA_ORVVI_H

#include "hi_comm_vi.h"
#include "hi_comm_vpss.h"
#include "orvbase.h"
#include "orvparamdef.h"

// One capture channel: its device, its number and, from capture rectangle to
// destination frame rate, the attributes handed to the SoC as they stand.
typedef struct ST_VI_CHN {
    VI_DEV viDev;
    VI_CHN viChn;
    VI_CHN_ATTR_S attr;
    s32 picSize;   // picture-size code of SAMPLE_COMM_SYS_GetPicSize
    s32 norm;      // 0 PAL, 1 NTSC
    u8 interlace;  // 1 when the input is interlaced
} ST_VI_CHN_T, *LPST_VI_CHN_T;

typedef struct ST_VI_DEV {
    VI_DEV devNo;
    s32 chnCount;
    LPST_VI_CHN_T chns[4];
} ST_VI_DEV_T, *LPST_VI_DEV_T;

typedef struct ST_VI_CONFIG {
    s32 devCount;
    s32 chnCount;
    ST_VI_DEV_T devs[VI_MAX_DEV_NUM];
    ST_VI_CHN_T chns[VI_MAX_CHN_NUM];
} ST_VI_CONFIG_T, *LPST_VI_CONFIG_T;

// Sets up the media system with the video-buffer pools of both channels.
s32 InitVB();

// Picture-size code of an input's resolution (1, 2: 4; 3: 18; 5: 19), -1 when
// the capture path does not support it.
s32 g_PicSizeOfResolution(s32 resolution);

class COrvViManage : public COrvbase
{
public:
    explicit COrvViManage(LPST_APP_CONTEXT_T context);
    ~COrvViManage() override;

    int OnMessage(int id, void* data, int* arg) override;
    void DelayTaskFunc(int fd, short events) override;

    s32 StartViDev();
    s32 StopViDev();
    s32 StartViCh(s32 n);
    s32 StopViCh(s32 n);
    s32 ViBindVpss(VI_DEV viDev, VI_CHN viChn, VPSS_GRP group);
    s32 ViUnbindVpss(VI_CHN viChn, VPSS_GRP group);

    // The channel's present capture settings (for the tests).
    ST_VI_CHN_T GetChannel(s32 n) const { return config.chns[n]; }

private:
    void OnInputStatus(const ST_INPUT_STATUS_T* status, s32 channel);
    void CheckViCh(s32 n, s32 result);

    ST_VI_CONFIG_T config;
    // Set-ups of each channel failed since its last that worked; a channel
    // with failures is set up again by the module's timer.
    s32 failedStarts[2];
};

#endif
