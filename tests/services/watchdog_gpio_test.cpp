// The watchdog and LED modules on a simulated board: the requests they make,
// the feeding interval, the reboot request from another thread, the LED pins
// and the running-channel mask.

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <linux/watchdog.h>
#include <sys/stat.h>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "boarddevice.h"
#include "boardfixture.h"
#include "nofreedescriptors.h"
#include "orvgpio.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvwatchdog.h"
#include "sdklog.h"

namespace {

class ServicesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        evthread_use_pthreads();
        g_ResetAppContext(&ctx);
        ctx.eventBase = event_base_new();
        ASSERT_NE(ctx.eventBase, nullptr);
    }
    void TearDown() override { event_base_free(ctx.eventBase); }
    std::vector<std::string> Lines(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : board.Journal()) {
            if (l.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    CTestBoard board;
    ST_APP_CONTEXT_T ctx;
};

TEST_F(ServicesTest, WatchdogArmsFeedsAndDisables)
{
    auto* wdt = new COrvwatchdog(&ctx);
    EXPECT_EQ(Lines("wdt"), (std::vector<std::string>{"wdt enable", "wdt timeout 50", "wdt keepalive"}));
    EXPECT_EQ(wdt->KeepAliveInterval(), 30);
    wdt->KeepAlive();
    EXPECT_EQ(wdt->KeepAliveInterval(), 30);
    delete wdt;
    EXPECT_EQ(Lines("wdt"), (std::vector<std::string>{"wdt enable", "wdt timeout 50", "wdt keepalive", "wdt keepalive",
                                                      "wdt disable"}));
}

TEST_F(ServicesTest, WatchdogKeepAliveRunsFromTheEventLoop)
{
    COrvwatchdog wdt(&ctx);
    // the armed timer fires on the loop; waiting 30 s is not needed to see it
    event_base_loop(ctx.eventBase, EVLOOP_NONBLOCK);
    EXPECT_EQ(board.Count("wdt keepalive"), 1);
    WatchdogTimerCallback(-1, EV_TIMEOUT, &wdt);
    EXPECT_EQ(board.Count("wdt keepalive"), 2);
}

TEST_F(ServicesTest, RebootStopsTheFeedingAndShortensTheTimeout)
{
    auto* wdt = new COrvwatchdog(&ctx);
    wdt->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    EXPECT_EQ(board.Count("sync"), 1);
    EXPECT_EQ(board.Journal().back(), "wdt timeout 2");
    EXPECT_EQ(wdt->KeepAliveInterval(), 0);
    wdt->KeepAlive();
    wdt->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);  // asked twice: once is enough
    EXPECT_EQ(board.Journal().back(), "wdt timeout 2");
    EXPECT_EQ(board.Count("wdt keepalive"), 1);
    delete wdt;
    // a clean exit within the 2 s leaves the reset armed
    EXPECT_EQ(board.Journal().back(), "wdt timeout 2");
    EXPECT_EQ(board.Count("wdt disable"), 0);
}

// The upgrade thread asks for the reboot while the main loop keeps feeding.
TEST_F(ServicesTest, RebootFromAnotherThreadWhileTheLoopFeeds)
{
    auto* wdt = new COrvwatchdog(&ctx);
    std::atomic<bool> done{false};
    std::thread upgrade([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wdt->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
        done = true;
    });
    while (!done) {
        WatchdogTimerCallback(-1, EV_TIMEOUT, wdt);
        event_base_loop(ctx.eventBase, EVLOOP_NONBLOCK);
    }
    upgrade.join();
    int fed = board.Count("wdt keepalive");
    WatchdogTimerCallback(-1, EV_TIMEOUT, wdt);
    EXPECT_EQ(board.Count("wdt keepalive"), fed);
    delete wdt;
    auto lines = Lines("wdt");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "wdt timeout 2");
    EXPECT_EQ(board.Count("wdt disable"), 0);
}

// A failing keep-alive resets the board 50 s later: the log shows when the
// streak began and when it ended, once each.
TEST_F(ServicesTest, FailingKeepAliveIsLoggedOncePerStreak)
{
    const std::string conf = board.Path("/sdklog.test.conf");
    std::ofstream(conf) << "[formats]\nplain = \"%V %m%n\"\n[rules]\nsdk.DEBUG \"" << board.Path("/sdk.log")
                        << "\"; plain\n";
    ASSERT_EQ(SdkLogInit(conf.c_str()), 0);
    auto count = [&](const std::string& text) {
        const std::string log = board.Read("/sdk.log");
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    COrvwatchdog wdt(&ctx);
    for (int streak = 0; streak < 2; ++streak) {
        board.Write("/sim/faults", "wdt WDIOC_KEEPALIVE\n");
        for (int i = 0; i < 3; ++i) {
            wdt.KeepAlive();
        }
        EXPECT_EQ(wdt.KeepAliveInterval(), 30);  // still trying on schedule
        board.Write("/sim/faults", "");
        wdt.KeepAlive();
        wdt.KeepAlive();
    }
    EXPECT_EQ(board.Count("wdt keepalive failed"), 6);
    EXPECT_EQ(count("ERROR watchdog keep-alive failed: Input/output error"), 2);
    EXPECT_EQ(count("ERROR watchdog keep-alive works again after 3 failed"), 2);
}

// The countdown the board's supervisor reads to reset the program, as
// "armed timeout deadline" (deadline in ms of the monotonic clock).
struct Countdown {
    bool armed = false;
    int timeout = 0;
    long long deadline = 0;
};

Countdown ReadCountdown(const CTestBoard& board)
{
    Countdown c;
    std::istringstream in(board.Read("/state/watchdog"));
    for (std::string kv; in >> kv;) {
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq), value = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (key == "armed") {
            c.armed = value == "1";
        } else if (key == "timeout") {
            c.timeout = std::stoi(value);
        } else if (key == "deadline") {
            c.deadline = std::stoll(value);
        }
    }
    return c;
}

