#include "orvC2P.h"

#include <dirent.h>
#include <gd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "boardroot.h"
#include "loadbmp.h"
#include "orvflashroom.h"
#include "sdklog.h"

namespace {

const char* const kMsgFolder = "/mnt/mtd/osd/msg/";

// Fonts by FONTIDX; the web interface never changes the record's index, so
// an index outside the table falls back to the first row.
const char* const kFontTable[] = {"/mnt/mtd/res/UbuntuWqyMono.ttf"};

// The measurements leave 3 pixels on every side of the text's box.
const int kMargin = 3;

typedef std::unique_ptr<gdImage, void (*)(gdImagePtr)> GdImagePtr;

// libgd's bounding box: lower-left x, y, lower-right x, y, upper-right x, y, upper-left x, y.
enum {
    kLowerRightX = 2,
    kLowerRightY = 3,
    kUpperLeftX = 6,
    kUpperLeftY = 7
};

const char* FontOf(const ST_OSD_PARAM_T& record)
{
    size_t row = record.FONTIDX >= 0 && static_cast<size_t>(record.FONTIDX) < sizeof(kFontTable) / sizeof(kFontTable[0])
                     ? static_cast<size_t>(record.FONTIDX)
                     : 0;
    return kFontTable[row];
}

// Measures text in the layout's font: its box, with the margins, raises the
// picture height; the box's width is returned (-1 when it cannot be
// measured: error then says why, in the format given).
s32 Measure(ST_BANNER_LAYOUT_T* layout, const char* text, const char* errorFormat)
{
    int box[8];
    std::string font = CBoardRoot::Map(layout->fontPath);
    char* error = gdImageStringFT(nullptr, box, 0, font.c_str(), layout->fontSize, 0.0, 0, 0, const_cast<char*>(text));
    if (error != nullptr) {
        fprintf(stderr, errorFormat, error);
        return -1;
    }
    s32 height = box[kLowerRightY] - box[kUpperLeftY] + 2 * kMargin;
    if (height > layout->pictureHeight) {
        layout->pictureHeight = height;
    }
    return box[kLowerRightX] - box[kUpperLeftX];
}

s32 MeasureBlank(ST_BANNER_LAYOUT_T* layout)
{
    s32 width = Measure(layout, " ", "GetMsgWidth:%s");
    if (width >= 0) {
        layout->blankWidth = width;
    }
    return width;
}

s32 MeasureText(ST_BANNER_LAYOUT_T* layout, const char* text)
{
    s32 width = Measure(layout, text, "GetMsgWidth:%s \n");
    if (width < 0) {
        return -1;
    }
    layout->pictureWidth = width + 2 * kMargin;
    return layout->pictureWidth;
}

// The text is padded on both sides with blanks at least as wide as the
// banner, so the scroll starts and ends on an empty banner.
ORV_BANNER_RESULT_E LayOut(ST_BANNER_LAYOUT_T* layout, const char* message)
{
    // H is bounded by its value, whatever the font makes of it. The picture
    // is at least H pixels high (a point is no less than a pixel to libgd):
    // an H the overlay could never take is refused before the font engine
    // meets it.
    if (layout->fontSize < ORV_BANNER_MIN_HEIGHT || layout->fontSize > ORV_PICTURE_MAX_HEIGHT) {
        fprintf(stderr, "MakeMsgBmp: no banner is drawn at %g points\n", layout->fontSize);
        return ORV_BANNER_BAD_HEIGHT;
    }
    if (MeasureBlank(layout) < 0) {
        return ORV_BANNER_BAD_FONT;
    }
    if (layout->blankWidth <= 0) {
        // a font whose blank has no width could never fill the banner
        fprintf(stderr, "MakeMsgBmp: a blank of %s measures %d pixels\n", layout->fontPath, layout->blankWidth);
        return ORV_BANNER_BAD_FONT;
    }
    s32 blanks = layout->configuredWidth % layout->blankWidth;
    if (blanks != 0) {
        blanks++;
    }
    if (blanks < 0) {
        blanks = 0;
    }
    // The lead: the shortest run of at least that many blanks that fills the
    // banner. Every blank is at least one pixel wide: W + 1 of them always
    // fill it, whatever the font reports for a run of blanks. A run measures
    // no narrower than a shorter one, so halving finds the run that adding
    // one blank at a time would, in as many measurements as W has bits
    // rather than one for each blank (each as long as the run).
    auto fills = [layout](s32 count) {
        layout->text.assign(static_cast<size_t>(count), ' ');
        const s32 measured = MeasureText(layout, layout->text.c_str());
        return measured < 0 ? -1 : (measured >= layout->configuredWidth || count > layout->configuredWidth ? 1 : 0);
    };
    int filled = fills(blanks);
    if (filled < 0) {
        return ORV_BANNER_BAD_FONT;
    }
    if (filled == 0) {
        // the run of `shorter` blanks does not fill the banner, that of `blanks` does
        s32 shorter = blanks;
        blanks = layout->configuredWidth + 1;
        while (blanks - shorter > 1) {
            const s32 middle = shorter + (blanks - shorter) / 2;
            filled = fills(middle);
            if (filled < 0) {
                return ORV_BANNER_BAD_FONT;
            }
            if (filled == 1) {
                blanks = middle;
            } else {
                shorter = middle;
            }
        }
    }
    layout->text.assign(static_cast<size_t>(blanks), ' ');
    layout->text += message;
    layout->text.append(static_cast<size_t>(blanks), ' ');
    if (MeasureText(layout, layout->text.c_str()) < 0) {
        return ORV_BANNER_BAD_FONT;
    }
    // The overlay loads the picture whole; one it would refuse is not written.
    s64 rowBytes = (static_cast<s64>(layout->pictureWidth) * 3 + 3) & ~static_cast<s64>(3);
    if (layout->pictureWidth < 1 || layout->pictureHeight < 1 || layout->pictureHeight > ORV_PICTURE_MAX_HEIGHT ||
        rowBytes * layout->pictureHeight > ORV_PICTURE_MAX_BYTES) {
        fprintf(stderr, "MakeMsgBmp: a banner of %d x %d pixels is too large\n", layout->pictureWidth,
                layout->pictureHeight);
        return ORV_BANNER_TOO_LARGE;
    }
    return ORV_BANNER_DRAWN;
}

// What libgd's BMP writer puts out for a true-colour picture: the file and
// info headers, then rows of B, G, R padded to 4 bytes.
s64 BmpFileBytes(s32 width, s32 height)
{
    const s64 rowBytes = (static_cast<s64>(width) * 3 + 3) & ~static_cast<s64>(3);
    return 14 + 40 + rowBytes * height;
}

ST_BANNER_LAYOUT_T LayoutOf(const ST_OSD_PARAM_T& record)
{
    ST_BANNER_LAYOUT_T layout;
    layout.fontPath = FontOf(record);
    layout.fontSize = record.H;
    layout.configuredWidth = record.W;
    layout.blankWidth = 0;
    layout.pictureWidth = 0;
    layout.pictureHeight = record.H;
    return layout;
}

}  // namespace

