/*
 * Holds a BMP picture in memory as a column-by-column pixel vector plus, for depths up to 8, a
 * colour table, and moves it between files and other images. LoadFromFile reads the two headers
 * and refuses unsupported compression, depths and sizes, recording the reason in g_BmpLoadError
 * and usually falling back to a 1 x 1 depth-1 image. It then reads the colour table or the
 * bit-field masks and hands the rows to ReadPixelRows or Read16BitRows. PixelAt is the one
 * accessor that the readers, the two rectangle copies and SaveToFile all go through, and it clamps
 * every coordinate into the current size. Every message is printed through Say.
 */
#include "bmpimage.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "boardroot.h"

// Every return path of LoadFromFile writes this value, so it always describes the most recent
// load.
s32 g_BmpLoadError = 0;

namespace {

const s32 kFileHeaderSize = 14;
const s32 kInfoHeaderSize = 40;
const s32 kHeadersSize = kFileHeaderSize + kInfoHeaderSize;  // 54: where a plain file's table or pixels start
const s32 kDefaultResolution = 3780;                         // 96 dpi in pixels per metre
// White with alpha 0. It fills every pixel after a resize and every colour-table entry that is
// refused or missing.
const ST_BMP_PIXEL_T kWhite = {255, 255, 255, 0};

const char* const kWarnIndent = "                 ";  // under "EasyBMP Warning: "
const char* const kErrorIndent = "               ";   // under "EasyBMP Error: "

// One message line on standard output, flushed at once so that it lands in
// order with the upload's other output.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    // The format strings carry no newline; Say appends one to each message.
    putchar('\n');
    fflush(stdout);
}

// BMP headers are little-endian, so these helpers assemble and split bytes explicitly and do not
// depend on the host's byte order.
u16 GetLe16(const u8* p)
{
    return static_cast<u16>(p[0] | (p[1] << 8));
}

