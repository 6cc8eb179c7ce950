#include "boarddevice.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "boardeth.h"
#include "boardgpio.h"
#include "boardhdmirx.h"
#include "boardmtd.h"
#include "boardresetkey.h"
#include "boardroot.h"
#include "boardspiflash.h"
#include "boardwatchdog.h"

CBoardDevice::~CBoardDevice() = default;

ssize_t CBoardDevice::Read(void* /*buffer*/, size_t /*count*/)
{
    errno = EINVAL;
    return -1;
}

ssize_t CBoardDevice::Write(const void* /*buffer*/, size_t /*count*/)
{
    errno = EINVAL;
    return -1;
}

off_t CBoardDevice::Seek(off_t /*offset*/, int /*whence*/)
{
    errno = EINVAL;
    return -1;
}

int CBoardDevice::FileFlags() const
{
    return O_RDONLY;
}

namespace {

std::mutex g_DeviceLock;
// Holding shared_ptr lets a lookup keep its device alive after the lock is released, even if
// BoardClose erases the entry meanwhile.
std::map<int, std::shared_ptr<CBoardDevice>> g_Devices;

// The stand-in that serves a board path, or NULL when there is none.
std::shared_ptr<CBoardDevice> MakeDevice(const std::string& path)
{
    if (path == "/dev/it6801_1") {
        return std::make_shared<CBoardHdmiRx>(1);
    }
    if (path == "/dev/it6801_2") {
        return std::make_shared<CBoardHdmiRx>(2);
    }
    if (path == "/dev/ext_io") {
        return std::make_shared<CBoardResetKey>();
    }
    if (path == "/dev/watchdog") {
        return std::make_shared<CBoardWatchdog>();
    }
    if (path == "/dev/hi_gpio") {
        return std::make_shared<CBoardGpio>();
    }
    if (path == "/dev/spi_gpio") {
        return std::make_shared<CBoardSpiFlash>();
    }
    // The fixed paths are tried first; a negative index from CBoardMtd::IndexOf means no flash
    // partition serves the path, giving NULL.
    int index = CBoardMtd::IndexOf(path);
    if (index >= 0) {
        return std::make_shared<CBoardMtd>(index);
    }
    return nullptr;
}

int Register(int fd, std::shared_ptr<CBoardDevice> device)
{
    std::lock_guard<std::mutex> lock(g_DeviceLock);
    g_Devices[fd] = std::move(device);
    return fd;
}

}  // namespace

int BoardOpen(const char* path, int flags)
{
    (void)flags;
    // flags is not used: the open mode comes from the device's FileFlags. Paths must be absolute,
    // and nothing opens before the board root is ready.
    if (path == nullptr || path[0] != '/' || !CBoardRoot::IsReady()) {
        errno = EINVAL;
        return -1;
    }
    std::shared_ptr<CBoardDevice> device = MakeDevice(path);
    if (device == nullptr) {
        errno = ENODEV;
        return -1;
    }
    // The device file on the board says whether the device is fitted; the
    // descriptor is the board file's own, so that it is unique. The flash
    // chips keep their contents in it.
    int fd = open(CBoardRoot::Map(path).c_str(), device->FileFlags() | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Attach runs before Register, so the device knows its descriptor before another thread can
    // find it.
    device->Attach(fd);
    return Register(fd, std::move(device));
}

int BoardSocket(int domain, int type, int protocol)
{
    (void)protocol;
    // Only the SOCK_DGRAM bit of type is tested, so flag bits ORed into it are accepted; protocol
    // is ignored.
    if (domain != AF_INET || (type & SOCK_DGRAM) == 0 || !CBoardRoot::IsReady()) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A token descriptor: the requests never reach a socket of this machine.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    return Register(fd, std::make_shared<CBoardEth>());
}

namespace {

std::shared_ptr<CBoardDevice> FindDevice(int fd)
{
    std::lock_guard<std::mutex> lock(g_DeviceLock);
    auto it = g_Devices.find(fd);
    if (it == g_Devices.end()) {
        errno = EBADF;
        return nullptr;
    }
    return it->second;
}

}  // namespace

int BoardIoctl(int fd, unsigned long request, void* arg)
{
    std::shared_ptr<CBoardDevice> device = FindDevice(fd);
    return device != nullptr ? device->Ioctl(request, arg) : -1;
}

ssize_t BoardRead(int fd, void* buffer, size_t count)
{
    std::shared_ptr<CBoardDevice> device = FindDevice(fd);
    return device != nullptr ? device->Read(buffer, count) : -1;
}

ssize_t BoardWrite(int fd, const void* buffer, size_t count)
{
    std::shared_ptr<CBoardDevice> device = FindDevice(fd);
    return device != nullptr ? device->Write(buffer, count) : -1;
}

off_t BoardLseek(int fd, off_t offset, int whence)
{
    std::shared_ptr<CBoardDevice> device = FindDevice(fd);
    return device != nullptr ? device->Seek(offset, whence) : -1;
}

int BoardClose(int fd)
{
    {
        std::lock_guard<std::mutex> lock(g_DeviceLock);
        auto it = g_Devices.find(fd);
        if (it == g_Devices.end()) {
            errno = EBADF;
            return -1;
        }
        // The entry goes before the descriptor is closed: closed first, its number could go to
        // another thread's BoardOpen, and that new entry would be erased here. Calls already
        // holding the device finish on their own pointer.
        g_Devices.erase(it);
    }
    return close(fd);
}
