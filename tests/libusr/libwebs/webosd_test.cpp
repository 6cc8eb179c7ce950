// The OSD and logo routes' cores on a recording bus: which records SetOSD
// sends for which changes, the GetOSD document, the logo upload's stored
// pictures (canonical BMP, even sizes, PNG as it is) and its refusals that
// keep the old logo, and the copy for download.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../media/picturefixture.h"
#include "bmpimage.h"
#include "orvmsg.h"
#include "orvparamfile.h"
#include "orvwebosd.h"
#include "sdklog.h"
#include "zlog.h"

namespace {

// One message as the fake bus received it. record is filled only for the two SET OSD messages that
// carry data; for every other message it stays zero.
struct SentMessage {
    int id;
    int channel;  // -1 without an argument
    ST_OSD_PARAM_T record;
};

// The parameter store's side of the bus: the stored records, and every
// message the route sends.
struct FakeStore {
    // Answered to every GET_BASIC_INFO, whatever the channel argument.
    ST_BASIC_INFO_T basic;
    // The msg and logo records per channel index. SetUp fills them from the defaults.
    ST_CHANNEL_OSD_T osd[ORV_CHANNEL_COUNT];
    // Only index 1 has a nonzero resolution, so a reply shows which index was read.
    ST_INPUT_STATUS_T input[ORV_CHANNEL_COUNT];
    // Every call in arrival order, GETs and saves included. Tests compare the whole id sequence.
    std::vector<SentMessage> sent;
    bool answersSaves;  // false: as a bus without a store
    int saveResult;     // what a save answers: 0 saved, -1 not
};
// Global because FakeDispatch receives no fixture; SetUp resets every field.
FakeStore g_Store;

// Records each call before answering it. Per-channel GETs are answered only for indexes 0 and 1;
// for any other channel, data keeps whatever the caller put there. Every call returns 0.
int FakeDispatch(int id, void* data, int* arg, COrvbase* /*sender*/)
{
    int channel = arg != nullptr ? *arg : -1;
    SentMessage message;
    memset(&message, 0, sizeof(message));
    message.id = id;
    message.channel = channel;
    if ((id == ORV_MSG_SET_OSD_MSG_PARAM || id == ORV_MSG_SET_OSD_LOGO_PARAM) && data != nullptr) {
        memcpy(&message.record, data, sizeof(ST_OSD_PARAM_T));
    }
    g_Store.sent.push_back(message);
    bool known = channel == 0 || channel == 1;
    switch (id) {
    case ORV_MSG_SAVE_PARAM:
        // A save writes its result through arg only when answersSaves is true. Otherwise arg keeps
        // the value the caller set, as on a bus with no store.
        if (arg != nullptr && g_Store.answersSaves) {
            *arg = g_Store.saveResult;
        }
        break;
    case ORV_MSG_GET_BASIC_INFO:
        memcpy(data, &g_Store.basic, sizeof(g_Store.basic));
        break;
    case ORV_MSG_GET_OSD_MSG_PARAM:
        if (known) {
            memcpy(data, &g_Store.osd[channel].msg, sizeof(ST_OSD_PARAM_T));
        }
        break;
    case ORV_MSG_GET_OSD_LOGO_PARAM:
        if (known) {
            memcpy(data, &g_Store.osd[channel].logo, sizeof(ST_OSD_PARAM_T));
        }
        break;
    case ORV_MSG_GET_INPUT_STATUS:
        if (known) {
            memcpy(data, &g_Store.input[channel], sizeof(ST_INPUT_STATUS_T));
        }
        break;
    default:
        break;
    }
    return 0;
}

class WebOsdTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Stops here when the board directory could not be laid out, before any path under it is
        // used.
        ASSERT_TRUE(board.ok);
        std::filesystem::create_directories(board.Host("/var"));
        std::filesystem::create_directories(board.Host("/tmp/html"));
        // The context is reset and given the fake dispatch before the bus is built on it, so every
        // message the routes send arrives at FakeDispatch.
        g_ResetAppContext(&context);
        context.dispatch = FakeDispatch;
        bus = new COrvbase(&context);
        ST_WORK_PARAM_T block;
        // The channel records start as the first customer table's defaults. SetOsdSendsWhatChanged
        // builds its unchanged attributes from these values, and GetOsd's expected text contains
        // them.
        g_ParamDefaults(g_CustomerTable[0], &block);
        memset(&g_Store.basic, 0, sizeof(g_Store.basic));
        // Documents must carry this ID; any other ID is refused.
        strcpy(g_Store.basic.ID, "K7718204ABCD");
        memcpy(g_Store.osd, block.osd, sizeof(g_Store.osd));
        memset(g_Store.input, 0, sizeof(g_Store.input));
        // A GetOsd for CH="2" reports RESOLUTION="5", which shows that CH 2 reads index 1.
        g_Store.input[1].resolution = 5;
        g_Store.sent.clear();
        g_Store.answersSaves = true;
        g_Store.saveResult = 0;
    }
    void TearDown() override { delete bus; }

    std::vector<int> SentIds() const
    {
        std::vector<int> ids;
        for (const SentMessage& m : g_Store.sent) {
            ids.push_back(m.id);
        }
        return ids;
    }
    // Returns the first message with that id, or null when none was sent.
    const SentMessage* Find(int id) const
    {
        for (const SentMessage& m : g_Store.sent) {
            if (m.id == id) {
                return &m;
            }
        }
        return nullptr;
    }
    // Writes the picture where the route reads the upload, and clears sent so only the upload's
    // own messages remain. It then posts a LOGO element for CH 1, whose file is kOldLogo.
    std::string Upload(const Bytes& picture, const std::string& attributes = "")
    {
        board.Write("/var/logo.bmp", picture);
        g_Store.sent.clear();
        std::string document = "fval=<LOGO ID=\"K7718204ABCD\" CH=\"1\" " + attributes + "/>";
        return WebUploadLogo(bus, document.c_str(), "/var/logo.bmp");
    }
    // Tests for the file on the host side of the board's path.
    bool Exists(const std::string& boardPath) const { return access(board.Host(boardPath).c_str(), F_OK) == 0; }

    CPictureRoot board{true};  // laid out by simboard: the banner font is there
    ST_APP_CONTEXT_T context;
    COrvbase* bus = nullptr;
};

