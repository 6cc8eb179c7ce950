// The logo upload's BMP image: every depth it reads, the refusals and their
// codes, the copies the upload makes and the 24-bit file it saves.
#include <climits>
#include <filesystem>

#include "bmpimage.h"
#include "picturefixture.h"

namespace {

uint32_t Bgr(const ST_BMP_PIXEL_T& p)
{
    return static_cast<uint32_t>(p.Blue) | (static_cast<uint32_t>(p.Green) << 8) | (static_cast<uint32_t>(p.Red) << 16);
}

class BmpImageTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(board.ok); }

    // Loads bytes written at /var/up.bmp; stdout is kept in `said`.
    bool Load(CBmpImage& image, const Bytes& bytes)
    {
        board.Write("/var/up.bmp", bytes);
        testing::internal::CaptureStdout();
        bool loaded = image.LoadFromFile("/var/up.bmp");
        said = testing::internal::GetCapturedStdout();
        return loaded;
    }

    CPictureRoot board;
    std::string said;
};

// A pixel value that tells apart every column and stored row.
uint32_t Pattern(int x, int storedRow)
{
    return static_cast<uint32_t>((x * 3) & 0xFF) | (static_cast<uint32_t>(storedRow & 0xFF) << 8) | 0x400000u;
}

}  // namespace

// The upload's road: a 75 x 51 picture is cut to 74 x 50 (rows and columns
// from the top left) and saved bottom-up with 224-byte rows.
TEST_F(BmpImageTest, OddPictureIsCopiedToEvenSizeAndSaved)
{
    BmpSpec layout;
    layout.width = 75;
    layout.height = 51;
    layout.pixels = Bmp24Rows(75, 51, Pattern);
    CBmpImage image;
    ASSERT_TRUE(Load(image, MakeBmp(layout)));
    EXPECT_EQ(g_BmpLoadError, 0);
    EXPECT_EQ(image.GetWidth(), 75);
    EXPECT_EQ(image.GetHeight(), 51);
    EXPECT_EQ(image.GetBitsPerPixel(), 24);
    EXPECT_EQ(image.IsTopDown(), 0);
    // row 0 (top) is the last stored row
    EXPECT_EQ(Bgr(image.PixelAt(10, 0)), Pattern(10, 50));
    EXPECT_EQ(Bgr(image.PixelAt(74, 50)), Pattern(74, 0));

    CBmpImage even;
    ASSERT_TRUE(even.SetDimensions(74, 50));
    image.CopyRectTo(0, 75, 51, 0, even, 0, 0);
    ASSERT_TRUE(even.SaveToFile("/var/logo.bmp"));

    Bytes saved = board.Read("/var/logo.bmp");
    ASSERT_EQ(saved.size(), 54u + 224u * 50u);
    EXPECT_EQ(saved[0], 'B');
    EXPECT_EQ(saved[10], 54);
    EXPECT_EQ(saved[28], 24);
    CBmpImage reread;
    ASSERT_TRUE(Load(reread, saved));
    ASSERT_EQ(reread.GetWidth(), 74);
    ASSERT_EQ(reread.GetHeight(), 50);
    for (int y = 0; y < 50; y += 7) {
        for (int x = 0; x < 74; x += 5) {
            EXPECT_EQ(Bgr(reread.PixelAt(x, y)), Bgr(image.PixelAt(x, y))) << x << "," << y;
        }
    }
}

// A write the disk refuses is a failed save, said on the console, whether it
// fails at once (a picture larger than the write buffer) or only when the
// buffer is flushed (a small one).
TEST_F(BmpImageTest, SaveOnAFullDiskFails)
{
    std::filesystem::create_directories(board.Host("/var"));
    std::filesystem::create_symlink("/dev/full", board.Host("/var/full.bmp"));
    for (int side : {4, 400}) {
        CBmpImage image;
        ASSERT_TRUE(image.SetDimensions(side, side));
        testing::internal::CaptureStdout();
        bool saved = image.SaveToFile("/var/full.bmp");
        said = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(saved) << side;
        EXPECT_EQ(said, "EasyBMP Error: Could not write proper amount of data.\n") << side;
    }
}

