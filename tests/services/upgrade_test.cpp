// The firmware upgrade module on a simulated board, driven directly with
// images made by tools/mkfwimage: for each image the stages reported, the
// flash contents byte for byte (the partition in use never touched),
// appinfo.xml, the log, the messages sent and the reboot (watchdog journal).

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "boardfixture.h"
#include "orvmsg.h"
#include "orvupgrade.h"
#include "orvwatchdog.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

const char kBoardHw[] = "VDK5460_V4_0 2022_06_29";
const char kBoardSw[] = "2025-08-01 15:07:41";
const s32 kBuildTime = 1754032061;
const char kUpload[] = "/var/fw.bin";
const char* const kFlash[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2",    "/dev/mtd3",
                              "/dev/mtd4", "/dev/mtd5", "/dev/spi_gpio"};
const char kAppInfoPreset[] =
    "<APPINFO>\r\n<MTDVER ID=\"/dev/mtd4\" VER=\"7\" CRC=\"9\"/>\r\n<MTDVER ID=\"/dev/mtd5\" VER=\"8\" CRC=\"10\"/>\r\n"
    "</APPINFO>\r\n";

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What the upgrade thread sees of the rest of the program: the bus answers of
// the parameter store, the streams that stop, and the watchdog that reboots.
struct CBus {
    std::mutex lock;
    std::vector<int> sent;
    std::vector<std::pair<int, double>> progress;
    COrvwatchdog* watchdog = nullptr;
    LPST_APP_CONTEXT_T context = nullptr;
    bool stopAtErase = false;

    std::vector<int> Sent()
    {
        std::lock_guard<std::mutex> l(lock);
        return sent;
    }
};
CBus* g_Bus = nullptr;

int TestDispatch(int id, void* data, int* arg, COrvbase* /*sender*/)
{
    {
        std::lock_guard<std::mutex> l(g_Bus->lock);
        g_Bus->sent.push_back(id);
    }
    switch (id) {
    case ORV_MSG_GET_BASIC_INFO_CACHED: {
        auto* basic = static_cast<LPST_BASIC_INFO_T>(data);
        snprintf(basic->HARDVERSION, sizeof(basic->HARDVERSION), "%s", kBoardHw);
        snprintf(basic->SOFTVERSION, sizeof(basic->SOFTVERSION), "%s", kBoardSw);
        break;
    }
    case ORV_MSG_GET_BUILD_TIME:
        *static_cast<s32*>(data) = kBuildTime;
        break;
    case ORV_MSG_REBOOT_SYSTEM:
        g_Bus->watchdog->OnMessage(id, data, arg);
        break;
    default:
        break;
    }
    return 0;
}

void RecordProgress(int stage, double fraction, void* userData, void* upgrader)
{
    auto* bus = static_cast<CBus*>(userData);
    EXPECT_NE(upgrader, nullptr);
    std::lock_guard<std::mutex> l(bus->lock);
    bus->progress.push_back({stage, fraction});
    if (stage == 0 && bus->stopAtErase) {
        bus->context->exitFlag = 1;  // Ctrl-C on the program while it erases
    }
}

// "2,0x64,1x5,4x64,5": the stages in order, repeats counted.
std::string StageRuns(const std::vector<std::pair<int, double>>& progress)
{
    std::string out;
    for (size_t i = 0; i < progress.size();) {
        size_t j = i;
        while (j < progress.size() && progress[j].first == progress[i].first) {
            j++;
        }
        out += (out.empty() ? "" : ",") + std::to_string(progress[i].first);
        if (j - i > 1) {
            out += "x" + std::to_string(j - i);
        }
        i = j;
    }
    return out;
}