COrvC2P::COrvC2P(s32 folder, const ST_OSD_PARAM_T& record)
    : folderNumber(folder),
      fontSize(0.0),
      fgRed(0),
      fgGreen(0),
      fgBlue(0),
      fgAlpha(0),
      bgRed(0),
      bgGreen(0),
      bgBlue(0),
      bgAlpha(0),
      configuredWidth(0),
      pictureHeight(0),
      pictureWidth(0),
      blankWidth(0),
      noRoom(false)
{
    ORV_LOGD("Create COrvC2P ch%d class !", folderNumber);

    // A factory reset removes the banner folders; the banner must still be
    // written after it.
    std::error_code ec;
    std::filesystem::create_directories(CBoardRoot::Map(FolderFile("")), ec);
    Setup(record);
    std::string message(record.INFO, strnlen(record.INFO, sizeof(record.INFO)));
    MakeMsgBmp(message.c_str());
}

void COrvC2P::Setup(const ST_OSD_PARAM_T& record)
{
    text.clear();
    memset(fontPath, 0, sizeof(fontPath));
    snprintf(fontPath, sizeof(fontPath), "%s", FontOf(record));

    fgRed = (record.FGCOLOR >> 16) & 0xFF;
    fgGreen = (record.FGCOLOR >> 8) & 0xFF;
    fgBlue = record.FGCOLOR & 0xFF;
    fgAlpha = 0;
    bgRed = (record.BGCOLOR >> 16) & 0xFF;
    bgGreen = (record.BGCOLOR >> 8) & 0xFF;
    bgBlue = record.BGCOLOR & 0xFF;
    bgAlpha = 127;

    fontSize = record.H;
    pictureHeight = record.H;
    configuredWidth = record.W;
}

