// The board supervisor on a simulated board: HDMI input changes, the reset
// key, the router and its children, the status texts, the CPU load, the
// banner thread's debounce and locking, and its shutdown.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "../services/boardfixture.h"
#include "orvkv2.h"
#include "orvmsg.h"
#include "orvparam.h"
#include "orvupgrade.h"

namespace {

// A listed module that records what the supervisor broadcasts.
class CProbe : public COrvbase
{
public:
    explicit CProbe(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx) {}
    // Records only input-status broadcasts and OSD pause/resume broadcasts, copying the record
    // under the lock because the worker threads broadcast too. Every id is answered with 0.
    int OnMessage(int id, void* data, int* arg) override
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (id == ORV_MSG_SET_INPUT_STATUS) {
            inputs.push_back({*arg, *static_cast<LPST_INPUT_STATUS_T>(data)});
        } else if (id == ORV_MSG_PAUSE_OSD || id == ORV_MSG_RESUME_OSD) {
            osd.push_back({id, *arg});
        }
        return 0;
    }
    // Returns a copy taken under the lock, so a test can inspect it while workers are still
    // broadcasting.
    std::vector<std::pair<int, ST_INPUT_STATUS_T>> Inputs()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return inputs;
    }
    std::vector<std::pair<int, int>> Osd()
    {
        std::lock_guard<std::mutex> lock(lock_);
        return osd;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<int, ST_INPUT_STATUS_T>> inputs;
    std::vector<std::pair<int, int>> osd;
};

// Each test builds a fresh app context, event base and module list, with the probe listed first.
// The board member is constructed before SetUp runs.
class SupervisorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        // This is called before event_base_new so that the base is created with pthread locking,
        // since worker threads share it.
        evthread_use_pthreads();
        g_ResetAppContext(&ctx);
        // Messages the supervisor broadcasts go to every listed module, which is how the probe
        // sees them.
        ctx.dispatch = BroadcastMessage;
        ctx.eventBase = event_base_new();
        probe = new CProbe(&ctx);
        g_ModuleListAppend(probe);
    }
    void TearDown() override
    {
        // The supervisor is deleted first, which ends its workers (see the shutdown test), while
        // the probe and event base they may still use still exist. A test that never called Create
        // deletes a null pointer.
        delete kv2;
        while (COrvbase* m = g_ModuleListRemoveLast()) {
            m->Release();
        }
        event_base_free(ctx.eventBase);
    }
    // Workers off: the test drives the supervisor's steps itself.
    void Create(bool workers = false)
    {
        // The flag is set before the supervisor exists. Setting it to 1 later is also how the
        // shutdown test stops the workers.
        ctx.exitFlag = workers ? 0 : 1;
        kv2 = new COrv_kv2(&ctx);
    }
    std::string Pop()
    {
        // The buffer is 64 bytes, the size the bound test names for the web handler. Filling it
        // with 'x' makes an unterminated copy show up as trailing x's; an empty queue must still
        // come back as "".
        char text[64];
        memset(text, 'x', sizeof(text));
        kv2->OnMessage(ORV_MSG_POP_STATUS_TEXT, text, nullptr);
        return text;
    }
    template <typename T>
    T Get(int id, int channel = 0)
    {
        // The record is zeroed, so fields the supervisor leaves unset read as 0. The channel is
        // passed as the arg pointer.
        T record;
        memset(&record, 0, sizeof(record));
        kv2->OnMessage(id, &record, &channel);
        return record;
    }
    void SetOsdMessage(int channel, s32 attribute, u8 changed)
    {
        // This is a read-modify-write, so the record's other fields keep their stored values. INFO
        // is set to "banner N" so the channels can be told apart.
        ST_OSD_PARAM_T msg = Get<ST_OSD_PARAM_T>(ORV_MSG_GET_OSD_MSG_PARAM, channel);
        msg.ATTRIBUTE = attribute;
        msg.changed = changed;
        snprintf(msg.INFO, sizeof(msg.INFO), "banner %d", channel);
        kv2->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &msg, &channel);
    }

    CTestBoard board;
    ST_APP_CONTEXT_T ctx;
    CProbe* probe = nullptr;
    COrv_kv2* kv2 = nullptr;
};

