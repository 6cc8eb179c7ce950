#ifndef MEDIA_ORVC2P_H
#define MEDIA_ORVC2P_H

#include <string>

#include "orvparamdef.h"

// The smallest H a banner is drawn at: below it the text is too small to
// read, and a blank of one font measures no pixel (nothing could fill the
// banner) where another's measures one or two.
#define ORV_BANNER_MIN_HEIGHT 4

// Whether a banner can be drawn, and if not, why.
typedef enum {
    ORV_BANNER_DRAWN = 0,
    ORV_BANNER_BAD_HEIGHT,  // H below ORV_BANNER_MIN_HEIGHT or above the overlay's rows
    ORV_BANNER_BAD_FONT,    // the font is missing or unreadable, or its blank has no width
    ORV_BANNER_TOO_LARGE,   // the picture is larger than the overlay loads
} ORV_BANNER_RESULT_E;

// A banner's layout: the padded text and the size of the picture it is drawn
// into, measured in the banner's font.
typedef struct ST_BANNER_LAYOUT {
    const char* fontPath;  // a board path
    double fontSize;       // points
    s32 configuredWidth;   // the banner width W
    s32 blankWidth;        // measured width of one blank
    s32 pictureWidth;
    s32 pictureHeight;  // starts at H, raised by the measurements
    std::string text;   // the padded text
} ST_BANNER_LAYOUT_T;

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

    // Bytes of the msg.bmp the record's banner is drawn into, measured as the
    // renderer measures it, not drawn; -1 when it is not drawn, and then
    // *result (when given) says why.
    static s64 BannerFileBytes(const ST_OSD_PARAM_T& record, ORV_BANNER_RESULT_E* result = nullptr);
    // libgd's font cache: made once at start, before any thread draws text
    // (otherwise the first two draws at once each make one, and race), and
    // freed once every thread that draws has ended. 0, or -1.
    static int SetupFontCache();
    static void ShutdownFontCache();
    // The banner was not stored: the flash had no room for it beside what
    // the settings and the log need. The folder keeps the banner before.
    bool NoRoom() const { return noRoom; }

    int ClearFolder(const char* folder);
    int GetBlankWidth();
    int GetMsgWidth(const char* text);
    int MakeMsgBmp(const char* text);
    int RenderBmp(const char* text, const char* path);
    int WriteInfo();

    COrvC2P(const COrvC2P&) = delete;
    COrvC2P& operator=(const COrvC2P&) = delete;

private:
    void Setup(const ST_OSD_PARAM_T& record);
    ST_BANNER_LAYOUT_T CurrentLayout() const;
    void TakeLayout(const ST_BANNER_LAYOUT_T& layout);
    // Pads the text and measures the picture; 0, or -1 when it cannot be
    // measured or drawn.
    int PadText(const char* message);
    s64 FileBytes() const;
    // Bytes the folder's files take on the flash now.
    u64 FolderBytes() const;
    // "/mnt/mtd/osd/msg/<n>/" followed by name (a board path).
    std::string FolderFile(const char* name) const;
    // Writes data to <path>.tmp and renames it over path: the overlay may
    // read the folder whenever it is not paused.
    static int ReplaceFile(const std::string& path, const void* data, size_t size);

    s32 folderNumber;  // the channel, or 0 for the banner shared by all channels
    std::string text;  // the padded text, sized to its need
    double fontSize;   // points
    char fontPath[128];
    s32 fgRed, fgGreen, fgBlue, fgAlpha;  // alpha on libgd's scale: 0 opaque, 127 transparent
    s32 bgRed, bgGreen, bgBlue, bgAlpha;
    s32 configuredWidth;  // the banner width W
    s32 pictureHeight;    // H, raised by the measurements
    s32 pictureWidth;
    s32 blankWidth;  // measured width of one blank
    bool noRoom;
};

#endif
