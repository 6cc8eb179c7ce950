// The channel overlays against the SoC stand-in's regions: what a pass
// applies (sizes, positions, alpha, the odd sizes the SoC refuses), the
// show/pause schedule driven through the second counter, the banner scroll,
// the pause and resume messages, and the thread against the messages of the
// main and renderer threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mediafixture.h"
#include "mpi_region.h"
#include "orvOSD.h"
#include "orvvencmanage.h"
#include "orvvi.h"
#include "picturefixture.h"
#include "sdklog.h"

namespace {

// The overlay opens the System V set of its key: a namespace of the test's
// own keeps it off the host (the program itself runs in one too).
const bool g_PrivateIpc = unshare(CLONE_NEWIPC) == 0;

const MPP_CHN_S kGroup0 = {HI_ID_VPSS, 0, 0};

// A listed module answering the overlay records of both channels.
class CFakeOsdStore : public COrvbase
{
public:
    explicit CFakeOsdStore(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx)
    {
        ST_WORK_PARAM_T block;
        g_ParamDefaults(g_CustomerTable[0], &block);
        memcpy(osd, block.osd, sizeof(osd));
    }
    int OnMessage(int id, void* data, int* arg) override
    {
        s32 ch = arg != nullptr ? *arg : -1;
        if (ch < 0 || ch >= ORV_CHANNEL_COUNT || data == nullptr) {
            return 0;
        }
        if (id == ORV_MSG_GET_OSD_MSG_PARAM) {
            memcpy(data, &osd[ch].msg, sizeof(ST_OSD_PARAM_T));
        } else if (id == ORV_MSG_GET_OSD_LOGO_PARAM) {
            memcpy(data, &osd[ch].logo, sizeof(ST_OSD_PARAM_T));
        }
        return 0;
    }
    ST_CHANNEL_OSD_T osd[ORV_CHANNEL_COUNT];
};

class OsdTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        ASSERT_EQ(InitVB(), 0);
        m_store = new CFakeOsdStore(&g_AppContext);
        g_ModuleListAppend(m_store);
        std::filesystem::create_directories(m_root + "/mnt/mtd/osd/msg/0");
        std::filesystem::create_directories(m_root + "/mnt/mtd/osd/msg/1");
        std::filesystem::create_directories(m_root + "/mnt/mtd/osd/logo");
    }
    void TearDown() override
    {
        if (m_osd != nullptr) {
            m_osd->Release();
            m_osd = nullptr;
        }
        if (!g_PrivateIpc) {
            int id = semget(ORV_OSD_SEM_KEY, 1, 0);
            if (id >= 0) {
                semctl(id, 0, IPC_RMID);
            }
        }
        MediaTest::TearDown();
    }

    void WriteFile(const std::string& boardPath, const Bytes& bytes)
    {
        std::ofstream(m_root + boardPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A banner picture as the renderer leaves it: msg.bmp and its info file;
    // blue in its first 800 columns and green after, or as colour paints it.
    void WriteBanner(int folder, int width, int height)
    {
        WriteBanner(folder, width, height, [](int x, int) { return x < 800 ? 0x0000FFu : 0x00FF00u; });
    }
    template <typename Colour>
    void WriteBanner(int folder, int width, int height, Colour colour)
    {
        std::string dir = "/mnt/mtd/osd/msg/" + std::to_string(folder) + "/";
        BmpSpec layout;
        layout.width = width;
        layout.height = height;
        layout.pixels = Bmp24Rows(width, height, colour);
        WriteFile(dir + "msg.bmp", MakeBmp(layout));
        std::string info = "<info w=\"" + std::to_string(width) + "\"  h=\"" + std::to_string(height) + "\" />";
        WriteFile(dir + "info", Bytes(info.begin(), info.end()));
    }
    void WriteLogo(int channel, int width, int height, uint32_t bgr)
    {
        BmpSpec layout;
        layout.width = width;
        layout.height = height;
        layout.pixels = Bmp24Rows(width, height, [bgr](int, int) { return bgr; });
        WriteFile("/mnt/mtd/osd/logo/ch" + std::to_string(channel) + ".bmp", MakeBmp(layout));
    }

    void Create(u32 channel = 0) { m_osd = new COrvOSD(&g_AppContext, static_cast<s32>(channel) * 2, channel); }
    void Send(int id, void* data, int channel = 0) { m_osd->OnMessage(id, data, &channel); }
    // Waits until the thread has begun and ended two more passes after now
    // (passes come every 1 to 400 ms; a busy machine may take far longer).
    void WaitPasses(u32 count = 2)
    {
        u32 start = m_osd->GetPassCount();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_osd->GetPassCount() < start + count + 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GE(m_osd->GetPassCount(), start + count + 1) << "the OSD thread does not pass";
    }
    void Tick(int seconds)
    {
        for (int i = 0; i < seconds; i++) {
            m_osd->DelayTaskFunc(-1, 0);
        }
    }
    static bool Attached(RGN_HANDLE handle, RGN_CHN_ATTR_S* attr = nullptr)
    {
        RGN_CHN_ATTR_S local;
        return HI_MPI_RGN_GetDisplayAttr(handle, &kGroup0, attr != nullptr ? attr : &local) == HI_SUCCESS;
    }
    static SIZE_S RegionSize(RGN_HANDLE handle)
    {
        RGN_ATTR_S attr{};
        EXPECT_EQ(HI_MPI_RGN_GetAttr(handle, &attr), HI_SUCCESS);
        return attr.unAttr.stOverlay.stSize;
    }

    // Opens the pipe at path for writing once the thread has opened it for
    // reading: from then on the thread waits inside its pass for the bytes.
    static int WriterOnceRead(const std::string& path)
    {
        int writer = -1;
        for (int i = 0; i < 12000 && writer < 0; i++) {
            writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return writer;
    }
    // Channel 0's logo is a pipe nobody writes yet; the module is made and
    // its thread held in a pass, reading it. The pipe's writing end, or -1.
    int CreateReadingLogoFromPipe()
    {
        const std::string fifo = m_root + "/mnt/mtd/osd/logo/ch0.bmp";
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            return -1;
        }
        m_store->osd[0].logo.ENABLE = 1;
        Create();
        return WriterOnceRead(fifo);
    }
    // After a release, by the SoC's journal: each region was detached before
    // it was destroyed, and nothing drew on it afterwards.
    static void ExpectReleasedInOrder()
    {
        const std::vector<std::string> calls = BoardSocJournal();
        for (RGN_HANDLE handle = 0; handle < ORV_OSD_REGION_COUNT; handle++) {
            RGN_ATTR_S attr{};
            EXPECT_EQ(HI_MPI_RGN_GetAttr(handle, &attr), HI_ERR_RGN_UNEXIST) << "region " << handle;
            const std::string name = " " + std::to_string(handle);
            const auto destroyed = std::find(calls.begin(), calls.end(), "HI_MPI_RGN_Destroy" + name);
            ASSERT_NE(destroyed, calls.end()) << "region " << handle << " not destroyed";
            const auto last =
                std::find_if(std::make_reverse_iterator(destroyed), calls.rend(), [&](const std::string& c) {
                    return c == "HI_MPI_RGN_AttachToChn" + name || c == "HI_MPI_RGN_DetachFromChn" + name;
                });
            EXPECT_TRUE(last == calls.rend() || *last == "HI_MPI_RGN_DetachFromChn" + name)
                << "region " << handle << " destroyed attached";
            for (auto after = destroyed + 1; after != calls.end(); ++after) {
                const bool onIt = after->rfind("HI_MPI_RGN_", 0) == 0 && after->size() > name.size() &&
                                  after->compare(after->size() - name.size(), name.size(), name) == 0;
                EXPECT_FALSE(onIt) << *after << " after region " << handle << " was destroyed";
            }
        }
    }

    // The journalled calls on regions.
    static std::vector<std::string> RegionCalls()
    {
        std::vector<std::string> calls = BoardSocJournal();
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [](const std::string& c) { return c.rfind("HI_MPI_RGN_", 0) != 0; }),
                    calls.end());
        return calls;
    }
    // The kernel id of this process's thread called name, or 0.
    static long TaskNamed(const std::string& name)
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string text;
            if (std::getline(comm, text) && text == name) {
                return std::stol(task.path().filename().string());
            }
        }
        return 0;
    }
    // Whether thread tid sleeps, with no deadline, until thread `ending` has
    // ended: the kernel clears a thread's id word at its exit and wakes who
    // waits on it, and a join waits on that word while it still holds the
    // id. Read from the system call tid is blocked in: number, arguments.
    static bool WaitsForTheEndOf(long tid, long ending)
    {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        long number = -1;
        unsigned long word = 0, op = 0, expected = 0, timeout = 1;
        in >> number >> std::hex >> word >> op >> expected >> timeout;
        const unsigned long command = op & FUTEX_CMD_MASK;
        return !in.fail() && number == SYS_futex && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET) &&
               expected == static_cast<unsigned long>(ending) && timeout == 0;
    }

    CFakeOsdStore* m_store = nullptr;
    COrvOSD* m_osd = nullptr;
};

}  // namespace

