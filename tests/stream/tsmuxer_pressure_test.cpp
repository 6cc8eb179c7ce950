// Both channels' muxers at work at once on one core that two busy threads
// share with them, as the device's small CPU is shared: every transport
// packet a receiver gets follows the one before it on its PID (also run
// under ThreadSanitizer, which reports any state the threads share unguarded).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "feeder.h"
#include "muxfixture.h"
#include "muxpeer.h"

namespace {

// Counts, per PID, the packets whose continuity_counter does not follow the
// last payload packet's (a set discontinuity_indicator excepted). Null
// packets carry no count.
class ContinuityReceiver
{
public:
    ContinuityReceiver()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { Receive(); });
    }
    ~ContinuityReceiver()
    {
        stop = true;
        thread.join();
        close(fd);
    }

    int port = 0;
    std::atomic<int> datagrams{0};
    std::atomic<int> errors{0};

private:
    void Receive()
    {
        std::map<int, int> last;
        u8 buf[65536];
        struct pollfd p = {fd, POLLIN, 0};
        while (!stop.load()) {
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                continue;
            }
            datagrams++;
            for (ssize_t off = 0; off + 188 <= n; off += 188) {
                const u8* t = buf + off;
                const int pid = ((t[1] & 0x1F) << 8) | t[2];
                const bool payload = t[3] & 0x10;
                const bool flagged = (t[3] & 0x20) && t[4] > 0 && (t[5] & 0x80);
                const int cc = t[3] & 15;
                if (!payload || pid == 0x1FFF) {
                    continue;
                }
                auto it = last.find(pid);
                if (it != last.end() && !flagged && cc != ((it->second + 1) & 15)) {
                    errors++;
                }
                last[pid] = cc;
            }
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

TEST(MuxerPressure, BothChannelsStayContinuousOnOneBusyCore)
{
    std::string dir = "/tmp/tsmuxer-pressure-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&dir[0]));
    ASSERT_TRUE(CStreamFeeder::MakeFixtures(dir, 2, 25, 2000, "640x360"));
    CStreamFeeder feeder;
    ASSERT_TRUE(feeder.Load(dir, 25));

    // The whole test, its receivers apart, on the last core it may use.
    cpu_set_t all;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(all), &all));
    ContinuityReceiver rx[ORV_CHANNEL_COUNT];
    int core = -1;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        core = CPU_ISSET(c, &all) ? c : core;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));

    gSrtLibReset.store(0);
    gMuxRunningMask.store(0);
    CMuxBus bus;
    std::unique_ptr<COrvtsmuxer> muxers[ORV_CHANNEL_COUNT];
    testing::internal::CaptureStdout();
    for (int ch = 0; ch < ORV_CHANNEL_COUNT; ch++) {
        bus.store->program[ch].PORT = rx[ch].port;
        muxers[ch].reset(new COrvtsmuxer(&g_AppContext, ch));
        feeder.SendFirstIdr(muxers[ch].get());
        COrvtsmuxerTest::Timer(*muxers[ch]);
        ASSERT_TRUE(COrvtsmuxerTest::ThreadStarted(*muxers[ch]));
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; i++) {
        busy.emplace_back([&stop] {
            volatile unsigned spin = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                spin = spin + 1;
            }
        });
    }
    std::thread producer([&] { feeder.Run({muxers[0].get(), muxers[1].get()}, stop); });
    // At least 4 s of contention, and on a machine busy with other work as
    // long as it takes both channels to send a fair stretch of stream.
    sleep(4);
    for (int waited = 0; waited < 600 && (rx[0].datagrams.load() < 200 || rx[1].datagrams.load() < 200); waited++) {
        usleep(100000);
    }
    stop = true;
    producer.join();
    for (std::thread& t : busy) {
        t.join();
    }
    for (auto& m : muxers) {
        m->OnMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
        m.reset();
    }
    ASSERT_EQ(0, sched_setaffinity(0, sizeof(all), &all));
    usleep(100000);
    testing::internal::GetCapturedStdout();
    for (int ch = 0; ch < ORV_CHANNEL_COUNT; ch++) {
        EXPECT_GT(rx[ch].datagrams.load(), 50) << "channel " << ch;
        EXPECT_EQ(0, rx[ch].errors.load()) << "channel " << ch << ": continuity errors";
    }
}

}  // namespace
