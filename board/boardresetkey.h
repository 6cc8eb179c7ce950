#ifndef BOARD_BOARDRESETKEY_H
#define BOARD_BOARDRESETKEY_H

#include "boarddevice.h"

// Stand-in for the reset-key driver (/dev/ext_io): its request fills an int,
// 0 while the key is pressed and 1 otherwise, from "pressed=0|1" in the key's
// file, re-read at every request.
class CBoardResetKey : public CBoardDevice
{
public:
    static const unsigned long kGetKey = 0x80046501;

    int Ioctl(unsigned long request, void* arg) override;
};

#endif