TEST(OsdValues, TimingValuesAreClampedWhereUsed)
{
    struct {
        s32 refresh, period;
    } periods[] = {{0, 400}, {-5, 400}, {10, 20}, {3, 66}, {200, 1}, {201, 1}, {INT_MAX, 1}, {INT_MIN, 400}};
    for (const auto& c : periods) {
        EXPECT_EQ(g_OsdLoopPeriod(c.refresh), c.period) << "REFRESH " << c.refresh;
    }
    EXPECT_EQ(g_OsdClampMinutes(-1), 0);
    EXPECT_EQ(g_OsdClampMinutes(1440), 1440);
    EXPECT_LE(60ll * g_OsdClampMinutes(INT_MAX), static_cast<long long>(UINT_MAX) / 2) << "no overflow of the seconds";

    struct {
        s32 v, even;
    } evens[] = {{29, 30}, {30, 30}, {-3, 0}, {-1, 2}, {0, 0}, {INT_MAX, INT_MAX - 1}, {INT_MIN, INT_MIN}};
    for (const auto& c : evens) {
        EXPECT_EQ(g_OsdMakeEven(c.v), c.even) << c.v;
    }
}

TEST_F(OsdTest, FreshObjectWithEverythingOffShowsNothing)
{
    Create();
    WaitPasses();
    EXPECT_FALSE(Attached(0));
    EXPECT_FALSE(Attached(1));
    SIZE_S logo = RegionSize(1);
    EXPECT_EQ(logo.u32Width, 76u);
    EXPECT_EQ(logo.u32Height, 68u);
    EXPECT_GE(g_OsdSemId, 0);
    // the missing info file reads as the smallest banner
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 720);
    EXPECT_EQ(m_osd->GetMsgPictureHeight(), 30);
}