s64 COrvC2P::BannerFileBytes(const ST_OSD_PARAM_T& record, ORV_BANNER_RESULT_E* result)
{
    ST_BANNER_LAYOUT_T layout = LayoutOf(record);
    std::string message(record.INFO, strnlen(record.INFO, sizeof(record.INFO)));
    const ORV_BANNER_RESULT_E laidOut = LayOut(&layout, message.c_str());
    if (result != nullptr) {
        *result = laidOut;
    }
    return laidOut == ORV_BANNER_DRAWN ? BmpFileBytes(layout.pictureWidth, layout.pictureHeight) : -1;
}

COrvC2P::~COrvC2P() = default;

int COrvC2P::SetupFontCache()
{
    return gdFontCacheSetup() == 0 ? 0 : -1;
}

void COrvC2P::ShutdownFontCache()
{
    gdFontCacheShutdown();
}

std::string COrvC2P::FolderFile(const char* name) const
{
    char path[160];
    snprintf(path, sizeof(path), "%s%d/%s", kMsgFolder, folderNumber, name);
    return path;
}

int COrvC2P::ClearFolder(const char* folder)
{
    std::string hostFolder = CBoardRoot::Map(folder);
    DIR* dir = opendir(hostFolder.c_str());
    if (dir == nullptr) {
        fprintf(stderr, "cannot open directory: %s\n", folder);
        return -1;
    }
    // By full path: the working directory is the whole process's, and other
    // threads run meanwhile.
    while (struct dirent* entry = readdir(dir)) {
        std::string path = hostFolder + "/" + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(path.c_str());
        }
    }
    closedir(dir);
    return 0;
}

// The renderer's own measurements go through the same layout as a banner
// measured for the web interface: what it measures is what it draws.
ST_BANNER_LAYOUT_T COrvC2P::CurrentLayout() const
{
    return {fontPath, fontSize, configuredWidth, blankWidth, pictureWidth, pictureHeight, text};
}

void COrvC2P::TakeLayout(const ST_BANNER_LAYOUT_T& layout)
{
    blankWidth = layout.blankWidth;
    pictureWidth = layout.pictureWidth;
    pictureHeight = layout.pictureHeight;
    text = layout.text;
}

int COrvC2P::GetBlankWidth()
{
    ST_BANNER_LAYOUT_T layout = CurrentLayout();
    int result = MeasureBlank(&layout) < 0 ? -1 : 0;
    TakeLayout(layout);
    return result;
}

int COrvC2P::GetMsgWidth(const char* message)
{
    ST_BANNER_LAYOUT_T layout = CurrentLayout();
    int width = MeasureText(&layout, message);
    TakeLayout(layout);
    return width;
}

int COrvC2P::PadText(const char* message)
{
    ST_BANNER_LAYOUT_T layout = CurrentLayout();
    const ORV_BANNER_RESULT_E result = LayOut(&layout, message);
    TakeLayout(layout);
    return result == ORV_BANNER_DRAWN ? 0 : -1;
}

s64 COrvC2P::FileBytes() const
{
    return BmpFileBytes(pictureWidth, pictureHeight);
}

