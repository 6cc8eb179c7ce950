#include "hdmistatus.h"
#include "socfixture.h"

using HdmiStatus = SocTest;

TEST_F(HdmiStatus, ParsesTheReceiverStatusText)
{
    struct {
        const char* text;
        int ret;
        ST_HDMI_STATUS_T want;
    } cases[] = {
        {"signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000\n", 0, {1, 0, 1280, 720, 25, 48000, 0}},
        {"signal=1 interlaced=1 width=1920 height=1080 rate=50 audio=44100", 0, {1, 1, 1920, 1080, 50, 44100, 0}},
        {"signal=0", 0, {0, 0, 0, 0, 0, 0, 0}},
        {"error=1 signal=1", 0, {1, 0, 0, 0, 0, 0, 1}},
        {"colour=rgb signal=1\twidth=720\n\nheight=576", 0, {1, 0, 720, 576, 0, 0, 0}},
        {"", 0, {}},
        {"signal=1 width=12a0", -1, {}},
        {"signal=1 width=", -1, {}},
        {"signal=1 =3", -1, {}},
        {"signal", -1, {}},
        {"width=99999999999", -1, {}},
    };
    for (const auto& c : cases) {
        ST_HDMI_STATUS_T st;
        st.width = 4242;
        ASSERT_EQ(CHdmiStatus::Parse(c.text, &st), c.ret) << c.text;
        if (c.ret != 0) {
            EXPECT_EQ(st.width, 4242) << "untouched on a bad text";
            continue;
        }
        EXPECT_EQ(st.signal, c.want.signal) << c.text;
        EXPECT_EQ(st.interlaced, c.want.interlaced) << c.text;
        EXPECT_EQ(st.width, c.want.width) << c.text;
        EXPECT_EQ(st.height, c.want.height) << c.text;
        EXPECT_EQ(st.rate, c.want.rate) << c.text;
        EXPECT_EQ(st.audio, c.want.audio) << c.text;
        EXPECT_EQ(st.error, c.want.error) << c.text;
    }
}

TEST_F(HdmiStatus, ReadsTheBoardsReceiverFiles)
{
    ST_HDMI_STATUS_T st;
    EXPECT_EQ(CHdmiStatus::ReceiverPath(1), m_root + "/dev/it6801_1");
    EXPECT_EQ(CHdmiStatus::ReceiverPath(2), m_root + "/dev/it6801_2");
    EXPECT_EQ(CHdmiStatus::Read(CHdmiStatus::ReceiverPath(2), &st), -1) << "no receiver file";
    WriteFile("/dev/it6801_2", "signal=1 interlaced=0 width=720 height=480 rate=60 audio=32000\n");
    ASSERT_EQ(CHdmiStatus::Read(CHdmiStatus::ReceiverPath(2), &st), 0);
    EXPECT_EQ(st.height, 480);
    EXPECT_EQ(st.audio, 32000);
}