// Only a region that is shown is detached: a healthy start and release of a
// channel whose overlays are off log no failed call, while a detach that
// really fails is still reported with its own text.
TEST_F(OsdTest, ReleaseDetachesOnlyWhatIsShown)
{
    ASSERT_EQ(LogToFile(), 0);
    Create();
    WaitPasses();
    m_osd->Release();
    m_osd = nullptr;
    EXPECT_EQ(Log().find("HI_MPI_"), std::string::npos) << Log();

    WriteLogo(0, 76, 68, 0xFF0000);
    m_store->osd[0].logo.ENABLE = 1;
    Create();
    WaitPasses();
    ASSERT_TRUE(Attached(1));
    BoardSocFailCall("HI_MPI_RGN_DetachFromChn", HI_ERR_RGN_NOT_PERM, 1);
    m_osd->Release();
    m_osd = nullptr;
    EXPECT_NE(Log().find("HI_MPI_RGN_DetachFromChn fail! handle=1"), std::string::npos) << Log();
}

TEST_F(OsdTest, EnabledOverlaysAreAttachedWithTheirAttributes)
{
    WriteBanner(0, 2000, 29);
    WriteLogo(0, 75, 67, 0xFF0000);  // red
    ST_OSD_PARAM_T& msg = m_store->osd[0].msg;
    msg.ENABLE = 1;
    msg.W = 721;  // odd: the region is made even, the SoC refuses odd sizes
    msg.Y = 501;
    msg.FGALPHA = 100;
    ST_OSD_PARAM_T& logo = m_store->osd[0].logo;
    logo.ENABLE = 1;
    logo.X = 101;
    logo.Y = 99;
    logo.W = 75;
    logo.H = 67;
    logo.FGALPHA = 127;
    Create();
    WaitPasses();

    RGN_CHN_ATTR_S attr{};
    ASSERT_TRUE(Attached(0, &attr)) << "the banner";
    EXPECT_TRUE(attr.bShow);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stPoint.s32X, 0);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stPoint.s32Y, 502);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.u32FgAlpha, 200u);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.u32Layer, 0u);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stInvertColor.stInvColArea.u32Width, 16u);
    SIZE_S banner = RegionSize(0);
    EXPECT_EQ(banner.u32Width, 722u);
    EXPECT_EQ(banner.u32Height, 30u);
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 2000);

    ASSERT_TRUE(Attached(1, &attr)) << "the logo";
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stPoint.s32X, 102);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stPoint.s32Y, 100);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.u32FgAlpha, 254u);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.u32Layer, 1u);
    EXPECT_EQ(attr.unChnAttr.stOverlayChn.stInvertColor.stInvColArea.u32Width, 32u);
    SIZE_S size = RegionSize(1);
    EXPECT_EQ(size.u32Width, 76u);
    EXPECT_EQ(size.u32Height, 68u);

    // The logo's canvas holds the picture, opaque red; the column the odd
    // picture lacks stays clear.
    Send(ORV_MSG_PAUSE_OSD, nullptr);
    WaitPasses();
    RGN_CANVAS_INFO_S canvas{};
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(1, &canvas), HI_SUCCESS);
    const u16* pixels = static_cast<const u16*>(canvas.pVirtAddr);
    EXPECT_EQ(pixels[0], 0xFC00);
    EXPECT_EQ(pixels[66 * 76 + 74], 0xFC00);
    EXPECT_EQ(pixels[75] & 0x8000, 0);
}

