/*
 * Checks the sample system helpers against the board's media functions: picture sizes by norm and
 * code, the start and stop of the media system as the calls the journal records, and register
 * access to the temperature sensor. Calls() reads that journal, and BoardSocFailCall makes a named
 * call return the given code, so a test can see where a start stops.
 */
#include <algorithm>
#include <cstring>

#include "mpi_sys.h"
#include "sample_comm_sys.h"
#include "socfixture.h"

using SampleCommSys = SocTest;

TEST_F(SampleCommSys, PictureSizesOfBothNorms)
{
    // One row per size code: the width is shared by both norms, and the height is hPal for norm 0
    // and hNtsc for norm 1, so code 0 gives 180x144 and 180x120.
    struct {
        HI_S32 code;
        HI_U32 w, hPal, hNtsc;
    } cases[] = {
        {0, 180, 144, 120},     {1, 360, 288, 240},     {2, 360, 576, 480},     {4, 720, 576, 480},
        {5, 960, 576, 480},     {8, 320, 240, 240},     {9, 640, 480, 480},     {10, 1024, 768, 768},
        {11, 1400, 1050, 1050}, {12, 1600, 1200, 1200}, {13, 2048, 1536, 1536}, {14, 854, 480, 480},
        {15, 1680, 1050, 1050}, {16, 1920, 1200, 1200}, {17, 2560, 1600, 1600}, {18, 1280, 720, 720},
        {19, 1920, 1080, 1080},
    };
    for (const auto& c : cases) {
        SIZE_S pal{}, ntsc{};
        ASSERT_EQ(SAMPLE_COMM_SYS_GetPicSize(0, c.code, &pal), 0) << c.code;
        ASSERT_EQ(SAMPLE_COMM_SYS_GetPicSize(1, c.code, &ntsc), 0) << c.code;
        EXPECT_EQ(pal.u32Width, c.w) << c.code;
        EXPECT_EQ(ntsc.u32Width, c.w) << c.code;
        EXPECT_EQ(pal.u32Height, c.hPal) << c.code;
        EXPECT_EQ(ntsc.u32Height, c.hNtsc) << c.code;
    }
    // Codes with no size, whether skipped, past the end or negative, return -1 and leave the
    // output as it was, here 111x222.
    for (HI_S32 bad : {3, 6, 7, 20, -1, 100}) {
        SIZE_S size{111, 222};
        EXPECT_EQ(SAMPLE_COMM_SYS_GetPicSize(0, bad, &size), -1) << bad;
        EXPECT_EQ(size.u32Width, 111u);
        EXPECT_EQ(size.u32Height, 222u);
    }
}

TEST_F(SampleCommSys, InitCleansUpEvenWithoutConfiguration)
{
    EXPECT_EQ(SAMPLE_COMM_SYS_Init(nullptr), -1);
    std::vector<std::string> calls = Calls();
    // Init cleans up before it looks at the configuration: one system exit, 22 common pool exits,
    // 256 pool destructions and one buffer exit, 280 calls in all, then -1 for the null
    // configuration.
    ASSERT_EQ(calls.size(), 1u + 22u + 256u + 1u);
    EXPECT_EQ(calls.front(), "HI_MPI_SYS_Exit");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "HI_MPI_VB_ExitModCommPool"), 22);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "HI_MPI_VB_DestroyPool"), 256);
    EXPECT_EQ(calls.back(), "HI_MPI_VB_Exit");
}

TEST_F(SampleCommSys, InitStartsTheSystemAndStopsAtTheFirstFailure)
{
    VB_CONF_S conf{};
    conf.u32MaxPoolCnt = 2;
    conf.astCommPool[0] = {3159360, 18, ""};
    conf.astCommPool[1] = {622080, 4, ""};
    ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
    std::vector<std::string> calls = Calls();
    ASSERT_GE(calls.size(), 4u);
    // Only the last four calls are the start; the calls before them are the cleanup.
    std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"HI_MPI_VB_SetConf", "HI_MPI_VB_Init", "HI_MPI_SYS_SetConf",
                                              "HI_MPI_SYS_Init"}));
    MPP_SYS_CONF_S sysConf{};
    ASSERT_EQ(HI_MPI_SYS_GetConf(&sysConf), 0);
    EXPECT_EQ(sysConf.u32AlignWidth, 16u);

    // A second start on a running system cleans it up first and starts again.
    EXPECT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
    EXPECT_EQ(SAMPLE_COMM_SYS_Exit(), 0);

    // The journal is cleared so that the HI_MPI_SYS_Init of the earlier starts is not counted.
    BoardSocClearJournal();
    BoardSocFailCall("HI_MPI_VB_Init", 0xA001800C);
    EXPECT_EQ(SAMPLE_COMM_SYS_Init(&conf), -1);
    calls = Calls();
    EXPECT_EQ(calls.back(), "HI_MPI_VB_Init");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "HI_MPI_SYS_Init"), 0);
}

TEST_F(SampleCommSys, ExitReportsTheVideoBufferExit)
{
    BoardSocFailCall("HI_MPI_VB_Exit", 0xA0018009);
    EXPECT_EQ(SAMPLE_COMM_SYS_Exit(), (HI_S32)0xA0018009);
    // The exit runs the whole cleanup, 280 calls as in the start, and returns the buffer exit's
    // code.
    EXPECT_EQ(Calls().size(), 280u);
}

TEST_F(SampleCommSys, TemperatureRegisterWithoutTheMediaSystem)
{
    WriteFile("/state/temperature", "42.5\n");
    ASSERT_EQ(SAMPLE_COMM_SYS_WriteReg(0x120E0110, 0x60FF0000), 0);
    HI_U32 value = 0;
    ASSERT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0110, &value), 0);
    EXPECT_EQ(value, 0x60FF0000u);
    ASSERT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0118, &value), 0);
    // The parameter store turns the sensor code back into degrees.
    double celsius = ((value & 0x3FF) - 125.0) / 806.0 * 165.0 - 40.0;
    EXPECT_NEAR(celsius, 42.5, 0.2);

    // Code 125 maps to -40 degrees and 931 to (931 - 125) / 806 * 165 - 40 = 125 degrees; 42.5
    // degrees is code 528, and one code step is about 0.2 degrees.
    WriteFile("/state/temperature", "-40");
    ASSERT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0118, &value), 0);
    EXPECT_EQ(value & 0x3FF, 125u);
    WriteFile("/state/temperature", "125");
    ASSERT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0118, &value), 0);
    EXPECT_EQ(value & 0x3FF, 931u);
}

TEST_F(SampleCommSys, RegisterReadFailures)
{
    // A null output is refused before anything is mapped.
    EXPECT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0118, nullptr), (HI_S32)0xA0028006);
    EXPECT_TRUE(Calls("HI_MPI_SYS_Mmap").empty());

    BoardSocFailCall("HI_MPI_SYS_Mmap", -1);
    HI_U32 value = 77;
    // A failed map leaves the output as it was, and with nothing mapped there is nothing to unmap,
    // for reads and writes alike.
    EXPECT_EQ(SAMPLE_COMM_SYS_ReadReg(0x120E0118, &value), -1);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(SAMPLE_COMM_SYS_WriteReg(0x120E0110, 1), -1);
    EXPECT_TRUE(Calls("HI_MPI_SYS_Munmap").empty());
}