TEST_F(SupervisorTest, InputChangesAreReportedOnce)
{
    Create();
    // With the board's default receiver files, the first tick sees a change on both channels.
    kv2->CheckVideoStatus();
    ASSERT_EQ(probe->Inputs().size(), 2u) << "the first tick reports both channels";
    EXPECT_EQ(Pop(), "Channel0 signal in, v:720P(25fps), a:48000Hz.\r\n");
    EXPECT_EQ(Pop(), "Channel1 signal in, v:720P(25fps), a:48000Hz.\r\n");

    kv2->CheckVideoStatus();
    EXPECT_EQ(probe->Inputs().size(), 2u) << "unchanged input reported again";
    EXPECT_EQ(kv2->StatusTextCount(), 0u);

    // it6801_1 feeds channel 0 and it6801_2 feeds channel 1. The test expects rate 59 to be
    // reported as 60 fps.
    board.Write("/dev/it6801_1", "signal=1 interlaced=0 width=1920 height=1080 rate=59 audio=44100\n");
    kv2->CheckVideoStatus();
    // The second tick sees nothing new, so the change is reported once: the broadcast count goes
    // from 2 to 3.
    kv2->CheckVideoStatus();
    auto inputs = probe->Inputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[2].first, 0);
    EXPECT_EQ(inputs[2].second.resolution, 5);
    EXPECT_EQ(inputs[2].second.fps, 60);
    EXPECT_EQ(inputs[2].second.audioSR, 44100);
    EXPECT_EQ(Get<ST_INPUT_STATUS_T>(ORV_MSG_GET_INPUT_STATUS, 0).resolution, 5) << "store not told";
    EXPECT_EQ(Pop(), "Channel0 signal in, v:1080P(60fps), a:44100Hz.\r\n");
    EXPECT_EQ(Pop(), "");

    struct Case {
        const char* name;
        const char* file;
        const char* status;
        const char* text;
    };
    // Each case starts from the state the previous one left. A receiver that answers error=1 is
    // reported as a loss.
    const Case cases[] = {
        {"signal lost", "/dev/it6801_2", "signal=0\n", "Channel1 signal loss.\r\n"},
        {"signal back", "/dev/it6801_2", "signal=1 height=576 rate=50 audio=48000\n",
         "Channel1 signal in, v:576P(50fps), a:48000Hz.\r\n"},
        {"status request fails", "/dev/it6801_1", "error=1\n", "Channel0 signal loss.\r\n"},
    };
    for (const auto& c : cases) {
        board.Write(c.file, c.status);
        kv2->CheckVideoStatus();
        EXPECT_EQ(Pop(), c.text) << c.name;
        EXPECT_EQ(Pop(), "") << c.name;
    }
    EXPECT_EQ(probe->Inputs().back().second.vloss, 1);
    // The count is 6: two from the first tick, one from the channel 0 change, and one from each of
    // the three cases.
    EXPECT_EQ(probe->Inputs().size(), 6u);
}

TEST_F(SupervisorTest, ReceiverThatDoesNotOpenReadsAsLoss)
{
    // With channel 1's receiver file removed, both ticks together still give only the two first
    // broadcasts, and channel 1 reads as lost.
    unlink(board.Path("/dev/it6801_2").c_str());
    Create();
    kv2->CheckVideoStatus();
    kv2->CheckVideoStatus();
    auto inputs = probe->Inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[1].first, 1);
    EXPECT_EQ(inputs[1].second.vloss, 1);
}