// A top-down file loads with the flag set and its first stored row at the
// bottom; the flipped copy stands it upright.
TEST_F(BmpImageTest, TopDownFileIsFlaggedAndFlippedUpright)
{
    BmpSpec layout;
    layout.width = 4;
    layout.height = -68;
    layout.pixels = Bmp24Rows(4, 68, Pattern);
    CBmpImage image;
    ASSERT_TRUE(Load(image, MakeBmp(layout)));
    EXPECT_NE(said.find("Detect Inversion biHeight=-68"), std::string::npos) << said;
    EXPECT_EQ(image.IsTopDown(), 1);
    EXPECT_EQ(image.GetHeight(), 68);
    EXPECT_EQ(Bgr(image.PixelAt(1, 67)), Pattern(1, 0));

    CBmpImage upright;
    ASSERT_TRUE(upright.SetDimensions(4, 68));
    image.CopyRectFlippedTo(0, 4, 68, 0, upright, 0, 0);
    for (int y = 0; y < 68; y++) {
        EXPECT_EQ(Bgr(upright.PixelAt(1, y)), Pattern(1, y));
    }
}

// Every depth below 24 bits reads through its table or its masks.
TEST_F(BmpImageTest, DepthsDecodeThroughTablesAndMasks)
{
    Bytes table;
    for (int i = 0; i < 256; i++) {
        PutLe(table, static_cast<uint32_t>(i) | (static_cast<uint32_t>(255 - i) << 8) | (7u << 16), 4);
    }
    auto tableOf = [&](size_t entries) { return Bytes(table.begin(), table.begin() + entries * 4); };
    auto entry = [](int i) { return static_cast<uint32_t>(i) | (static_cast<uint32_t>(255 - i) << 8) | (7u << 16); };

    struct Case {
        const char* name;
        uint16_t bits;
        Bytes middle;
        Bytes row;  // one stored row of 3 pixels
        uint32_t expected[3];
    } cases[] = {
        {"1 bit, most significant first", 1, tableOf(2), {0xA0, 0, 0, 0}, {entry(1), entry(0), entry(1)}},
        {"4 bits, high half first", 4, tableOf(16), {0x3C, 0x90, 0, 0}, {entry(3), entry(12), entry(9)}},
        {"8 bits", 8, tableOf(256), {200, 1, 255, 0}, {entry(200), entry(1), entry(255)}},
        {"16 bits 5-5-5", 16, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0}, {0xF80000, 0x00F800, 0x0000F8}},
        {"32 bits", 32, {}, {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, {0x030201, 0x060504, 0x090807}},
    };
    for (const Case& c : cases) {
        BmpSpec layout;
        layout.width = 3;
        layout.bits = c.bits;
        layout.middle = c.middle;
        layout.pixels = c.row;
        CBmpImage image;
        ASSERT_TRUE(Load(image, MakeBmp(layout))) << c.name;
        EXPECT_EQ(image.GetBitsPerPixel(), c.bits) << c.name;
        for (int x = 0; x < 3; x++) {
            EXPECT_EQ(Bgr(image.PixelAt(x, 0)), c.expected[x]) << c.name << " pixel " << x;
        }
        EXPECT_EQ(said.find("Warning"), std::string::npos) << c.name << ": " << said;
    }
}

// With bit fields a 5-6-5 green loses its lowest bit (shift 6): 62 and 63
// both give 248.
TEST_F(BmpImageTest, BitFields565DropGreensLowestBit)
{
    BmpSpec layout;
    layout.width = 2;
    layout.bits = 16;
    layout.compression = 3;
    PutLe(layout.middle, 0xF800, 4);
    PutLe(layout.middle, 0x07E0, 4);
    PutLe(layout.middle, 0x001F, 4);
    PutLe(layout.pixels, 62u << 5, 2);
    PutLe(layout.pixels, (63u << 5) | 0xF800, 2);
    CBmpImage image;
    ASSERT_TRUE(Load(image, MakeBmp(layout)));
    EXPECT_EQ(image.PixelAt(0, 0).Green, 248);
    EXPECT_EQ(image.PixelAt(1, 0).Green, 248);
    EXPECT_EQ(image.PixelAt(1, 0).Red, 248);
    EXPECT_EQ(image.PixelAt(0, 0).Red, 0);
}

