#ifndef MEDIA_ORVC2P_H
#define MEDIA_ORVC2P_H

#include "orvparamdef.h"

// Renders the text of an OSD message record into the banner picture the
// overlay scrolls: <folder>/msg.bmp and its size in <folder>/info, where the
// folder is /mnt/mtd/osd/msg/<n>/ (n the channel, or 0 for the banner shared
// by all channels). The constructor does all the work; the supervisor's C2P
// thread builds one object per rendering and deletes it at once.
class COrvC2P
{
public:
    COrvC2P(s32 folder, const ST_OSD_PARAM_T& record);
    virtual ~COrvC2P();

    int ClearFolder(const char* folder);
    int GetBlankWidth();
    int GetMsgWidth(const char* text);
    int MakeMsgBmp(const char* text);
    int RenderBmp(const char* text, const char* path);
    int WriteInfo();

    COrvC2P(const COrvC2P&) = delete;
    COrvC2P& operator=(const COrvC2P&) = delete;

private:
    // The renderer's own state (padded text, font, colours, sizes) goes here.
    s32 folderNumber;
};

#endif