TEST_F(OsdTest, ScheduleFollowsTheSecondCounter)
{
    WriteLogo(0, 76, 68, 0x00FF00);
    Create();
    WaitPasses();
    // DISPTIME 5, DISPINTERVAL 2: 300 s shown, 120 s detached, shown again.
    ST_OSD_PARAM_T logo = m_store->osd[0].logo;
    logo.ENABLE = 1;
    logo.DISPTIME = 5;
    logo.DISPINTERVAL = 2;
    Tick(7);
    Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo);
    WaitPasses();
    ST_OSD_SCHEDULE_T s = m_osd->GetSchedule(ORV_OSD_LOGO);
    EXPECT_EQ(s.state, ORV_OSD_SHOWING);
    EXPECT_EQ(s.mark, 7u);
    EXPECT_TRUE(Attached(1));

    Tick(299);
    WaitPasses();
    EXPECT_EQ(m_osd->GetSchedule(ORV_OSD_LOGO).state, ORV_OSD_SHOWING) << "one second short";
    Tick(1);
    WaitPasses();
    s = m_osd->GetSchedule(ORV_OSD_LOGO);
    EXPECT_EQ(s.state, ORV_OSD_PAUSED);
    EXPECT_EQ(s.mark, 307u + 120u);
    EXPECT_FALSE(Attached(1));

    Tick(120);
    WaitPasses();
    s = m_osd->GetSchedule(ORV_OSD_LOGO);
    EXPECT_EQ(s.state, ORV_OSD_SHOWING);
    EXPECT_EQ(s.mark, 427u) << "counted from the planned resume second";
    EXPECT_TRUE(Attached(1));

    // A new logo during the pause is loaded and shown at once.
    Tick(300);
    WaitPasses();
    ASSERT_EQ(m_osd->GetSchedule(ORV_OSD_LOGO).state, ORV_OSD_PAUSED);
    ASSERT_FALSE(Attached(1));
    logo.changed = 1;
    Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo);
    WaitPasses();
    EXPECT_TRUE(Attached(1));
    EXPECT_EQ(m_osd->GetSchedule(ORV_OSD_LOGO).state, ORV_OSD_PAUSED);

    // Schedule changes: DISPTIME or ENABLE 0 stops, both set starts again.
    struct {
        const char* what;
        s32 enable, disptime, dispinterval, state;
        bool attached;
    } changes[] = {
        {"DISPTIME 0", 1, 0, 2, ORV_OSD_STOPPED, false},
        {"shown again", 1, 5, 2, ORV_OSD_SHOWING, true},
        {"ENABLE 0", 0, 5, 2, ORV_OSD_STOPPED, false},
        {"never pauses", 1, 1, 0, ORV_OSD_SHOWING, true},
        {"huge minutes", 1, INT_MAX, INT_MAX, ORV_OSD_SHOWING, true},
    };
    for (const auto& c : changes) {
        logo.ENABLE = c.enable;
        logo.DISPTIME = c.disptime;
        logo.DISPINTERVAL = c.dispinterval;
        Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo);
        WaitPasses();
        EXPECT_EQ(m_osd->GetSchedule(ORV_OSD_LOGO).state, c.state) << c.what;
        EXPECT_EQ(Attached(1), c.attached) << c.what;
    }
    Tick(100000);
    WaitPasses();
    EXPECT_EQ(m_osd->GetSchedule(ORV_OSD_LOGO).state, ORV_OSD_SHOWING) << "huge minutes do not wrap";
}

