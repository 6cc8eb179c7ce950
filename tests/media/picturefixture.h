// Pictures for the overlay tests, made at test time: BMP files by a small
// writer of our own (any depth, table, bit fields, top-down, truncated), PNG
// files by libpng, all on a temporary board root.
#ifndef TESTS_MEDIA_PICTUREFIXTURE_H
#define TESTS_MEDIA_PICTUREFIXTURE_H

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "boardroot.h"
#include "orvC2P.h"

typedef std::vector<uint8_t> Bytes;

// The board's banner font is a link to a packaged font: simboard takes
// WenQuanYi Micro Hei, and DejaVu Sans Mono where that is not installed.
const char kBannerFont[] = "/mnt/mtd/res/UbuntuWqyMono.ttf";
const char kFallbackFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A temporary board root, set for the test and removed afterwards; with
// simboard it is laid out like a real board (fonts included).
class CPictureRoot
{
public:
    explicit CPictureRoot(bool simboard = false)
    {
        char dir[] = "/tmp/orv-pictures-XXXXXX";
        root = mkdtemp(dir) != nullptr ? dir : "";
        if (simboard && !root.empty()) {
            const char* src = getenv("ORV_SOURCE_DIR");
            std::string cmd = std::string(src != nullptr ? src : ".") + "/tools/simboard init " + root + " >/dev/null";
            laidOut = system(cmd.c_str()) == 0;
        }
        ok = !root.empty() && CBoardRoot::SetRoot(root) == 0 && (!simboard || laidOut);
    }
    ~CPictureRoot()
    {
        std::error_code ec;
        if (!root.empty()) {
            std::filesystem::remove_all(root, ec);
        }
    }
    std::string Host(const std::string& boardPath) const { return root + boardPath; }
    void Write(const std::string& boardPath, const Bytes& bytes) const
    {
        std::filesystem::create_directories(std::filesystem::path(Host(boardPath)).parent_path());
        std::ofstream(Host(boardPath), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Links the board's banner font to hostFont, as simboard would. libgd
    // keeps a font it has opened by its path: the font the link named before
    // is forgotten, or it would still be drawn with.
    bool UseFont(const std::string& hostFont) const
    {
        std::error_code ec;
        std::filesystem::remove(Host(kBannerFont), ec);
        std::filesystem::create_symlink(hostFont, Host(kBannerFont), ec);
        COrvC2P::ShutdownFontCache();
        return !ec;
    }
    Bytes Read(const std::string& boardPath) const
    {
        std::ifstream in(Host(boardPath), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool ok = false;
    bool laidOut = false;
    std::string root;
};

inline void PutLe(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A BMP file: headers, then `middle` (colour table, bit-field masks or extra
// bytes; the pixel offset is 54 + its size unless given), then the stored rows.
struct BmpSpec {
    int32_t width = 1;
    int32_t height = 1;  // negative: top-down
    uint16_t bits = 24;
    uint32_t compression = 0;
    Bytes middle;
    Bytes pixels;
    int64_t offset = -1;
};

inline Bytes MakeBmp(const BmpSpec& layout)
{
    Bytes out;
    uint32_t offset =
        layout.offset >= 0 ? static_cast<uint32_t>(layout.offset) : 54 + static_cast<uint32_t>(layout.middle.size());
    out.push_back('B');
    out.push_back('M');
    PutLe(out, offset + static_cast<uint32_t>(layout.pixels.size()), 4);  // file size
    PutLe(out, 0, 4);                                                     // reserved
    PutLe(out, offset, 4);                                                // pixel data offset
    PutLe(out, 40, 4);                                                    // info header size
    PutLe(out, static_cast<uint32_t>(layout.width), 4);
    PutLe(out, static_cast<uint32_t>(layout.height), 4);
    PutLe(out, 1, 2);  // planes
    PutLe(out, layout.bits, 2);
    PutLe(out, layout.compression, 4);
    PutLe(out, static_cast<uint32_t>(layout.pixels.size()), 4);
    PutLe(out, 2835, 4);  // resolutions
    PutLe(out, 2835, 4);
    PutLe(out, 0, 4);  // colours used
    PutLe(out, 0, 4);  // important colours
    out.insert(out.end(), layout.middle.begin(), layout.middle.end());
    out.insert(out.end(), layout.pixels.begin(), layout.pixels.end());
    return out;
}

inline size_t BmpRowSize(int32_t width, int bits)
{
    return ((static_cast<size_t>(width) * bits + 7) / 8 + 3) & ~static_cast<size_t>(3);
}

// Stored rows of a 24-bit picture: pixel(x, storedRow) gives B, G, R.
inline Bytes Bmp24Rows(int32_t width, int32_t rows, const std::function<uint32_t(int, int)>& bgr)
{
    Bytes out;
    size_t rowSize = BmpRowSize(width, 24);
    for (int r = 0; r < rows; r++) {
        Bytes row(rowSize, 0);
        for (int x = 0; x < width; x++) {
            uint32_t v = bgr(x, r);
            row[x * 3] = static_cast<uint8_t>(v);
            row[x * 3 + 1] = static_cast<uint8_t>(v >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(v >> 16);
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// A PNG through libpng's simplified writer. format: PNG_FORMAT_RGB, _RGBA,
// _GRAY, or a colour-mapped format with `colormap` (RGBA entries, which
// gives a palette with a transparency chunk); PNG_FORMAT_FLAG_LINEAR makes
// 16-bit samples.
inline Bytes MakePng(int width, int height, png_uint_32 format, const Bytes& pixels, const Bytes& colormap = Bytes())
{
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0,
                                   colormap.empty() ? nullptr : colormap.data())) {
        return Bytes();
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0,
                                   colormap.empty() ? nullptr : colormap.data())) {
        return Bytes();
    }
    out.resize(size);
    return out;
}

inline void PutBe32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

inline void PutPngChunk(Bytes& out, const char* type, const uint8_t* data, size_t size)
{
    PutBe32(out, static_cast<uint32_t>(size));
    size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    PutBe32(out, static_cast<uint32_t>(crc32(0, &out[from], static_cast<uInt>(out.size() - from))));
}

// An 8-bit RGB PNG written chunk by chunk: rgb(x, y) gives 0xRRGGBB. With
// adam7 the rows go in the seven interlace passes. `extra` zero bytes are
// compressed after the rows, in the same image data: more data than the
// picture needs, a few kilobytes of file for each megabyte inflated.
inline Bytes MakeRawPng(int width, int height, bool adam7, const std::function<uint32_t(int, int)>& rgb,
                        size_t extra = 0)
{
    static const int kX0[] = {0, 4, 0, 2, 0, 1, 0}, kY0[] = {0, 0, 4, 0, 2, 0, 1};
    static const int kDx[] = {8, 8, 4, 4, 2, 2, 1}, kDy[] = {8, 8, 8, 4, 4, 2, 2};
    Bytes raw;
    for (int pass = adam7 ? 0 : 6; pass < 7; pass++) {
        int x0 = adam7 ? kX0[pass] : 0, y0 = adam7 ? kY0[pass] : 0;
        int dx = adam7 ? kDx[pass] : 1, dy = adam7 ? kDy[pass] : 1;
        for (int y = y0; y < height && x0 < width; y += dy) {
            raw.push_back(0);  // filter type: none
            for (int x = x0; x < width; x += dx) {
                uint32_t v = rgb(x, y);
                raw.insert(raw.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
            }
        }
    }
    z_stream z;
    memset(&z, 0, sizeof(z));
    deflateInit(&z, Z_BEST_COMPRESSION);
    Bytes zeros(1 << 20, 0), packed, out(1 << 16);
    auto feed = [&](uint8_t* data, size_t size, int flush) {
        z.next_in = data;
        z.avail_in = static_cast<uInt>(size);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
    };
    feed(raw.data(), raw.size(), Z_NO_FLUSH);
    for (size_t left = extra; left > 0; left -= std::min(left, zeros.size())) {
        feed(zeros.data(), std::min(left, zeros.size()), Z_NO_FLUSH);
    }
    feed(nullptr, 0, Z_FINISH);
    deflateEnd(&z);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe32(header, static_cast<uint32_t>(width));
    PutBe32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, uint8_t(adam7 ? 1 : 0)});  // depth, RGB, deflate, filter, interlace
    PutPngChunk(png, "IHDR", header.data(), header.size());
    for (size_t at = 0; at < packed.size(); at += 1 << 16) {
        PutPngChunk(png, "IDAT", packed.data() + at, std::min(packed.size() - at, static_cast<size_t>(1 << 16)));
    }
    PutPngChunk(png, "IEND", nullptr, 0);
    return png;
}

#endif
