#ifndef BOARD_BOARDGPIO_H
#define BOARD_BOARDGPIO_H

#include "boarddevice.h"

// Stand-in for the GPIO driver (/dev/hi_gpio). Two requests, each with a
// record {group, bit, value} of three u32: direction (1 output, 0 input) and
// level (0 or 1, output pins only). Journal: "gpio <group>.<bit> out|in" and
// "gpio <group>.<bit> <level>".
class CBoardGpio : public CBoardDevice
{
public:
    static const unsigned long kSetDirection = 0x400C6801;
    static const unsigned long kSetValue = 0x400C6802;

    int Ioctl(unsigned long request, void* arg) override;
};

#endif