TEST_F(OsdTest, BannerScrollsFourColumnsAPassAndWraps)
{
    WriteBanner(0, 2000, 30);
    ST_OSD_PARAM_T& msg = m_store->osd[0].msg;
    msg.ENABLE = 1;
    msg.W = 720;
    msg.REFRESH = 1000;  // clamped to 200: one pass a millisecond
    Create();
    EXPECT_EQ(m_osd->GetLoopPeriod(), 1);
    s32 highest = 0;
    bool wrapped = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!wrapped && std::chrono::steady_clock::now() < until) {
        s32 offset = m_osd->GetScrollOffset();
        ASSERT_EQ(offset % 4, 0);
        ASSERT_LE(offset, 1280) << "columns past the picture";
        wrapped = offset < highest && highest >= 1200;
        highest = std::max(highest, offset);
    }
    EXPECT_TRUE(wrapped) << "highest offset " << highest;

    // REFRESH 0: a still banner from column W, redrawn every 400 ms.
    msg.REFRESH = 0;
    Send(ORV_MSG_SET_OSD_MSG_PARAM, &msg);
    EXPECT_EQ(m_osd->GetLoopPeriod(), 400);
    WaitPasses();
    EXPECT_EQ(m_osd->GetScrollOffset(), 720);
}

TEST_F(OsdTest, PauseStopsAllWorkAndResumeRereadsTheBanner)
{
    WriteBanner(1, 1500, 40);
    ST_OSD_PARAM_T& msg = m_store->osd[1].msg;
    msg.ATTRIBUTE = 1;  // the channel's own folder
    msg.ENABLE = 1;
    msg.W = 720;
    Create(1);
    WaitPasses();
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 1500);
    EXPECT_EQ(RegionSize(2).u32Height, 40u);

    Send(ORV_MSG_PAUSE_OSD, nullptr, 1);
    WaitPasses();
    s32 offset = m_osd->GetScrollOffset();
    ST_OSD_PARAM_T logo = m_store->osd[1].logo;
    logo.ENABLE = 1;
    Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo, 1);
    WaitPasses(5);
    EXPECT_EQ(m_osd->GetScrollOffset(), offset) << "no scrolling while paused";
    EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_LOGO).ENABLE, 0) << "no record applied while paused";

    // A message for the other channel is not this object's.
    Send(ORV_MSG_RESUME_OSD, nullptr, 0);
    WaitPasses();
    EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_LOGO).ENABLE, 0);

    // Resume without an info file: the smallest banner.
    std::filesystem::remove(m_root + "/mnt/mtd/osd/msg/1/info");
    Send(ORV_MSG_PAUSE_OSD, nullptr, 1);
    Send(ORV_MSG_RESUME_OSD, nullptr, 1);
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 720);
    EXPECT_EQ(m_osd->GetMsgPictureHeight(), 30);
    WaitPasses();
    EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_LOGO).ENABLE, 1);

    // Resume with a new banner: its size, scrolled from its start, and its
    // own pixels drawn, though its record is the one applied before.
    Send(ORV_MSG_PAUSE_OSD, nullptr, 1);
    WriteBanner(1, 1600, 50, [](int, int) { return 0xFF0000u; });  // red
    Send(ORV_MSG_RESUME_OSD, nullptr, 1);
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 1600);
    EXPECT_EQ(m_osd->GetMsgPictureHeight(), 50);
    WaitPasses();
    Send(ORV_MSG_PAUSE_OSD, nullptr, 1);
    WaitPasses();
    EXPECT_EQ(RegionSize(2).u32Height, 50u);
    RGN_CANVAS_INFO_S canvas{};
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(2, &canvas), HI_SUCCESS);
    const u16* pixels = static_cast<const u16*>(canvas.pVirtAddr);
    EXPECT_EQ(pixels[0], 0xFC00) << "the banner shows the picture drawn before";
    EXPECT_EQ(pixels[49 * (canvas.u32Stride / 2) + 719], 0xFC00);
}

