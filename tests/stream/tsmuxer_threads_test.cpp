// The video and audio producers and the muxer thread of one channel at work
// together, through a restart and the channel's destruction (also run under
// ThreadSanitizer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "feeder.h"
#include "muxfixture.h"
#include "muxpeer.h"

namespace {

class Receiver
{
public:
    Receiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            char buf[65536];
            struct pollfd p = {fd, POLLIN, 0};
            while (!stop.load()) {
                if (poll(&p, 1, 20) > 0) {
                    ssize_t n = recv(fd, buf, sizeof(buf), 0);
                    if (n == 1316) {
                        good++;
                    } else if (n > 0 && n % 188 == 0) {
                        last++;
                    } else if (n > 0) {
                        odd++;
                    }
                }
            }
        });
    }
    ~Receiver()
    {
        stop = true;
        thread.join();
        close(fd);
    }
    int fd;
    int port;
    std::atomic<bool> stop{false};
    std::atomic<int> good{0};
    std::atomic<int> last{0};  // an output's last, short datagram
    std::atomic<int> odd{0};
    std::thread thread;
};

TEST(MuxerThreads, ProducersAndMuxerThroughRestartAndDestruction)
{
    std::string dir = "/tmp/tsmuxer-threads-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    ASSERT_TRUE(CStreamFeeder::MakeFixtures(dir, 2, 25));
    CStreamFeeder feeder;
    ASSERT_TRUE(feeder.Load(dir, 25));

    gSrtLibReset.store(0);
    gMuxRunningMask.store(0);
    CMuxBus bus;
    Receiver rx;
    bus.store->program[0].PORT = rx.port;
    std::unique_ptr<COrvtsmuxer> muxer(new COrvtsmuxer(&g_AppContext, 0));

    testing::internal::CaptureStdout();
    feeder.SendFirstIdr(muxer.get());
    COrvtsmuxerTest::Timer(*muxer);  // parameter sets present, output closed: the thread starts
    ASSERT_TRUE(COrvtsmuxerTest::ThreadStarted(*muxer));

    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    std::thread video([&] {
        for (size_t i = 0; !stop.load(); i++) {
            queued += feeder.SendVideo(muxer.get(), i, static_cast<u64>(CStreamFeeder::NowUs()));
            usleep(10000);
        }
    });
    std::thread audio([&] {
        for (size_t i = 0; !stop.load(); i++) {
            queued += feeder.SendAudio(muxer.get(), i, static_cast<u64>(CStreamFeeder::NowUs()));
            usleep(5000);
        }
    });

    // What the threads do by themselves is waited for generously: a busy
    // machine (and the race detector) only makes it slower.
    auto waitFor = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until) {
            usleep(10000);
        }
        return done();
    };
    EXPECT_TRUE(waitFor([&] { return bus.store->state[0].load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return rx.good.load() > 20; }));

    // A new program record: the thread closes its output, the timer starts
    // a new one.
    int ch = 0;
    ST_PROGRAM_PARAM_T changed = bus.store->program[0];
    changed.LCN = 99;
    muxer->OnMessage(ORV_MSG_SET_PROGRAM_PARAM, &changed, &ch);
    EXPECT_TRUE(waitFor([&] { return !muxer->HasOutput() && !COrvtsmuxerTest::ThreadBusy(*muxer); }));
    EXPECT_EQ(0, gSrtLibReset.load());
    feeder.SendFirstIdr(muxer.get());
    COrvtsmuxerTest::Timer(*muxer);
    EXPECT_TRUE(waitFor([&] { return bus.store->runningReports[0].load() == 2; }));
    int before = rx.good.load();
    EXPECT_TRUE(waitFor([&] { return rx.good.load() > before + 20; }));

    // Destroyed while the producers still call in and the thread runs.
    muxer->OnMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
    stop = true;
    video.join();
    audio.join();
    muxer.reset();
    testing::internal::GetCapturedStdout();
    EXPECT_GT(queued.load(), 0);
    EXPECT_EQ(0, rx.odd.load()) << "every datagram holds whole transport packets";
    EXPECT_LE(rx.last.load(), 2) << "only the two outputs' last datagrams are short";
    EXPECT_EQ(0u, gMuxRunningMask.load());
}

}  // namespace
