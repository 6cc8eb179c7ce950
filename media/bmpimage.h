// An in-memory Windows BMP picture for the logo upload: it reads BMP files of
// 1 to 32 bits per pixel, lets the upload copy the picture into an image of
// even size (upside down for top-down files) and writes it back as the 24-bit
// bottom-up BMP the overlay loads. Every message goes to standard output.
// Paths are board paths (/var/..., /mnt/mtd/...).
#ifndef MEDIA_BMPIMAGE_H
#define MEDIA_BMPIMAGE_H

#include <cstdio>
#include <vector>

#include "orvtypes.h"

// One pixel in file byte order; alpha is 0 in every pixel the class creates.
typedef struct ST_BMP_PIXEL {
    u8 Blue;
    u8 Green;
    u8 Red;
    u8 Alpha;
} ST_BMP_PIXEL_T, *LPST_BMP_PIXEL_T;

// Result of the last CBmpImage::LoadFromFile, which the logo upload reports
// to the browser: 0 loaded, -2 cannot open, -3 not a BMP file, -4 header
// unreadable (or a size outside 1 x 1 to 4096 x 4096), -5 RLE compression,
// -6 unknown compression, -7 bit fields with a depth other than 16, -8
// unsupported bit depth.
extern s32 g_BmpLoadError;

// The largest logo side a file may give; a bigger picture is refused before
// anything is allocated.
#define ORV_LOGO_MAX_SIDE 4096

class CBmpImage
{
public:
    CBmpImage();
    ~CBmpImage();

    s32 GetBitsPerPixel() const { return bitDepth; }
    s32 GetWidth() const { return width; }
    s32 GetHeight() const { return height; }
    // 1 when the last load met a top-down file (non-positive height).
    u8 IsTopDown() const { return topDown; }

    bool SetDimensions(s32 newWidth, s32 newHeight);
    bool SetBitsPerPixel(s32 depth);

    // Pixel (x, y), row 0 at the top; out-of-range requests are clamped.
    ST_BMP_PIXEL_T& PixelAt(s32 x, s32 y);

    ST_BMP_PIXEL_T GetColor(s32 index);
    bool SetColor(s32 index, ST_BMP_PIXEL_T color);
    bool CreateStandardColorTable();

    // Copies the rectangle [left, right] x [top, bottom] (rows from the top)
    // into dest at (destX, destY), clamped to both images; the flipped copy
    // puts it upside down.
    bool CopyRectTo(s32 left, s32 right, s32 bottom, s32 top, CBmpImage& dest, s32 destX, s32 destY);
    bool CopyRectFlippedTo(s32 left, s32 right, s32 bottom, s32 top, CBmpImage& dest, s32 destX, s32 destY);

    bool LoadFromFile(const char* path);
    // Writes a 24-bit image; other depths are refused.
    bool SaveToFile(const char* path);

    CBmpImage(const CBmpImage&) = delete;
    CBmpImage& operator=(const CBmpImage&) = delete;

private:
    s32 NumberOfColors() const;
    // Clamps the copy rectangle of the two copies; false when nothing is left.
    bool ClampRect(s32& left, s32& right, s32& bottom, s32& top, const CBmpImage& dest, s32 destX, s32 destY) const;
    // Leaves the 1 x 1 image of depth 1 every refused load ends with.
    void ResetAfterFailure();
    bool ReadPixelRows(FILE* file);
    bool Read16BitRows(FILE* file, u16 redMask, u16 greenMask, u16 blueMask);

    s32 bitDepth;
    s32 width;
    s32 height;
    std::vector<ST_BMP_PIXEL_T> pixels;  // column by column: pixel (x, y) at x * height + y
    std::vector<ST_BMP_PIXEL_T> colors;  // the colour table of depths 1, 4 and 8, else empty
    s32 xResolution;                     // pixels per metre, as read
    s32 yResolution;
    u8 topDown;
};

// Prints an error when path cannot be opened for reading.
void CheckBmpFileReadable(const char* path);

#endif
