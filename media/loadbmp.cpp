#include "loadbmp.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "boardroot.h"
#include "sdklog.h"

namespace {

const u16 kBmpMagic = 0x4D42;  // "BM"
const u16 kPngMagic = 0x5089;  // 0x89 'P'
const int kPngSignatureSize = 8;

// Source line the loader has always named in its short-read message; the
// overlay's log readers match on it.
const int kShortReadLine = 990;

typedef std::unique_ptr<FILE, int (*)(FILE*)> FilePtr;

FilePtr OpenFile(const char* path)
{
    return FilePtr(fopen(CBoardRoot::Map(path).c_str(), "rb"), fclose);
}

u16 GetLe16(const u8* p)
{
    return static_cast<u16>(p[0] | (p[1] << 8));
}

u32 GetLe32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// A 5-5-5 canvas pixel from 8-bit components; bit 15 makes it visible.
u16 Argb1555(u8 red, u8 green, u8 blue, bool visible)
{
    return static_cast<u16>((visible ? 0x8000 : 0) | ((red >> 3) << 10) | ((green >> 3) << 5) | (blue >> 3));
}

// The read and info structures of one PNG decode, destroyed together.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;

    ~PngReader()
    {
        if (png != nullptr) {
            png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        }
    }
};

// Where the decoder reads a PNG from, and how many rows the picture has once
// its header is read.
struct PngSource {
    FILE* file = nullptr;
    png_uint_32 height = PNG_UINT_32_MAX;
};

// The long jump a complete picture ends its reading with.
const int kPngComplete = 2;
// Bytes of image data read at a time.
const size_t kPngReadSize = 1024;

// The picture ends with its last row: libpng would go on inflating whatever
// image data follows (an upload may hold gigabytes of it in a few megabytes),
// so a read asked for once every row is decoded stops the decoding there.
void ReadPngBytes(png_structp png, png_bytep data, size_t length)
{
    PngSource* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // with interlacing the pass number passes the last pass; without, the
    // row number reaches the height
    if (png_get_current_pass_number(png) >= 7 || png_get_current_row_number(png) >= source->height) {
        png_longjmp(png, kPngComplete);
    }
    if (fread(data, 1, length, source->file) != length) {
        png_error(png, "Read Error");
    }
}

// libpng reports a decoding error by a long jump back to the setjmp below,
// which skips destructors: these functions therefore hold no object that has
// one, and their caller owns the structures, the rows and the file.
int ReadPngHeader(png_structp png, png_infop info, PngSource* source, int* passes)
{
    if (setjmp(png_jmpbuf(png)) != 0) {
        return -1;
    }
    rewind(source->file);
    png_set_read_fn(png, source, ReadPngBytes);
    // image data is taken in small reads: what libpng inflates of the last
    // read after the last row (up to about a thousand times its size) stays
    // small beside the picture
    png_set_compression_buffer_size(png, kPngReadSize);
    // a logo is an uploaded file: its size is bounded before its rows are allocated
    png_set_user_limits(png, ORV_PNG_MAX_SIDE, ORV_PNG_MAX_SIDE);
    // compressed text and colour profiles are not drawn: they are skipped, not inflated
    static const png_byte kSkipped[] = "iCCP\0iTXt\0zTXt";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 3);
    png_read_info(png, info);
    // palette and grey to 8 bits, transparency to alpha, 16-bit samples to 8
    png_set_expand(png);
    png_set_strip_16(png);
    *passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    source->height = png_get_image_height(png, info);
    return 0;
}

int ReadPngRows(png_structp png, png_bytepp rows, int passes, png_uint_32 height)
{
    int jumped = setjmp(png_jmpbuf(png));
    if (jumped != 0) {
        return jumped == kPngComplete ? 0 : -1;
    }
    for (int pass = 0; pass < passes; pass++) {
        for (png_uint_32 y = 0; y < height; y++) {
            png_read_row(png, rows[y], nullptr);
        }
    }
    return 0;
}

}  // namespace