TEST_F(SupervisorTest, ResetKeyTenTicksRestoresTheFactorySettingsOnceSaved)
{
    Create();
    char name[] = "Studio 4";
    kv2->OnMessage(ORV_MSG_SET_DEVICE_NAME, name, nullptr);
    std::string folder = board.Path("/mnt/mtd/osd/msg/0");
    std::filesystem::create_directories(folder);
    // This banner image lets the test see that a factory restore removes the message folder.
    std::ofstream(folder + "/msg.bmp") << "BM";

    board.Write("/dev/ext_io", "pressed=1\n");
    for (int i = 0; i < 9; i++) {
        kv2->CheckResetKey();
    }
    // Releasing the key restarts the count, so after nine more pressed ticks nothing has been
    // restored.
    board.Write("/dev/ext_io", "pressed=0\n");
    kv2->CheckResetKey();
    board.Write("/dev/ext_io", "pressed=1\n");
    for (int i = 0; i < 9; i++) {
        kv2->CheckResetKey();
    }
    EXPECT_STREQ(Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).NAME, "Studio 4");
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(board.Count("wdt timeout 2"), 0);

    // the tenth tick, with a parameter file that cannot be written (a folder
    // holds the name it is written under): the unit stays as it was and
    // does not reboot into the same settings
    const std::string blocked = board.Path("/mnt/mtd/workparam_base.xml.tmp");
    // A directory at the temporary file's path makes the parameter write fail.
    std::filesystem::create_directories(blocked);
    kv2->CheckResetKey();
    EXPECT_STREQ(Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).NAME, "Studio 4");
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_EQ(board.Count("wdt timeout 2"), 0);

    std::filesystem::remove(blocked);
    // The failed tenth tick starts the count over: nine more ticks do nothing, and the tenth
    // restores the settings and removes the folder. The restore ends with a "wdt timeout 2"
    // journal entry.
    for (int i = 0; i < 9; i++) {
        kv2->CheckResetKey();
    }
    EXPECT_EQ(board.Count("wdt timeout 2"), 0);
    kv2->CheckResetKey();
    EXPECT_STRNE(Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).NAME, "Studio 4");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(board.Journal().back(), "wdt timeout 2");
}

TEST_F(SupervisorTest, RouterReachesEachChild)
{
    Create();
    // By default the network record has TYPE 1. Each request here is routed to the child that
    // holds that record.
    ST_NET_PARAM_T net = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
    EXPECT_EQ(net.TYPE, 1);
    strcpy(net.IP, "10.0.0.9");
    kv2->OnMessage(ORV_MSG_SET_NET_PARAM, &net, nullptr);
    EXPECT_STREQ(Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM).IP, "10.0.0.9");

    ST_INPUT_STATUS_T in;
    memset(&in, 0, sizeof(in));
    in.fps = 30;
    int ch = 1;
    // Input status is stored per channel; setting channel 1 leaves channel 0 at 0 fps.
    kv2->OnMessage(ORV_MSG_SET_INPUT_STATUS, &in, &ch);
    EXPECT_EQ(Get<ST_INPUT_STATUS_T>(ORV_MSG_GET_INPUT_STATUS, 1).fps, 30);
    EXPECT_EQ(Get<ST_INPUT_STATUS_T>(ORV_MSG_GET_INPUT_STATUS, 0).fps, 0);

    SetOsdMessage(1, 1, 1);
    EXPECT_STREQ(Get<ST_OSD_PARAM_T>(ORV_MSG_GET_OSD_MSG_PARAM, 1).INFO, "banner 1");
    EXPECT_EQ(Get<ST_STREAM_PROTOCOL_T>(ORV_MSG_GET_STREAM_PROTOCOL).HTTPPORT, 8080);

    // the upgrade module takes the request: a file too short for a header is
    // refused (stage 6, no reboot) and removed
    board.Write("/var/short.bin", "not an image");
    // The variable is static because a lambda without captures converts to the plain function
    // pointer the callback needs. It is atomic because the upgrade reports from another thread.
    static std::atomic<int> upgradeStage{-1};
    ST_UPGRADE_REQUEST_T up;
    memset(&up, 0, sizeof(up));
    strcpy(up.filePath, "/var/short.bin");
    up.progressCallback = [](int stage, double, void*, void*) { upgradeStage = stage; };
    EXPECT_EQ(kv2->OnMessage(ORV_MSG_START_UPGRADE, &up, nullptr), 0);
    EXPECT_TRUE(CTestBoard::WaitFor([] { return upgradeStage.load() == 6; }, kPatienceMs));
    // The test waits for the upgrade worker to stop before checking that the file is gone.
    EXPECT_TRUE(CTestBoard::WaitFor([&] { return !kv2->Upgrade()->IsRunning(); }, kPatienceMs));
    EXPECT_FALSE(std::filesystem::exists(board.Path("/var/short.bin")));
    // ids the supervisor does not serve
    for (int id : {9, 22, 23, 39, 65, 68, 99}) {
        // Ids the supervisor does not serve are answered with 0 and do not trigger a reboot.
        EXPECT_EQ(kv2->OnMessage(id, nullptr, nullptr), 0) << id;
    }
    EXPECT_EQ(board.Count("wdt timeout 2"), 0);
    kv2->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    EXPECT_EQ(board.Journal().back(), "wdt timeout 2");
}