// The pixel offset says how much table and extra data lie before the pixels.
TEST_F(BmpImageTest, PixelOffsetGivesTableAndExtraData)
{
    struct Case {
        const char* name;
        size_t tableEntries;
        size_t extra;
        bool underspecified;
    } cases[] = {
        {"full table at 1078", 256, 0, false},
        {"4 bytes of extra data at 1082", 256, 4, false},
        {"a table of 16 entries", 16, 0, true},
    };
    for (const Case& c : cases) {
        BmpSpec layout;
        layout.width = 2;
        layout.bits = 8;
        for (size_t i = 0; i < c.tableEntries; i++) {
            PutLe(layout.middle, static_cast<uint32_t>(i) << 16, 4);  // red = index
        }
        layout.middle.insert(layout.middle.end(), c.extra, 0xEE);
        layout.pixels = {5, 15, 0, 0};
        CBmpImage image;
        ASSERT_TRUE(Load(image, MakeBmp(layout))) << c.name;
        EXPECT_EQ(image.PixelAt(0, 0).Red, 5) << c.name;
        EXPECT_EQ(image.PixelAt(1, 0).Red, 15) << c.name;
        EXPECT_EQ(said.find("Extra meta data") != std::string::npos, c.extra > 0) << c.name << ": " << said;
        EXPECT_EQ(said.find("underspecified") != std::string::npos, c.underspecified) << c.name << ": " << said;
        if (c.underspecified) {
            EXPECT_EQ(Bgr(image.GetColor(16)), 0xFFFFFFu) << c.name;
        }
    }
}

// Every refusal sets its code and leaves a 1 x 1 image of depth 1, except a
// file that is not a BMP at all, which leaves the image as it was.
TEST_F(BmpImageTest, RefusedFilesSetTheirCodes)
{
    auto with = [](std::function<void(BmpSpec&)> change) {
        BmpSpec layout;
        layout.width = 2;
        layout.height = 2;
        layout.pixels = Bytes(16, 0x55);
        change(layout);
        return MakeBmp(layout);
    };
    Bytes truncated = with([](BmpSpec&) {});
    truncated.resize(30);
    struct Case {
        const char* name;
        Bytes file;
        int32_t code;
        const char* message;
    } cases[] = {
        {"not a BMP", {'P', 'K', 3, 4, 0, 0, 0, 0}, -3, "is not a Windows BMP file!"},
        {"header cut short", truncated, -4, "is obviously corrupted."},
        {"RLE", with([](BmpSpec& s) {
             s.bits = 8;
             s.compression = 1;
         }),
         -5, "is (RLE) compressed."},
        {"unknown compression", with([](BmpSpec& s) { s.compression = 7; }), -6, "(bmih.biCompression = 7)"},
        {"bit fields on 24 bits", with([](BmpSpec& s) { s.compression = 3; }), -7,
         "16-bit file. This is not supported."},
        {"2 bits", with([](BmpSpec& s) { s.bits = 2; }), -8, "has unrecognized bit depth."},
        {"zero height", with([](BmpSpec& s) { s.height = 0; }), -4, "has a size outside"},
        {"zero width", with([](BmpSpec& s) { s.width = 0; }), -4, "has a size outside"},
        {"height INT_MIN", with([](BmpSpec& s) { s.height = INT_MIN; }), -4, "has a size outside"},
        {"width 4097", with([](BmpSpec& s) { s.width = 4097; }), -4, "has a size outside"},
        {"height -4097", with([](BmpSpec& s) { s.height = -4097; }), -4, "has a size outside"},
    };
    for (const Case& c : cases) {
        CBmpImage image;
        ASSERT_TRUE(image.SetDimensions(6, 4));
        EXPECT_FALSE(Load(image, c.file)) << c.name;
        EXPECT_EQ(g_BmpLoadError, c.code) << c.name;
        EXPECT_NE(said.find(c.message), std::string::npos) << c.name << ": " << said;
        if (c.code == -3) {
            EXPECT_EQ(image.GetWidth(), 6) << c.name;
            EXPECT_EQ(image.GetBitsPerPixel(), 24) << c.name;
        } else {
            EXPECT_EQ(image.GetWidth(), 1) << c.name;
            EXPECT_EQ(image.GetHeight(), 1) << c.name;
            EXPECT_EQ(image.GetBitsPerPixel(), 1) << c.name;
        }
    }

    CBmpImage image;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(image.LoadFromFile("/var/missing.bmp"));
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_BmpLoadError, -2);
    EXPECT_NE(said.find("EasyBMP Error: Cannot open file /var/missing.bmp for input."), std::string::npos) << said;
}

