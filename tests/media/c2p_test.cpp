// The banner renderer on a board laid out by simboard (its packaged font
// included): the folder it leaves, the picture's colours and padding, and the
// exact info text the overlay scans.
#include <climits>
#include <cstdio>
#include <set>

#include "bmpimage.h"
#include "loadbmp.h"
#include "orvC2P.h"
#include "picturefixture.h"

namespace {

const s32 kBackground = 0x102030;
const s32 kText = 0xF0E0D0;

uint32_t Rgb(const ST_BMP_PIXEL_T& p)
{
    return static_cast<uint32_t>(p.Blue) | (static_cast<uint32_t>(p.Green) << 8) | (static_cast<uint32_t>(p.Red) << 16);
}

class C2PTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(board.ok) << "simboard init failed"; }

    static ST_OSD_PARAM_T Record(const char* info, s32 width, s32 height)
    {
        ST_OSD_PARAM_T record;
        memset(&record, 0, sizeof(record));
        record.kind = 1;
        record.ATTRIBUTE = 1;
        snprintf(record.INFO, sizeof(record.INFO), "%s", info);
        record.W = width;
        record.H = height;
        record.BGCOLOR = kBackground;
        record.FGCOLOR = kText;
        record.FONTIDX = 0;
        return record;
    }

    std::set<std::string> Entries(const std::string& folder) const
    {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(board.Host(folder), ec)) {
            names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
        }
        return names;
    }

    // The size the info file gives, or {-1, -1}.
    std::pair<int, int> InfoSize(const std::string& folder) const
    {
        Bytes info = board.Read(folder + "info");
        std::string text(info.begin(), info.end());
        int w = -1;
        int h = -1;
        char expected[64];
        if (sscanf(text.c_str(), "<info w=\"%d\"  h=\"%d\" />", &w, &h) == 2) {
            snprintf(expected, sizeof(expected), "<info w=\"%d\"  h=\"%d\" />", w, h);
            EXPECT_EQ(text, expected);  // exactly the format: no line break, nothing else
        }
        return {w, h};
    }

    CPictureRoot board{true};
};

}  // namespace