TEST_F(SupervisorTest, StatusTextQueueIsBoundedAndCopiedWithABound)
{
    Create();
    EXPECT_EQ(Pop(), "");
    // Seventy pushes into a 64-entry queue drop the 70 - 64 = 6 oldest, so the first pop returns
    // "text 6".
    for (int i = 0; i < 70; i++) {
        std::string text = "text " + std::to_string(i);
        kv2->OnMessage(ORV_MSG_PUSH_STATUS_TEXT, &text[0], nullptr);
    }
    EXPECT_EQ(kv2->StatusTextCount(), 64u);
    EXPECT_EQ(Pop(), "text 6") << "the oldest texts make room";
    while (kv2->StatusTextCount() > 1) {
        Pop();
    }
    EXPECT_EQ(Pop(), "text 69");

    // A 300-character text comes out as 63 characters plus a terminator, so byte 64 of the 80-byte
    // buffer keeps its '#'.
    std::string longText(300, 'L');
    kv2->OnMessage(ORV_MSG_PUSH_STATUS_TEXT, &longText[0], nullptr);
    char out[80];
    memset(out, '#', sizeof(out));
    kv2->OnMessage(ORV_MSG_POP_STATUS_TEXT, out, nullptr);
    EXPECT_EQ(strlen(out), 63u);
    EXPECT_EQ(out[64], '#') << "wrote past the web handler's 64 bytes";
}

TEST_F(SupervisorTest, CpuLoadKeepsTheLastValueWhenItCannotBeRead)
{
    Create();
    std::string a = board.Path("/cpu-a");
    std::string b = board.Path("/cpu-b");
    std::ofstream(a) << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3\n";
    std::ofstream(b) << "cpu  200 0 200 1400 0 0 0 0 0 0\n";
    auto cpu = [&] { return Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).CPU; };
    // One direct timer pass reads the stat file at the given path, with no event loop running.
    auto tick = [&](const std::string& path) {
        kv2->SetCpuStatPath(path);
        kv2->DelayTaskFunc(-1, EV_TIMEOUT);
    };
    tick(a);
    tick(b);
    // From a to b, user and system each rise by 100 and idle by 600, for a total of 800. The load
    // is therefore 200 / 800 = 0.25.
    EXPECT_DOUBLE_EQ(cpu(), 200.0 / 800.0);

    struct Case {
        const char* name;
        std::string even;
        std::string odd;
    };
    // Each case ends on a sample that yields no new value, so the load keeps the 0.25 from the
    // pair above.
    const Case cases[] = {
        {"file missing", board.Path("/none"), b},
        {"counters did not move", b, b},
        {"not a stat line", a, board.Path("/dev/ext_io")},
    };
    for (const auto& c : cases) {
        tick(c.even);
        tick(c.odd);
        EXPECT_DOUBLE_EQ(cpu(), 0.25) << c.name;
    }
}

TEST_F(SupervisorTest, BannerRenderedOnTheSecondPassThatSeesTheChange)
{
    Create();
    auto changed = [&](int ch) { return kv2->Param()->IsOsdMessageChanged(ch); };

    SetOsdMessage(0, 1, 1);
    // The first pass that sees a change only notes it: nothing is rendered and the flag stays set.
    kv2->RenderChangedMessages();
    EXPECT_TRUE(probe->Osd().empty());
    EXPECT_TRUE(changed(0));
    // The second pass renders the banner between a pause and a resume on its channel. It clears
    // the flag both in the parameter store and in the stored record.
    kv2->RenderChangedMessages();
    EXPECT_EQ(probe->Osd(), (std::vector<std::pair<int, int>>{{ORV_MSG_PAUSE_OSD, 0}, {ORV_MSG_RESUME_OSD, 0}}));
    EXPECT_FALSE(changed(0));
    EXPECT_EQ(Get<ST_OSD_PARAM_T>(ORV_MSG_GET_OSD_MSG_PARAM, 0).changed, 0);

    // a pass without a change restarts the count
    kv2->RenderChangedMessages();
    SetOsdMessage(1, 0, 1);
    SetOsdMessage(0, 0, 0);
    // This is the first pass to see channel 1's change, so nothing is rendered yet.
    kv2->RenderChangedMessages();
    EXPECT_EQ(probe->Osd().size(), 2u);
    // With both records at attribute 0, rendering channel 1's change pauses and resumes both
    // channels.
    kv2->RenderChangedMessages();
    // a shared banner: both channels paused around the one rendering
    auto osd = probe->Osd();
    std::vector<std::pair<int, int>> expected = {{ORV_MSG_PAUSE_OSD, 0},  {ORV_MSG_RESUME_OSD, 0},
                                                 {ORV_MSG_PAUSE_OSD, 0},  {ORV_MSG_PAUSE_OSD, 1},
                                                 {ORV_MSG_RESUME_OSD, 0}, {ORV_MSG_RESUME_OSD, 1}};
    EXPECT_EQ(osd, expected);
    EXPECT_FALSE(changed(1));
}

