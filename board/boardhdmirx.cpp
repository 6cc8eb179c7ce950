/*
 * Answers the receiver's status request by reading its status file under the instance mutex. The
 * result is packed into the 12-byte record that is copied to arg.
 */
#include "boardhdmirx.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

int CBoardHdmiRx::Ioctl(unsigned long request, void* arg)
{
    if (request != kGetStates) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    ST_HDMI_STATUS_T status;
    int ret;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ret = m_status.Read(&status);
    }
    // A failed read and an error flagged in the status both give EIO, and arg is then left
    // untouched.
    if (ret != 0 || status.error != 0) {
        errno = EIO;
        return -1;
    }
    // Little-endian record: signal, interlaced, 2 unused, s16 height,
    // u16 frame rate, u32 audio sample rate.
    uint8_t record[12];
    memset(record, 0, sizeof(record));
    record[0] = status.signal != 0 ? 1 : 0;
    record[1] = status.interlaced != 0 ? 1 : 0;
    // Height and frame rate are cut to 16 bits by the casts before they are stored.
    int16_t height = static_cast<int16_t>(status.height);
    uint16_t rate = static_cast<uint16_t>(status.rate);
    uint32_t audio = static_cast<uint32_t>(status.audio);
    memcpy(record + 4, &height, 2);
    memcpy(record + 6, &rate, 2);
    memcpy(record + 8, &audio, 4);
    memcpy(arg, record, sizeof(record));
    return 0;
}