int GetBmpInfo(const char* path, LPST_BMP_FILE_HEADER_T fileHeader, LPST_BMP_INFO_HEADER_T infoHeader)
{
    if (path == nullptr) {
        puts("OSD_LoadBMP: filename=NULL");
        return -1;
    }
    FilePtr file = OpenFile(path);
    if (!file) {
        printf("Open file faild:%s!\n", path);
        return -1;
    }
    // the magic, the rest of the file header, the 40-byte info header and the
    // first 4 bytes after it
    u8 bytes[2 + 12 + 44];
    if (fread(bytes, 1, 2, file.get()) != 2 || GetLe16(bytes) != kBmpMagic ||
        fread(bytes + 2, 1, sizeof(bytes) - 2, file.get()) != sizeof(bytes) - 2) {
        puts("not bitmap file");
        return -1;
    }
    fileHeader->size = GetLe32(bytes + 2);
    fileHeader->reserved1 = GetLe16(bytes + 6);
    fileHeader->reserved2 = GetLe16(bytes + 8);
    fileHeader->offBits = GetLe32(bytes + 10);
    infoHeader->size = GetLe32(bytes + 14);
    infoHeader->width = static_cast<s32>(GetLe32(bytes + 18));
    infoHeader->height = static_cast<s32>(GetLe32(bytes + 22));
    infoHeader->planes = GetLe16(bytes + 26);
    infoHeader->bitCount = GetLe16(bytes + 28);
    infoHeader->compression = GetLe32(bytes + 30);
    infoHeader->sizeImage = GetLe32(bytes + 34);
    infoHeader->xPelsPerMeter = static_cast<s32>(GetLe32(bytes + 38));
    infoHeader->yPelsPerMeter = static_cast<s32>(GetLe32(bytes + 42));
    infoHeader->clrUsed = GetLe32(bytes + 46);
    infoHeader->clrImportant = GetLe32(bytes + 50);
    return 0;
}

int CheckPngFile(const char* path, FILE** file)
{
    *file = fopen(CBoardRoot::Map(path).c_str(), "rb");
    if (*file == nullptr) {
        puts("open failed ...1");
        return -1;
    }
    png_byte signature[kPngSignatureSize];
    if (fread(signature, 1, sizeof(signature), *file) != sizeof(signature) ||
        png_sig_cmp(signature, 0, sizeof(signature)) != 0) {
        puts("file is not png ...");
        return -1;
    }
    return 0;
}

COrvBmp::COrvBmp(LPST_APP_CONTEXT_T context, const char* path, s32 canvasStride)
    : COrvbase(context),
      loaded(0),
      fileKind(-1),
      canvasStride(canvasStride),
      width(0),
      height(0),
      rowStride(0),
      alpha(0),
      bytesPerPixel(0)
{
    ORV_LOGD("Create COrvBmp %s class", path != nullptr ? path : "(null)");

    u8 head[4] = {0, 0, 0, 0};
    FilePtr file = path != nullptr ? OpenFile(path) : FilePtr(nullptr, fclose);
    if (!file || fread(head, 1, sizeof(head), file.get()) != sizeof(head)) {
        memset(head, 0, sizeof(head));
    }
    file.reset();

    u16 magic = GetLe16(head);
    if (magic == kBmpMagic) {
        fileKind = 0;
        LoadBmp(path);
    } else if (magic == kPngMagic) {
        fileKind = 1;
        LoadPng(path);
    } else {
        printf("error not support, picFlag=%x\n", GetLe32(head));
        fileKind = -1;
    }
}

COrvBmp::~COrvBmp()
{
    pixelData.clear();
    loaded = 0;
}

int COrvBmp::LoadBmp(const char* path)
{
    ST_BMP_FILE_HEADER_T fileHeader;
    ST_BMP_INFO_HEADER_T infoHeader;
    if (GetBmpInfo(path, &fileHeader, &infoHeader) != 0) {
        puts("get bmpinfo failed");
        return -1;
    }
    // 16, 24 and 32 bits: a canvas pixel can be made from each without a table
    if (infoHeader.bitCount != 16 && infoHeader.bitCount != 24 && infoHeader.bitCount != 32) {
        printf("bitmap format not supported! %d\n", infoHeader.bitCount);
        return -1;
    }
    if (infoHeader.compression != 0) {
        puts("not support compressed bitmap file!");
        return -1;
    }
    if (infoHeader.height < 0) {
        puts("bmpInfo.bmiHeader.biHeight < 0");
        return -1;
    }
    FilePtr file = OpenFile(path);
    if (!file) {
        printf("Open file faild:%s!\n", path);
        return -1;
    }

    // the sides are checked before they are multiplied: the header's values
    // are the uploader's, and their product need not fit any integer
    u16 pixelBytes = static_cast<u16>(infoHeader.bitCount / 8);
    s64 stride = static_cast<s64>(infoHeader.width) * pixelBytes;
    stride = (stride + 3) & ~static_cast<s64>(3);
    if (infoHeader.width < 1 || infoHeader.height == 0 || infoHeader.height > ORV_PICTURE_MAX_HEIGHT ||
        stride > ORV_PICTURE_MAX_BYTES || stride * infoHeader.height > ORV_PICTURE_MAX_BYTES) {
        puts("stride is invaild");
        return -1;
    }
    s64 total = stride * infoHeader.height;

    // zero-filled, so that a file that ends early leaves black pixels (a
    // 16-bit picture: transparent ones), never stale memory
    std::vector<u8> data(static_cast<size_t>(total), 0);
    size_t got = 0;
    if (fseek(file.get(), static_cast<long>(fileHeader.offBits), SEEK_SET) == 0) {
        got = fread(data.data(), 1, data.size(), file.get());
    }
    if (got != data.size()) {
        printf("fread (%d*%d)error!line:%d\n", infoHeader.height, static_cast<int>(stride), kShortReadLine);
        perror("fread");
    }

    width = infoHeader.width;
    height = infoHeader.height;
    rowStride = static_cast<s32>(stride);
    bytesPerPixel = pixelBytes;
    alpha = 0;
    pixelData.swap(data);
    loaded = 1;
    return 0;
}