// The seed is mixed into every pixel, so pictures with different seeds differ and a test can tell
// the old logo from a new one.
Bytes Bmp24(int width, int height, uint32_t seed)
{
    BmpSpec layout;
    layout.width = width;
    layout.height = height;
    layout.pixels =
        Bmp24Rows(width, height, [seed](int x, int r) { return seed ^ static_cast<uint32_t>(x * 7919 + r * 104729); });
    return MakeBmp(layout);
}

// The logo file of channel index 0, which an upload for CH="1" replaces.
const char kOldLogo[] = "/mnt/mtd/osd/logo/ch0.bmp";

}  // namespace

TEST_F(WebOsdTest, SetOsdSendsWhatChanged)
{
    // A copy of channel index 0's defaults, taken before any route runs.
    const ST_OSD_PARAM_T msg = g_Store.osd[0].msg;
    struct Case {
        const char* what;
        std::string document;
        const char* reply;
        std::vector<int> ids;
        int channel;
    };
    // A MSG element with these two attributes repeats the stored values, so only the row's other
    // attributes can count as a change.
    const std::string same =
        "DISPTIME=\"" + std::to_string(msg.DISPTIME) + "\" DISPINTERVAL=\"" + std::to_string(msg.DISPINTERVAL) + "\"";
    // ids lists numeric message ids in the order sent. Refused rows stop after two messages and
    // carry no per-channel message, so their channel of -1 is never compared.
    const Case cases[] = {
        {"new text pauses the overlay first",
         "<OSD ID=\"K7718204ABCD\" CH=\"1\"><MSG INFO=\"Hello\" " + same + "/></OSD>",
         "success",
         {8, 16, 17, 1, 22, 14},
         0},
        {"only ENABLE: no pause",
         "<OSD ID=\"K7718204ABCD\" CH=\"2\"><MSG ENABLE=\"1\" " + same + "/></OSD>",
         "success",
         {8, 16, 17, 1, 14},
         1},
        {"nothing changed",
         "<OSD ID=\"K7718204ABCD\" CH=\"1\"><MSG " + same + "/><OTHER/></OSD>",
         "success",
         {8, 16, 17, 1},
         0},
        {"logo moved", "<OSD ID=\"K7718204ABCD\" CH=\"7\"><LOGO X=\"300\"/></OSD>", "success", {8, 16, 17, 1, 15}, 0},
        {"wrong ID", "<OSD ID=\"other\" CH=\"1\"><MSG INFO=\"x\"/></OSD>", "faild", {8, 1}, -1},
        {"no ID", "<OSD CH=\"1\"><MSG INFO=\"x\"/></OSD>", "faild", {8, 1}, -1},
        {"no CH", "<OSD ID=\"K7718204ABCD\"><MSG INFO=\"x\"/></OSD>", "faild", {8, 1}, -1},
        {"ill-formed", "<OSD ID=\"K7718204ABCD\" CH=\"1\"><MSG>", "faild", {8, 1}, -1},
        {"another root", "<LOGO ID=\"K7718204ABCD\" CH=\"1\"/>", "faild", {8, 1}, -1},
    };
    for (const Case& c : cases) {
        g_Store.sent.clear();
        EXPECT_EQ(WebSetOsd(bus, c.document.c_str()), c.reply) << c.what;
        EXPECT_EQ(SentIds(), c.ids) << c.what;
        // Only these ids are checked for their channel argument. In the table, CH="1" rows expect
        // 0 and the CH="2" row expects 1.
        for (const SentMessage& m : g_Store.sent) {
            if (m.id == 14 || m.id == 15 || m.id == 16 || m.id == 17 || m.id == 22) {
                EXPECT_EQ(m.channel, c.channel) << c.what << ", message " << m.id;
            }
        }
    }

    // The records sent: the changed flag with new text, DISPTIME 0 when the
    // element has none, the logo's new position.
    g_Store.sent.clear();
    // One document changes both records: text with an entity, REFRESH, and no DISPTIME, plus the
    // logo's X and FGALPHA.
    WebSetOsd(bus,
              "<OSD ID=\"K7718204ABCD\" CH=\"1\"><MSG INFO=\"Hello &amp; more\" REFRESH=\"5\"/>"
              "<LOGO X=\"300\" FGALPHA=\"64\"/></OSD>");
    const SentMessage* sentMsg = Find(ORV_MSG_SET_OSD_MSG_PARAM);
    ASSERT_NE(sentMsg, nullptr);
    // The entity &amp; is decoded before the text is stored in INFO.
    EXPECT_STREQ(sentMsg->record.INFO, "Hello & more");
    EXPECT_EQ(sentMsg->record.changed, 1);
    EXPECT_EQ(sentMsg->record.REFRESH, 5);
    EXPECT_EQ(sentMsg->record.DISPTIME, 0);
    // W is given only in the logo's record, and the msg record keeps the stored width.
    EXPECT_EQ(sentMsg->record.W, msg.W) << "W is not read from MSG";
    const SentMessage* sentLogo = Find(ORV_MSG_SET_OSD_LOGO_PARAM);
    ASSERT_NE(sentLogo, nullptr);
    EXPECT_EQ(sentLogo->record.X, 300);
    EXPECT_EQ(sentLogo->record.FGALPHA, 64);
    // Logo attributes that are not given keep the stored values.
    EXPECT_EQ(sentLogo->record.Y, g_Store.osd[0].logo.Y);
}

