// The capture manager: a changed input restarts its channel with the new
// size, norm and scan mode; what it does not support changes nothing else.
#include <gtest/gtest.h>

#include "mediafixture.h"
#include "orvvi.h"

namespace {

// Each test gets its own capture manager on the shared application context; TearDown deletes it
// before the base fixture tears down.
class ViTest : public MediaTest
{
protected:
    void SetUp() override
    {
        MediaTest::SetUp();
        m_vi = new COrvViManage(&g_AppContext);
    }
    void TearDown() override
    {
        delete m_vi;
        MediaTest::TearDown();
    }
    COrvViManage* m_vi = nullptr;
};

}  // namespace

TEST_F(ViTest, InputStatusRestartsTheChannel)
{
    struct {
        const char* name;
        ST_INPUT_STATUS_T status;
        u32 width, height;
        s32 norm;
        VI_SCAN_MODE_E scan;
        bool restarted;
    } cases[] = {
        {"1080p30", Status(0, 0, 30, 5, 48000), 1920, 1080, 1, VI_SCAN_PROGRESSIVE, true},
        {"576i25", Status(0, 1, 25, 2, 48000), 720, 576, 0, VI_SCAN_INTERLACED, true},
        {"480p60", Status(0, 0, 60, 1, 48000), 720, 480, 1, VI_SCAN_PROGRESSIVE, true},
        {"720p50", Status(0, 0, 50, 3, 48000), 1280, 720, 0, VI_SCAN_PROGRESSIVE, true},
        {"unsupported size 4", Status(0, 1, 30, 4, 48000), 1280, 720, 1, VI_SCAN_PROGRESSIVE, false},
        {"signal lost", Status(1, 0, 0, 0, 48000), 1280, 720, 0, VI_SCAN_PROGRESSIVE, false},
    };
    // The cases run in order on one manager, so the two unrestarted cases expect 720p50's size and
    // scan mode, which is what the channel kept.
    for (auto& c : cases) {
        // Cleared for each case, so the call count covers only this message.
        BoardSocClearJournal();
        int ch = 1;
        m_vi->OnMessage(ORV_MSG_SET_INPUT_STATUS, &c.status, &ch);
        ST_VI_CHN_T chn = m_vi->GetChannel(1);
        EXPECT_EQ(chn.attr.stDestSize.u32Width, c.width) << c.name;
        EXPECT_EQ(chn.attr.stDestSize.u32Height, c.height) << c.name;
        EXPECT_EQ(chn.norm, c.norm) << c.name;
        // The interlace flag and norm follow each status even when the channel is not restarted,
        // while the scan mode keeps the last restart's value.
        EXPECT_EQ(chn.interlace, c.status.interlace) << c.name;
        EXPECT_EQ(chn.attr.enScanMode, c.scan) << c.name;
        EXPECT_EQ(CountCalls("HI_MPI_VI_EnableChn"), c.restarted ? 1 : 0) << c.name;
        // The other channel is never touched.
        for (const std::string& e : BoardSocJournal()) {
            // Only channel 1 is messaged, so channel 0 must never be disabled.
            EXPECT_NE(e, "HI_MPI_VI_DisableChn 0") << c.name;
        }
        if (c.restarted) {
            HI_U32 w = 0, h = 0;
            EXPECT_TRUE(BoardSocViCapturedSize(8, &w, &h)) << c.name;
        }
    }
    // Channel 0 was never sent a status, so it keeps its initial width of 720.
    ST_VI_CHN_T first = m_vi->GetChannel(0);
    EXPECT_EQ(first.attr.stDestSize.u32Width, 720u);
}
