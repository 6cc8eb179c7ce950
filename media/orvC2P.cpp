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

COrvC2P::COrvC2P(const ST_OSD_PARAM_T& record)
    : folderNumber(0),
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
    Setup(record);
}

void COrvC2P::Setup(const ST_OSD_PARAM_T& record)
{
    text.clear();
    memset(fontPath, 0, sizeof(fontPath));
    size_t fontRow =
        record.FONTIDX >= 0 && static_cast<size_t>(record.FONTIDX) < sizeof(kFontTable) / sizeof(kFontTable[0])
            ? static_cast<size_t>(record.FONTIDX)
            : 0;
    snprintf(fontPath, sizeof(fontPath), "%s", kFontTable[fontRow]);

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

s64 COrvC2P::BannerFileBytes(const ST_OSD_PARAM_T& record)
{
    COrvC2P measure(record);
    std::string message(record.INFO, strnlen(record.INFO, sizeof(record.INFO)));
    return measure.PadText(message.c_str()) == 0 ? measure.FileBytes() : -1;
}

COrvC2P::~COrvC2P() = default;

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

int COrvC2P::GetBlankWidth()
{
    int box[8];
    std::string font = CBoardRoot::Map(fontPath);
    char* error = gdImageStringFT(nullptr, box, 0, font.c_str(), fontSize, 0.0, 0, 0, const_cast<char*>(" "));
    if (error != nullptr) {
        fprintf(stderr, "GetMsgWidth:%s", error);
        return -1;
    }
    s32 height = box[kLowerRightY] - box[kUpperLeftY] + 2 * kMargin;
    if (height > pictureHeight) {
        pictureHeight = height;
    }
    blankWidth = box[kLowerRightX] - box[kUpperLeftX];
    return 0;
}

int COrvC2P::GetMsgWidth(const char* message)
{
    int box[8];
    std::string font = CBoardRoot::Map(fontPath);
    char* error = gdImageStringFT(nullptr, box, 0, font.c_str(), fontSize, 0.0, 0, 0, const_cast<char*>(message));
    if (error != nullptr) {
        fprintf(stderr, "GetMsgWidth:%s \n", error);
        return -1;
    }
    s32 height = box[kLowerRightY] - box[kUpperLeftY] + 2 * kMargin;
    if (height > pictureHeight) {
        pictureHeight = height;
    }
    pictureWidth = box[kLowerRightX] - box[kUpperLeftX] + 2 * kMargin;
    return pictureWidth;
}

// The text is padded on both sides with blanks at least as wide as the
// banner, so the scroll starts and ends on an empty banner.
int COrvC2P::PadText(const char* message)
{
    if (GetBlankWidth() != 0) {
        return -1;
    }
    if (blankWidth <= 0) {
        // a font whose blank has no width could never fill the banner
        fprintf(stderr, "MakeMsgBmp: a blank of %s measures %d pixels\n", fontPath, blankWidth);
        return -1;
    }
    s32 blanks = configuredWidth % blankWidth;
    if (blanks != 0) {
        blanks++;
    }
    if (blanks < 0) {
        blanks = 0;
    }
    text.assign(static_cast<size_t>(blanks), ' ');
    // Every blank is at least one pixel wide: W + 1 of them always fill the
    // banner, whatever the font reports for a run of blanks.
    for (;;) {
        int measured = GetMsgWidth(text.c_str());
        if (measured < 0) {
            return -1;
        }
        if (measured >= configuredWidth || blanks > configuredWidth) {
            break;
        }
        text += ' ';
        blanks++;
    }
    text += message;
    text.append(static_cast<size_t>(blanks), ' ');
    if (GetMsgWidth(text.c_str()) < 0) {
        return -1;
    }
    // The overlay loads the picture whole; one it would refuse is not written.
    s64 rowBytes = (static_cast<s64>(pictureWidth) * 3 + 3) & ~static_cast<s64>(3);
    if (pictureWidth < 1 || pictureHeight < 1 || pictureHeight > ORV_PICTURE_MAX_HEIGHT ||
        rowBytes * pictureHeight > ORV_PICTURE_MAX_BYTES) {
        fprintf(stderr, "MakeMsgBmp: a banner of %d x %d pixels is too large\n", pictureWidth, pictureHeight);
        return -1;
    }
    return 0;
}

// What libgd's BMP writer puts out for a true-colour picture: the file and
// info headers, then rows of B, G, R padded to 4 bytes.
s64 COrvC2P::FileBytes() const
{
    const s64 rowBytes = (static_cast<s64>(pictureWidth) * 3 + 3) & ~static_cast<s64>(3);
    return 14 + 40 + rowBytes * pictureHeight;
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