TEST_F(WebOsdTest, GetOsdAnswersTheChannelsRecords)
{
    g_Store.osd[1].msg.ENABLE = 1;
    strcpy(g_Store.osd[1].msg.INFO, "a<b");
    // The request's ID does not matter here; the reply carries the stored ID.
    std::string reply = WebGetOsd(bus, "<OSD ID=\"whatever\" CH=\"2\"/>");
    // rfind at position 0 is a prefix test: the reply must start with the OSD line and the MSG
    // attributes.
    EXPECT_EQ(
        reply.rfind(
            "<OSD ID=\"K7718204ABCD\" CH=\"2\" RESOLUTION=\"5\">\r\n<MSG ENABLE=\"1\" X=\"0\" Y=\"0\" H=\"30\" ", 0),
        0u)
        << reply;
    // A less-than sign stored in INFO comes back escaped as &lt;.
    EXPECT_NE(
        reply.find(
            "INFO=\"a&lt;b\" REFRESH=\"10\" DISPINTERVAL=\"0\" DISPTIME=\"1440\"/>\r\n<LOGO ENABLE=\"0\" X=\"100\" "
            "Y=\"100\" W=\"76\" H=\"68\" BGCOLOR=\""),
        std::string::npos)
        << reply;
    EXPECT_NE(reply.find("/>\r\n</OSD>\r\n"), std::string::npos) << reply;

    // Empty, CH-less, CH 3, and ill-formed requests all answer CH 1 with RESOLUTION 0, read from
    // index 0, whose input record is zero.
    for (const char* document : {"", "<OSD/>", "<OSD CH=\"3\"/>", "<broken"}) {
        EXPECT_NE(WebGetOsd(bus, document).find("CH=\"1\" RESOLUTION=\"0\""), std::string::npos) << document;
    }
}

