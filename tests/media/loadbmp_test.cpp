// The overlay's picture loader: what it loads, what it refuses and how every
// kind of picture lands on an ARGB1555 canvas.
#include <cstdint>
#include <fstream>
#include <memory>

#include "loadbmp.h"
#include "picturefixture.h"

namespace {

uint16_t Argb(uint32_t rgb, bool visible = true)
{
    return static_cast<uint16_t>((visible ? 0x8000 : 0) | (((rgb >> 16) & 0xFF) >> 3) << 10 |
                                 (((rgb >> 8) & 0xFF) >> 3) << 5 | ((rgb & 0xFF) >> 3));
}

// 24-bit pattern, B, G, R packed as 0xRRGGBB: tells columns and stored rows apart.
uint32_t Pattern(int x, int storedRow)
{
    return static_cast<uint32_t>((x * 8) & 0xFF) | (static_cast<uint32_t>((storedRow * 8) & 0xFF) << 8) |
           (static_cast<uint32_t>((x / 32) * 8 & 0xFF) << 16);
}

// The bytes this process has read so far.
uint64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "rchar:") {
            return value;
        }
    }
    return 0;
}

struct Canvas {
    Canvas(uint32_t w, uint32_t h) : pixels(static_cast<size_t>(w) * h, 0x1234)
    {
        info.pixelFormat = 8;
        info.width = w;
        info.height = h;
        info.address = pixels.data();
    }
    uint16_t At(uint32_t x, uint32_t y) const { return pixels[static_cast<size_t>(y) * info.width + x]; }
    s32 Stride() const { return static_cast<s32>(info.width * 2); }

    std::vector<uint16_t> pixels;
    ST_OSD_CANVAS_T info;
};

class LoadBmpTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        g_ResetAppContext(&context);
    }

    // Loads bytes written at /mnt/mtd/osd/logo/ch0.bmp; stdout is kept in `said`.
    std::unique_ptr<COrvBmp> Load(const Bytes& bytes, s32 canvasStride)
    {
        board.Write("/mnt/mtd/osd/logo/ch0.bmp", bytes);
        testing::internal::CaptureStdout();
        std::unique_ptr<COrvBmp> picture(new COrvBmp(&context, "/mnt/mtd/osd/logo/ch0.bmp", canvasStride));
        said = testing::internal::GetCapturedStdout();
        return picture;
    }

    CPictureRoot board;
    ST_APP_CONTEXT_T context;
    std::string said;
};

}  // namespace

// Bottom-up rows are drawn upright: canvas row 0 comes from the last stored
// row; a width whose row is not a multiple of 4 bytes is padded.
TEST_F(LoadBmpTest, Bmp24IsDrawnUprightWithPaddedRows)
{
    for (int32_t width : {76, 75}) {
        BmpSpec layout;
        layout.width = width;
        layout.height = 68;
        layout.pixels = Bmp24Rows(width, 68, Pattern);
        Canvas canvas(80, 70);
        auto picture = Load(MakeBmp(layout), canvas.Stride());
        ASSERT_TRUE(picture->IsLoaded()) << width << ": " << said;
        EXPECT_EQ(picture->GetFileKind(), 0);
        EXPECT_EQ(picture->GetRowStride(), 228) << width;
        EXPECT_EQ(picture->GetBytesPerPixel(), 3);
        EXPECT_EQ(picture->DrawToCanvas(canvas.info, 0, static_cast<u32>(width), 68), 0);
        EXPECT_EQ(canvas.At(0, 0), Argb(Pattern(0, 67))) << width;
        EXPECT_EQ(canvas.At(static_cast<uint32_t>(width) - 1, 0), Argb(Pattern(width - 1, 67))) << width;
        EXPECT_EQ(canvas.At(40, 67), Argb(Pattern(40, 0))) << width;
        EXPECT_EQ(canvas.At(static_cast<uint32_t>(width), 0), 0x1234) << width;  // beyond the picture
        EXPECT_EQ(canvas.At(0, 68), 0x1234) << width;
    }
}

// The banner scroll draws a window of columns: [100, 820) of a 2000-pixel
// picture lands in canvas columns 0 to 719; a window running past the
// picture's end draws what there is.
TEST_F(LoadBmpTest, ColumnWindowLandsAtTheCanvasLeftEdge)
{
    BmpSpec layout;
    layout.width = 2000;
    layout.height = 2;
    layout.pixels = Bmp24Rows(2000, 2, Pattern);
    Canvas canvas(720, 2);
    auto picture = Load(MakeBmp(layout), canvas.Stride());
    ASSERT_TRUE(picture->IsLoaded()) << said;

    picture->DrawToCanvas(canvas.info, 100, 820, 2);
    for (uint32_t k : {0u, 1u, 359u, 719u}) {
        EXPECT_EQ(canvas.At(k, 1), Argb(Pattern(static_cast<int>(100 + k), 0))) << k;
    }

    Canvas tail(720, 2);
    picture->DrawToCanvas(tail.info, 1900, 2620, 2);
    EXPECT_EQ(tail.At(99, 0), Argb(Pattern(1999, 1)));
    EXPECT_EQ(tail.At(100, 0), 0x1234);

    Canvas none(720, 2);
    picture->DrawToCanvas(none.info, 500, 400, 2);
    EXPECT_EQ(none.At(0, 0), 0x1234);
}

