/*
 * Tests the sample_comm helpers for capture masks, processing groups, encoding and audio against
 * the SocTest fixture's media units. Each test starts with one video buffer pool set up and the
 * call journal cleared, so Calls() lists only the unit calls made by the helper under test.
 * BoardSocFailCall makes a named call fail with a chosen code, which shows at which step a helper
 * stops and whether it passes back the unit's code or -1.
 */
#include <algorithm>

#include "mpi_audio.h"
#include "mpi_venc.h"
#include "mpi_vpss.h"
#include "sample_comm_audio.h"
#include "sample_comm_sys.h"
#include "sample_comm_venc.h"
#include "sample_comm_vi.h"
#include "sample_comm_vpss.h"
#include "socfixture.h"

namespace {

class SampleCommMedia : public SocTest
{
protected:
    void SetUp() override
    {
        SocTest::SetUp();
        // The journal is cleared after the init so that the system setup calls do not show in
        // Calls().
        VB_CONF_S conf{};
        conf.u32MaxPoolCnt = 1;
        conf.astCommPool[0] = {622080, 4, ""};
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
        BoardSocClearJournal();
    }
};

}  // namespace

TEST_F(SampleCommMedia, CaptureMasksByDeviceAndInterface)
{
    // BT1120 on devices 0 and 2 fills both masks; BT656 on device 0 sets 0x00FF0000 in the first
    // mask only; devices 1 and 3 set only the first mask, to 0xFF000000.
    struct {
        VI_DEV dev;
        VI_INTF_MODE_E mode;
        HI_U32 mask0, mask1;
    } cases[] = {
        {0, VI_MODE_BT1120_STANDARD, 0xFF000000, 0x00FF0000},
        {2, VI_MODE_BT1120_STANDARD, 0xFF000000, 0x00FF0000},
        {0, VI_MODE_BT656, 0x00FF0000, 0},
        {1, VI_MODE_BT1120_STANDARD, 0xFF000000, 0},
        {3, VI_MODE_BT656, 0xFF000000, 0},
    };
    for (const auto& c : cases) {
        VI_DEV_ATTR_S attr{};
        attr.enIntfMode = c.mode;
        // Both masks start with a pattern that no case expects, so each check shows the mask was
        // written.
        attr.au32CompMask[0] = attr.au32CompMask[1] = 0x12345678;
        EXPECT_EQ(SAMPLE_COMM_VI_SetMask(c.dev, &attr), 0);
        EXPECT_EQ(attr.au32CompMask[0], c.mask0) << c.dev << " " << c.mode;
        EXPECT_EQ(attr.au32CompMask[1], c.mask1) << c.dev << " " << c.mode;
    }
}

TEST_F(SampleCommMedia, ProcessingGroupStartSetsItUp)
{
    SIZE_S size{1280, 720};
    // For two channels the journal shows one create, a read-modify-write of the group parameters,
    // then a set-attribute, a mode read-modify-write and an enable for each channel, and a final
    // start.
    ASSERT_EQ(SAMPLE_COMM_VPSS_Start(3, &size, 2, nullptr), 0);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"HI_MPI_VPSS_CreateGrp", "HI_MPI_VPSS_GetGrpParam", "HI_MPI_VPSS_SetGrpParam",
                                        "HI_MPI_VPSS_SetChnAttr", "HI_MPI_VPSS_GetChnMode", "HI_MPI_VPSS_SetChnMode",
                                        "HI_MPI_VPSS_EnableChn", "HI_MPI_VPSS_SetChnAttr", "HI_MPI_VPSS_GetChnMode",
                                        "HI_MPI_VPSS_SetChnMode", "HI_MPI_VPSS_EnableChn", "HI_MPI_VPSS_StartGrp"}));
    VPSS_GRP_ATTR_S grp{};
    ASSERT_EQ(HI_MPI_VPSS_GetGrpAttr(3, &grp), 0);
    EXPECT_EQ(grp.u32MaxW, 1280u);
    EXPECT_EQ(grp.u32MaxH, 720u);
    EXPECT_EQ(grp.bNrEn, HI_TRUE);
    EXPECT_EQ(grp.bIeEn, HI_FALSE);
    VPSS_GRP_PARAM_S p{};
    ASSERT_EQ(HI_MPI_VPSS_GetGrpParam(3, &p), 0);
    EXPECT_EQ(p.u32Contrast, 8u);
    EXPECT_EQ(p.u32SfStrength, 24u);
    EXPECT_EQ(p.u32CvbsStrength, 24u);
    VPSS_CHN_MODE_S mode{};
    ASSERT_EQ(HI_MPI_VPSS_GetChnMode(3, 1, &mode), 0);
    EXPECT_EQ(mode.u32Width, 1280u);
    EXPECT_EQ(mode.u32Height, 720u);
    // Because the mode is read, changed and written back, fields the helper does not set keep the
    // value read, here a source frame rate of -1.
    EXPECT_EQ(mode.stFrameRate.s32SrcFrmRate, -1) << "kept as read";

    // A second start of the same group is refused at its creation.
    EXPECT_EQ(SAMPLE_COMM_VPSS_Start(3, &size, 1, nullptr), -1);
    // A failed mode read answers with the unit's own code.
    BoardSocFailCall("HI_MPI_VPSS_GetChnMode", HI_ERR_VPSS_NOT_PERM, 1);
    EXPECT_EQ(SAMPLE_COMM_VPSS_Start(4, &size, 1, nullptr), HI_ERR_VPSS_NOT_PERM);
}

