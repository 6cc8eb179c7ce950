#ifndef SERVICES_ORVUPGRADE_H
#define SERVICES_ORVUPGRADE_H

#include <atomic>
#include <thread>
#include <vector>

#include "orvbase.h"
#include "orvparamdef.h"

// A firmware image file: this 280-byte header, then the payload. All
// integers little-endian.
typedef struct ST_FW_HEADER {
    s32 type;                 // one of the ORV_FW_TYPE_ values
    u32 reserved;             // not read
    s32 length;               // payload length in bytes
    s32 deviceType;           // ORV_FW_DEVICE_TYPE for this unit
    s32 timeStamp;            // Unix seconds
    char hardVersion[4][64];  // supported boards, NUL-terminated; "" is no entry
    u32 checksum;             // sum of the payload bytes (0 to 255 each), modulo 2^32
} ST_FW_HEADER_T, *LPST_FW_HEADER_T;

static_assert(sizeof(ST_FW_HEADER_T) == 280, "firmware image header layout");

#define ORV_FW_DEVICE_TYPE 136
#define ORV_FW_TYPE_APP 100
#define ORV_FW_TYPE_UBOOT 101
#define ORV_FW_TYPE_KERNEL 102
#define ORV_FW_TYPE_ROOTFS 103
#define ORV_FW_TYPE_A1 301

// Where an image goes: a flash partition, named as in /proc/mtd, or the
// external SPI flash (no name).
typedef struct ST_UPGRADE_TARGET {
    const char* name;
    const char* device;
} ST_UPGRADE_TARGET_T, *LPST_UPGRADE_TARGET_T;

// Writes an uploaded firmware image into flash. The web upload sends
// ORV_MSG_START_UPGRADE with an ST_UPGRADE_REQUEST_T (the supervisor routes it
// here); a one-shot thread checks the image against the unit, stops the
// streams, erases and writes the application partition not in use (or the
// boot loader, kernel, root file system or external SPI flash), records the
// application partition's time stamp and checksum in /mnt/mtd/appinfo.xml,
// reports every stage through the request's callback (on the upgrade thread:
// 0 erasing, 1 writing, 2 accepted, 4 checksum, 5 success, 6 failure) and asks
// for the reboot. The uploaded file is removed whatever happens.
class COrvupgrade : public COrvbase
{
public:
    static const int kHeaderSize = 280;
    // The parameter area at the start of the SPI flash that an image must not
    // overwrite.
    static const s32 kA1ParamSize = 65536;

    // Results of the flash writers.
    static const int kUpgradeDone = 0;
    static const int kUpgradeFailed = -1;
    static const int kUpgradeStopped = -2;  // the program is ending

    explicit COrvupgrade(LPST_APP_CONTEXT_T context);
    ~COrvupgrade() override;

    int OnMessage(int id, void* data, int* arg) override;

    void ProcessUpgrade();
    int Check(const ST_FW_HEADER_T& header);
    int UpgradePartition(const ST_UPGRADE_TARGET_T& target);
    int UpgradeA1();
    int FlashEraseBlock(int fd, u32 offset, u32 length);
    int UpdateAppInfo(const char* device);
    static s64 GetPartitionSize(const char* name);
    // Bytes of the external SPI flash chip, as the chip answers; -1 when it
    // cannot be opened.
    static s64 GetSpiFlashSize();

    // The header as stored at the start of an image file.
    static void ReadHeader(const u8* bytes, LPST_FW_HEADER_T header);
    // Where an image of this type goes on a unit booted from bootDevice; -1
    // for a type the unit does not know.
    static int FindTarget(s32 type, const char* bootDevice, LPST_UPGRADE_TARGET_T target);
    // Whether the payload the header announces can be taken: more than zero
    // bytes, all of them in the file, and no more than the target holds (-1
    // when the target is unknown: not bounded). 0, or -1 after logging why.
    static int CheckPayloadLength(const ST_FW_HEADER_T& header, s64 fileSize, const char* targetName, s64 targetSize);

    // True while an upgrade thread runs.
    bool IsRunning() const { return running.load(); }

private:
    int ReadImage(bool* openFailed);
    int SumPayload(u32* sum);
    void Report(int stage, double fraction);
    void RemoveUploadedFile();
    bool Stopping() const;
    void Reboot();

    ST_UPGRADE_REQUEST_T request;
    std::vector<u8> image;  // header and payload of the last image
    std::thread upgradeThread;
    std::atomic<bool> running;
};

#endif
