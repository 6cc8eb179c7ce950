#ifndef BOARD_BOARDSPIFLASH_H
#define BOARD_BOARDSPIFLASH_H

#include "boardflash.h"

// Stand-in for the external SPI NOR flash behind /dev/spi_gpio: the whole
// chip is the board file dev/spi_gpio (its size is the chip's). The driver's
// one request, chip erase (0x80046E02, an int argument), sets every byte to
// 0xFF; reads and writes go to the chip at the descriptor's position with
// NOR rules. Journal: "spi erase", "spi write 0 4096", "spi read 0 4096".
class CBoardSpiFlash : public CBoardFlash
{
public:
    static const unsigned long kChipErase = 0x80046E02;

    CBoardSpiFlash() : CBoardFlash("spi") {}
    int Ioctl(unsigned long request, void* arg) override;

protected:
    long long Size() override;
};

#endif