// Pixel data that ends early still loads; the rows not read stay white, for
// 24 bits and for the 16-bit reader alike.
TEST_F(BmpImageTest, ShortPixelDataLeavesWhiteRows)
{
    for (uint16_t bits : {24, 16}) {
        BmpSpec layout;
        layout.width = 2;
        layout.height = 3;
        layout.bits = bits;
        layout.pixels = Bytes(8, 0);  // the bottom row (two rows at 16 bits)
        CBmpImage image;
        ASSERT_TRUE(Load(image, MakeBmp(layout))) << bits;
        EXPECT_EQ(g_BmpLoadError, 0);
        EXPECT_NE(said.find("Could not read proper amount of data."), std::string::npos) << said;
        EXPECT_EQ(Bgr(image.PixelAt(0, 2)), 0u) << bits;
        EXPECT_EQ(Bgr(image.PixelAt(0, 0)), 0xFFFFFFu) << bits;
    }
}

TEST_F(BmpImageTest, SizeDepthAndPixelRequestsOutsideTheImageAreRefusedOrClamped)
{
    CBmpImage image;
    ASSERT_TRUE(image.SetDimensions(3, 2));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(image.SetDimensions(0, 5));
    EXPECT_FALSE(image.SetBitsPerPixel(12));
    image.PixelAt(7, -1).Red = 9;
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said,
              "EasyBMP Warning: User attempted to set a non-positive width or height.\n"
              "                 Size remains unchanged at 3 x 2.\n"
              "EasyBMP Warning: User attempted to set unsupported bit depth 12.\n"
              "                 Bit depth remains unchanged at 24.\n"
              "EasyBMP Warning: Attempted to access non-existent pixel;\n"
              "                 Truncating request to fit in the range [0,2] x [0,1].\n");
    EXPECT_EQ(image.GetWidth(), 3);
    EXPECT_EQ(image.PixelAt(2, 0).Red, 9);
}

TEST_F(BmpImageTest, StandardColorTables)
{
    CBmpImage image;
    ASSERT_TRUE(image.SetBitsPerPixel(1));
    EXPECT_EQ(Bgr(image.GetColor(0)), 0u);
    EXPECT_EQ(Bgr(image.GetColor(1)), 0xFFFFFFu);
    ASSERT_TRUE(image.SetBitsPerPixel(4));
    EXPECT_EQ(Bgr(image.GetColor(3)), 0x808000u);  // red and green at 128
    EXPECT_EQ(Bgr(image.GetColor(8)), 0xC0C0C0u);
    EXPECT_EQ(Bgr(image.GetColor(12)), 0x0000FFu);  // blue at 255
    ASSERT_TRUE(image.SetBitsPerPixel(8));
    EXPECT_EQ(Bgr(image.GetColor(5)), 0x800080u);
    EXPECT_EQ(Bgr(image.GetColor(9)), 0xA6CAF0u);
    EXPECT_EQ(Bgr(image.GetColor(100)), 0x808040u);  // red 32 * 4, green 32 * 4, blue 64 * 1
    EXPECT_EQ(Bgr(image.GetColor(249)), 0xFF0000u);
    EXPECT_EQ(Bgr(image.GetColor(255)), 0xFFFFFFu);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(image.SetColor(256, ST_BMP_PIXEL_T{1, 2, 3, 0}));
    ASSERT_TRUE(image.SetBitsPerPixel(24));
    EXPECT_EQ(Bgr(image.GetColor(0)), 0xFFFFFFu);
    said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("range [0,255]. Ignoring request to set this color."), std::string::npos) << said;
    EXPECT_NE(said.find("that lacks a color table. Ignoring request."), std::string::npos) << said;
}

// A copy into a smaller image takes what fits from the top left.
TEST_F(BmpImageTest, CopyIntoSmallerImageTakesWhatFits)
{
    CBmpImage source;
    ASSERT_TRUE(source.SetDimensions(6, 5));
    for (int x = 0; x < 6; x++) {
        for (int y = 0; y < 5; y++) {
            source.PixelAt(x, y).Red = static_cast<uint8_t>(10 * x + y);
        }
    }
    CBmpImage small;
    ASSERT_TRUE(small.SetDimensions(4, 3));
    testing::internal::CaptureStdout();
    source.CopyRectTo(0, 5, 4, 0, small, 1, 1);
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(said, "");  // nothing was asked of a pixel outside either image
    EXPECT_EQ(small.PixelAt(0, 0).Red, 255);
    EXPECT_EQ(small.PixelAt(1, 1).Red, 0);
    EXPECT_EQ(small.PixelAt(3, 2).Red, 21);
}