TEST_F(SampleCommMedia, StopsEndAtTheFirstFailure)
{
    SIZE_S size{720, 576};
    // Stop runs stop-group, disables each channel, destroys the group and returns at the first
    // failing call, so each expected journal ends with the failing call.
    struct {
        const char* failing;
        std::vector<std::string> calls;
    } cases[] = {
        {"", {"HI_MPI_VPSS_StopGrp", "HI_MPI_VPSS_DisableChn", "HI_MPI_VPSS_DisableChn", "HI_MPI_VPSS_DestroyGrp"}},
        {"HI_MPI_VPSS_StopGrp", {"HI_MPI_VPSS_StopGrp"}},
        {"HI_MPI_VPSS_DisableChn", {"HI_MPI_VPSS_StopGrp", "HI_MPI_VPSS_DisableChn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Each case starts the group afresh; after a failed stop, a second stop must succeed so
        // the group is gone before the next start.
        ASSERT_EQ(SAMPLE_COMM_VPSS_Start(0, &size, 2, nullptr), 0);
        BoardSocClearJournal();
        if (*c.failing)
            BoardSocFailCall(c.failing, HI_ERR_VPSS_NOT_PERM, 1);
        EXPECT_EQ(SAMPLE_COMM_VPSS_Stop(0, 2), *c.failing ? -1 : 0);
        EXPECT_EQ(Calls(), c.calls);
        if (*c.failing) {
            ASSERT_EQ(SAMPLE_COMM_VPSS_Stop(0, 2), 0);
        }
    }

    VENC_CHN_ATTR_S attr{};
    attr.stVeAttr.enType = PT_H264;
    attr.stVeAttr.stAttrH264e = {720, 576, 720 * 576 * 4, 1, HI_TRUE, 720, 576};
    attr.stRcAttr.enRcMode = VENC_RC_MODE_H264CBR;
    attr.stRcAttr.stAttrH264Cbr = {25, 1, 25, 25, 2000, 1};
    ASSERT_EQ(HI_MPI_VENC_CreateChn(1, &attr), 0);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPic(1), 0);
    BoardSocClearJournal();
    BoardSocFailCall("HI_MPI_VENC_StopRecvPic", HI_ERR_VENC_NOT_PERM, 1);
    // The failed StopRecvPic ends the stop before the channel is destroyed, so the next stop
    // succeeds and a third one finds no channel.
    EXPECT_EQ(SAMPLE_COMM_VENC_Stop(1), -1);
    EXPECT_EQ(Calls(), std::vector<std::string>{"HI_MPI_VENC_StopRecvPic"});
    EXPECT_EQ(SAMPLE_COMM_VENC_Stop(1), 0);
    EXPECT_EQ(SAMPLE_COMM_VENC_Stop(1), -1) << "gone";

    // An encoder channel takes one source at a time, and unbinding twice fails.
    EXPECT_EQ(SAMPLE_COMM_VENC_BindVpss(1, 0, 0), 0);
    EXPECT_EQ(SAMPLE_COMM_VENC_BindVpss(1, 0, 0), -1) << "already fed";
    EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(1, 0, 0), 0);
    EXPECT_EQ(SAMPLE_COMM_VENC_UnBindVpss(1, 0, 0), -1);
}