TEST_F(WebOsdTest, UploadStoresCanonicalEvenBmps)
{
    // An even bottom-up 24-bit picture keeps its pixels; its header comes out
    // canonical (extra bytes before the pixels, a wrong file size field).
    BmpSpec odd;
    odd.width = 76;
    odd.height = 68;
    // Eight extra bytes between the headers and the pixels, which the stored file must not keep.
    odd.middle = Bytes(8, 0xEE);
    odd.pixels = Bmp24Rows(76, 68, [](int x, int r) { return static_cast<uint32_t>(x * 3 + r * 1000); });
    Bytes upload = MakeBmp(odd);
    // Offset 2 is the low byte of the BMP header's file size field, so the upload declares a wrong
    // size.
    upload[2] = 0x01;
    // "0" is this route's success reply.
    EXPECT_EQ(Upload(upload, "ENABLE=\"1\" X=\"40\""), "0");
    BmpSpec canonical = odd;
    canonical.middle.clear();
    // The stored file equals the same picture rebuilt with no extra bytes and a correct size.
    EXPECT_EQ(board.Read(kOldLogo), MakeBmp(canonical));
    EXPECT_FALSE(Exists("/var/logo.bmp")) << "the upload is removed";
    EXPECT_EQ(SentIds(), (std::vector<int>{8, 17, 1, 15}));
    const SentMessage* logo = Find(ORV_MSG_SET_OSD_LOGO_PARAM);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->record.changed, 1);
    EXPECT_EQ(logo->record.ENABLE, 1);
    EXPECT_EQ(logo->record.X, 40);
    // The record takes its width and height from the picture: 76 and 68, both even, are kept.
    EXPECT_EQ(logo->record.W, 76);
    EXPECT_EQ(logo->record.H, 68);

    // 32 bits, 101 x 51: stored as 24 bits, 100 x 50, the last column and row cut.
    BmpSpec deep;
    deep.width = 101;
    deep.height = 51;
    deep.bits = 32;
    for (int r = 0; r < 51; r++) {
        for (int x = 0; x < 101; x++) {
            // Written little-endian, the bytes are r, x, 0, 0xFF, so Blue reads back as the row r
            // and Green as the column x.
            PutLe(deep.pixels, 0xFF000000u | static_cast<uint32_t>(x << 8 | r), 4);
        }
    }
    // The W and H attributes are ignored, and the record gets the picture's trimmed size instead.
    EXPECT_EQ(Upload(MakeBmp(deep), "W=\"7\" H=\"9\""), "0");
    CBmpImage stored;
    ASSERT_TRUE(stored.LoadFromFile(kOldLogo));
    EXPECT_EQ(stored.GetBitsPerPixel(), 24);
    EXPECT_EQ(stored.GetWidth(), 100);
    EXPECT_EQ(stored.GetHeight(), 50);
    // the top row of the picture is the file's last stored row (r = 50)
    EXPECT_EQ(stored.PixelAt(99, 0).Green, 99);
    EXPECT_EQ(stored.PixelAt(99, 0).Blue, 50);
    // The bottom row of the stored picture is r = 1: trimming 51 rows to 50 dropped r = 0, the
    // bottom one.
    EXPECT_EQ(stored.PixelAt(0, 49).Blue, 1);
    logo = Find(ORV_MSG_SET_OSD_LOGO_PARAM);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->record.W, 100);
    EXPECT_EQ(logo->record.H, 50);

    // Top-down and odd: put upright.
    BmpSpec topDown;
    topDown.width = 5;
    // A negative height marks rows stored top to bottom.
    topDown.height = -3;
    // Each row holds r + 1, so the row that was read back shows which source row it came from.
    topDown.pixels = Bmp24Rows(5, 3, [](int, int r) { return static_cast<uint32_t>(r + 1); });
    EXPECT_EQ(Upload(MakeBmp(topDown)), "0");
    ASSERT_TRUE(stored.LoadFromFile(kOldLogo));
    // 5 x 3 is trimmed to 4 x 2.
    EXPECT_EQ(stored.GetWidth(), 4);
    EXPECT_EQ(stored.GetHeight(), 2);
    // Blue 1 at the top means source row 0 stayed on top, and the dropped row is r = 2 at the
    // bottom.
    EXPECT_EQ(stored.PixelAt(0, 0).Blue, 1) << "the file's first row is the top";
}

