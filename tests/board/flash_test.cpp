// The flash stand-ins: MTD partitions with the geometry of /proc/mtd and the
// external SPI flash, with NOR rules (erase to 0xFF, writes AND into the
// cells), the driver's checks, the journal and injected faults.

#include <fcntl.h>
#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../services/boardfixture.h"
#include "boarddevice.h"

namespace {

// gtest builds a new fixture for each test, so every test has its own CTestBoard; SetUp ends the
// test when board.ok is false.
class FlashTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(board.ok); }
    CTestBoard board;
};

TEST_F(FlashTest, PartitionGeometryComesFromProcMtd)
{
    // Every size is a whole number of 0x10000 erase blocks.
    const struct {
        const char* device;
        __u32 size;
    } parts[] = {{"/dev/mtd0", 0x40000},  {"/dev/mtd1", 0x200000}, {"/dev/mtd2", 0x400000},
                 {"/dev/mtd3", 0x100000}, {"/dev/mtd4", 0x400000}, {"/dev/mtd5", 0x400000}};
    for (const auto& p : parts) {
        int fd = BoardOpen(p.device, O_RDWR);
        ASSERT_GE(fd, 0) << p.device;
        struct mtd_info_user info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(BoardIoctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, p.size) << p.device;
        EXPECT_EQ(info.erasesize, 0x10000u);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(BoardClose(fd), 0);
    }
    // /proc/mtd must show the same geometry for mtd4: its size and erase size in hex, then its
    // name.
    EXPECT_NE(board.Read("/proc/mtd").find("mtd4: 00400000 00010000 \"APP0\""), std::string::npos);
    // A partition that is not listed cannot be opened.
    EXPECT_LT(BoardOpen("/dev/mtd9", O_RDWR), 0);
}