// Every flash chip filled with its own pattern, so that a byte written where
// it should not be shows; the SPI flash starts erased or with a parameter area.
enum ESpi {
    kSpiErased,
    kSpiParam
};
void FillFlash(const CTestBoard& board, ESpi spi)
{
    for (int dev = 0; dev < 7; dev++) {
        const std::string path = board.Path(kFlash[dev]);
        std::string bytes(std::filesystem::file_size(path), '\0');
        for (size_t i = 0; i < bytes.size(); i++) {
            bytes[i] = static_cast<char>((i * 7 + dev * 31 + (i >> 12)) & 0xFF);
        }
        if (dev == 6 && spi == kSpiErased) {
            memset(&bytes[0], 0xFF, 4096);
        }
        if (dev == 6 && spi == kSpiParam) {
            memcpy(&bytes[0], "R2PARAM-AREA-001", 16);
        }
        WriteBytes(path, bytes);
    }
}

struct UpgradeCase {
    const char* name;
    const char* boot;   // the device the unit booted from
    std::string image;  // mkfwimage arguments
    const char* fault;  // a sim/faults line, or ""
    ESpi spi;
    bool stopAtErase;
    const char* stages;  // StageRuns of what the callback saw
    const char* target;  // the chip that must change ("" for none)
    long written;        // payload bytes it must hold: -1 all of it, else this prefix (then erased);
                         // -2 all of it under the old parameter area; -3 its first block erased only
    bool streamsStopped;
    bool reboot;
    const char* appinfo;            // the entry that must change; "" keeps the file as it was
    std::vector<std::string> logs;  // in this order
    long spiSize = 0;               // bytes of the SPI flash chip; 0 keeps the board's (1 MiB)
    bool appinfoBlocked = false;    // appinfo.xml's path is a folder: the record cannot be saved

    // The row with one field changed: what the board or the run has that
    // its outcome's usual form does not.
    template <typename T, typename V>
    UpgradeCase With(T UpgradeCase::*field, V value) const
    {
        UpgradeCase row = *this;
        row.*field = value;
        return row;
    }
};

// The three outcomes of an image on a unit booted from /dev/mtd4 with an
// erased SPI flash and no fault. Written: the streams stop, the target
// holds the whole payload and the unit reboots into it.
UpgradeCase Written(const char* name, std::string image, const char* stages, const char* target,
                    std::vector<std::string> logs, const char* appinfo = "")
{
    return {name, "/dev/mtd4", std::move(image), "", kSpiErased, false, stages, target, -1, true,
            true, appinfo,     std::move(logs)};
}

// Refused on its header: nothing stops, nothing is written, no reboot.
UpgradeCase Refused(const char* name, std::string image, std::vector<std::string> logs)
{
    return {name, "/dev/mtd4", std::move(image), "", kSpiErased, false, "6", "", 0, false, false, "", std::move(logs)};
}

// Failed once the streams were stopped: the unit reboots into what it had.
UpgradeCase Failed(const char* name, std::string image, const char* stages, std::vector<std::string> logs,
                   const char* target = "", long written = 0)
{
    return {name, "/dev/mtd4", std::move(image), "", kSpiErased, false, stages, target, written, true,
            true, "",          std::move(logs)};
}

const std::string kGood = std::string("--hw \"") + kBoardHw + "\" --time 1760000000 ";
const std::string kApp = kGood + "--type 100 --payload-size 300000";