// 16-bit pictures are ARGB1555 already (bit 15 decides visibility); 32-bit
// pictures are drawn opaque from B, G, R.
TEST_F(LoadBmpTest, Bmp16IsCopiedAndBmp32IsOpaque)
{
    BmpSpec spec16;
    spec16.width = 2;
    spec16.bits = 16;
    PutLe(spec16.pixels, 0x801F, 2);
    PutLe(spec16.pixels, 0x7C00, 2);
    Canvas canvas(2, 1);
    auto picture = Load(MakeBmp(spec16), canvas.Stride());
    ASSERT_TRUE(picture->IsLoaded()) << said;
    picture->DrawToCanvas(canvas.info, 0, 2, 1);
    EXPECT_EQ(canvas.At(0, 0), 0x801F);
    EXPECT_EQ(canvas.At(1, 0), 0x7C00);

    BmpSpec spec32;
    spec32.width = 1;
    spec32.bits = 32;
    spec32.pixels = {0x10, 0x80, 0xF0, 0x00};  // B, G, R, unused
    Canvas canvas32(1, 1);
    auto picture32 = Load(MakeBmp(spec32), canvas32.Stride());
    ASSERT_TRUE(picture32->IsLoaded()) << said;
    picture32->DrawToCanvas(canvas32.info, 0, 1, 1);
    EXPECT_EQ(canvas32.At(0, 0), Argb(0xF08010));
}

// A file cut inside its pixels still loads; what is missing is black, never
// stale memory.
TEST_F(LoadBmpTest, ShortPixelDataIsBlack)
{
    BmpSpec layout;
    layout.width = 2;
    layout.height = 2;
    layout.pixels = Bmp24Rows(2, 1, [](int, int) { return 0xFFFFFFu; });
    Canvas canvas(2, 2);
    auto picture = Load(MakeBmp(layout), canvas.Stride());
    ASSERT_TRUE(picture->IsLoaded());
    EXPECT_NE(said.find("fread (2*8)error!line:990"), std::string::npos) << said;
    picture->DrawToCanvas(canvas.info, 0, 2, 2);
    EXPECT_EQ(canvas.At(0, 1), 0xFFFF);  // the stored row: the bottom one
    EXPECT_EQ(canvas.At(0, 0), 0x8000);
}

TEST_F(LoadBmpTest, PngIsDrawnWithOnlyOpaquePixelsVisible)
{
    // a palette with a transparency chunk: expanded to RGBA
    Bytes colormap = {255, 0, 0, 255, 0, 255, 0, 254, 0, 0, 255, 0};
    Canvas canvas(3, 2);
    auto palette = Load(MakePng(3, 2, PNG_FORMAT_RGBA_COLORMAP, {0, 1, 2, 2, 1, 0}, colormap), canvas.Stride());
    ASSERT_TRUE(palette->IsLoaded()) << said;
    EXPECT_EQ(palette->GetFileKind(), 1);
    EXPECT_EQ(palette->HasAlpha(), 1);
    EXPECT_EQ(palette->GetBytesPerPixel(), 3);
    EXPECT_EQ(palette->GetRowStride(), 12);
    palette->DrawToCanvas(canvas.info, 0, 3, 2);
    EXPECT_EQ(canvas.At(0, 0), Argb(0xFF0000));         // alpha 255: shown, top row first
    EXPECT_EQ(canvas.At(1, 0), Argb(0x00FF00, false));  // alpha 254: hidden
    EXPECT_EQ(canvas.At(2, 0), Argb(0x0000FF, false));
    EXPECT_EQ(canvas.At(2, 1), Argb(0xFF0000));

    // RGB with 16-bit samples: reduced to 8 bits, every pixel opaque
    Bytes linear;
    for (uint16_t v : {65535, 0, 0, 0, 65535, 65535}) {
        linear.push_back(static_cast<uint8_t>(v));
        linear.push_back(static_cast<uint8_t>(v >> 8));
    }
    Canvas rgbCanvas(2, 1);
    auto rgb = Load(MakePng(2, 1, PNG_FORMAT_LINEAR_RGB, linear), rgbCanvas.Stride());
    ASSERT_TRUE(rgb->IsLoaded()) << said;
    EXPECT_EQ(rgb->HasAlpha(), 0);
    EXPECT_EQ(rgb->GetRowStride(), 6);
    EXPECT_NE(said.find("channels = 3 color_type = 2 bit_depth = 8 width = 2 height = 1 ..."), std::string::npos)
        << said;
    rgb->DrawToCanvas(rgbCanvas.info, 0, 2, 1);
    EXPECT_EQ(rgbCanvas.At(0, 0), Argb(0xFF0000));
    EXPECT_EQ(rgbCanvas.At(1, 0), Argb(0x00FFFF));
}

