#ifndef BOARD_BOARDMTD_H
#define BOARD_BOARDMTD_H

#include <string>

#include "boardflash.h"

// Stand-in for an MTD character device (/dev/mtd0 .. /dev/mtd5), one NOR
// partition each. Its size and erase size are those /proc/mtd gives for it.
// MEMGETINFO fills mtd_info_user; MEMERASE takes erase_info_user, whose start
// and length must be whole erase blocks inside the partition (else EINVAL),
// and sets them to 0xFF. Journal: "mtd5 getinfo", "mtd5 erase 0 65536",
// "mtd5 write 0 65536", "mtd5 read 0 65536".
class CBoardMtd : public CBoardFlash
{
public:
    explicit CBoardMtd(int index);
    int Ioctl(unsigned long request, void* arg) override;

    // 0..N for "/dev/mtdN", -1 for any other path.
    static int IndexOf(const std::string& path);

    // Size and erase size of mtdN from the board's /proc/mtd; -1 when absent.
    static int Geometry(int index, long long* size, long long* eraseSize);

protected:
    long long Size() override;

private:
    int GetInfo(void* arg);
    int Erase(const void* arg);

    int m_index;
};

#endif
