// Video encoders: the frame-rate rules, which messages rebuild a channel,
// building against the SoC stand-in (values out of range, failures half-way,
// VUI timing) and the stream thread across rebuilds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../services/boardfixture.h"
#include "mediafixture.h"
#include "mpi_venc.h"
#include "orvVenc.h"
#include "orvvencmanage.h"
#include "orvvi.h"
#include "sample_comm_vpss.h"
#include "sdklog.h"

namespace {

class VencTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        NewEncoder();
    }
    void TearDown() override
    {
        delete m_venc;
        MediaTest::TearDown();
    }

    // A fresh encoder of channel 1 in place of the one before: nothing it
    // was told is pending.
    void NewEncoder()
    {
        delete m_venc;
        m_venc = new COrvVenc(&g_AppContext, nullptr, 0, 0, 0);
    }

    // Media system and processing group 0 at 1280x720, as the capture
    // manager leaves them.
    void StartGroup()
    {
        ASSERT_EQ(InitVB(), 0);
        SIZE_S size = {1280, 720};
        ASSERT_EQ(SAMPLE_COMM_VPSS_Start(0, &size, 1, nullptr), 0);
    }

    void Send(int id, void* data)
    {
        int ch = 0;
        m_venc->OnMessage(id, data, &ch);
    }

    void SetVenc(const ST_VENC_PARAM_T& rc)
    {
        ST_VENC_PARAM_T copy = rc;
        Send(ORV_MSG_SET_VENC_PARAM, &copy);
    }

    // The capture and encoder managers in place of the lone encoder, with
    // channel 1's input at 720p25 and its encoder built.
    COrvVencManage* StartManagers(ST_INPUT_STATUS_T* status)
    {
        delete m_venc;
        m_venc = nullptr;
        COrvViManage* vi = new COrvViManage(&g_AppContext);
        g_ModuleListAppend(vi);
        COrvVencManage* manager = new COrvVencManage(&g_AppContext);
        g_ModuleListAppend(manager);
        int ch = 0;
        *status = Status(0, 0, 25, 3, 48000);
        vi->OnMessage(ORV_MSG_SET_INPUT_STATUS, status, &ch);
        manager->OnMessage(ORV_MSG_SET_INPUT_STATUS, status, &ch);
        RunLoop(600);
        return manager;
    }

    COrvVenc* m_venc = nullptr;
};

// The lone encoder with processing group 0 started and told once of an
// input at 720p25: where the builds start from.
class VencBuildTest : public VencTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VencTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(StartGroup());
        ST_INPUT_STATUS_T s = Status(0, 0, 25, 3, 48000);
        Send(ORV_MSG_SET_INPUT_STATUS, &s);
    }
};

// The capture and encoder managers (StartManagers) with channel 1's encoder
// built.
class VencManagersTest : public VencTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VencTest::SetUp());
        manager = StartManagers(&status);
        ASSERT_GE(manager->GetEncoder(0)->GetDescriptor(), 0);
    }

    COrvVencManage* manager = nullptr;
    ST_INPUT_STATUS_T status;
};

}  // namespace

TEST(VencRules, FrameRatesAndNorm)
{
    struct {
        u8 interlace;
        s32 inputFps, storedFps;
        s32 inRate, outRate, norm;
    } cases[] = {
        {0, 50, 30, 50, 30, 0},                                               // FPS below the input's rate
        {1, 60, 60, 30, 30, 1},                                               // interlaced input is halved, NTSC
        {0, 25, 60, 25, 25, 0},                                               // the input limits the factory 60
        {1, 50, 20, 25, 20, 0}, {0, 30, 60, 30, 30, 1}, {0, 0, 60, 0, 0, 0},  // no rate: the encoder refuses it later
        {0, 25, 0, 25, 0, 0},                                                 // FPS 0 from the web: likewise
    };
    for (const auto& c : cases) {
        ST_INPUT_STATUS_T s;
        memset(&s, 0, sizeof(s));
        s.interlace = c.interlace;
        s.fps = c.inputFps;
        s32 in = -1, out = -1;
        g_VencFrameRates(s, c.storedFps, &in, &out);
        EXPECT_EQ(in, c.inRate) << c.inputFps << " " << c.storedFps;
        EXPECT_EQ(out, c.outRate) << c.inputFps << " " << c.storedFps;
        EXPECT_EQ(g_VencNorm(c.inputFps), c.norm) << c.inputFps;
    }
}

