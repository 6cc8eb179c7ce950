// A channel whose rebuild fails at one step (the encoder, the capture
// channel, the processing group, the audio encoder) comes back whole, video
// and audio, once the SoC takes the step again, and the log says what failed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "mediafixture.h"
#include "orvaencmanage.h"
#include "orvframesink.h"
#include "orvvencmanage.h"
#include "orvvi.h"
#include "sdklog.h"

namespace {

// Stands in for the multiplexers: counts the frames each channel hands on.
class CCountingSink : public COrvbase, public COrvFrameSink
{
public:
    explicit CCountingSink(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx) {}
    int OnMessage(int id, void* data, int* /*arg*/) override
    {
        if (id == ORV_MSG_GET_TSMUXER && data != nullptr) {
            *static_cast<COrvFrameSink**>(data) = this;
        }
        return 0;
    }
    s32 ReceiveVideoFrame(s32 channel, const VENC_STREAM_S* /*stream*/) override
    {
        if (channel == 0) {
            video++;
        }
        return 1;
    }
    s32 ReceiveAudioFrame(s32 channel, const AUDIO_STREAM_S* /*stream*/) override
    {
        if (channel == 0) {
            audio++;
        }
        return 1;
    }
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
};

class RebuildRetryTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        ASSERT_EQ(LogToFile(), 0);
        ASSERT_EQ(InitVB(), 0);
        m_sink = new CCountingSink(&g_AppContext);
        g_ModuleListAppend(m_sink);
        g_ModuleListAppend(new COrvViManage(&g_AppContext));
        g_ModuleListAppend(new COrvVencManage(&g_AppContext));
        g_ModuleListAppend(new COrvAencManage(&g_AppContext));
    }
    // The input status of channel 0, as the supervisor broadcasts it.
    void Broadcast()
    {
        ST_INPUT_STATUS_T s = Status(0, 0, 25, 3, 48000);
        int ch = 0;
        BroadcastMessage(ORV_MSG_SET_INPUT_STATUS, &s, &ch, nullptr);
    }
    // True when, after the rebuild the last broadcast armed, the channel's
    // video and audio both flow again: half a second's worth of each (12
    // video and 23 audio frames) arrives from the rebuilt channel. How soon
    // depends on the machine; the wait is generous and ends at the count.
    bool ChannelComesBackWhole()
    {
        // The rebuild runs on the 100 ms timer: once the loop has run past it,
        // nothing of the channel as it was before can be counted.
        RunLoop(300);
        const int video = m_sink->video;
        const int audio = m_sink->audio;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (m_sink->video - video >= 12 && m_sink->audio - audio >= 23) {
                return true;
            }
            RunLoop(100);
        }
        return false;
    }

    CCountingSink* m_sink = nullptr;
};

}  // namespace

TEST_F(RebuildRetryTest, OneFailedStepOfARebuildIsTriedAgainUntilTheChannelIsWhole)
{
    Broadcast();
    ASSERT_TRUE(ChannelComesBackWhole()) << "the channel never ran";
    const struct {
        const char* call;
        const char* logged;
    } steps[] = {
        {"HI_MPI_VENC_CreateChn", "ERROR create venc-0 failed"},
        {"HI_MPI_VI_EnableChn", "ERROR capture 0 set-up failed"},
        {"HI_MPI_VPSS_CreateGrp", "ERROR capture 0 set-up failed"},
        {"HI_MPI_AENC_CreateChn", "ERROR audio 0 set-up at 48000 Hz failed"},
    };
    for (const auto& step : steps) {
        const size_t before = Log().size();
        BoardSocFailCall(step.call, static_cast<HI_S32>(0xA0008010), 1);
        testing::internal::CaptureStdout();
        Broadcast();
        const bool whole = ChannelComesBackWhole();
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(whole) << step.call;
        EXPECT_NE(Log().find(step.logged, before), std::string::npos) << step.call << "\n" << Log().substr(before);
    }
}
