// Placeholder for the text-to-picture renderer until the overlays arrive: it
// logs each rendering request and writes nothing, so the overlay keeps its
// last banner.
#include "orvC2P.h"

#include "sdklog.h"

COrvC2P::COrvC2P(s32 folder, const ST_OSD_PARAM_T& /*record*/) : folderNumber(folder)
{
    ORV_LOGD("Create COrvC2P ch%d class !", folderNumber);
}

COrvC2P::~COrvC2P() = default;

int COrvC2P::ClearFolder(const char* /*folder*/)
{
    return -1;
}

int COrvC2P::GetBlankWidth()
{
    return -1;
}

int COrvC2P::GetMsgWidth(const char* /*text*/)
{
    return -1;
}

int COrvC2P::MakeMsgBmp(const char* /*text*/)
{
    return -1;
}

int COrvC2P::RenderBmp(const char* /*text*/, const char* /*path*/)
{
    return -1;
}

int COrvC2P::WriteInfo()
{
    return -1;
}