TEST_F(WebOsdTest, RefusedUploadsKeepTheOldLogo)
{
    // A seeded picture that no refused upload may overwrite.
    const Bytes old = Bmp24(76, 68, 0x123456);
    board.Write(kOldLogo, old);
    BmpSpec palette;
    palette.width = 4;
    palette.height = 2;
    palette.bits = 8;
    // An 8-bit picture carries a 256-entry palette of 4 bytes per entry ahead of its pixels.
    palette.middle = Bytes(256 * 4, 0);
    palette.pixels = Bytes(8, 1);
    BmpSpec rle = palette;
    // Compression 1 is the BMP format's 8-bit run-length encoding.
    rle.compression = 1;
    Bytes grey(16 * 16, 0x80);
    struct Case {
        const char* what;
        Bytes upload;
        const char* reply;
    };
    // Two rows answer the loader's numeric code instead of "faild"; every other refusal answers
    // "faild".
    const Case cases[] = {
        {"8 bits", MakeBmp(palette), "faild"},
        {"RLE: the load error", MakeBmp(rle), "-5"},
        {"cut header: the load error", Bytes{'B', 'M', 1, 2, 3}, "-4"},
        {"unknown type", Bytes{'G', 'I', 'F', '8', '9'}, "faild"},
        {"empty file", Bytes(), "faild"},
        {"grey PNG the overlay cannot draw", MakePng(16, 16, PNG_FORMAT_GRAY, grey), "faild"},
        {"PNG signature only", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0}, "faild"},
        {"one pixel wide", Bmp24(1, 4, 0), "faild"},
    };
    // Each refusal keeps the old file, sends no logo record, removes the upload, and leaves no
    // .new file behind.
    for (const Case& c : cases) {
        EXPECT_EQ(Upload(c.upload), c.reply) << c.what;
        EXPECT_EQ(board.Read(kOldLogo), old) << c.what;
        EXPECT_EQ(Find(ORV_MSG_SET_OSD_LOGO_PARAM), nullptr) << c.what;
        EXPECT_FALSE(Exists("/var/logo.bmp")) << c.what;
        EXPECT_FALSE(Exists(std::string(kOldLogo) + ".new")) << c.what;
    }

    // A wrong ID or no picture answers the failure and removes the upload.
    board.Write("/var/logo.bmp", Bmp24(76, 68, 1));
    // Even with a wrong ID, the uploaded file is removed.
    EXPECT_EQ(WebUploadLogo(bus, "fval=<LOGO ID=\"other\" CH=\"1\"/>", "/var/logo.bmp"), "faild");
    EXPECT_FALSE(Exists("/var/logo.bmp"));
    // A null upload path, a missing upload, and a null document each answer the failure.
    EXPECT_EQ(WebUploadLogo(bus, "fval=<LOGO ID=\"K7718204ABCD\" CH=\"1\"/>", nullptr), "faild");
    EXPECT_EQ(WebUploadLogo(bus, "fval=<LOGO ID=\"K7718204ABCD\" CH=\"1\"/>", "/var/missing.bmp"), "faild");
    EXPECT_EQ(WebUploadLogo(bus, nullptr, "/var/missing.bmp"), "faild");
    EXPECT_EQ(board.Read(kOldLogo), old);

    // A logo that cannot be replaced answers the failure.
    std::filesystem::remove(board.Host(kOldLogo));
    std::filesystem::create_directories(board.Host(kOldLogo));
    EXPECT_EQ(Upload(Bmp24(76, 68, 2)), "faild");
    EXPECT_EQ(Find(ORV_MSG_SET_OSD_LOGO_PARAM), nullptr);
}