// The web handler writes banner records on the main thread while the C2P
// thread reads and clears them.
TEST_F(SupervisorTest, BannerWritesAndTheC2PThreadAreSerialised)
{
    // With workers on, the main thread edits alternate channels every 2 ms for 1.5 s while the
    // worker thread reads and clears the same records.
    Create(true);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int i = 0;
    while (std::chrono::steady_clock::now() < end) {
        SetOsdMessage(i % 2, 1, 1);
        i++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // once the edits stop, the thread renders and clears what is left
    EXPECT_TRUE(CTestBoard::WaitFor(
        [&] { return !kv2->Param()->IsOsdMessageChanged(0) && !kv2->Param()->IsOsdMessageChanged(1); }, kPatienceMs));
    EXPECT_FALSE(probe->Osd().empty());
}

TEST_F(SupervisorTest, WorkersAreJoinedQuicklyAtShutdown)
{
    // The simulated DHCP client answers only after a 30 s delay.
    board.Write("/sim/dhcp.env", "ip=192.168.1.100\nsubnet=255.255.255.0\nrouter=192.168.1.1\nlease=60\ndelay=30\n");
    Create(true);
    ST_NET_PARAM_T net = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
    // TYPE 0 makes the network thread issue one DHCP request for eth0, which the test waits for.
    net.TYPE = 0;
    kv2->OnMessage(ORV_MSG_SET_NET_PARAM, &net, nullptr);
    // the network thread reaches the store through the bus
    g_ModuleListAppend(kv2);
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc request eth0") == 1; }, kPatienceMs));
    // The flag is raised and the supervisor is unlisted before it is deleted, so broadcasts stop
    // reaching it. The destructor must then end the workers, with the DHCP client still pending,
    // rather than wait for them.
    ctx.exitFlag = 1;
    g_ModuleListRemoveLast();
    auto t0 = std::chrono::steady_clock::now();
    delete kv2;
    kv2 = nullptr;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // the DHCP client would answer after 30 s: ended, not waited for (10 s
    // leave a busy machine room and still tell the two apart)
    EXPECT_LT(ms, 10000);
    // A clean shutdown leaves "wdt disable" as the last journal entry.
    EXPECT_EQ(board.Journal().back(), "wdt disable");
}

TEST_F(SupervisorTest, RebootStopsTheNetworkThread)
{
    Create(true);
    g_ModuleListAppend(kv2);
    // The network thread's eth0 link checks show up as SIOCETHTOOL journal entries.
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.CountPrefix("eth0 SIOCETHTOOL") >= 1; }, kPatienceMs));
    kv2->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    // it ends at its next turn, however late a busy machine runs that turn
    EXPECT_TRUE(CTestBoard::WaitFor([] { return !CTestBoard::ThreadRuns("network"); }, kPatienceMs));
    int checks = board.CountPrefix("eth0 SIOCETHTOOL");
    // The 1.3 s wait shows that no further link checks happen once the thread has ended. The
    // reboot is journaled exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(board.CountPrefix("eth0 SIOCETHTOOL"), checks);
    EXPECT_EQ(board.Count("wdt timeout 2"), 1);
    // The supervisor is unlisted before TearDown deletes it.
    g_ModuleListRemoveLast();
}

}  // namespace