// The renderer draws the banner again while its schedule has it paused
// (DISPINTERVAL set): when it is shown again, it shows the new picture.
TEST_F(OsdTest, BannerDrawnDuringItsPauseIsShownWhenItResumes)
{
    WriteBanner(0, 1500, 40);  // blue, then green
    ST_OSD_PARAM_T& msg = m_store->osd[0].msg;
    msg.ENABLE = 1;
    msg.W = 720;
    msg.DISPTIME = 1;
    msg.DISPINTERVAL = 1;
    Create();
    WaitPasses();
    ASSERT_TRUE(Attached(0));
    Tick(60);
    WaitPasses();
    ASSERT_EQ(m_osd->GetSchedule(ORV_OSD_MSG).state, ORV_OSD_PAUSED);
    ASSERT_FALSE(Attached(0));

    // the renderer's round: pause, the new picture, resume
    Send(ORV_MSG_PAUSE_OSD, nullptr);
    WriteBanner(0, 1600, 50, [](int, int) { return 0xFF0000u; });  // red
    Send(ORV_MSG_RESUME_OSD, nullptr);
    WaitPasses();
    EXPECT_FALSE(Attached(0)) << "shown during its pause";

    Tick(60);
    WaitPasses();
    ASSERT_EQ(m_osd->GetSchedule(ORV_OSD_MSG).state, ORV_OSD_SHOWING);
    EXPECT_TRUE(Attached(0));
    Send(ORV_MSG_PAUSE_OSD, nullptr);
    WaitPasses();
    EXPECT_EQ(RegionSize(0).u32Height, 50u);
    RGN_CANVAS_INFO_S canvas{};
    ASSERT_EQ(HI_MPI_RGN_GetCanvasInfo(0, &canvas), HI_SUCCESS);
    const u16* pixels = static_cast<const u16*>(canvas.pVirtAddr);
    EXPECT_EQ(pixels[0], 0xFC00) << "the banner shows the picture drawn before its pause";
    EXPECT_EQ(pixels[49 * (canvas.u32Stride / 2) + 719], 0xFC00);
}

TEST_F(OsdTest, SharedBannerOfChannelOneComesFromFolderZero)
{
    WriteBanner(0, 1800, 36);
    ST_OSD_PARAM_T& msg = m_store->osd[1].msg;
    msg.ATTRIBUTE = 0;
    msg.ENABLE = 1;
    msg.W = 640;
    Create(1);
    WaitPasses();
    EXPECT_EQ(m_osd->GetMsgPictureWidth(), 1800);
    EXPECT_TRUE(Attached(2) == false) << "channel 1 draws on group 1";
    RGN_CHN_ATTR_S attr{};
    const MPP_CHN_S group1 = {HI_ID_VPSS, 1, 0};
    EXPECT_EQ(HI_MPI_RGN_GetDisplayAttr(2, &group1, &attr), HI_SUCCESS);
    EXPECT_EQ(RegionSize(2).u32Height, 36u);
}

