// The web server, the network thread, the supervisor's tick and its banner
// thread all reach the block at once: every copy must be whole.

#include <atomic>
#include <thread>
#include <vector>

#include "orvmsg.h"
#include "param_fixture.h"

namespace {

class ParamConcurrency : public CParamFixture
{
};

TEST_F(ParamConcurrency, CopiesTicksAndSavesDoNotTear)
{
    auto store = NewStore();
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;

    // writers keep every field of a record equal to one value, so a reader
    // that sees two values saw half of one write
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        threads.emplace_back([&, channel] {
            int arg = channel;
            for (int i = 0; i < 400; ++i) {
                ST_VENC_PARAM_T venc;
                s32* fields = reinterpret_cast<s32*>(&venc);
                for (size_t f = 0; f < sizeof(venc) / sizeof(s32); ++f) {
                    fields[f] = i;
                }
                store->OnMessage(ORV_MSG_SET_VENC_PARAM, &venc, &arg);
                store->OnMessage(ORV_MSG_GET_VENC_PARAM, &venc, &arg);
                for (size_t f = 1; f < sizeof(venc) / sizeof(s32); ++f) {
                    if (fields[f] != fields[0]) {
                        torn = true;
                    }
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 400; ++i) {
            store->DelayTaskFunc(-1, 0);
            store->SetCpuLoad(i / 400.0);
            if (i % 40 == 0) {
                store->OnMessage(ORV_MSG_SAVE_PARAM, nullptr, nullptr);
            }
        }
    });
    threads.emplace_back([&] {
        int arg = 0;
        for (int i = 0; i < 400; ++i) {
            ST_OSD_PARAM_T msg;
            store->OnMessage(ORV_MSG_GET_OSD_MSG_PARAM, &msg, &arg);
            msg.changed = 1;
            store->OnMessage(ORV_MSG_SET_OSD_MSG_PARAM, &msg, &arg);
            if (store->IsOsdMessageChanged(0)) {
                store->TakeOsdMessage(0, &msg);
            }
            ST_NET_PARAM_T net;
            store->OnMessage(ORV_MSG_GET_NET_PARAM, &net, nullptr);
            ST_BASIC_INFO_T basic;
            store->OnMessage(ORV_MSG_GET_BASIC_INFO_CACHED, &basic, nullptr);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(torn);
    EXPECT_EQ(Block(*store).basic.RUNTIME, 400);
}

}  // namespace
