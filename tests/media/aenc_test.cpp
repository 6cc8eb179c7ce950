// Audio encoders: which input statuses restart a channel, the restart
// itself, and recovery after a sample rate the AAC encoder refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "audio_aac_adp.h"
#include "mediafixture.h"
#include "mpi_audio.h"
#include "orvaenc.h"
#include "orvaencmanage.h"
#include "orvvi.h"
#include "sdklog.h"

TEST(AencRules, AcceptedStatuses)
{
    struct {
        u8 vloss;
        s32 rate;
        bool accepted;
    } cases[] = {
        {0, 48000, true}, {0, 44100, true},  {0, 32000, true}, {0, 8000, true},   {0, 64000, true},
        {0, 7999, false}, {0, 64001, false}, {0, 0, false},    {0, 96000, false}, {1, 48000, false},
    };
    for (const auto& c : cases) {
        ST_INPUT_STATUS_T s;
        memset(&s, 0, sizeof(s));
        s.vloss = c.vloss;
        s.audioSR = c.rate;
        EXPECT_EQ(g_AencAcceptsStatus(s), c.accepted) << int(c.vloss) << " " << c.rate;
    }
}

namespace {

class AencTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        ASSERT_EQ(InitVB(), 0);
        ASSERT_EQ(RegisterAacEncoder(), 0);
        m_aenc = new COrvAenc(&g_AppContext, 0);
    }
    void TearDown() override
    {
        delete m_aenc;
        MediaTest::TearDown();
    }
    void Send(ST_INPUT_STATUS_T s)
    {
        int ch = 0;
        m_aenc->OnMessage(ORV_MSG_SET_INPUT_STATUS, &s, &ch);
    }
    // Waits up to seconds for an encoded frame of channel 0. A frame is due
    // every 21 ms; the wait where one must come is long, so that a busy
    // machine only makes it slower, and short where none may come.
    static bool FrameArrives(int seconds = 30)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        do {
            AUDIO_STREAM_S stream;
            if (HI_MPI_AENC_GetStream(0, &stream, 20) == HI_SUCCESS) {
                HI_MPI_AENC_ReleaseStream(0, &stream);
                return true;
            }
            usleep(5000);  // a channel that is not there answers at once
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    COrvAenc* m_aenc = nullptr;
};

}  // namespace

TEST_F(AencTest, EveryAcceptedStatusRestartsAfter100ms)
{
    EXPECT_TRUE(m_aenc->IsRestartPending()) << "the first set-up follows construction";
    RunLoop(200);
    EXPECT_FALSE(m_aenc->IsRestartPending());
    EXPECT_TRUE(FrameArrives());

    struct {
        const char* name;
        ST_INPUT_STATUS_T status;
        bool restarts;
    } cases[] = {
        {"same rate again", Status(0, 0, 25, 3, 48000), true},
        {"44100", Status(0, 0, 25, 3, 44100), true},
        {"rate 0", Status(0, 0, 25, 3, 0), false},
        {"96000", Status(0, 0, 25, 3, 96000), false},
        {"signal lost", Status(1, 0, 0, 0, 48000), false},
    };
    for (const auto& c : cases) {
        Send(c.status);
        EXPECT_EQ(m_aenc->IsRestartPending(), c.restarts) << c.name;
        testing::internal::CaptureStdout();
        RunLoop(150);
        testing::internal::GetCapturedStdout();
    }
    // The loss stopped the channel and nothing re-armed it.
    BoardSocClearJournal();
    RunLoop(150);
    EXPECT_EQ(CountCalls("HI_MPI_AENC_CreateChn"), 0);
    EXPECT_EQ(m_aenc->GetSampleRate(), 44100);

    // Its return sets it up again.
    Send(Status(0, 0, 25, 3, 48000));
    RunLoop(200);
    EXPECT_TRUE(FrameArrives());
}

TEST_F(AencTest, AudioReturnsAfterARefusedSampleRate)
{
    RunLoop(200);
    ASSERT_TRUE(FrameArrives());
    for (s32 refused : {64000, 16000}) {
        SCOPED_TRACE(refused);
        Send(Status(0, 0, 25, 3, refused));
        testing::internal::CaptureStdout();
        RunLoop(200);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("AACLC"), std::string::npos) << out;
        EXPECT_FALSE(FrameArrives(1));

        Send(Status(0, 0, 25, 3, 48000));
        testing::internal::CaptureStdout();
        RunLoop(200);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(FrameArrives()) << "audio is back at 48000 Hz";
    }
}