// A record is what its fields say: bytes a sender leaves after the NUL of
// its file name are no change, so the logo is loaded once, not again on
// every pass.
TEST_F(OsdTest, BytesAfterATextsEndAreNoChange)
{
    WriteLogo(0, 76, 68, 0x0000FF);
    ST_OSD_PARAM_T& stored = m_store->osd[0].logo;
    stored.ENABLE = 1;
    Create();
    WaitPasses();
    ASSERT_TRUE(Attached(1));

    ST_OSD_PARAM_T logo = stored;
    size_t end = strlen(logo.FILE);
    memset(logo.FILE + end + 1, 'x', sizeof(logo.FILE) - end - 1);
    memset(logo.INFO, 'y', sizeof(logo.INFO));
    logo.INFO[7] = '\0';
    logo.changed = 1;  // as the upload sends it: load the picture again
    BoardSocClearJournal();
    Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo);
    WaitPasses();
    EXPECT_EQ(CountCalls("HI_MPI_RGN_DetachFromChn"), 1) << "the record received is applied once";
    BoardSocClearJournal();
    WaitPasses(5);
    EXPECT_EQ(CountCalls("HI_MPI_RGN_DetachFromChn"), 0) << "the logo is reloaded on every pass";
    EXPECT_EQ(CountCalls("HI_MPI_RGN_AttachToChn"), 0);
    EXPECT_TRUE(Attached(1));
}

// While the thread reads a picture, the main thread hands records over at
// once: a logo file that is slow to read (here a pipe nobody writes yet)
// does not hold the module.
TEST_F(OsdTest, ReadingAPictureDoesNotHoldTheModule)
{
    int writer = CreateReadingLogoFromPipe();
    ASSERT_GE(writer, 0) << "the thread does not read the logo";

    ST_OSD_PARAM_T msg = m_store->osd[0].msg;
    msg.Y = 200;
    std::atomic<bool> handedOver(false);
    std::thread main([&] {
        Send(ORV_MSG_SET_OSD_MSG_PARAM, &msg);
        handedOver.store(true);
    });
    for (int i = 0; i < 1000 && !handedOver.load(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(handedOver.load()) << "the main thread waits for the picture";
    // not a picture: the thread gives up on it and goes on
    EXPECT_EQ(write(writer, "XXXX", 4), 4);
    close(writer);
    main.join();
    WaitPasses();
    EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_MSG).Y, 200);
}