const UpgradeCase kCases[] = {
    Written("AppBootedFromMtd4GoesToApp1", kApp, "2,0x64,1x5,4x64,5", "/dev/mtd5",
            {"Start upgrade thread - VKD5460", "start check hardware, current board : VDK5460_V4_0 2022_06_29",
             "upgrade file support hardware version[0]:VDK5460_V4_0 2022_06_29",
             "update file timeStamp:1760000000  current timeStamp:1754032061", "Upgrade /dev/mtd5 : APP1",
             "fireware update success", "Exit upgrade thread!"},
            "/dev/mtd5"),
    Written("AppBootedFromMtd5GoesToApp0", kGood + "--type 100 --payload-size 65536", "2,0x64,1,4x64,5", "/dev/mtd4",
            {"Upgrade /dev/mtd4 : APP0"}, "/dev/mtd4")
        .With(&UpgradeCase::boot, "/dev/mtd5"),
    Written("BootLoader", kGood + "--type 101 --payload-size 70000", "2,0x4,1x2,5", "/dev/mtd0",
            {"Upgrade /dev/mtd0 : UBOOT", "fireware update success"}),
    Written("Kernel", kGood + "--type 102 --payload-size 2097152", "2,0x32,1x32,5", "/dev/mtd1",
            {"Upgrade /dev/mtd1 : LINUX"}),
    Written("RootFileSystem", kGood + "--type 103 --payload-size 1000", "2,0x64,1,5", "/dev/mtd2",
            {"Upgrade /dev/mtd2 : FS"}),
    Written("SpiFlashErased", kGood + "--type 301 --time 5 --payload-size 100000", "2,1,4,5", "/dev/spi_gpio",
            {"file size: 100000", "start A1 flash check....."}),
    Written("SpiFlashKeepsItsParameterArea", kGood + "--type 301 --payload-size 200000", "2,1,4,5", "/dev/spi_gpio",
            {"Start read R2 param!", "start A1 flash check....."})
        .With(&UpgradeCase::spi, kSpiParam)
        .With(&UpgradeCase::written, -2L),
    Failed("SpiImageTooShortForTheParameterArea", kGood + "--type 301 --payload-size 65535", "2,6",
           {"can't keep the 65536-byte param area"})
        .With(&UpgradeCase::spi, kSpiParam),
    Failed("ChecksumOffByOne", kApp + " --checksum-delta 1", "2,6", {"Invalid update file!", "Exit upgrade thread!"}),
    Refused("DeviceType135", kApp + " --device 135", {"Device type mismatch"}),
    Refused("NoMatchingHardware",
            "--hw \"VDK5460_V3_0 2022_06_01\" --hw \"VDK5460_V4_0 2022_06_2\" --type 100 --payload-size 1000",
            {"upgrade file support hardware version[0]:VDK5460_V3_0 2022_06_01",
             "upgrade file support hardware version[1]:VDK5460_V4_0 2022_06_2", "hardware mismatch!!!"}),
    Written("OlderImageIsWrittenAndLogged", kGood + "--type 100 --time 1000 --payload-size 4096", "2,0x64,1,4x64,5",
            "/dev/mtd5",
            {"update file timeStamp:1000  current timeStamp:1754032061",
             "Low update version, Must be higher than 2025-08-01 15:07:41"},
            "/dev/mtd5"),
    Refused("ShortFile", kApp + " --truncate 279", {"Invalid update file!"}),
    Refused("LengthPastTheEndOfTheFile", kApp + " --truncate 200000",
            {"payload length 300000, file holds 199720 bytes after the header"}),
    Refused("NegativeLength", kApp + " --length -5", {"payload length -5"}),
    Refused("ZeroLength", kGood + "--type 100 --payload-size 0", {"payload length 0"}),
    Refused("PayloadLargerThanThePartition", kGood + "--type 101 --payload-size 262145",
            {"Invalid update file! too large file", "UBOOT size 40000, updatte file size 40001"}),
    Failed("UnknownType", kGood + "--type 104 --payload-size 1000", "2,6", {"Exit upgrade thread!"}),
    Failed("WriteFaultHalfWay", kApp, "2,0x64,1x2,6", {"Operate mtd write failed!", "Exit upgrade thread!"},
           "/dev/mtd5", 131072)
        .With(&UpgradeCase::fault, "mtd5 write 131072"),
    // Ctrl-C while it erases: the first block is erased, and the program
    // ends instead of rebooting.
    Failed("StopDuringErasing", kApp, "2,0,6", {"Upgrade stopped, the program is ending!"}, "/dev/mtd5", -3)
        .With(&UpgradeCase::stopAtErase, true)
        .With(&UpgradeCase::reboot, false),
    // The SPI flash takes what the chip holds, whatever its size.
    Written("SpiFlashOf2MiBTakesAnImageOver1MiB", kGood + "--type 301 --payload-size 1052672", "2,1,4,5",
            "/dev/spi_gpio", {"file size: 1052672", "start A1 flash check....."})
        .With(&UpgradeCase::spiSize, 2 * 1048576L),
    Refused("SpiImageLargerThanTheChip", kGood + "--type 301 --payload-size 1048577",
            {"Invalid update file! too large file", "/dev/spi_gpio size 100000, updatte file size 100001"}),
    // The partition is written and summed, but appinfo.xml cannot take its
    // record: the answer is a failure, and the log keeps what the record
    // would have said.
    Written("AppWhoseRecordCannotBeSavedAnswersFailure", kApp, "2,0x64,1x5,4x64,6", "/dev/mtd5",
            {"failed at rename", "/dev/mtd5 written, its VER 1760000000 and CRC ",
             " not recorded in /mnt/mtd/appinfo.xml", "Exit upgrade thread!"})
        .With(&UpgradeCase::appinfoBlocked, true),
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        const std::string conf = board.Path("/sdklog.conf");
        std::ofstream(conf) << "[formats]\nplain = \"%m%n\"\n[rules]\nsdk.DEBUG \"" << board.Path("/sdk.log")
                            << "\"; plain\n";
        ASSERT_EQ(SdkLogInit(conf.c_str()), 0);
        evthread_use_pthreads();
        g_ResetAppContext(&ctx);
        ctx.eventBase = event_base_new();
        ctx.dispatch = TestDispatch;
        bus.context = &ctx;
        g_Bus = &bus;
        bus.watchdog = new COrvwatchdog(&ctx);
    }
    void TearDown() override
    {
        delete bus.watchdog;
        g_Bus = nullptr;
        event_base_free(ctx.eventBase);
    }

    // Makes the image; returns its payload.
    std::string MakeImage(const std::string& args)
    {
        const char* src = getenv("ORV_SOURCE_DIR");
        const std::string payload = board.Path("/payload.bin");
        std::string cmd = std::string(src != nullptr ? src : ".") + "/tools/mkfwimage -o " + board.Path(kUpload) +
                          " --payload-out " + payload + " " + args;
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return ReadBytes(payload);
    }

    // Runs one upgrade to its end (the module joins its thread).
    void Run(const char* boot)
    {
        snprintf(ctx.bootDevice, sizeof(ctx.bootDevice), "%s", boot);
        ST_UPGRADE_REQUEST_T request;
        memset(&request, 0, sizeof(request));
        snprintf(request.filePath, sizeof(request.filePath), "%s", kUpload);
        const std::string head = ReadBytes(board.Path(kUpload));
        if (head.size() >= 20) {
            memcpy(&request.timeStamp, head.data() + 16, 4);
        }
        request.progressCallback = RecordProgress;
        request.userData = &bus;
        COrvupgrade upgrade(&ctx);
        EXPECT_EQ(upgrade.OnMessage(ORV_MSG_START_UPGRADE, &request, nullptr), 0);
    }

    std::string Log() const { return ReadBytes(board.Path("/sdk.log")); }

    CTestBoard board;
    ST_APP_CONTEXT_T ctx;
    CBus bus;
};