TEST_F(FlashTest, NorWritesAndOnlyEraseSetsBits)
{
    int fd = BoardOpen("/dev/mtd5", O_RDWR);
    ASSERT_GE(fd, 0);
    const unsigned char first[4] = {0xF0, 0x0F, 0xAA, 0xFF};
    const unsigned char second[4] = {0x3C, 0xFF, 0x55, 0x81};
    ASSERT_EQ(BoardWrite(fd, first, 4), 4);
    ASSERT_EQ(BoardLseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(BoardWrite(fd, second, 4), 4);  // over unerased cells
    unsigned char back[4];
    ASSERT_EQ(BoardLseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(BoardRead(fd, back, 4), 4);
    // Writes only clear bits: 0xF0 AND 0x3C is 0x30, 0xAA AND 0x55 is 0x00, and 0xFF AND 0x81
    // keeps 0x81.
    const unsigned char anded[4] = {0x30, 0x0F, 0x00, 0x81};
    EXPECT_EQ(memcmp(back, anded, 4), 0);

    // Erasing the first 0x10000 block sets every bit back to 1.
    struct erase_info_user erase = {0, 0x10000};
    ASSERT_EQ(BoardIoctl(fd, MEMERASE, &erase), 0);
    ASSERT_EQ(BoardLseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(BoardRead(fd, back, 4), 4);
    const unsigned char erased[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(memcmp(back, erased, 4), 0);

    // the end of the partition: reads stop, writes find no space
    ASSERT_EQ(BoardLseek(fd, 0x400000 - 2, SEEK_SET), 0x400000 - 2);
    // Two bytes remain, so the write is cut to 2. The offset then equals the size, so the read
    // returns 0 and a further write fails with ENOSPC.
    EXPECT_EQ(BoardWrite(fd, first, 4), 2);
    EXPECT_EQ(BoardRead(fd, back, 4), 0);
    errno = 0;
    EXPECT_EQ(BoardWrite(fd, first, 4), -1);
    EXPECT_EQ(errno, ENOSPC);
    // Seeking one byte past the end is refused.
    EXPECT_EQ(BoardLseek(fd, 0x400001, SEEK_SET), -1);
    BoardClose(fd);
    // The journal gives offsets and lengths in decimal: one erase of the 65536-byte block and both
    // 4-byte writes at offset 0.
    EXPECT_EQ(board.Count("mtd5 erase 0 65536"), 1);
    EXPECT_EQ(board.Count("mtd5 write 0 4"), 2);
}

TEST_F(FlashTest, EraseMustBeWholeBlocksInsideThePartition)
{
    int fd = BoardOpen("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    const struct {
        __u32 start;
        __u32 length;
        int result;
    } cases[] = {{0, 0x10000, 0}, {0x30000, 0x10000, 0},  {0x8000, 0x10000, -1},  {0, 0x8000, -1},
                 {0, 0, -1},      {0x30000, 0x20000, -1}, {0x40000, 0x10000, -1}, {0, 0x40000, 0}};
    // Start and length must both be multiples of 0x10000 and the range must end within the 0x40000
    // partition; zero length, half blocks and ranges past the end fail with EINVAL.
    for (const auto& c : cases) {
        struct erase_info_user erase = {c.start, c.length};
        errno = 0;
        EXPECT_EQ(BoardIoctl(fd, MEMERASE, &erase), c.result) << c.start << "+" << c.length;
        if (c.result != 0) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // A null argument and an unknown request both fail; errno is checked only for the unknown
    // request.
    EXPECT_EQ(BoardIoctl(fd, MEMERASE, nullptr), -1);
    EXPECT_EQ(BoardIoctl(fd, 0x1234, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    BoardClose(fd);
}

TEST_F(FlashTest, FaultsFailTheNamedRequestOnly)
{
    // The mtd4 fault names an offset, so only the write at 65536 fails; the mtd2 and spi faults
    // name none.
    board.Write("/sim/faults", "mtd4 write 65536\nmtd2 erase\nspi erase\n");
    int fd = BoardOpen("/dev/mtd4", O_RDWR);
    ASSERT_GE(fd, 0);
    std::string block(0x10000, '\0');
    // The first block goes to offset 0 and succeeds; the second starts at 65536, fails with EIO
    // and is journalled as failed.
    EXPECT_EQ(BoardWrite(fd, block.data(), block.size()), 0x10000);
    errno = 0;
    EXPECT_EQ(BoardWrite(fd, block.data(), block.size()), -1);
    EXPECT_EQ(errno, EIO);
    BoardClose(fd);
    EXPECT_EQ(board.Count("mtd4 write 65536 failed"), 1);

    fd = BoardOpen("/dev/mtd2", O_RDWR);
    struct erase_info_user erase = {0x10000, 0x10000};
    EXPECT_EQ(BoardIoctl(fd, MEMERASE, &erase), -1);  // any offset
    BoardClose(fd);

    fd = BoardOpen("/dev/spi_gpio", O_RDWR | O_NONBLOCK);
    int arg = 0;
    // The spi fault makes this ioctl fail; SpiChipEraseReadAndWrite shows the same call leaving
    // the chip all 0xFF.
    EXPECT_EQ(BoardIoctl(fd, 0x80046E02, &arg), -1);
    BoardClose(fd);
}

TEST_F(FlashTest, SpiChipEraseReadAndWrite)
{
    int fd = BoardOpen("/dev/spi_gpio", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // SEEK_END gives the chip size, 0x100000 bytes.
    EXPECT_EQ(BoardLseek(fd, 0, SEEK_END), 0x100000);
    ASSERT_EQ(BoardLseek(fd, 100, SEEK_SET), 100);
    ASSERT_EQ(BoardWrite(fd, "R2", 2), 2);
    int arg = 0;
    ASSERT_EQ(BoardIoctl(fd, 0x80046E02, &arg), 0);
    // After the ioctl the whole chip reads 0xFF, including the two bytes just written at 100.
    EXPECT_EQ(board.Read("/dev/spi_gpio"), std::string(0x100000, '\xFF'));
    // The SPI device does not answer the MTD geometry request.
    EXPECT_EQ(BoardIoctl(fd, MEMGETINFO, &arg), -1);
    BoardClose(fd);
    EXPECT_EQ(board.Count("spi erase"), 1);
    EXPECT_EQ(board.Count("spi write 100 2"), 1);
}

}  // namespace
