#ifndef BOARD_BOARDDEVICE_H
#define BOARD_BOARDDEVICE_H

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

int BoardClose(int fd);

#endif