u32 GetLe32(const u8* p)
{
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

// Only the low 16 bits of v are written. PutLe32 writes the low half first, then the high half.
void PutLe16(u8* p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

void PutLe32(u8* p, u32 v)
{
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// These are the only depths that SetBitsPerPixel accepts and that LoadFromFile will decode.
bool IsSupportedDepth(s32 depth)
{
    return depth == 1 || depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32;
}

// Bytes of one stored row: whole bytes, padded to a multiple of 4.
s64 RowSize(s32 width, s32 depth)
{
    // Example: width 3 at depth 24 is 72 bits, or 9 bytes, padded to 12. Width 5 at depth 1 is (5
    // + 7) / 8 = 1 byte, padded to 4. The s64 keeps width * depth from overflowing.
    s64 bytes = (static_cast<s64>(width) * depth + 7) / 8;
    return (bytes + 3) & ~static_cast<s64>(3);
}

// Number of single right shifts that bring a 16-bit channel mask to 5 bits.
s32 MaskShift(u16 mask)
{
    s32 shift = 0;
    // The loop counts shifts until the value fits in 5 bits. Example: 0x7C00 gives 10, 0x03E0
    // gives 5 and 0x001F gives 0. A 6-bit green mask 0x07E0 gives 6, keeping its top 5 bits.
    while (mask > 31) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

ST_BMP_PIXEL_T Rgb(u8 red, u8 green, u8 blue)
{
    // The arguments come in red, green, blue order but are stored in the struct's blue, green, red
    // file order, with alpha 0.
    ST_BMP_PIXEL_T pixel = {blue, green, red, 0};
    return pixel;
}

}  // namespace

// A new image is a 1 x 1 white 24-bit image with no colour table. Resolutions of 0 make SaveToFile
// write the default.
CBmpImage::CBmpImage()
    : bitDepth(24), width(1), height(1), pixels(1, kWhite), xResolution(0), yResolution(0), topDown(0)
{
}

CBmpImage::~CBmpImage() = default;

bool CBmpImage::SetDimensions(s32 newWidth, s32 newHeight)
{
    // A rejected size keeps both the old dimensions and the old pixels.
    if (newWidth < 1 || newHeight < 1) {
        Say("EasyBMP Warning: User attempted to set a non-positive width or height.");
        Say("%sSize remains unchanged at %d x %d.", kWarnIndent, width, height);
        return false;
    }
    width = newWidth;
    height = newHeight;
    // A resize never keeps old pixels: every pixel becomes white, even when the size is unchanged.
    pixels.assign(static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight), kWhite);
    return true;
}

bool CBmpImage::SetBitsPerPixel(s32 depth)
{
    if (!IsSupportedDepth(depth)) {
        Say("EasyBMP Warning: User attempted to set unsupported bit depth %d.", depth);
        Say("%sBit depth remains unchanged at %d.", kWarnIndent, bitDepth);
        return false;
    }
    // The table is rebuilt on every call: it is emptied for depths above 8, and otherwise sized to
    // 2^depth and filled with the standard colours. Pixels are left untouched.
    bitDepth = depth;
    colors.clear();
    if (depth <= 8) {
        colors.assign(static_cast<size_t>(1) << depth, kWhite);
        CreateStandardColorTable();
    }
    return true;
}

s32 CBmpImage::NumberOfColors() const
{
    // Returns 2, 16 or 256 for depths 1, 4 and 8, and 0 for the direct-colour depths.
    return bitDepth <= 8 ? 1 << bitDepth : 0;
}

ST_BMP_PIXEL_T& CBmpImage::PixelAt(s32 x, s32 y)
{
    // Example: in a 10 x 5 image, a request for (12, -3) prints a warning and returns pixel (9,
    // 0).
    if (x < 0 || x >= width || y < 0 || y >= height) {
        Say("EasyBMP Warning: Attempted to access non-existent pixel;");
        Say("%sTruncating request to fit in the range [0,%d] x [0,%d].", kWarnIndent, width - 1, height - 1);
        x = x < 0 ? 0 : (x >= width ? width - 1 : x);
        y = y < 0 ? 0 : (y >= height ? height - 1 : y);
    }
    // The layout is column by column. In an image of height 5, pixel (2, 3) is element 2 * 5 + 3 =
    // 13.
    return pixels[static_cast<size_t>(x) * static_cast<size_t>(height) + static_cast<size_t>(y)];
}

ST_BMP_PIXEL_T CBmpImage::GetColor(s32 index)
{
    // Every refusal below returns white, which is the same value as a white table entry.
    if (bitDepth > 8) {
        Say("EasyBMP Warning: Attempted to access color table for a BMP object");
        Say("%sthat lacks a color table. Ignoring request.", kWarnIndent);
        return kWhite;
    }
    if (colors.empty()) {
        Say("EasyBMP Warning: Requested a color, but the color table");
        Say("%sis not defined. Ignoring request.", kWarnIndent);
        return kWhite;
    }
    if (index < 0 || index >= NumberOfColors()) {
        Say("EasyBMP Warning: Requested color number %d is outside the allowed", index);
        Say("%srange [0,%d]. Ignoring request to get this color.", kWarnIndent, NumberOfColors() - 1);
        return kWhite;
    }
    return colors[index];
}

bool CBmpImage::SetColor(s32 index, ST_BMP_PIXEL_T color)
{
    if (bitDepth > 8) {
        Say("EasyBMP Warning: Attempted to change color table for a BMP object");
        Say("%sthat lacks a color table. Ignoring request.", kWarnIndent);
        return false;
    }
    if (colors.empty()) {
        Say("EasyBMP Warning: Attempted to set a color, but the color table");
        Say("%sis not defined. Ignoring request.", kWarnIndent);
        return false;
    }
    if (index < 0 || index >= NumberOfColors()) {
        Say("EasyBMP Warning: Requested color number %d is outside the allowed", index);
        Say("%srange [0,%d]. Ignoring request to set this color.", kWarnIndent, NumberOfColors() - 1);
        return false;
    }
    colors[index] = color;
    return true;
}

bool CBmpImage::CreateStandardColorTable()
{
    // The table must already have the size that matches the depth; SetBitsPerPixel sizes it before
    // it calls this method.
    if (bitDepth > 8 || colors.size() != static_cast<size_t>(NumberOfColors())) {
        return false;
    }
    if (bitDepth == 1) {
        colors[0] = Rgb(0, 0, 0);
        colors[1] = Rgb(255, 255, 255);
        return true;
    }
    // The first eight entries of the 16-colour table: the corners of the colour cube at half strength.
    auto halfCube = [](s32 i, s32 level) {
        // Bit 0 of i selects red, bit 1 green and bit 2 blue. Example: i = 3 at level 128 gives
        // (128, 128, 0).
        return Rgb(static_cast<u8>(level * (i & 1)), static_cast<u8>(level * ((i >> 1) & 1)),
                   static_cast<u8>(level * ((i >> 2) & 1)));
    };
    if (bitDepth == 4) {
        // Entries 0 to 7 hold the corners at strength 128 and entries 8 to 15 the corners at 255.
        // Entry 8, which would be full black, is then overwritten with grey 192.
        for (s32 i = 0; i < 8; i++) {
            colors[i] = halfCube(i, 128);
            colors[i + 8] = halfCube(i, 255);
        }
        colors[8] = Rgb(192, 192, 192);
        return true;
    }
    // Three bits of the index give red, three give green and two give blue. Example: i = 197 gives
    // red 32 * 5 = 160, green 32 * 0 = 0 and blue 64 * 3 = 192.
    for (s32 i = 0; i < 256; i++) {
        colors[i] =
            Rgb(static_cast<u8>(32 * (i & 7)), static_cast<u8>(32 * ((i >> 3) & 7)), static_cast<u8>(64 * (i >> 6)));
    }
    // Entries 0 to 7 are overwritten with the half-strength corners. The thirteen fixed entries
    // that follow then replace the values they name, entry 7 among them.
    for (s32 i = 0; i < 8; i++) {
        colors[i] = halfCube(i, 128);
    }
    static const struct {
        s32 index;
        u8 red, green, blue;
    } kSystemColors[] = {
        {7, 192, 192, 192},   {8, 192, 220, 192}, {9, 166, 202, 240},   {246, 255, 251, 240}, {247, 160, 160, 164},
        {248, 128, 128, 128}, {249, 255, 0, 0},   {250, 0, 255, 0},     {251, 255, 255, 0},   {252, 0, 0, 255},
        {253, 255, 0, 255},   {254, 0, 255, 255}, {255, 255, 255, 255},
    };
    for (const auto& c : kSystemColors) {
        colors[c.index] = Rgb(c.red, c.green, c.blue);
    }
    return true;
}

bool CBmpImage::ClampRect(s32& left, s32& right, s32& bottom, s32& top, const CBmpImage& dest, s32 destX,
                          s32 destY) const
{
    // Callers may pass top and bottom in either order; after the swap, top <= bottom.
    if (bottom < top) {
        s32 swap = bottom;
        bottom = top;
        top = swap;
    }
    left = left < 0 ? 0 : left;
    right = right > width - 1 ? width - 1 : right;
    top = top < 0 ? 0 : top;
    bottom = bottom > height - 1 ? height - 1 : bottom;
    // 64-bit sums: the corners come from callers and may be far outside both images
    if (static_cast<s64>(destX) + right - left >= dest.width) {
        // Example: dest width 10, destX 6, left 0, right 7. Since 6 + 7 >= 10, right becomes 10 -
        // 1 + 0 - 6 = 3, and columns 0 to 3 land on 6 to 9. Only the far edges in dest are trimmed
        // here; dest.PixelAt clamps any other coordinate.
        right = static_cast<s32>(static_cast<s64>(dest.width) - 1 + left - destX);
    }
    if (static_cast<s64>(destY) + bottom - top >= dest.height) {
        bottom = static_cast<s32>(static_cast<s64>(dest.height) - 1 + top - destY);
    }
    return left <= right && top <= bottom;
}

bool CBmpImage::CopyRectTo(s32 left, s32 right, s32 bottom, s32 top, CBmpImage& dest, s32 destX, s32 destY)
{
    // A rectangle that clamps to nothing still counts as success. Both copies return true in every
    // case.
    if (!ClampRect(left, right, bottom, top, dest, destX, destY)) {
        return true;
    }
    for (s32 j = top; j <= bottom; j++) {
        for (s32 i = left; i <= right; i++) {
            dest.PixelAt(destX + i - left, destY + j - top) = PixelAt(i, j);
        }
    }
    return true;
}

bool CBmpImage::CopyRectFlippedTo(s32 left, s32 right, s32 bottom, s32 top, CBmpImage& dest, s32 destX, s32 destY)
{
    if (!ClampRect(left, right, bottom, top, dest, destX, destY)) {
        return true;
    }
    for (s32 j = top; j <= bottom; j++) {
        for (s32 i = left; i <= right; i++) {
            // Destination row top + k takes source row bottom - k. Example: with top 0 and bottom
            // 4, destination row 0 comes from source row 4.
            dest.PixelAt(destX + i - left, destY + j - top) = PixelAt(i, bottom - (j - top));
        }
    }
    return true;
}

void CBmpImage::ResetAfterFailure()
{
    // The size is set first, so the depth-1 call leaves two table entries and a single white
    // pixel.
    SetDimensions(1, 1);
    SetBitsPerPixel(1);
}

bool CBmpImage::LoadFromFile(const char* path)
{
    // The path is mapped through CBoardRoot::Map before it is opened, but messages print the path
    // as given.
    FILE* file = fopen(CBoardRoot::Map(path).c_str(), "rb");
    if (file == nullptr) {
        Say("EasyBMP Error: Cannot open file %s for input.", path);
        g_BmpLoadError = -2;
        // This produces the same 1 x 1 depth-1 image that ResetAfterFailure produces.
        SetBitsPerPixel(1);
        SetDimensions(1, 1);
        return false;
    }

    u8 header[kHeadersSize];
    // The file must start with 0x4D42 read little-endian. This refusal returns without resetting,
    // so the previous picture stays as it was.
    if (fread(header, 1, 2, file) != 2 || GetLe16(header) != 0x4D42) {
        Say("EasyBMP Error: %s is not a Windows BMP file!", path);
        g_BmpLoadError = -3;
        fclose(file);
        return false;
    }
    if (fread(header + 2, 1, sizeof(header) - 2, file) != sizeof(header) - 2) {
        Say("EasyBMP Error: %s is obviously corrupted.", path);
        ResetAfterFailure();
        fclose(file);
        g_BmpLoadError = -4;
        return false;
    }
    // Offsets count from the start of the file: the 14-byte file header is followed by the 40-byte
    // info header.
    u32 pixelOffset = GetLe32(header + 10);
    s32 fileWidth = static_cast<s32>(GetLe32(header + 18));
    s32 fileHeight = static_cast<s32>(GetLe32(header + 22));
    s32 bits = GetLe16(header + 28);
    u32 compression = GetLe32(header + 30);
    s32 xRes = static_cast<s32>(GetLe32(header + 38));
    s32 yRes = static_cast<s32>(GetLe32(header + 42));

    s32 refusal = 0;
    // Compression 0 is accepted for any supported depth, and compression 3 only for 16 bits. The
    // order of the tests decides the code: compression 3 at 24 bits gives -7, and compression 0 at
    // 12 bits gives -8.
    if (compression == 1 || compression == 2) {
        Say("EasyBMP Error: %s is (RLE) compressed.", path);
        Say("%sEasyBMP does not support compression.", kErrorIndent);
        refusal = -5;
    } else if (compression > 3) {
        Say("EasyBMP Error: %s is in an unsupported format.", path);
        Say("%s(bmih.biCompression = %u)", kErrorIndent, compression);
        Say("%sThe file is probably an old OS2 bitmap or corrupted.", kErrorIndent);
        refusal = -6;
    } else if (compression == 3 && bits != 16) {
        Say("EasyBMP Error: %s uses bit fields and is not a", path);
        Say("%s16-bit file. This is not supported.", kErrorIndent);
        refusal = -7;
    } else if (!IsSupportedDepth(bits)) {
        Say("EasyBMP Error: %s has unrecognized bit depth.", path);
        refusal = -8;
    }
    if (refusal != 0) {
        ResetAfterFailure();
        fclose(file);
        g_BmpLoadError = refusal;
        return false;
    }

    // The depth is set before the size so that the colour table exists when the table read below
    // fills it.
    SetBitsPerPixel(bits);
    topDown = 0;
    // A negative height marks a top-down file. Example: height -200 sets topDown and becomes 200.
    // A non-positive width also enters this branch, and the size check then refuses it.
    if (fileWidth <= 0 || fileHeight <= 0) {
        Say("EasyBMP Error: %s has a non-positive width or height.", path);
        Say("Detect Inversion biHeight=%d", fileHeight);
        topDown = 1;
        // INT_MIN has no positive counterpart; it stays negative and is refused below
        fileHeight = fileHeight == INT_MIN ? fileHeight : -fileHeight;
    }
    // A logo is an uploaded file: its size is checked before anything is
    // allocated, and a size the picture cannot have is refused, never loaded
    // into the previous picture's size.
    if (fileWidth < 1 || fileHeight < 1 || fileWidth > ORV_LOGO_MAX_SIDE || fileHeight > ORV_LOGO_MAX_SIDE) {
        Say("EasyBMP Error: %s has a size outside 1 x 1 to %d x %d.", path, ORV_LOGO_MAX_SIDE, ORV_LOGO_MAX_SIDE);
        ResetAfterFailure();
        fclose(file);
        g_BmpLoadError = -4;
        return false;
    }
    // The resolutions are kept so that SaveToFile can write them back.
    xResolution = xRes;
    yResolution = yRes;
    SetDimensions(fileWidth, fileHeight);

    // extra is the gap between the headers and the pixel data. Example: an 8-bit file with
    // pixelOffset 1078 has extra 1024, which gives inFile 256 and a complete table.
    s64 extra = static_cast<s64>(pixelOffset) - kHeadersSize;
    if (bitDepth <= 8) {
        s32 count = NumberOfColors();
        s64 inFile = extra < 0 ? 0 : extra / 4;
        if (inFile < count) {
            Say("EasyBMP Warning: file %s has an underspecified", path);
            Say("%scolor table. The table will be padded with extra", kWarnIndent);
            Say("%swhite (255,255,255,0) entries.", kWarnIndent);
        }
        s32 entries = inFile < count ? static_cast<s32>(inFile) : count;
        for (s32 i = 0; i < count; i++) {
            u8 entry[4];
            // File entries are stored as blue, green, red, reserved. Entries the file lacks, and
            // entries whose read fails, become white.
            if (i < entries && fread(entry, 1, 4, file) == 4) {
                colors[i] = Rgb(entry[2], entry[1], entry[0]);
            } else {
                colors[i] = kWhite;
            }
        }
        extra -= 4 * static_cast<s64>(count);
    }

    u16 masks[3] = {0x7C00, 0x03E0, 0x001F};  // red, green, blue of the default 5-5-5 layout
    bool masksRead = true;
    // Three 4-byte masks follow the headers, in red, green, blue order; only their low 16 bits are
    // kept.
    if (bitDepth == 16 && compression == 3) {
        u8 fields[12];
        masksRead = fread(fields, 1, sizeof(fields), file) == sizeof(fields);
        for (s32 i = 0; masksRead && i < 3; i++) {
            masks[i] = static_cast<u16>(GetLe32(fields + 4 * i));
        }
        extra -= sizeof(fields);
    }
    if (extra > 0) {
        Say("EasyBMP Warning: Extra meta data detected in file %s", path);
        Say("%sData will be skipped.", kWarnIndent);
        // The seek skips what remains of the gap, so row reading starts at the pixel data.
        fseek(file, static_cast<long>(extra), SEEK_CUR);
    }

    if (!masksRead) {
        // No rows are read in this case: the image keeps the file's size and the white pixels that
        // SetDimensions gave it.
        Say("EasyBMP Error: Could not read proper amount of data.");
    } else if (bitDepth == 16) {
        Read16BitRows(file, masks[0], masks[1], masks[2]);
    } else {
        ReadPixelRows(file);
    }
    fclose(file);
    g_BmpLoadError = 0;
    return true;
}

// Stored rows come bottom row first; the first stored row becomes the bottom
// row whatever the top-down flag says (the upload flips top-down pictures).
bool CBmpImage::ReadPixelRows(FILE* file)
{
    // The buffer is sized with the row padding, so each read also consumes the padding bytes and
    // the next read starts on the next stored row.
    std::vector<u8> row(static_cast<size_t>(RowSize(width, bitDepth)));
    // y counts down, so the first stored row fills the bottom row. A failed read stops the loop
    // and leaves the rows not yet reached white.
    for (s32 y = height - 1; y >= 0; y--) {
        if (fread(row.data(), 1, row.size(), file) != row.size()) {
            Say("EasyBMP Error: Could not read proper amount of data.");
            return false;
        }
        for (s32 x = 0; x < width; x++) {
            ST_BMP_PIXEL_T& pixel = PixelAt(x, y);
            switch (bitDepth) {
            case 32:
                // The 32-bit file byte order matches the struct, so the fourth byte is copied into
                // Alpha as it stands.
                memcpy(&pixel, &row[static_cast<size_t>(x) * 4], 4);
                break;
            case 24:
                pixel.Blue = row[static_cast<size_t>(x) * 3];
                pixel.Green = row[static_cast<size_t>(x) * 3 + 1];
                pixel.Red = row[static_cast<size_t>(x) * 3 + 2];
                break;
            case 8:
                pixel = colors[row[x]];
                break;
            case 4:
                // At 4 bits the high nibble comes first. Example: x = 3 takes the low nibble of
                // row[1].
                pixel = colors[(row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F];
                break;
            default:  // 1
                // At 1 bit the most significant bit comes first. Example: x = 10 takes bit 7 - 2 =
                // 5 of row[1].
                pixel = colors[(row[x / 8] >> (7 - x % 8)) & 0x01];
                break;
            }
        }
    }
    return true;
}

bool CBmpImage::Read16BitRows(FILE* file, u16 redMask, u16 greenMask, u16 blueMask)
{
    s32 redShift = MaskShift(redMask);
    s32 greenShift = MaskShift(greenMask);
    s32 blueShift = MaskShift(blueMask);
    std::vector<u8> row(static_cast<size_t>(RowSize(width, 16)));
    for (s32 y = height - 1; y >= 0; y--) {
        if (fread(row.data(), 1, row.size(), file) != row.size()) {
            Say("EasyBMP Error: Could not read proper amount of data.");
            return false;
        }
        for (s32 x = 0; x < width; x++) {
            u16 v = GetLe16(&row[static_cast<size_t>(x) * 2]);
            ST_BMP_PIXEL_T& pixel = PixelAt(x, y);
            // Each channel is brought down to 5 bits and shifted up 3. Example: v = 0x7FFF with
            // the default masks gives 31, so 248, in every channel.
            pixel.Red = static_cast<u8>(((v & redMask) >> redShift) << 3);
            pixel.Green = static_cast<u8>(((v & greenMask) >> greenShift) << 3);
            pixel.Blue = static_cast<u8>(((v & blueMask) >> blueShift) << 3);
        }
    }
    return true;
}

bool CBmpImage::SaveToFile(const char* path)
{
    // Other depths are refused before the file is opened, so an existing file is left as it is.
    if (bitDepth != 24) {
        Say("EasyBMP Error: %s: only 24-bit images are written.", path);
        return false;
    }
    FILE* file = fopen(CBoardRoot::Map(path).c_str(), "wb");
    if (file == nullptr) {
        Say("EasyBMP Error: Cannot open file %s for output.", path);
        return false;
    }
    // Example: width 100 gives a row of 300 bytes, and width 101 gives 303 bytes padded to 304.
    u32 rowSize = static_cast<u32>(RowSize(width, 24));
    u32 pixelBytes = rowSize * static_cast<u32>(height);

    u8 header[kHeadersSize];
    memset(header, 0, sizeof(header));
    PutLe16(header + 0, 0x4D42);                    /* bfType "BM" */
    PutLe32(header + 2, kHeadersSize + pixelBytes); /* bfSize */
    PutLe32(header + 10, kHeadersSize);             /* bfOffBits */
    PutLe32(header + 14, kInfoHeaderSize);          /* biSize */
    PutLe32(header + 18, static_cast<u32>(width));  /* biWidth */
    PutLe32(header + 22, static_cast<u32>(height)); /* biHeight: positive, bottom row first */
    PutLe16(header + 26, 1);                        /* biPlanes */
    PutLe16(header + 28, 24);                       /* biBitCount */
    PutLe32(header + 30, 0);                        /* biCompression: none */
    PutLe32(header + 34, pixelBytes);               /* biSizeImage */
    PutLe32(header + 38, static_cast<u32>(xResolution != 0 ? xResolution : kDefaultResolution)); /* biXPelsPerMeter */
    PutLe32(header + 42, static_cast<u32>(yResolution != 0 ? yResolution : kDefaultResolution)); /* biYPelsPerMeter */
    /* biClrUsed and biClrImportant stay 0 */

    bool written = fwrite(header, 1, sizeof(header), file) == sizeof(header);
    // The row buffer is zeroed once. Each row overwrites only the pixel bytes, so the padding
    // stays 0.
    std::vector<u8> row(rowSize, 0);
    // The loop stops at the first short write, and the result is false from then on.
    for (s32 y = height - 1; written && y >= 0; y--) {
        for (s32 x = 0; x < width; x++) {
            const ST_BMP_PIXEL_T& pixel = PixelAt(x, y);
            row[static_cast<size_t>(x) * 3] = pixel.Blue;
            row[static_cast<size_t>(x) * 3 + 1] = pixel.Green;
            row[static_cast<size_t>(x) * 3 + 2] = pixel.Red;
        }
        written = fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    // the bytes still buffered reach the file only here: a full flash shows
    // up at the flush or the close, not at the writes
    if (fflush(file) != 0) {
        written = false;
    }
    // The file is closed even after a failed flush. A failure in either call makes the result
    // false.
    if (fclose(file) != 0) {
        written = false;
    }
    if (!written) {
        Say("EasyBMP Error: Could not write proper amount of data.");
    }
    return written;
}

void CheckBmpFileReadable(const char* path)
{
    // The file is opened and closed without being read; a message is printed only when the open
    // fails.
    FILE* file = fopen(CBoardRoot::Map(path).c_str(), "rb");
    if (file == nullptr) {
        Say("EasyBMP Error: Cannot initialize from file %s.", path);
        Say("%sFile cannot be opened or does not exist.", kErrorIndent);
        return;
    }
    fclose(file);
}
