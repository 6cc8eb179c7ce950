/*
 * Reports the reset key from the first line of the board's dev/ext_io file, reread on each
 * request.
 */
#include "boardresetkey.h"

#include <cerrno>
#include <fstream>
#include <string>

#include "boardroot.h"

int CBoardResetKey::Ioctl(unsigned long request, void* arg)
{
    if (request != kGetKey) {
        errno = ENOTTY;
        return -1;
    }
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::ifstream in(CBoardRoot::Map("/dev/ext_io"));
    if (!in) {
        errno = EIO;
        return -1;
    }
    std::string line;
    std::getline(in, line);
    // Any line without "pressed=1", including an empty or missing first line, reads as released
    // (1).
    bool pressed = line.find("pressed=1") != std::string::npos;
    *static_cast<int*>(arg) = pressed ? 0 : 1;
    return 0;
}