int COrvBmp::LoadPng(const char* path)
{
    FILE* opened = nullptr;
    int checked = CheckPngFile(path, &opened);
    FilePtr file(opened, fclose);
    if (checked != 0) {
        return -1;
    }

    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (reader.png == nullptr) {
        return -1;
    }
    reader.info = png_create_info_struct(reader.png);
    PngSource source;
    source.file = file.get();
    int passes = 1;
    if (reader.info == nullptr || ReadPngHeader(reader.png, reader.info, &source, &passes) != 0) {
        return -1;
    }
    size_t rowBytes = png_get_rowbytes(reader.png, reader.info);
    std::vector<u8> decoded(rowBytes * source.height);
    std::vector<png_bytep> rows(source.height);
    for (png_uint_32 y = 0; y < source.height; y++) {
        rows[y] = &decoded[y * rowBytes];
    }
    if (ReadPngRows(reader.png, rows.data(), passes, source.height) != 0) {
        return -1;
    }

    int channels = png_get_channels(reader.png, reader.info);
    int colorType = png_get_color_type(reader.png, reader.info);
    int bitDepth = png_get_bit_depth(reader.png, reader.info);
    s32 pngWidth = static_cast<s32>(png_get_image_width(reader.png, reader.info));
    s32 pngHeight = static_cast<s32>(png_get_image_height(reader.png, reader.info));
    printf("channels = %d color_type = %d bit_depth = %d width = %d height = %d ...\n", channels, colorType, bitDepth,
           pngWidth, pngHeight);
    // grey pictures (with or without alpha) have no canvas conversion
    if (bitDepth != 8 || (channels != 3 && channels != 4)) {
        return -1;
    }

    // the decoded R, G, B (, A) reversed in place: (A,) B, G, R
    for (size_t at = 0; at + static_cast<size_t>(channels) <= decoded.size(); at += static_cast<size_t>(channels)) {
        std::reverse(&decoded[at], &decoded[at] + channels);
    }

    width = pngWidth;
    height = pngHeight;
    rowStride = static_cast<s32>(rowBytes);
    alpha = channels == 4 ? 1 : 0;
    bytesPerPixel = 3;
    pixelData.swap(decoded);
    loaded = 1;
    return 0;
}

// The canvas pixel of picture column `column` of a stored row.
u16 COrvBmp::DrawnPixel(const u8* row, u32 column) const
{
    if (bytesPerPixel == 2) {
        // a 16-bit picture is taken as ARGB1555 already: bit 15 decides visibility
        return GetLe16(row + static_cast<size_t>(column) * 2);
    }
    if (bytesPerPixel == 4) {
        // a 32-bit BMP's fourth byte is unused by most writers: drawn opaque
        const u8* p = row + static_cast<size_t>(column) * 4;
        return Argb1555(p[2], p[1], p[0], true);
    }
    if (fileKind == 1 && alpha != 0) {
        // A, B, G, R: only a fully opaque pixel is shown
        const u8* p = row + static_cast<size_t>(column) * 4;
        return Argb1555(p[3], p[2], p[1], p[0] == 255);
    }
    const u8* p = row + static_cast<size_t>(column) * 3;
    return Argb1555(p[2], p[1], p[0], true);
}

int COrvBmp::DrawToCanvas(const ST_OSD_CANVAS_T& canvas, u32 firstColumn, u32 endColumn, u32 /*height*/)
{
    if (loaded == 0 || fileKind == -1 || canvas.address == nullptr) {
        return 0;
    }
    u32 pictureWidth = static_cast<u32>(width);
    for (s32 i = 0; i < height && static_cast<u32>(i) < canvas.height; i++) {
        // BMP rows are stored bottom row first and drawn upright
        s32 stored = fileKind == 0 ? height - 1 - i : i;
        const u8* row = &pixelData[static_cast<size_t>(stored) * static_cast<size_t>(rowStride)];
        u8* out = static_cast<u8*>(canvas.address) + static_cast<size_t>(i) * static_cast<size_t>(canvasStride);
        for (u32 j = firstColumn; j < endColumn && j < pictureWidth && j - firstColumn < canvas.width; j++) {
            u16 pixel = DrawnPixel(row, j);
            u8* to = out + static_cast<size_t>(j - firstColumn) * 2;
            to[0] = static_cast<u8>(pixel);
            to[1] = static_cast<u8>(pixel >> 8);
        }
    }
    return 0;
}
