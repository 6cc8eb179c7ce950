#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "boarddevice.h"
#include "boardhdmirx.h"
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

namespace {

// The driver's 12-byte record: signal, interlaced, 2 unused, s16 height,
// u16 frame rate, u32 audio sample rate.
struct ST_RX_RECORD_T {
    int ret;
    int height;
    int rate;
};

ST_RX_RECORD_T AskReceiver(int fd)
{
    uint8_t record[12] = {};
    ST_RX_RECORD_T out{BoardIoctl(fd, CBoardHdmiRx::kGetStates, record), 0, 0};
    int16_t height;
    uint16_t rate;
    memcpy(&height, record + 4, 2);
    memcpy(&rate, record + 6, 2);
    out.height = height;
    out.rate = rate;
    return out;
}

void SetMtime(const std::string& path, time_t when)
{
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// A status file far larger than its record (a log or a dump left in its
// place) must not stall the capture that polls it every frame: only the head
// is read, and only its whole words count.
TEST_F(HdmiStatus, ReadsOnlyTheHeadOfALargeStatusFile)
{
    std::string head = "signal=1 interlaced=0 width=1920 height=1080 rate=30 audio=48000";
    struct {
        const char* name;
        std::string text;
        int rate;
    } cases[] = {
        {"20 MB after the record", head + std::string(20 << 20, ' ') + " rate=1\n", 30},
        {"a word cut at the limit", head + std::string(CHdmiStatus::kMaxText - head.size() - 4, ' ') + " rate=60", 30},
        {"a word ending at the limit", head + std::string(CHdmiStatus::kMaxText - head.size() - 8, ' ') + " rate=60",
         60},
    };
    int fd = -1;
    for (const auto& c : cases) {
        WriteFile("/dev/it6801_1", c.text);
        ST_HDMI_STATUS_T st;
        ASSERT_EQ(CHdmiStatus::Read(CHdmiStatus::ReceiverPath(1), &st), 0) << c.name;
        EXPECT_EQ(st.rate, c.rate) << c.name;
        EXPECT_EQ(st.height, 1080) << c.name;
        CHdmiStatusFile reader(CHdmiStatus::ReceiverPath(1));
        ASSERT_EQ(reader.Read(&st), 0) << c.name;
        EXPECT_EQ(st.rate, c.rate) << c.name;
        if (fd < 0)
            fd = BoardOpen("/dev/it6801_1", O_RDONLY);
        ASSERT_GE(fd, 0);
        ST_RX_RECORD_T rx = AskReceiver(fd);
        EXPECT_EQ(rx.ret, 0) << c.name;
        EXPECT_EQ(rx.rate, c.rate) << c.name << ": the driver's answer";
    }
    BoardClose(fd);
}

// The receiver answers from the file as it was last read until the file is
// replaced or its size or time stamp changes; a file changed a moment ago is
// read at every request, as a second change in the same clock tick would not
// show in its time stamp.
TEST_F(HdmiStatus, ReadsTheStatusFileAgainOnlyWhenItChanged)
{
    std::string path = CHdmiStatus::ReceiverPath(1);
    WriteFile("/dev/it6801_1", "signal=1 width=1280 height=720 rate=25\n");
    time_t old = time(nullptr) - 3600;
    SetMtime(path, old);
    int fd = BoardOpen("/dev/it6801_1", O_RDONLY);
    ASSERT_GE(fd, 0);
    CHdmiStatusFile reader(path);
    ST_HDMI_STATUS_T st;
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(AskReceiver(fd).rate, 25);

    // Rewritten in place with the same size and time stamp: not read again.
    {
        std::ofstream out(path, std::ios::in | std::ios::out);
        out << "signal=1 width=1280 height=720 rate=50\n";
    }
    SetMtime(path, old);
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(st.rate, 25) << "read again though nothing showed a change";
    EXPECT_EQ(AskReceiver(fd).rate, 25) << "the driver read again though nothing showed a change";

    // A new time stamp: read again.
    SetMtime(path, old + 1);
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(st.rate, 50);
    EXPECT_EQ(AskReceiver(fd).rate, 50);

    // Replaced (as "simboard set" does): read again, and again at every
    // request while the file is fresh, whatever its time stamp says.
    WriteFile("/dev/it6801_1", "signal=1 width=1920 height=1080 rate=30\n");
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(st.height, 1080);
    EXPECT_EQ(AskReceiver(fd).height, 1080);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    {
        std::ofstream out(path, std::ios::in | std::ios::out);
        out << "signal=1 width=1920 height=1080 rate=60\n";
    }
    timespec same[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), same, 0), 0);
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(st.rate, 60) << "a fresh file was trusted by its time stamp";
    EXPECT_EQ(AskReceiver(fd).rate, 60);

    // Gone: the request fails, and a new file is read.
    std::filesystem::remove(path);
    EXPECT_EQ(reader.Read(&st), -1);
    EXPECT_EQ(AskReceiver(fd).ret, -1);
    WriteFile("/dev/it6801_1", "signal=1 width=720 height=576 rate=25\n");
    ASSERT_EQ(reader.Read(&st), 0);
    EXPECT_EQ(st.height, 576);
    BoardClose(fd);
}