TEST_P(UpgradeTest, Image)
{
    const UpgradeCase& c = GetParam();
    if (c.spiSize != 0) {
        std::filesystem::resize_file(board.Path("/dev/spi_gpio"), static_cast<uintmax_t>(c.spiSize));
    }
    FillFlash(board, c.spi);
    board.Write("/mnt/mtd/appinfo.xml", kAppInfoPreset);
    if (c.appinfoBlocked) {
        std::filesystem::remove(board.Path("/mnt/mtd/appinfo.xml"));
        std::filesystem::create_directories(board.Path("/mnt/mtd/appinfo.xml/in-the-way"));
    }
    if (c.appinfo[0] != '\0' && std::string(c.name).find("Mtd4") != std::string::npos) {
        std::filesystem::remove(board.Path("/mnt/mtd/appinfo.xml"));  // made from nothing
    }
    board.Write("/sim/faults", std::string(c.fault) + "\n");
    const std::string payload = MakeImage(c.image);
    std::vector<std::string> before;
    for (const char* dev : kFlash) {
        before.push_back(ReadBytes(board.Path(dev)));
    }
    const std::string appinfoBefore = board.Read("/mnt/mtd/appinfo.xml");
    bus.stopAtErase = c.stopAtErase;

    Run(c.boot);

    EXPECT_EQ(StageRuns(bus.progress), c.stages);
    for (size_t i = 1; i < bus.progress.size(); i++) {
        if (bus.progress[i].first == bus.progress[i - 1].first) {
            EXPECT_GE(bus.progress[i].second, bus.progress[i - 1].second) << "fractions of a stage only grow";
        }
        EXPECT_LE(bus.progress[i].second, 1.0);
    }
    EXPECT_FALSE(std::filesystem::exists(board.Path(kUpload))) << "the uploaded image is removed";

    for (size_t i = 0; i < 7; i++) {
        const std::string now = ReadBytes(board.Path(kFlash[i]));
        if (c.target != std::string(kFlash[i])) {
            EXPECT_TRUE(now == before[i]) << kFlash[i] << " must be untouched";
            continue;
        }
        std::string expect(now.size(), '\xFF');
        if (c.written == -3) {
            expect = before[i];
            expect.replace(0, 65536, std::string(65536, '\xFF'));
        } else if (c.written == -2) {
            // the old parameter area in place of the image's first 64 KB
            expect.replace(0, payload.size(), payload);
            expect.replace(0, 65536, before[i].substr(0, 65536));
        } else {
            const size_t n = c.written < 0 ? payload.size() : static_cast<size_t>(c.written);
            expect.replace(0, n, payload.substr(0, n));
        }
        EXPECT_TRUE(now == expect) << kFlash[i] << " holds the payload, then erased bytes";
    }

    const std::string appinfo = board.Read("/mnt/mtd/appinfo.xml");
    if (c.appinfo[0] == '\0') {
        EXPECT_EQ(appinfo, appinfoBefore);
    } else {
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadFromFile(board.Path("/mnt/mtd/appinfo.xml").c_str()));
        ASSERT_TRUE(doc.NextElement("APPINFO") && doc.EnterElement());
        int entries = 0;
        while (doc.NextElement("MTDVER")) {
            const int pos = doc.GetCurrentPosition();
            const std::string id = doc.GetAttribute(pos, "ID");
            entries++;
            if (id != c.appinfo) {
                const bool made = appinfoBefore.empty();
                EXPECT_EQ(doc.GetAttribute(pos, "VER"), made ? "0" : (id == "/dev/mtd4" ? "7" : "8")) << id;
                continue;
            }
            u32 sum = 0;
            for (unsigned char b : ReadBytes(board.Path(c.appinfo))) {
                sum += b;
            }
            EXPECT_EQ(doc.GetAttribute(pos, "CRC"), std::to_string(static_cast<int>(sum)));
        }
        EXPECT_EQ(entries, 2);
        const std::string image = c.image;
        const size_t t = image.rfind("--time ");
        EXPECT_NE(appinfo.find(std::string("ID=\"") + c.appinfo + "\" VER=\"" +
                               image.substr(t + 7, image.find(' ', t + 7) - t - 7) + "\""),
                  std::string::npos)
            << appinfo;
    }

    const std::vector<int> sent = bus.Sent();
    auto sentCount = [&](int id) { return std::count(sent.begin(), sent.end(), id); };
    EXPECT_EQ(sentCount(ORV_MSG_STOP_STREAM), c.streamsStopped ? 1 : 0);
    EXPECT_EQ(sentCount(ORV_MSG_REBOOT_SYSTEM), c.reboot ? 1 : 0);
    EXPECT_EQ(board.Count("wdt timeout 2"), c.reboot ? 1 : 0);

    const std::string log = Log();
    size_t from = 0;
    for (const std::string& line : c.logs) {
        size_t at = log.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing log (or out of order): " << line << "\n" << log;
        from = at != std::string::npos ? at + line.size() : from;
    }
    EXPECT_EQ(log.find("Exit upgrade thread!") != std::string::npos, c.reboot) << log;
}

