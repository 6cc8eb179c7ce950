#ifndef BOARD_BOARDHDMIRX_H
#define BOARD_BOARDHDMIRX_H

#include <mutex>

#include "boarddevice.h"
#include "hdmistatus.h"

// Stand-in for an IT6801 HDMI receiver driver (/dev/it6801_1, /dev/it6801_2).
// Its one request, IT6801_GET_STATES, fills the driver's 12-byte status
// record from the receiver's status file, read again when it has changed.
class CBoardHdmiRx : public CBoardDevice
{
public:
    static const unsigned long kGetStates = 0x800C5901;  // IT6801_GET_STATES

    explicit CBoardHdmiRx(int receiver) : m_status(CHdmiStatus::ReceiverPath(receiver)) {}
    int Ioctl(unsigned long request, void* arg) override;

private:
    std::mutex m_mutex;  // the driver answers one request at a time
    CHdmiStatusFile m_status;
};

#endif