// Pictures the overlay cannot show are not loaded, each with its message.
TEST_F(LoadBmpTest, UnusablePicturesAreNotLoaded)
{
    auto bmp = [](std::function<void(BmpSpec&)> change) {
        BmpSpec layout;
        layout.width = 2;
        layout.height = 2;
        layout.pixels = Bytes(16, 0x55);
        change(layout);
        return MakeBmp(layout);
    };
    Bytes cut = bmp([](BmpSpec&) {});
    cut.resize(40);
    Bytes fakePng = {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    } cases[] = {
        {"8-bit palette", bmp([](BmpSpec& s) { s.bits = 8; }), "bitmap format not supported! 8\n"},
        {"top-down", bmp([](BmpSpec& s) { s.height = -2; }), "bmpInfo.bmiHeader.biHeight < 0\n"},
        {"bit fields", bmp([](BmpSpec& s) {
             s.bits = 16;
             s.compression = 3;
         }),
         "not support compressed bitmap file!\n"},
        {"headers cut short", cut, "not bitmap file\nget bmpinfo failed\n"},
        {"zero height", bmp([](BmpSpec& s) { s.height = 0; }), "stride is invaild\n"},
        {"zero width", bmp([](BmpSpec& s) { s.width = 0; }), "stride is invaild\n"},
        {"height 4097", bmp([](BmpSpec& s) { s.height = 4097; }), "stride is invaild\n"},
        {"width overflowing 32 bits", bmp([](BmpSpec& s) {
             s.width = INT32_MAX;
             s.height = 3;
         }),
         "stride is invaild\n"},
        // 58 bytes: headers and one row of four bytes
        {"huge width and height", bmp([](BmpSpec& s) {
             s.width = INT32_MAX;
             s.height = INT32_MAX;
             s.bits = 32;
             s.pixels = Bytes(4, 0x55);
         }),
         "stride is invaild\n"},
        {"100000 x 300 pixels", bmp([](BmpSpec& s) {
             s.width = 100000;
             s.height = 300;
         }),
         "stride is invaild\n"},
        {"GIF", {'G', 'I', 'F', '8', '9', 'a'}, "error not support, picFlag=38464947\n"},
        {"empty file", {}, "error not support, picFlag=0\n"},
        {"0x89 P but no PNG", fakePng, "file is not png ...\n"},
        {"grey PNG", MakePng(2, 2, PNG_FORMAT_GRAY, {0, 80, 160, 255}), "channels = 1"},
        {"PNG 5000 pixels wide", MakePng(5000, 1, PNG_FORMAT_RGB, Bytes(15000, 7)), ""},
    };
    for (const Case& c : cases) {
        Canvas canvas(4, 4);
        auto picture = Load(c.file, canvas.Stride());
        EXPECT_FALSE(picture->IsLoaded()) << c.name;
        EXPECT_NE(said.find(c.message), std::string::npos) << c.name << ": " << said;
        EXPECT_EQ(picture->DrawToCanvas(canvas.info, 0, 4, 4), 0);
        EXPECT_EQ(canvas.At(0, 0), 0x1234) << c.name;
    }

    testing::internal::CaptureStdout();
    COrvBmp missing(&context, "/mnt/mtd/osd/logo/ch1.bmp", 8);
    said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing.IsLoaded());
    EXPECT_EQ(said, "error not support, picFlag=0\n");
}

// Interlaced or not, a PNG is drawn the same; image data that goes on past
// the last row (an upload of 130 KB that would inflate to 128 MB) is
// neither read nor inflated: the file is read only as far as the picture
// needs.
TEST_F(LoadBmpTest, PngIsReadOnlyAsFarAsItsRows)
{
    auto rgb = [](int x, int y) { return static_cast<uint32_t>(x * 0x030507 + y * 0x110D0B) & 0xFFFFFF; };
    const size_t kExtra = size_t(128) << 20;
    for (bool adam7 : {false, true}) {
        for (size_t extra : {size_t(0), kExtra}) {
            Bytes file = MakeRawPng(37, 29, adam7, rgb, extra);
            board.Write("/mnt/mtd/osd/logo/ch0.bmp", file);
            Canvas canvas(37, 29);
            testing::internal::CaptureStdout();
            uint64_t before = BytesRead();
            COrvBmp picture(&context, "/mnt/mtd/osd/logo/ch0.bmp", canvas.Stride());
            uint64_t read = BytesRead() - before;
            said = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(picture.IsLoaded()) << adam7 << " " << extra << ": " << said;
            picture.DrawToCanvas(canvas.info, 0, 37, 29);
            for (uint32_t y : {0u, 1u, 13u, 28u}) {
                for (uint32_t x : {0u, 5u, 36u}) {
                    EXPECT_EQ(canvas.At(x, y), Argb(rgb(static_cast<int>(x), static_cast<int>(y))))
                        << adam7 << " " << extra << " at " << x << "," << y;
                }
            }
            if (extra != 0) {
                EXPECT_LT(read, file.size() / 4) << adam7 << ": " << file.size() << "-byte file";
            }
        }
    }
}