// The store saves what changed before anything is sent: when it cannot (or
// no store answers at all), the overlays are told nothing, the logo stays,
// and the answer is the failure.
TEST_F(WebOsdTest, ChangesTheStoreDoesNotSaveAreNotSent)
{
    const Bytes old = Bmp24(76, 68, 0x123456);
    board.Write(kOldLogo, old);
    const std::string document = "<OSD ID=\"K7718204ABCD\" CH=\"1\"><MSG INFO=\"Hello\"/><LOGO X=\"300\"/></OSD>";
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the save failed" : "no store answered");
        g_Store.answersSaves = answers;
        // With answersSaves true the save answers -1; with answersSaves false, arg keeps whatever
        // the route put there.
        g_Store.saveResult = -1;
        g_Store.sent.clear();
        EXPECT_EQ(WebSetOsd(bus, document.c_str()), "faild");
        // No SET message follows the failed save.
        EXPECT_EQ(SentIds(), (std::vector<int>{8, 16, 17, 1}));
        EXPECT_EQ(Upload(Bmp24(76, 68, 0x654321)), "faild");
        // The upload stops after the save as well, and the new picture never replaces the old one.
        EXPECT_EQ(SentIds(), (std::vector<int>{8, 17, 1}));
        EXPECT_EQ(board.Read(kOldLogo), old);
        EXPECT_FALSE(Exists("/var/logo.bmp"));
        EXPECT_FALSE(Exists(std::string(kOldLogo) + ".new"));
    }
}

TEST_F(WebOsdTest, PngIsKeptWithItsOwnSize)
{
    std::filesystem::remove_all(board.Host("/mnt/mtd/osd"));  // the folder is made when missing
    Bytes rgba(33 * 17 * 4, 0xC0);
    const Bytes png = MakePng(33, 17, PNG_FORMAT_RGBA, rgba);
    ASSERT_FALSE(png.empty());
    // W and H are ignored: the record takes 33 x 17 from the PNG, and odd sizes are kept because a
    // PNG is not trimmed.
    EXPECT_EQ(Upload(png, "W=\"76\" H=\"68\""), "0");
    // The PNG is stored byte for byte.
    EXPECT_EQ(board.Read(kOldLogo), png);
    const SentMessage* logo = Find(ORV_MSG_SET_OSD_LOGO_PARAM);
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->record.W, 33);
    EXPECT_EQ(logo->record.H, 17);
    EXPECT_EQ(logo->record.changed, 1);
    EXPECT_EQ(SentIds(), (std::vector<int>{8, 17, 1, 15}));
}

TEST_F(WebOsdTest, DownloadCopiesTheLogoWhereThePagesAreServed)
{
    const Bytes logo = Bmp24(76, 68, 7);
    // CH="2" reads index 1's file.
    board.Write("/mnt/mtd/osd/logo/ch1.bmp", logo);
    // The reply is the copy's file name.
    EXPECT_EQ(WebDownloadLogo(bus, "<LOGO ID=\"K7718204ABCD\" CH=\"2\"/>"), "logo.bmp");
    EXPECT_EQ(board.Read(ORV_LOGO_DOWNLOAD_PATH), logo);

    // Channel 1 has no logo: the earlier copy stays.
    EXPECT_EQ(WebDownloadLogo(bus, "<LOGO ID=\"K7718204ABCD\" CH=\"1\"/>"), "faild");
    EXPECT_EQ(board.Read(ORV_LOGO_DOWNLOAD_PATH), logo);
    EXPECT_EQ(WebDownloadLogo(bus, "<LOGO ID=\"other\" CH=\"2\"/>"), "faild");
    // The ID is checked against the basic info first, so the first message is the basic-info
    // request even when the ID is refused.
    EXPECT_EQ(SentIds().front(), ORV_MSG_GET_BASIC_INFO);
}