TEST_F(VencTest, WhichMessagesRestartTheChannel)
{
    StartGroup();  // the builds succeed: a failed one would leave its retry pending
    const ST_INPUT_STATUS_T none = Status(0, 0, 0, -1, 0);
    struct {
        const char* name;
        ST_INPUT_STATUS_T before;  // applied and built first (resolution -1: nothing)
        ST_INPUT_STATUS_T status;
        bool restarts;
        s32 picSize;
    } cases[] = {
        {"720p25", none, Status(0, 0, 25, 3, 48000), true, 18},
        {"the same status again", Status(0, 0, 25, 3, 48000), Status(0, 0, 25, 3, 48000), true, 18},
        {"1080p30", Status(0, 0, 25, 3, 48000), Status(0, 0, 30, 5, 48000), true, 19},
        {"576i50", none, Status(0, 1, 50, 2, 48000), true, 4},
        {"480p60", none, Status(0, 0, 60, 1, 48000), true, 4},
        {"unsupported size", Status(0, 1, 50, 2, 48000), Status(0, 0, 50, 4, 48000), false, 4},
        {"signal lost", Status(0, 1, 50, 2, 48000), Status(1, 0, 0, 0, 48000), false, 4},
    };
    for (auto& c : cases) {
        // A fresh object for each case: only this message may arm the timer.
        NewEncoder();
        if (c.before.resolution >= 0) {
            Send(ORV_MSG_SET_INPUT_STATUS, &c.before);
            testing::internal::CaptureStdout();
            RunLoop(150);
            testing::internal::GetCapturedStdout();
            ASSERT_FALSE(m_venc->IsRestartPending());
        }
        Send(ORV_MSG_SET_INPUT_STATUS, &c.status);
        EXPECT_EQ(m_venc->IsRestartPending(), c.restarts) << c.name;
        EXPECT_EQ(m_venc->GetPicSize(), c.picSize) << c.name;
    }
    // Signal loss keeps the last input's rates (576i50: 25).
    EXPECT_EQ(m_venc->GetInputFrameRate(), 25);
    // An unsupported size still takes the input's rates and norm.
    ST_INPUT_STATUS_T odd = Status(0, 0, 30, 4, 48000);
    Send(ORV_MSG_SET_INPUT_STATUS, &odd);
    EXPECT_EQ(m_venc->GetInputFrameRate(), 30);
    EXPECT_EQ(m_venc->GetNorm(), 1);
    EXPECT_FALSE(m_venc->IsRestartPending());

    NewEncoder();
    ST_INPUT_STATUS_T running = Status(0, 0, 25, 3, 48000);
    Send(ORV_MSG_SET_INPUT_STATUS, &running);
    RunLoop(150);
    ASSERT_FALSE(m_venc->IsRestartPending());
    ST_VENC_PARAM_T same = CFakeParam::FactoryVenc();
    SetVenc(same);
    EXPECT_FALSE(m_venc->IsRestartPending()) << "an identical encoder record re-sent";

    ST_VENC_PARAM_T changed = same;
    changed.VBPS = 2048;
    SetVenc(changed);
    EXPECT_TRUE(m_venc->IsRestartPending()) << "a changed encoder record";
    RunLoop(150);
    SetVenc(changed);
    EXPECT_FALSE(m_venc->IsRestartPending()) << "the changed record re-sent";

    // While the input is lost a setting change still rebuilds, with the
    // rates of the last input (720p25).
    m_param->input[0] = Status(1, 0, 0, 0, 48000);
    changed.FPS = 10;
    SetVenc(changed);
    EXPECT_TRUE(m_venc->IsRestartPending());
    EXPECT_EQ(m_venc->GetOutputFrameRate(), 25);
    // With a signal the new FPS applies at once.
    m_param->input[0] = Status(0, 0, 25, 3, 48000);
    changed.FPS = 12;
    SetVenc(changed);
    EXPECT_EQ(m_venc->GetInputFrameRate(), 25);
    EXPECT_EQ(m_venc->GetOutputFrameRate(), 12);
}

TEST_F(VencTest, BurstOfChangesLeadsToOneRebuild)
{
    StartGroup();
    ST_INPUT_STATUS_T s = Status(0, 0, 25, 3, 48000);
    for (int i = 0; i < 5; i++) {
        Send(ORV_MSG_SET_INPUT_STATUS, &s);
        usleep(20000);
    }
    BoardSocClearJournal();
    RunLoop(250);
    EXPECT_EQ(CountCalls("HI_MPI_VENC_CreateChn"), 1);
    EXPECT_GE(m_venc->GetDescriptor(), 0);

    // Signal loss destroys the encoder at once.
    ST_INPUT_STATUS_T lost = Status(1, 0, 0, 0, 48000);
    Send(ORV_MSG_SET_INPUT_STATUS, &lost);
    EXPECT_LT(m_venc->GetDescriptor(), 0);
    EXPECT_EQ(CountCalls("HI_MPI_VENC_DestroyChn"), 1);
}

