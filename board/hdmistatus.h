#ifndef BOARD_HDMISTATUS_H
#define BOARD_HDMISTATUS_H

#include <sys/types.h>

#include <ctime>
#include <string>

// What an HDMI receiver reports, as the board's receiver status files hold
// it: "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000".
// error=1 makes the receiver's status request fail.
struct ST_HDMI_STATUS_T {
    int signal = 0;
    int interlaced = 0;
    int width = 0;
    int height = 0;
    int rate = 0;   // frames (progressive) or fields (interlaced) per second
    int audio = 0;  // audio sample rate in Hz, 0 without audio
    int error = 0;
};

class CHdmiStatus
{
public:
    // Parses "key=value" words; unknown keys are ignored, a known key whose
    // value is not a decimal integer makes the text invalid (-1). Missing keys
    // stay 0.
    static int Parse(const std::string& text, ST_HDMI_STATUS_T* status);

    // Reads a status file, e.g. CBoardRoot::Map("/dev/it6801_1"); -1 when it
    // cannot be opened or does not parse. The record is a short line: only its
    // first kMaxText bytes are read, and of those only the whole words.
    static int Read(const std::string& path, ST_HDMI_STATUS_T* status);

    static const size_t kMaxText = 4096;

    // Status file of receiver 1 or 2 under the board root.
    static std::string ReceiverPath(int receiver);
};

// One receiver's status file as a reader that polls it (a capture thread
// every frame, the driver at every request): the file is read again only
// when it was replaced or changed, so a poll costs one stat. A file changed
// within the last two seconds is read again at every poll until it is older, as
// its time stamp cannot tell two changes in the same clock tick apart.
// One thread at a time.
class CHdmiStatusFile
{
public:
    explicit CHdmiStatusFile(std::string path) : m_path(std::move(path)) {}

    // As CHdmiStatus::Read.
    int Read(ST_HDMI_STATUS_T* status);

private:
    std::string m_path;
    bool m_known = false;  // m_ret and m_status hold the file as it is now
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    off_t m_size = 0;
    timespec m_mtime = {};
    int m_ret = -1;
    ST_HDMI_STATUS_T m_status;
};

#endif
