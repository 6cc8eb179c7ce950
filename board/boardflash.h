#ifndef BOARD_BOARDFLASH_H
#define BOARD_BOARDFLASH_H

#include <string>

#include "boarddevice.h"

// A NOR flash chip kept in its board file: erased bytes read 0xFF and a write
// can only clear bits (the new bytes are ANDed into the stored ones), so data
// written over unerased flash comes back corrupted, as on the chip. Each open
// descriptor has its own position. Every request is journaled under the
// device's name; a line "<device> <request> [offset]" in sim/faults fails it
// with EIO.
class CBoardFlash : public CBoardDevice
{
public:
    ssize_t Read(void* buffer, size_t count) override;
    ssize_t Write(const void* buffer, size_t count) override;
    off_t Seek(off_t offset, int whence) override;
    int FileFlags() const override;

protected:
    explicit CBoardFlash(const std::string& name) : m_name(name) {}

    // Bytes the chip (or partition) holds; -1 when the board does not say.
    virtual long long Size() = 0;

    // Sets length bytes from offset to 0xFF (the caller checked the range).
    int EraseRange(long long offset, long long length);

    // True (journaled, errno EIO) when sim/faults fails this request.
    bool Faulted(const char* request, long long offset);

    std::string m_name;
    long long m_position = 0;
};

#endif