// A rendering leaves the folder holding msg.bmp and info alone (subfolders
// stay), and msg.bmp is the 24-bit bottom-up BMP the overlay loads, in the
// configured colours, with at least a banner's width of blanks on each side.
TEST_F(C2PTest, RendersTheBannerInItsColoursIntoACleanFolder)
{
    const std::string folder = "/mnt/mtd/osd/msg/1/";
    board.Write(folder + "1.bmp", {'B', 'M'});
    board.Write(folder + "msg.bmp.tmp", {0});
    std::filesystem::create_directories(board.Host(folder + "keep"));

    COrvC2P(1, Record("Hello \xE4\xB8\x96\xE7\x95\x8C banner", 720, 30));

    EXPECT_EQ(Entries(folder), (std::set<std::string>{"info", "keep/", "msg.bmp"}));
    auto size = InfoSize(folder);
    EXPECT_GT(size.first, 2 * 720 - 6);
    EXPECT_GE(size.second, 30);

    Bytes file = board.Read(folder + "msg.bmp");
    ASSERT_GT(file.size(), 54u);
    EXPECT_EQ(file[28], 24);                                  // bits per pixel
    EXPECT_EQ(file[30] | file[31] | file[32] | file[33], 0);  // no compression
    CBmpImage picture;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(picture.LoadFromFile((folder + "msg.bmp").c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(picture.IsTopDown(), 0);
    ASSERT_EQ(picture.GetWidth(), size.first);
    ASSERT_EQ(picture.GetHeight(), size.second);

    int text = 0;
    for (int x = 0; x < picture.GetWidth(); x++) {
        for (int y = 0; y < picture.GetHeight(); y++) {
            uint32_t rgb = Rgb(picture.PixelAt(x, y));
            // blanks at least a banner wide on both sides; the 3-pixel margin
            // above and below the text (less a pixel of rounding)
            bool padding = x < 720 - 6 || x >= picture.GetWidth() - (720 - 6) || y < 2 || y >= picture.GetHeight() - 2;
            if (padding) {
                ASSERT_EQ(rgb, static_cast<uint32_t>(kBackground)) << x << "," << y;
            }
            // the background is transparent to libgd, so even a glyph's
            // edges are drawn in the text colour itself
            ASSERT_TRUE(rgb == static_cast<uint32_t>(kText) || rgb == static_cast<uint32_t>(kBackground))
                << x << "," << y << ": " << std::hex << rgb;
            text += rgb == static_cast<uint32_t>(kText) ? 1 : 0;
        }
    }
    EXPECT_GT(text, 100);

    ST_APP_CONTEXT_T context;
    g_ResetAppContext(&context);
    testing::internal::CaptureStdout();
    COrvBmp overlay(&context, (folder + "msg.bmp").c_str(), 720 * 2);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(overlay.IsLoaded());
    EXPECT_EQ(overlay.GetWidth(), size.first);
}

TEST_F(C2PTest, PaddingAndHeightFollowTheRecord)
{
    struct Case {
        const char* name;
        const char* info;
        s32 width;
        s32 height;
        bool allBackground;
        bool heightIsH;
    } cases[] = {
        {"empty text: two runs of blanks", "", 720, 30, true, true},
        {"banner narrower than a blank", "Xg", 3, 30, false, false},
        {"H above the blank's height", "", 100, 90, true, true},
        {"a long text", "The quick brown fox jumps over the lazy dog, again and again and again", 720, 30, false,
         false},
    };
    for (const Case& c : cases) {
        const std::string folder = "/mnt/mtd/osd/msg/0/";
        COrvC2P(0, Record(c.info, c.width, c.height));
        // the web interface measures a banner before it takes it: to the byte what is written
        EXPECT_EQ(COrvC2P::BannerFileBytes(Record(c.info, c.width, c.height)),
                  static_cast<s64>(board.Read(folder + "msg.bmp").size()))
            << c.name;
        auto size = InfoSize(folder);
        ASSERT_GT(size.first, 0) << c.name;
        // each run of blanks measures at least the banner width less the 6-pixel margin
        EXPECT_GE(size.first, 2 * c.width - 6) << c.name;
        if (c.heightIsH) {
            EXPECT_EQ(size.second, c.height) << c.name;
        } else {
            EXPECT_GT(size.second, c.height) << c.name;
        }
        CBmpImage picture;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(picture.LoadFromFile((folder + "msg.bmp").c_str())) << c.name;
        testing::internal::GetCapturedStdout();
        bool allBackground = true;
        for (int x = 0; x < picture.GetWidth(); x++) {
            for (int y = 0; y < picture.GetHeight(); y++) {
                allBackground = allBackground && Rgb(picture.PixelAt(x, y)) == static_cast<uint32_t>(kBackground);
            }
        }
        EXPECT_EQ(allBackground, c.allBackground) << c.name;
    }
}

// The renderer's limits on H, the font size in points, by its value whatever
// the font: below 4 a blank of a small font is no pixel wide and another's is
// a pixel or two, a banner too small to read either way; the picture is at
// least H pixels high and the overlay takes 4096 rows at most, so a larger H
// is refused before the font engine meets it. A banner refused is neither
// measured nor drawn: the folder is left empty.
TEST_F(C2PTest, BannerHeightsItCannotDrawAreRefused)
{
    std::string text(1203, 'W');
    struct Case {
        s32 height;
        bool drawn;
    } cases[] = {
        {0, false}, {1, false}, {2, false},    {3, false},       {4, true},
        {5, true},  {30, true}, {4097, false}, {INT_MAX, false}, {-30, false},
    };
    const std::string fonts[] = {std::filesystem::read_symlink(board.Host(kBannerFont)).string(), kFallbackFont};
    for (const std::string& font : fonts) {
        ASSERT_TRUE(board.UseFont(font)) << font;
        for (const Case& c : cases) {
            const ST_OSD_PARAM_T record = Record(text.c_str(), 1920, c.height);
            const s64 bytes = COrvC2P::BannerFileBytes(record);
            EXPECT_EQ(bytes > 0, c.drawn) << font << ", H " << c.height << ": " << bytes;
            COrvC2P(1, record);
            EXPECT_EQ(static_cast<s64>(board.Read("/mnt/mtd/osd/msg/1/msg.bmp").size()), c.drawn ? bytes : 0)
                << font << ", H " << c.height;
        }
    }
}

// A factory reset removes the banner folders: the next rendering makes its own.
TEST_F(C2PTest, MissingFolderIsCreated)
{
    std::filesystem::remove_all(board.Host("/mnt/mtd/osd"));
    COrvC2P(1, Record("after reset", 720, 30));
    EXPECT_EQ(Entries("/mnt/mtd/osd/msg/1/"), (std::set<std::string>{"info", "msg.bmp"}));
}

// Without its font nothing can be measured: the folder is cleared and no
// picture or size is left for the overlay.
TEST_F(C2PTest, MissingFontLeavesAnEmptyFolder)
{
    const std::string folder = "/mnt/mtd/osd/msg/0/";
    board.Write(folder + "msg.bmp", {'B', 'M'});
    board.Write(folder + "info", {'<'});
    std::filesystem::remove(board.Host(kBannerFont));
    testing::internal::CaptureStderr();
    COrvC2P(0, Record("no font", 720, 30));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("GetMsgWidth:"), std::string::npos) << said;
    EXPECT_TRUE(Entries(folder).empty());
}
