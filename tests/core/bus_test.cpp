// The bus: who is offered a message, what the sender gets back, and what
// happens while the module list changes under concurrent senders.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "orvbase.h"

namespace {

class CProbe : public COrvbase
{
public:
    CProbe(LPST_APP_CONTEXT_T ctx, int answer) : COrvbase(ctx), answer(answer) {}
    int OnMessage(int id, void* data, int* arg) override
    {
        (void)id;
        (void)data;
        (void)arg;
        calls++;
        return answer;
    }
    void DelayTaskFunc(int, short) override { fired++; }
    int Arm(long us) { return StartDelayTask(0, us); }

    int answer;
    std::atomic<int> calls{0};
    std::atomic<int> fired{0};
};

class BusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_ResetAppContext(&ctx);
        ctx.dispatch = BroadcastMessage;
    }
    void TearDown() override
    {
        while (COrvbase* m = g_ModuleListRemoveLast()) {
            m->Release();
        }
    }
    CProbe* Add(int answer)
    {
        auto* p = new CProbe(&ctx, answer);
        g_ModuleListAppend(p);
        return p;
    }
    ST_APP_CONTEXT_T ctx;
};

TEST_F(BusTest, ResultIsTheLastNonNegativeAnswer)
{
    struct Case {
        const char* name;
        std::vector<int> answers;
        int expected;
    };
    const Case cases[] = {
        {"5 -1 3 gives 3", {5, -1, 3}, 3},
        {"5 -1 gives 5", {5, -1}, 5},
        {"all -1 gives 0", {-1, -1, -1}, 0},
        {"empty list gives 0", {}, 0},
    };
    for (const auto& c : cases) {
        for (int a : c.answers) {
            Add(a);
        }
        EXPECT_EQ(BroadcastMessage(1, nullptr, nullptr, nullptr), c.expected) << c.name;
        while (COrvbase* m = g_ModuleListRemoveLast()) {
            m->Release();
        }
    }
}

TEST_F(BusTest, SenderIsSkippedAndUnlistedSenderReachesAll)
{
    CProbe* a = Add(0);
    CProbe* b = Add(0);
    a->SendMessage(7, nullptr, nullptr);
    EXPECT_EQ(a->calls, 0);
    EXPECT_EQ(b->calls, 1);

    CProbe outsider(&ctx, 0);
    outsider.SendMessage(7, nullptr, nullptr);
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 2);
    EXPECT_EQ(outsider.calls, 0);
}

TEST_F(BusTest, ReleasedModuleWithPendingTimerNeverFires)
{
    evthread_use_pthreads();
    ctx.eventBase = event_base_new();
    ASSERT_NE(ctx.eventBase, nullptr);

    auto* kept = new CProbe(&ctx, 0);
    auto* gone = new CProbe(&ctx, 0);
    ASSERT_EQ(kept->Arm(20000), 0);
    ASSERT_EQ(gone->Arm(10000), 0);
    gone->Release();

    struct timeval limit = {0, 100000};
    event_base_loopexit(ctx.eventBase, &limit);
    event_base_dispatch(ctx.eventBase);
    EXPECT_EQ(kept->fired, 1);
    kept->Release();
    event_base_free(ctx.eventBase);
    ctx.eventBase = nullptr;
}

// On the main loop a module's timer that falls due is not held behind work
// queued before it (as a burst of web requests is): 40 callbacks of 50 ms
// each are queued, the timer is due after 100 ms. It runs as soon as the
// callback running when it fell due ends, whatever the CPU (a slower one
// runs fewer callbacks by then), not after all 40.
TEST_F(BusTest, DueTimerIsNotHeldBehindQueuedWork)
{
    evthread_use_pthreads();
    ctx.eventBase = g_NewEventBase();
    ASSERT_NE(ctx.eventBase, nullptr);
    auto* probe = new CProbe(&ctx, 0);
    ASSERT_EQ(probe->Arm(100000), 0);
    struct Work {
        CProbe* probe;
        int ran;
        int ranBeforeTimer;  // -1 until the timer has run
    } work = {probe, 0, -1};
    std::vector<struct event*> queued;
    for (int i = 0; i < 40; i++) {
        auto slow = [](evutil_socket_t, short, void* arg) {
            Work* w = static_cast<Work*>(arg);
            if (w->probe->fired > 0 && w->ranBeforeTimer < 0) {
                w->ranBeforeTimer = w->ran;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            w->ran++;
        };
        queued.push_back(event_new(ctx.eventBase, -1, 0, slow, &work));
        ASSERT_NE(queued.back(), nullptr);
        event_active(queued.back(), EV_TIMEOUT, 1);
    }
    event_base_dispatch(ctx.eventBase);
    EXPECT_EQ(work.ran, 40);
    EXPECT_EQ(probe->fired, 1);
    EXPECT_GE(work.ranBeforeTimer, 0);
    EXPECT_LE(work.ranBeforeTimer, 3);
    for (struct event* ev : queued) {
        event_free(ev);
    }
    probe->Release();
    event_base_free(ctx.eventBase);
    ctx.eventBase = nullptr;
}

// Workers keep sending while the entry point appends and removes modules: a
// walk never sees a released module, and removals are not starved.
TEST_F(BusTest, BroadcastsDuringAppendsAndRemovals)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; i++) {
        senders.emplace_back([&] {
            CProbe self(&ctx, 0);
            while (!stop.load()) {
                self.SendMessage(10, nullptr, nullptr);
            }
        });
    }
    for (int round = 0; round < 200; round++) {
        for (int i = 0; i < 5; i++) {
            Add(i);
        }
        while (COrvbase* m = g_ModuleListRemoveLast()) {
            m->Release();
        }
    }
    stop = true;
    for (auto& t : senders) {
        t.join();
    }
    EXPECT_TRUE(g_ModuleList.empty());
}

}  // namespace
