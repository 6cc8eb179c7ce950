// One overlay picture in memory: the banner (msg.bmp, a 24-bit BMP of the
// text renderer) or a logo (a 24-bit BMP or a PNG as uploaded), kept in file
// order and converted column range by column range onto an ARGB1555 canvas,
// so that the banner scroll never touches the file again.
#ifndef MEDIA_LOADBMP_H
#define MEDIA_LOADBMP_H

#include <cstdio>
#include <vector>

#include "orvbase.h"

// An overlay region's drawing canvas as the OSD module last obtained it.
typedef struct ST_OSD_CANVAS {
    s32 pixelFormat;  // always 8, ARGB1555
    u32 width;
    u32 height;
    void* address;  // canvas row r starts at address + r * canvas stride
} ST_OSD_CANVAS_T, *LPST_OSD_CANVAS_T;

// BMP file header fields from offset 2 (the magic is checked apart).
typedef struct ST_BMP_FILE_HEADER {
    u32 size;
    u16 reserved1;
    u16 reserved2;
    u32 offBits;  // offset of the pixel data
} ST_BMP_FILE_HEADER_T, *LPST_BMP_FILE_HEADER_T;

// The 40-byte info header from offset 14.
typedef struct ST_BMP_INFO_HEADER {
    u32 size;
    s32 width;
    s32 height;
    u16 planes;
    u16 bitCount;
    u32 compression;
    u32 sizeImage;
    s32 xPelsPerMeter;
    s32 yPelsPerMeter;
    u32 clrUsed;
    u32 clrImportant;
} ST_BMP_INFO_HEADER_T, *LPST_BMP_INFO_HEADER_T;

// Bounds of a picture the overlay loads. The banner is padded to twice the
// banner width and grows with its text, so its width is bounded only through
// its total bytes; a logo PNG is bounded on each side.
#define ORV_PICTURE_MAX_HEIGHT 4096
#define ORV_PICTURE_MAX_BYTES (64 * 1024 * 1024)
#define ORV_PNG_MAX_SIDE 4096

// Reads the headers of the BMP file at path (a board path). 0, or -1 with a
// message on standard output.
int GetBmpInfo(const char* path, LPST_BMP_FILE_HEADER_T fileHeader, LPST_BMP_INFO_HEADER_T infoHeader);

// 0 when the file at path (a board path) starts with a PNG signature; the
// open file is handed back in *file either way when it could be opened.
int CheckPngFile(const char* path, FILE** file);

class COrvBmp : public COrvbase
{
public:
    // Loads the picture at path (a board path); IsLoaded() stays false on any
    // failure. canvasStride is the bytes from one canvas row to the next.
    COrvBmp(LPST_APP_CONTEXT_T context, const char* path, s32 canvasStride);
    ~COrvBmp() override;

    int LoadBmp(const char* path);
    int LoadPng(const char* path);

    // Converts columns [firstColumn, endColumn) of every picture row into the
    // canvas, from its column 0; what falls outside the picture or the canvas
    // is left out. The height argument is not used.
    int DrawToCanvas(const ST_OSD_CANVAS_T& canvas, u32 firstColumn, u32 endColumn, u32 height);

    bool IsLoaded() const { return loaded != 0; }
    s32 GetFileKind() const { return fileKind; }
    s32 GetWidth() const { return width; }
    s32 GetHeight() const { return height; }
    s32 GetRowStride() const { return rowStride; }
    u16 GetBytesPerPixel() const { return bytesPerPixel; }
    s32 HasAlpha() const { return alpha; }

private:
    u16 DrawnPixel(const u8* row, u32 column) const;

    u8 loaded;
    s32 fileKind;  // 0 BMP, 1 PNG, -1 not supported
    s32 canvasStride;
    s32 width;
    s32 height;
    s32 rowStride;
    s32 alpha;  // 1 when the stored PNG pixels carry alpha
    u16 bytesPerPixel;
    std::vector<u8> pixelData;
};

#endif