// A stored record the encoder can't take (a file edited by hand, an older
// firmware's) starts the channel with its factory encoder settings, says once
// which values were refused, and stays stored as it is.
TEST_F(VencBuildTest, RefusedStoredValuesStartWithTheFactorySettings)
{
    ASSERT_EQ(LogToFile(), 0);

    struct {
        const char* name;
        void (*edit)(ST_VENC_PARAM_T&);
        const char* refused;
    } cases[] = {
        {"frame rate 0", [](ST_VENC_PARAM_T& r) { r.FPS = 0; }, "(FPS)"},
        {"negative frame rate", [](ST_VENC_PARAM_T& r) { r.FPS = -5; }, "(FPS)"},
        {"GOP 0", [](ST_VENC_PARAM_T& r) { r.GOP = 0; }, "(GOP)"},
        {"bit rate 0", [](ST_VENC_PARAM_T& r) { r.VBPS = 0; }, "(VBPS)"},
        {"bit rate 2^31-1", [](ST_VENC_PARAM_T& r) { r.VBPS = 2147483647; }, "(VBPS)"},
        {"QP above 51", [](ST_VENC_PARAM_T& r) { r.MAX_QP = 60; }, "MAX_QP"},
        {"QP limits crossed",
         [](ST_VENC_PARAM_T& r) {
             r.MIN_QP = 50;
             r.MAX_QP = 10;
         },
         "QP"},
        {"unknown profile", [](ST_VENC_PARAM_T& r) { r.ENC_TYPE = 3; }, "(ENC_TYPE)"},
        {"unknown rate control", [](ST_VENC_PARAM_T& r) { r.RC_MODE = 2; }, "(RC_MODE)"},
        {"a bare RC element", [](ST_VENC_PARAM_T& r) { memset(&r, 0, sizeof(r)); }, "FPS"},
    };
    const ST_VENC_PARAM_T factory = CFakeParam::FactoryVenc();
    for (const auto& c : cases) {
        ST_VENC_PARAM_T rc = factory;
        rc.VBPS = 2000;  // a usable record first, so the refused one is a change
        SetVenc(rc);
        c.edit(rc);
        SetVenc(rc);
        const size_t before = Log().size();
        for (int i = 0; i < 2; ++i) {
            m_venc->DestroyVenc();
            testing::internal::CaptureStdout();
            s32 built = m_venc->CreateVenc();
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(built, 0) << c.name;
            EXPECT_GE(m_venc->GetDescriptor(), 0) << c.name;
            VENC_CHN_ATTR_S attr;
            ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
            EXPECT_EQ(attr.stVeAttr.enType, PT_H264) << c.name;
            EXPECT_EQ(attr.stRcAttr.enRcMode, VENC_RC_MODE_H264CBR) << c.name;
            EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.u32BitRate, static_cast<u32>(factory.VBPS)) << c.name;
            EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.u32Gop, static_cast<u32>(factory.GOP)) << c.name;
        }
        const std::string added = Log().substr(before);
        const size_t at = added.find("ERROR venc-0: stored encoder values refused");
        EXPECT_NE(at, std::string::npos) << c.name << "\n" << added;
        EXPECT_NE(added.find(c.refused), std::string::npos) << c.name << "\n" << added;
        EXPECT_EQ(added.find("values refused", added.find("values refused") + 1), std::string::npos)
            << c.name << ": logged twice";
        EXPECT_EQ(m_venc->DestroyVenc(), 0);
    }
}

TEST_F(VencBuildTest, ABuildFailingHalfWayLeavesNothingBehind)
{
    const s32 fault = static_cast<s32>(0xA0088012);
    const char* steps[] = {"HI_MPI_VENC_StartRecvPic", "HI_MPI_VENC_SetRcParam", "HI_MPI_SYS_Bind",
                           "HI_MPI_VENC_GetFd"};
    for (const char* step : steps) {
        BoardSocFailCall(step, fault, 1);
        testing::internal::CaptureStdout();
        s32 built = m_venc->CreateVenc();
        testing::internal::GetCapturedStdout();
        EXPECT_NE(built, 0) << step;
        EXPECT_LT(m_venc->GetDescriptor(), 0) << step;
        EXPECT_EQ(m_venc->CreateVenc(), 0) << "the next build after " << step;
        EXPECT_GE(m_venc->GetDescriptor(), 0);
        EXPECT_EQ(m_venc->DestroyVenc(), 0);
    }

    // A teardown whose unbind fails still stops and destroys the channel.
    ASSERT_EQ(m_venc->CreateVenc(), 0);
    BoardSocFailCall("HI_MPI_SYS_UnBind", fault, 1);
    BoardSocClearJournal();
    testing::internal::CaptureStdout();
    s32 destroyed = m_venc->DestroyVenc();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(destroyed, 0);
    EXPECT_EQ(CountCalls("HI_MPI_VENC_DestroyChn"), 1);
    VENC_CHN_ATTR_S attr;
    EXPECT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), HI_ERR_VENC_UNEXIST);
}

