#ifndef BOARD_BOARDDEVICE_H
#define BOARD_BOARDDEVICE_H

#include <sys/types.h>

#include <string>

// The board's character devices and its network interface, reached through
// descriptors as on the real board. The appliance opens "/dev/it6801_1",
// "/dev/watchdog"... with BoardOpen and sends the driver's request numbers and
// records with BoardIoctl; the board answers from the stand-in device behind
// the path. No request ever reaches a device or interface of this machine.

// One stand-in device behind an open descriptor.
class CBoardDevice
{
public:
    virtual ~CBoardDevice();

    // Answers one request. Returns 0, or -1 with errno set (ENOTTY for a
    // request the device does not know, EFAULT for a NULL record).
    virtual int Ioctl(unsigned long request, void* arg) = 0;

    // Devices with contents (the flash chips) read, write and seek; the
    // others answer EINVAL, as a character device without those calls does.
    virtual ssize_t Read(void* buffer, size_t count);
    virtual ssize_t Write(const void* buffer, size_t count);
    virtual off_t Seek(off_t offset, int whence);

    // How BoardOpen opens the board file behind the device: read only for
    // devices whose file only says that they are fitted.
    virtual int FileFlags() const;

    // The descriptor of the board file, set by BoardOpen.
    void Attach(int fd) { m_fd = fd; }

protected:
    int m_fd = -1;
};

// Opens a board device by its board path ("/dev/watchdog"). Returns a
// descriptor, or -1 with errno (ENOENT when the device file is absent on the
// board, ENODEV when no stand-in serves that path).
int BoardOpen(const char* path, int flags);

// A datagram socket for interface requests (only AF_INET, SOCK_DGRAM): its
// requests reach the simulated interfaces under <root>/state.
int BoardSocket(int domain, int type, int protocol);

// Sends a request to the device behind the descriptor. -1 with EBADF for a
// descriptor the board did not hand out.
int BoardIoctl(int fd, unsigned long request, void* arg);

// read, write and lseek on a board descriptor (the flash partitions and the
// SPI flash); -1 with EBADF for a descriptor the board did not hand out.
ssize_t BoardRead(int fd, void* buffer, size_t count);
ssize_t BoardWrite(int fd, const void* buffer, size_t count);
off_t BoardLseek(int fd, off_t offset, int whence);

int BoardClose(int fd);

#endif