TEST_F(AencTest, StopGoesThroughEveryStep)
{
    RunLoop(200);
    const s32 fault = static_cast<s32>(0xA0028012);
    BoardSocFailCall("HI_MPI_SYS_UnBind", fault, 1);
    BoardSocClearJournal();
    testing::internal::CaptureStdout();
    s32 stopped = m_aenc->StopAiAenc();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stopped, -1);
    EXPECT_EQ(CountCalls("HI_MPI_AENC_DestroyChn"), 1);
    EXPECT_EQ(CountCalls("HI_MPI_AI_Disable"), 1);
}

// The first set-up finds no binding to undo nor encoder to destroy and says
// nothing of it, neither does a stop after a signal loss; a binding or an
// encoder that was made and then fails to go is still reported.
TEST_F(AencTest, StopLogsOnlyARealFailure)
{
    ASSERT_EQ(LogToFile(), 0);
    testing::internal::CaptureStdout();
    RunLoop(200);
    EXPECT_TRUE(FrameArrives());
    Send(Status(1, 0, 0, 0, 48000));
    EXPECT_EQ(m_aenc->StopAiAenc(), 0) << "a stopped channel stops again without a failure";
    Send(Status(0, 0, 25, 3, 48000));
    RunLoop(200);
    EXPECT_TRUE(FrameArrives());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error code="), std::string::npos) << out;
    EXPECT_EQ(Log().find("HI_MPI_"), std::string::npos) << Log();

    // a binding that fails to go is reported, and undone at the next stop
    const s32 fault = static_cast<s32>(0xA0178008);
    BoardSocFailCall("HI_MPI_SYS_UnBind", fault, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_aenc->StopAiAenc(), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error code=0xa0178008,fuc:StopAiAenc,line:"), std::string::npos) << out;
    BoardSocClearJournal();
    EXPECT_EQ(m_aenc->StopAiAenc(), 0);
    EXPECT_EQ(CountCalls("HI_MPI_SYS_UnBind"), 1);
    ASSERT_EQ(m_aenc->StartAiAenc(), 0);

    BoardSocFailCall("HI_MPI_AENC_DestroyChn", fault, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_aenc->StopAiAenc(), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(Log().find("HI_MPI_AENC_DestroyChn(0) failed with 0xa0178008!"), std::string::npos) << Log();
}

// The stream thread may find the encoder ready just before a stop or a new
// set-up takes it away: nothing to read then, and no failure. A fetch that
// really fails is still reported.
TEST_F(AencTest, FetchAcrossATearDownIsNoFailure)
{
    RunLoop(200);
    ASSERT_TRUE(FrameArrives());
    testing::internal::CaptureStdout();
    m_aenc->StopAiAenc();
    EXPECT_EQ(m_aenc->FetchStream(nullptr), 0) << "the encoder is gone";
    ASSERT_EQ(m_aenc->StartAiAenc(), 0);
    // a new encoder with nothing encoded yet
    BoardSocFailCall("HI_MPI_AENC_GetStream", HI_ERR_AENC_BUF_EMPTY, 1);
    EXPECT_EQ(m_aenc->FetchStream(nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Error code="), std::string::npos) << out;

    BoardSocFailCall("HI_MPI_AENC_GetStream", static_cast<s32>(0xA0178008), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(m_aenc->FetchStream(nullptr), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error code=0xa0178008,fuc:AencThreadOneFunc,line:"), std::string::npos) << out;
}

TEST_F(AencTest, ManagerHandsStatusesToTheirChannel)
{
    // The program has one audio object a channel: the manager makes its own.
    delete m_aenc;
    m_aenc = nullptr;
    COrvAencManage* manager = new COrvAencManage(&g_AppContext);
    g_ModuleListAppend(manager);
    RunLoop(200);
    int ch = 1;
    ST_INPUT_STATUS_T s = Status(0, 0, 25, 3, 32000);
    manager->OnMessage(ORV_MSG_SET_INPUT_STATUS, &s, &ch);
    EXPECT_TRUE(manager->GetChannel(1)->IsRestartPending());
    EXPECT_FALSE(manager->GetChannel(0)->IsRestartPending());
    EXPECT_EQ(manager->GetChannel(1)->GetSampleRate(), 32000);
    ch = 2;
    manager->OnMessage(ORV_MSG_SET_INPUT_STATUS, &s, &ch);
    manager->OnMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
    RunLoop(150);
}