long long MonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline is the moment of the request plus the timeout: it lies
// between the timeout counted from before the request and from after it.
void ExpectCountdown(const CTestBoard& board, const char* what, int seconds, long long before, long long after)
{
    SCOPED_TRACE(what);
    Countdown c = ReadCountdown(board);
    EXPECT_TRUE(c.armed);
    EXPECT_EQ(c.timeout, seconds);
    EXPECT_GE(c.deadline, before + 1000LL * seconds);
    EXPECT_LE(c.deadline, after + 1000LL * seconds);
}

// Each feed starts the countdown again from 50 s; a failed feed does not;
// the reboot request leaves 2 s with no feeding, and the exit after it
// leaves the countdown running, as the hardware would reset the board.
TEST_F(ServicesTest, WatchdogCountdownFollowsFeedsAndReboot)
{
    long long before = MonotonicMs();
    auto* wdt = new COrvwatchdog(&ctx);
    ExpectCountdown(board, "armed", 50, before, MonotonicMs());

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    before = MonotonicMs();
    wdt->KeepAlive();
    ExpectCountdown(board, "fed", 50, before, MonotonicMs());

    long long fed = ReadCountdown(board).deadline;
    board.Write("/sim/faults", "wdt WDIOC_KEEPALIVE\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wdt->KeepAlive();
    EXPECT_EQ(ReadCountdown(board).deadline, fed);
    board.Write("/sim/faults", "");

    before = MonotonicMs();
    wdt->OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    long long after = MonotonicMs();
    ExpectCountdown(board, "reboot", 2, before, after);
    long long reset = ReadCountdown(board).deadline;
    wdt->KeepAlive();
    delete wdt;
    ExpectCountdown(board, "exit after the reboot", 2, before, after);
    EXPECT_EQ(ReadCountdown(board).deadline, reset);
}

// A flood of connections has taken every descriptor of the program: the
// watchdog is still fed, as the real device would be, and the board stays up
// until the program itself stalls.
TEST_F(ServicesTest, WatchdogIsFedWithNoFreeDescriptor)
{
    COrvwatchdog wdt(&ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long long before = MonotonicMs();
    {
        CNoFreeDescriptors exhausted;
        ASSERT_TRUE(exhausted.ok);
        for (int feed = 0; feed < 3; ++feed) {
            wdt.KeepAlive();
        }
    }
    ExpectCountdown(board, "fed without a free descriptor", 50, before, MonotonicMs());
}

// A request whose countdown cannot be shown (here its spare file is a
// folder) did not reach the watchdog: it fails, and the countdown stays.
TEST_F(ServicesTest, WatchdogRequestThatCannotBeShownFails)
{
    ASSERT_EQ(mkdir(board.Path("/state/watchdog.tmp").c_str(), 0755), 0);
    int fd = BoardOpen("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        int options;
    };
    const Case cases[] = {{"enable", WDIOS_ENABLECARD}, {"disable", WDIOS_DISABLECARD}};
    for (const Case& c : cases) {
        int options = c.options;
        errno = 0;
        EXPECT_EQ(BoardIoctl(fd, WDIOC_SETOPTIONS, &options), -1) << c.name;
        EXPECT_EQ(errno, EIO) << c.name;
        EXPECT_EQ(board.Count(std::string("wdt ") + c.name + " failed"), 1) << c.name;
        EXPECT_EQ(board.Read("/state/watchdog"), "") << c.name;
    }
    BoardClose(fd);
}

// A clean exit without a reboot request stops the countdown: the board's
// supervisor then lets the program end.
TEST_F(ServicesTest, WatchdogCountdownStopsAtACleanExit)
{
    delete new COrvwatchdog(&ctx);
    Countdown c = ReadCountdown(board);
    EXPECT_FALSE(c.armed);
    EXPECT_EQ(c.timeout, 50);
}

TEST_F(ServicesTest, NoWatchdogDeviceNoRequests)
{
    unlink(board.Path("/dev/watchdog").c_str());
    COrvwatchdog wdt(&ctx);
    wdt.KeepAlive();
    wdt.OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
    EXPECT_EQ(Lines("wdt").size(), 0u);
    EXPECT_EQ(board.Count("sync"), 0);
}

// Modules with a pending base timer go the way the entry point releases them.
struct CRelease {
    void operator()(COrvbase* module) const { module->Release(); }
};
template <typename T>
using Module = std::unique_ptr<T, CRelease>;

class CTestGpio : public COrvgpio
{
public:
    using COrvgpio::COrvgpio;
    long ArmedUs() const { return timerInterval.tv_sec * 1000000 + timerInterval.tv_usec; }
};

TEST_F(ServicesTest, LedsStartLowAndTheHeartbeatToggles)
{
    Module<CTestGpio> owner(new CTestGpio(&ctx));
    CTestGpio& gpio = *owner;
    EXPECT_EQ(board.Journal(), (std::vector<std::string>{"gpio 0.6 out", "gpio 0.6 0", "gpio 0.1 out", "gpio 0.1 0",
                                                         "gpio 0.4 out", "gpio 0.4 0", "gpio 0.5 out", "gpio 0.5 0"}));
    EXPECT_EQ(gpio.ArmedUs(), 1001000);
    gpio.DelayTaskFunc(-1, EV_TIMEOUT);
    EXPECT_EQ(board.Journal().back(), "gpio 0.6 1");
    EXPECT_EQ(gpio.ArmedUs(), 500000);
    gpio.DelayTaskFunc(-1, EV_TIMEOUT);
    EXPECT_EQ(board.Journal().back(), "gpio 0.6 0");
}

TEST_F(ServicesTest, SignalLedsFollowTheirChannel)
{
    Module<COrvgpio> owner(new COrvgpio(&ctx));
    COrvgpio& gpio = *owner;
    ST_INPUT_STATUS_T status;
    memset(&status, 0, sizeof(status));
    status.vloss = 1;
    int ch = 1;
    gpio.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
    EXPECT_EQ(board.Journal().back(), "gpio 0.5 1");
    EXPECT_EQ(board.Count("gpio 0.1 1"), 0);
    ch = 0;
    gpio.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
    EXPECT_EQ(board.Journal().back(), "gpio 0.1 1");
    status.vloss = 0;
    gpio.OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
    EXPECT_EQ(board.Journal().back(), "gpio 0.1 0");
}

TEST_F(ServicesTest, StreamLedFollowsTheRunningMask)
{
    Module<COrvgpio> owner(new COrvgpio(&ctx));
    COrvgpio& gpio = *owner;
    struct Step {
        int channel;
        s32 running;
        u32 mask;
        const char* led;
    };
    const Step steps[] = {
        {0, 1, 0b01, "gpio 0.4 0"},  {1, 1, 0b11, "gpio 0.4 0"}, {0, 0, 0b10, "gpio 0.4 0"},
        {40, 1, 0b10, "gpio 0.4 0"}, {1, 0, 0b00, "gpio 0.4 1"}, {0x100, 1, 0b01, "gpio 0.4 0"},
    };
    for (const auto& s : steps) {
        int ch = s.channel;
        s32 running = s.running;
        gpio.OnMessage(ORV_MSG_SET_MUXER_STATE, &running, &ch);
        EXPECT_EQ(gpio.RunningMask(), s.mask) << "channel " << s.channel;
        EXPECT_EQ(board.Journal().back(), s.led) << "channel " << s.channel;
    }
}

// Both multiplexer threads report at once: no update is lost and the LED
// shows the final mask.
TEST_F(ServicesTest, MuxerStatesFromTwoThreads)
{
    Module<COrvgpio> owner(new COrvgpio(&ctx));
    COrvgpio& gpio = *owner;
    auto worker = [&gpio](int ch) {
        for (int i = 0; i < 200; i++) {
            s32 running = (i % 2 == 0) ? 1 : 0;
            gpio.OnMessage(ORV_MSG_SET_MUXER_STATE, &running, &ch);
        }
        s32 running = 1;
        gpio.OnMessage(ORV_MSG_SET_MUXER_STATE, &running, &ch);
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(gpio.RunningMask(), 0b11u);
    EXPECT_EQ(board.Journal().back(), "gpio 0.4 0");
}

TEST_F(ServicesTest, NoGpioDeviceNothingHappens)
{
    unlink(board.Path("/dev/hi_gpio").c_str());
    Module<COrvgpio> owner(new COrvgpio(&ctx));
    COrvgpio& gpio = *owner;
    s32 running = 1;
    int ch = 0;
    gpio.OnMessage(ORV_MSG_SET_MUXER_STATE, &running, &ch);
    EXPECT_EQ(board.CountPrefix("gpio"), 0);
    EXPECT_EQ(event_base_get_num_events(ctx.eventBase, EVENT_BASE_COUNT_ADDED), 0);
}

}  // namespace