u64 COrvC2P::FolderBytes() const
{
    u64 bytes = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(CBoardRoot::Map(FolderFile("")), ec)) {
        struct stat st;
        if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            bytes += static_cast<u64>(st.st_blocks) * 512u;
        }
    }
    return bytes;
}

int COrvC2P::MakeMsgBmp(const char* message)
{
    const std::string folder = FolderFile("");
    if (PadText(message) != 0) {
        // nothing to draw: the banner before goes, the overlay falls back to
        // its smallest empty banner
        ClearFolder(folder.c_str());
        return -1;
    }
    // The banner takes the place of the folder's files; it is stored only
    // where it leaves the settings and the log their room on the flash.
    char info[64];
    const int infoLength = snprintf(info, sizeof(info), "<info w=\"%d\"  h=\"%d\" />", pictureWidth, pictureHeight);
    if (!g_FlashHasRoomFor({static_cast<u64>(FileBytes()), static_cast<u64>(infoLength)}, FolderBytes())) {
        noRoom = true;
        ORV_LOGE("banner of %d x %d pixels (%lld bytes) not stored in %s: no room on the flash", pictureWidth,
                 pictureHeight, static_cast<long long>(FileBytes()), folder.c_str());
        return -1;
    }
    ClearFolder(folder.c_str());
    RenderBmp(text.c_str(), FolderFile("msg.bmp").c_str());
    return WriteInfo();
}

int COrvC2P::RenderBmp(const char* padded, const char* path)
{
    int box[8];
    std::string font = CBoardRoot::Map(fontPath);
    char* error = gdImageStringFT(nullptr, box, 0, font.c_str(), fontSize, 0.0, 0, 0, const_cast<char*>(padded));
    if (error != nullptr) {
        fprintf(stderr, "Image:%s; %s", error, padded);
        return -1;
    }
    GdImagePtr image(gdImageCreateTrueColor(pictureWidth, pictureHeight), gdImageDestroy);
    if (!image) {
        fprintf(stderr, "Image: cannot allocate %d x %d pixels\n", pictureWidth, pictureHeight);
        return -1;
    }
    int background = gdImageColorResolveAlpha(image.get(), bgRed, bgGreen, bgBlue, bgAlpha);
    int foreground = gdImageColorExactAlpha(image.get(), fgRed, fgGreen, fgBlue, fgAlpha);
    gdImageFill(image.get(), 0, 0, background);
    error = gdImageStringFT(image.get(), box, foreground, font.c_str(), fontSize, 0.0, kMargin - box[kUpperLeftX],
                            kMargin - box[kUpperLeftY], const_cast<char*>(padded));
    if (error != nullptr) {
        fprintf(stderr, "Image:%s; %s", error, padded);
        return -1;
    }
    int size = 0;
    std::unique_ptr<void, void (*)(void*)> bmp(gdImageBmpPtr(image.get(), &size, 0), gdFree);
    if (!bmp || size <= 0) {
        fprintf(stderr, "Image: cannot encode %s\n", path);
        return -1;
    }
    return ReplaceFile(path, bmp.get(), static_cast<size_t>(size));
}

int COrvC2P::WriteInfo()
{
    char info[64];
    int length = snprintf(info, sizeof(info), "<info w=\"%d\"  h=\"%d\" />", pictureWidth, pictureHeight);
    return ReplaceFile(FolderFile("info"), info, static_cast<size_t>(length));
}

int COrvC2P::ReplaceFile(const std::string& path, const void* data, size_t size)
{
    std::string host = CBoardRoot::Map(path);
    std::string temp = host + ".tmp";
    FILE* file = fopen(temp.c_str(), "wb");
    if (file == nullptr) {
        return -1;
    }
    bool written = fwrite(data, 1, size, file) == size;
    written = fflush(file) == 0 && written;
    written = fclose(file) == 0 && written;
    if (!written || rename(temp.c_str(), host.c_str()) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        unlink(temp.c_str());
        return -1;
    }
    return 0;
}