INSTANTIATE_TEST_SUITE_P(Images, UpgradeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return info.param.name; });

TEST(UpgradePartitionTable, QuotedNameMatchesWhole)
{
    CTestBoard board;
    ASSERT_TRUE(board.ok);
    board.Write("/proc/mtd",
                "dev:    size   erasesize  name\nmtd6: 00800000 00010000 \"APP10\"\n"
                "mtd5: 00400000 00010000 \"APP1\"\nmtd7: 00020000 00010000 \"xAPP0\"\n");
    EXPECT_EQ(COrvupgrade::GetPartitionSize("APP1"), 0x400000);
    EXPECT_EQ(COrvupgrade::GetPartitionSize("APP0"), -1);
    EXPECT_EQ(COrvupgrade::GetPartitionSize("APP"), -1);
    EXPECT_EQ(COrvupgrade::GetPartitionSize("APP10"), 0x800000);
}

// A request while an upgrade runs is refused and its file removed; the running
// one goes on with its own request.
std::atomic<int> g_Blocked{0};
std::atomic<bool> g_Release{false};

int BlockingDispatch(int id, void* /*data*/, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_BASIC_INFO_CACHED) {
        g_Blocked = 1;
        while (!g_Release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return 0;
}

void CountStages(int stage, double /*fraction*/, void* userData, void* /*upgrader*/)
{
    static_cast<std::vector<int>*>(userData)->push_back(stage);
}

TEST(UpgradeRequests, SecondRequestWhileRunningIsRefused)
{
    CTestBoard board;
    ASSERT_TRUE(board.ok);
    ST_APP_CONTEXT_T ctx;
    g_ResetAppContext(&ctx);
    ctx.dispatch = BlockingDispatch;
    const char* src = getenv("ORV_SOURCE_DIR");
    // an image for another device type: refused after the header check, no reboot
    const std::string cmd = std::string(src != nullptr ? src : ".") + "/tools/mkfwimage -o " +
                            board.Path("/var/a.bin") + " --device 135 --payload-size 1000";
    ASSERT_EQ(system(cmd.c_str()), 0);
    board.Write("/var/b.bin", std::string(300, 'b'));

    std::vector<int> stagesA;
    std::vector<int> stagesB;
    ST_UPGRADE_REQUEST_T a;
    memset(&a, 0, sizeof(a));
    snprintf(a.filePath, sizeof(a.filePath), "/var/a.bin");
    a.progressCallback = CountStages;
    a.userData = &stagesA;
    ST_UPGRADE_REQUEST_T b = a;
    snprintf(b.filePath, sizeof(b.filePath), "/var/b.bin");
    b.userData = &stagesB;
    {
        COrvupgrade upgrade(&ctx);
        upgrade.OnMessage(ORV_MSG_START_UPGRADE, &a, nullptr);
        ASSERT_TRUE(CTestBoard::WaitFor([] { return g_Blocked.load() == 1; }, kPatienceMs));
        EXPECT_TRUE(upgrade.IsRunning());
        upgrade.OnMessage(ORV_MSG_START_UPGRADE, &b, nullptr);
        EXPECT_FALSE(std::filesystem::exists(board.Path("/var/b.bin")));
        g_Release = true;
    }
    EXPECT_EQ(stagesA, std::vector<int>{6});
    EXPECT_TRUE(stagesB.empty());
    EXPECT_FALSE(std::filesystem::exists(board.Path("/var/a.bin")));
}

}  // namespace
