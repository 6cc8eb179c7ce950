#ifndef BOARD_HDMISTATUS_H
#define BOARD_HDMISTATUS_H

#include <string>

// What an HDMI receiver reports, as the board's receiver status files hold
// it: "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000".
// error=1 makes the receiver's status request fail.
struct ST_HDMI_STATUS_T {
    int signal = 0;
    int interlaced = 0;
    int width = 0;
    int height = 0;
    int rate = 0;  // frames (progressive) or fields (interlaced) per second
    int audio = 0; // audio sample rate in Hz, 0 without audio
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
    // cannot be opened or does not parse.
    static int Read(const std::string& path, ST_HDMI_STATUS_T* status);

    // Status file of receiver 1 or 2 under the board root.
    static std::string ReceiverPath(int receiver);
};

#endif