TEST_F(VencBuildTest, VuiTimingDeclaresTheOutputFrameRate)
{
    ST_VENC_PARAM_T rc = CFakeParam::FactoryVenc();
    rc.ENC_TYPE = 1;
    SetVenc(rc);
    ASSERT_EQ(m_venc->CreateVenc(), 0);
    VENC_PARAM_H264_VUI_S vui264;
    ASSERT_EQ(HI_MPI_VENC_GetH264Vui(0, &vui264), 0);
    EXPECT_EQ(vui264.stVuiTimeInfo.timing_info_present_flag, 1);
    EXPECT_EQ(vui264.stVuiTimeInfo.time_scale, 2u * 25 * vui264.stVuiTimeInfo.num_units_in_tick);
    VENC_CHN_ATTR_S attr;
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
    EXPECT_EQ(attr.stVeAttr.enType, PT_H264);
    EXPECT_EQ(attr.stVeAttr.stAttrH264e.u32Profile, 1u);
    EXPECT_EQ(attr.stVeAttr.stAttrH264e.u32BufSize, 1280u * 720 * 4);
    m_venc->DestroyVenc();

    rc.ENC_TYPE = 4;
    SetVenc(rc);
    ASSERT_EQ(m_venc->CreateVenc(), 0);
    VENC_PARAM_H265_VUI_S vui265;
    ASSERT_EQ(HI_MPI_VENC_GetH265Vui(0, &vui265), 0);
    EXPECT_EQ(vui265.stVuiTimeInfo.timing_info_present_flag, 1u);
    EXPECT_EQ(vui265.stVuiTimeInfo.time_scale, 25u * vui265.stVuiTimeInfo.num_units_in_tick);
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
    EXPECT_EQ(attr.stVeAttr.enType, PT_H265);
    EXPECT_EQ(attr.stVeAttr.stAttrH265e.u32Profile, 0u);
    EXPECT_EQ(attr.stVeAttr.stAttrH265e.u32BufSize, 1280u * 720 * 2);

    // The banner record gets the new picture width.
    std::lock_guard<std::mutex> lock(m_param->m_lock);
    ASSERT_FALSE(m_param->osdSets.empty());
    EXPECT_EQ(m_param->osdSets.back().W, 1280);
    EXPECT_EQ(m_param->osdSets.back().changed, 1);
}

// The stream thread keeps fetching across rebuilds that close the
// descriptors it waits on.
TEST_F(VencManagersTest, StreamThreadSurvivesRebuilds)
{
    int ch = 0;
    for (int i = 0; i < 6; i++) {
        manager->OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch);
        RunLoop(130);
    }
    // After the last rebuild the thread still fetches and releases frames: a
    // second's worth of them, however long a busy machine takes to make them.
    BoardSocClearJournal();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountCalls("HI_MPI_VENC_ReleaseStream") < 25 && std::chrono::steady_clock::now() < until) {
        RunLoop(100);
    }
    EXPECT_GE(CountCalls("HI_MPI_VENC_ReleaseStream"), 25) << "the thread stopped fetching after the rebuilds";

    // On the stop message the thread ends (within one wait on the
    // descriptors, when it gets the processor); after that nothing fetches.
    manager->OnMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CTestBoard::ThreadRuns("Venc_GetStream") && std::chrono::steady_clock::now() < ended) {
        RunLoop(50);
    }
    EXPECT_FALSE(CTestBoard::ThreadRuns("Venc_GetStream")) << "the thread ran on after the stop message";
    BoardSocClearJournal();
    RunLoop(300);
    EXPECT_EQ(CountCalls("HI_MPI_VENC_GetStream"), 0) << "the thread ended on the stop message";
}

// A channel whose output (re)starts asks its encoder for an IDR frame, so
// the output begins with a picture every receiver can decode; an output
// that stops asks nothing, and an encoder not yet built starts with one anyway.
TEST_F(VencManagersTest, StartedOutputAsksItsEncoderForAnIdrFrame)
{
    ASSERT_LT(manager->GetEncoder(1)->GetDescriptor(), 0);

    struct {
        const char* name;
        int channel;
        s32 state;
        int requests;
    } cases[] = {
        {"channel 1 starts", 0, 1, 1},
        {"channel 1 stops", 0, 0, 0},
        {"channel 2 starts without an encoder", 1, 1, 0},
    };
    for (const auto& c : cases) {
        BoardSocClearJournal();
        int ch = c.channel;
        s32 state = c.state;
        manager->OnMessage(ORV_MSG_SET_MUXER_STATE, &state, &ch);
        EXPECT_EQ(CountCalls("HI_MPI_VENC_RequestIDR"), c.requests) << c.name;
    }
    manager->OnMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
}
