// Placeholder for the text-to-picture renderer until the overlays arrive: it
// logs each rendering request and writes nothing, so the overlay keeps its
// last banner.
#include "orvC2P.h"

#include <cstring>

#include "sdklog.h"

COrvC2P::COrvC2P(s32 folder, const ST_OSD_PARAM_T& record)
    : folderNumber(folder),
      fontSize(record.H),
      textRed(0),
      textGreen(0),
      textBlue(0),
      textAlpha(0),
      bgRed(0),
      bgGreen(0),
      bgBlue(0),
      bgAlpha(127),
      configuredWidth(record.W),
      pictureHeight(record.H),
      pictureWidth(0),
      blankWidth(0)
{
    memset(textBuffer, 0, sizeof(textBuffer));
    memset(fontPath, 0, sizeof(fontPath));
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