// A release while a pass is under way (here reading the logo from a pipe)
// waits for the pass to end before the regions go. The release must come to
// sleep, with no deadline, on the end of the OSD thread itself, and touch no
// region before; a release that sleeps on anything else, or gives up after a
// while, goes on to the regions and is caught by the journal.
TEST_F(OsdTest, ReleaseWaitsForThePassUnderWay)
{
    int writer = CreateReadingLogoFromPipe();
    ASSERT_GE(writer, 0) << "the thread does not read the logo";
    const long osdThread = TaskNamed("OSD-0");
    ASSERT_NE(osdThread, 0) << "no thread OSD-0";
    BoardSocClearJournal();
    COrvOSD* osd = m_osd;
    m_osd = nullptr;
    std::atomic<long> releaser(0);
    std::atomic<bool> released(false);
    std::thread release([&] {
        releaser.store(syscall(SYS_gettid));
        osd->Release();
        released.store(true);
    });
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!waiting && !released.load() && RegionCalls().empty() && std::chrono::steady_clock::now() < until) {
        waiting = releaser.load() != 0 && WaitsForTheEndOf(releaser.load(), osdThread);
        if (!waiting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // read after the wait was seen: all the release did before it is there
    const std::vector<std::string> early = RegionCalls();
    EXPECT_EQ(early, std::vector<std::string>()) << "regions touched while the pass was under way";
    EXPECT_FALSE(released.load()) << "the release did not wait for the pass";
    EXPECT_TRUE(waiting) << "the release does not wait for the OSD thread to end";
    // not a picture: the thread gives up on it and ends its pass
    EXPECT_EQ(write(writer, "XXXX", 4), 4);
    close(writer);
    release.join();
    ExpectReleasedInOrder();
}

// The thread scrolls and applies while the main thread sends records and the
// renderer's thread pauses and resumes: the last records sent are what the
// regions show; releasing joins the thread, so the regions and pictures it
// draws with are never freed under it, and detaches what is shown before the
// regions go.
TEST_F(OsdTest, ThreadAgainstMessagesAndRelease)
{
    ASSERT_EQ(LogToFile(), 0);
    WriteBanner(0, 2000, 30);
    WriteLogo(0, 76, 68, 0xFFFFFF);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ST_OSD_PARAM_T msg = m_store->osd[0].msg;
        msg.ENABLE = 1;
        msg.REFRESH = 200;
        m_store->osd[0].msg = msg;
        BoardSocClearJournal();
        Create();
        std::atomic<bool> stop(false);
        std::thread renderer([&] {
            int channel = 0;
            while (!stop.load()) {
                m_osd->OnMessage(ORV_MSG_PAUSE_OSD, nullptr, &channel);
                m_osd->OnMessage(ORV_MSG_RESUME_OSD, nullptr, &channel);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ST_OSD_PARAM_T logo = m_store->osd[0].logo;
        for (int i = 0; i < 40; i++) {
            logo.ENABLE = i % 2;
            msg.W = 640 + 2 * (i % 3);
            Send(ORV_MSG_SET_OSD_LOGO_PARAM, &logo);
            Send(ORV_MSG_SET_OSD_MSG_PARAM, &msg);
            Tick(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        stop.store(true);
        renderer.join();
        WaitPasses();
        EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_MSG).W, msg.W);
        EXPECT_EQ(m_osd->GetAppliedRecord(ORV_OSD_LOGO).ENABLE, logo.ENABLE);
        EXPECT_EQ(RegionSize(0).u32Width, static_cast<u32>(msg.W));
        EXPECT_TRUE(Attached(0));
        EXPECT_EQ(Attached(1), logo.ENABLE != 0);
        m_osd->Release();
        m_osd = nullptr;

        ExpectReleasedInOrder();
    }
    EXPECT_EQ(Log().find("HI_MPI_"), std::string::npos) << Log();
}

TEST_F(OsdTest, EncoderManagerOwnsOneOverlayPerChannel)
{
    ST_OSD_PARAM_T& logo = m_store->osd[1].logo;
    logo.ENABLE = 1;
    WriteLogo(1, 76, 68, 0xFF0000);
    COrvVencManage* manager = new COrvVencManage(&g_AppContext);
    for (RGN_HANDLE handle = 0; handle < 4; handle++) {
        RGN_ATTR_S attr{};
        EXPECT_EQ(HI_MPI_RGN_GetAttr(handle, &attr), HI_SUCCESS) << "region " << handle;
    }
    // a logo record for channel 1 reaches channel 1's overlay only
    ST_OSD_PARAM_T moved = logo;
    moved.X = 300;
    int channel = 1;
    manager->OnMessage(ORV_MSG_SET_OSD_LOGO_PARAM, &moved, &channel);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (manager->GetOverlay(1)->GetAppliedRecord(ORV_OSD_LOGO).X != 300 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(manager->GetOverlay(1)->GetAppliedRecord(ORV_OSD_LOGO).X, 300);
    EXPECT_EQ(manager->GetOverlay(0)->GetAppliedRecord(ORV_OSD_LOGO).X, m_store->osd[0].logo.X);
    manager->Release();
    RGN_ATTR_S attr{};
    EXPECT_EQ(HI_MPI_RGN_GetAttr(0, &attr), HI_ERR_RGN_UNEXIST) << "regions destroyed with the manager";
}
