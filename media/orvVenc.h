// One channel's hardware video encoder: built from the channel's encoder
// settings and input status, rebuilt 100 ms after the last change.
#ifndef MEDIA_ORVVENC_H
#define MEDIA_ORVVENC_H

#include <vector>

#include "hi_comm_venc.h"
#include "orvbase.h"
#include "orvparamdef.h"
#include "orvvenclimits.h"

class COrvVencManage;
class COrvFrameSink;

// 1 (NTSC) when the input's rate is not a multiple of 25, else 0 (PAL).
s32 g_VencNorm(s32 fps);

void VideoStreamTaskCallback(int fd, short events, void* arg);

class COrvVenc : public COrvbase
{
public:
    COrvVenc(LPST_APP_CONTEXT_T context, COrvVencManage* manager, s32 channel, s32 group, s32 vpssChannel);
    ~COrvVenc() override;

    int OnMessage(int id, void* data, int* arg) override;

    s32 CreateVenc();
    s32 DestroyVenc();
    void VideoStreamTaskFunc();

    // Stream thread side. The descriptor to wait on (-1 when no encoder), and
    // one frame fetched, handed to the channel's muxer and released; both under the
    // encoder's lock, so a rebuild on the main thread never runs in between.
    s32 GetDescriptor();
    // Asks the running encoder for an IDR frame next (none when it is being rebuilt).
    s32 RequestIdr();
    void FetchStream(COrvFrameSink* sink, std::vector<VENC_PACK_S>& packs);

    // State views for the manager and the tests.
    s32 GetChannel() const { return channel; }
    s32 GetInputFrameRate() const { return inputFrameRate; }
    s32 GetOutputFrameRate() const { return outputFrameRate; }
    s32 GetNorm() const { return norm; }
    s32 GetPicSize() const { return picSize; }
    bool IsRestartPending() const;

private:
    void OnInputStatus(const ST_INPUT_STATUS_T* status);
    void OnVencParam(const ST_VENC_PARAM_T* param);
    void ArmRestart();
    s32 BuildEncoder();
    void SetVui(bool h265);
    void HandOverlay();
    ST_VENC_PARAM_T StartRc() const;
    void ReportRefusedRc();

    s32 channel;
    s32 vpssGroup;
    s32 vpssChannel;
    s32 norm;
    s32 picSize;
    struct timeval restartInterval;
    struct event* restartEvent;
    s32 inputFrameRate;
    s32 outputFrameRate;
    COrvVencManage* manager;
    ST_PROGRAM_PARAM_T program;
    // Guarded by the module mutex: the stream thread reads it while the
    // main thread rebuilds the encoder.
    s32 descriptor;
    // The last stored record the encoder refused, logged once.
    ST_VENC_PARAM_T refusedRc;
    bool hasRefusedRc;
    int failedBuilds;  // rebuilds failed since the last that worked (main thread)
};

#endif