TEST_F(SampleCommMedia, AudioInputStartAndStop)
{
    // The helper sets a clock channel count of 0 to 16 and keeps 2 as given.
    struct {
        HI_U32 clk, expected;
    } cases[] = {{2, 2}, {0, 16}};
    for (const auto& c : cases) {
        AIO_ATTR_S attr{AUDIO_SAMPLE_RATE_48000,
                        AUDIO_BIT_WIDTH_16,
                        AIO_MODE_I2S_SLAVE,
                        AUDIO_SOUND_MODE_STEREO,
                        0,
                        5,
                        1024,
                        2,
                        c.clk,
                        0};
        ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAi(1, 1, &attr, AUDIO_SAMPLE_RATE_48000, HI_FALSE, nullptr, 0), 0);
        AIO_ATTR_S got{};
        ASSERT_EQ(HI_MPI_AI_GetPubAttr(1, &got), 0);
        EXPECT_EQ(got.u32ClkChnCnt, c.expected);
        // Starting a running device again is refused by the device.
        EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAi(1, 1, &attr, AUDIO_SAMPLE_RATE_48000, HI_FALSE, nullptr, 0),
                  HI_ERR_AI_NOT_PERM);
        BoardSocClearJournal();
        // Two channel disables come before the device disable, matching the count passed to
        // StopAi.
        EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(1, 2, HI_FALSE, HI_FALSE), 0);
        EXPECT_EQ(Calls(),
                  (std::vector<std::string>{"HI_MPI_AI_DisableChn", "HI_MPI_AI_DisableChn", "HI_MPI_AI_Disable"}));
    }

    AIO_ATTR_S attr{
        AUDIO_SAMPLE_RATE_44100, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_SLAVE, AUDIO_SOUND_MODE_STEREO, 0, 5, 1024, 2, 2, 0};
    ASSERT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, AUDIO_SAMPLE_RATE_44100, HI_TRUE, nullptr, 0), 0);
    BoardSocClearJournal();
    BoardSocFailCall("HI_MPI_AI_DisableChn", HI_ERR_AI_NOT_PERM, 1);
    // With resampling on, it is disabled first; the failing channel disable then ends the stop,
    // and its code is passed back.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(0, 1, HI_TRUE, HI_FALSE), HI_ERR_AI_NOT_PERM);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"HI_MPI_AI_DisableReSmp", "HI_MPI_AI_DisableChn"}));
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StopAi(0, 1, HI_TRUE, HI_FALSE), 0);

    AI_VQE_CONFIG_S vqe{48000, 1024, 0, 0};
    EXPECT_EQ(SAMPLE_COMM_AUDIO_StartAi(0, 1, &attr, AUDIO_SAMPLE_RATE_44100, HI_FALSE, &vqe, 2), -1);
}

TEST_F(SampleCommMedia, AudioResetTouchesEveryUnit)
{
    EXPECT_EQ(SAMPLE_COMM_AUDIO_ResetAll(), 0);
    std::vector<std::string> calls = Calls();
    auto count = [&](const char* name) { return std::count(calls.begin(), calls.end(), name); };
    // The reset covers every unit's channel range; the total of 305 also includes calls not
    // counted by name above.
    EXPECT_EQ(count("HI_MPI_AI_DisableChn"), 32);
    EXPECT_EQ(count("HI_MPI_AI_Disable"), 2);
    EXPECT_EQ(count("HI_MPI_AO_DisableVqe"), 32);
    EXPECT_EQ(count("HI_MPI_AO_Disable"), 2);
    EXPECT_EQ(count("HI_MPI_AENC_DestroyChn"), 49);
    EXPECT_EQ(count("HI_MPI_ADEC_ClearChnBuf"), 32);
    EXPECT_EQ(count("HI_MPI_ADEC_DestroyChn"), 32);
    EXPECT_EQ(calls.size(), 2u * 49 + 2u * 49 + 49 + 64);

    // The binding helpers answer with the system's own code.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_BindAiAenc(0, 0, 0), 0);
    // This bind differs from the first only in its first argument and is refused as already
    // existing; a second unbind is refused as not existing.
    EXPECT_EQ(SAMPLE_COMM_AUDIO_BindAiAenc(1, 0, 0), HI_ERR_SYS_EXIST);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_UnbindAiAenc(0, 0, 0), 0);
    EXPECT_EQ(SAMPLE_COMM_AUDIO_UnbindAiAenc(0, 0, 0), HI_ERR_SYS_UNEXIST);
}