// A banner height the renderer cannot draw is refused like any value out of
// range, whatever the banner's font, and nothing of the request is taken:
// below H 4 a blank is no pixel wide or a pixel or two, and no picture the
// overlay takes is more than 4096 pixels high.
TEST_F(WebOsdTest, SetOsdRefusesBannerHeightsThatDrawNothing)
{
    struct Case {
        s32 height;
        const char* reply;
    } cases[] = {
        {-4, "faild"},  {0, "faild"},   {1, "faild"},    {2, "faild"},    {3, "faild"},
        {4, "success"}, {5, "success"}, {40, "success"}, {4097, "faild"}, {INT_MAX, "faild"},
    };
    // The id sequence of a refused document: nothing after the first two messages of the exchange.
    const std::vector<int> refused = {8, 16, 17, 1};
    // The banner font's current link target and the fallback font; each table row runs with both.
    const std::string fonts[] = {std::filesystem::read_symlink(board.Host(kBannerFont)).string(), kFallbackFont};
    for (const std::string& font : fonts) {
        // Points the banner font link at this file for the rows that follow.
        ASSERT_TRUE(board.UseFont(font)) << font;
        for (const Case& c : cases) {
            g_Store.sent.clear();
            const std::string document = "<OSD ID=\"K7718204ABCD\" CH=\"2\"><MSG ENABLE=\"1\" INFO=\"Banner\" H=\"" +
                                         std::to_string(c.height) + "\"/></OSD>";
            EXPECT_EQ(WebSetOsd(bus, document.c_str()), c.reply) << font << ", H " << c.height;
            if (strcmp(c.reply, "faild") == 0) {
                EXPECT_EQ(SentIds(), refused) << font << ", H " << c.height;
            } else {
                const SentMessage* sent = Find(ORV_MSG_SET_OSD_MSG_PARAM);
                ASSERT_NE(sent, nullptr) << font << ", H " << c.height;
                // An accepted H is stored unchanged.
                EXPECT_EQ(sent->record.H, c.height);
                EXPECT_NE(Find(ORV_MSG_PAUSE_OSD), nullptr) << font << ", H " << c.height;
            }
        }
    }
}

// A refused banner's log line gives the cause, so that a banner refused for
// want of its font is not blamed on H; the page is answered "faild" alike.
TEST_F(WebOsdTest, SetOsdLogsWhyABannerIsRefused)
{
    const std::string conf = board.Host("/sdklog.test.conf");
    // The plain format "%m%n" writes only the message and a newline, so the file can be compared
    // exactly. Every sdk category message from DEBUG upward goes to the board's sdk.log.
    std::ofstream(conf) << "[formats]\nplain = \"%m%n\"\n[rules]\nsdk.DEBUG \"" << board.Host("/sdk.log")
                        << "\"; plain\n";
    ASSERT_EQ(SdkLogInit(conf.c_str()), 0);
    // A file whose text is no font data, to cover a font that exists but cannot be read.
    board.Write("/not-a-font.ttf", {'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'});
    const std::string firstFont = std::filesystem::read_symlink(board.Host(kBannerFont)).string();
    struct Case {
        const char* name;
        std::string font;  // the host file the banner font links to
        s32 height;
        const char* cause;
    } cases[] = {
        {"H below 4", firstFont, 3, "ch1 banner of H 3 refused: H must be 4 to 4096"},
        {"H above the overlay", firstFont, 4097, "ch1 banner of H 4097 refused: H must be 4 to 4096"},
        {"font missing", board.Host("/missing.ttf"), 40, "ch1 banner refused: its font cannot be read"},
        {"font unreadable", board.Host("/not-a-font.ttf"), 40, "ch1 banner refused: its font cannot be read"},
        {"picture too large", firstFont, 4000,
         "ch1 banner of H 4000 refused: its picture is larger than the overlay takes"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(board.UseFont(c.font)) << c.name;
        // The log is truncated before each row, so each check sees only that row's line.
        board.Write("/sdk.log", {});
        g_Store.sent.clear();
        const std::string document =
            "<OSD ID=\"K7718204ABCD\" CH=\"2\"><MSG INFO=\"Banner\" H=\"" + std::to_string(c.height) + "\"/></OSD>";
        EXPECT_EQ(WebSetOsd(bus, document.c_str()), "faild") << c.name;
        EXPECT_EQ(SentIds(), (std::vector<int>{8, 16, 17, 1})) << c.name;
        const Bytes log = board.Read("/sdk.log");
        // The "\n" comes from %n, which leaves exactly one line per refusal.
        EXPECT_EQ(std::string(log.begin(), log.end()), std::string(c.cause) + "\n") << c.name;
    }
    // Ends zlog so that the configuration pointing into this test's board does not outlive the
    // test.
    zlog_fini();
}
