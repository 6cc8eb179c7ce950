/*
 * Flashes uploaded firmware. OnMessage takes an ORV_MSG_START_UPGRADE request and runs
 * ProcessUpgrade on its own thread, refusing another while running is set. ProcessUpgrade reads
 * the file into image, deleting the upload, and checks the header against the board. It stops
 * streaming, compares the payload's byte sum with the header checksum, then writes the SPI flash
 * (UpgradeA1) or an MTD partition (UpgradePartition). Progress goes to the request's callback as
 * stage and fraction, 5 on success and 6 on failure. Except after early refusals or a stop for
 * program exit, the thread ends by asking for a reboot.
 */
#include "orvupgrade.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mtd/mtd-abi.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "boarddevice.h"
#include "boardroot.h"
#include "orvmsg.h"
#include "orvxmlfile.h"
#include "sdklog.h"
#include "xmldocument.h"

namespace {

const char kAppInfoFile[] = "/mnt/mtd/appinfo.xml";
// Mode of the saved appinfo.xml: owner read-write, others read.
const mode_t kAppInfoMode = 0644;
const char kProcMtd[] = "/proc/mtd";
const char kA1Device[] = "/dev/spi_gpio";
// The two application partitions; an APP upgrade writes the one the unit did not boot from.
const char kAppDevice0[] = "/dev/mtd4";
const char kAppDevice1[] = "/dev/mtd5";

// The SPI flash driver's chip-erase request (an int argument).
const unsigned long kSpiChipErase = 0x80046E02;
// Read, write and compare unit of UpgradeA1.
const size_t kA1Piece = 4096;
// The first bytes of the SPI flash: anything but 0x00 and 0xFF there means a
// parameter area is stored.
const size_t kA1ParamMark = 16;

// Summing is done in pieces so that a stop is seen within one piece.
const size_t kSumPiece = 64 * 1024;

// Pause after a finished or failed partition write; skipped when the upgrade was stopped for
// program exit.
const unsigned kSettleMs = 999;

// The two entries of an appinfo.xml made from nothing.
void BuildAppInfo(CXmlDocument& doc)
{
    // An APPINFO root with one MTDVER per application partition, VER and CRC "0", so UpdateAppInfo
    // finds an entry for either device.
    doc.SetDocumentText(nullptr);
    doc.AppendElement("APPINFO");
    doc.EnterElement();
    for (const char* device : {kAppDevice0, kAppDevice1}) {
        doc.AppendElement("MTDVER");
        doc.SetAttribute(doc.GetCurrentPosition(), "ID", device);
        doc.SetAttribute(doc.GetCurrentPosition(), "VER", "0");
        doc.SetAttribute(doc.GetCurrentPosition(), "CRC", "0");
    }
    doc.LeaveElement();
}

// The text of a fixed field up to its NUL or its end.
std::string FieldText(const char* field, size_t size)
{
    // strnlen stops at size, so a field filled to its end without a terminator is read only up to
    // size bytes.
    return std::string(field, strnlen(field, size));
}

}  // namespace

COrvupgrade::COrvupgrade(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx), running(false)
{
    memset(&request, 0, sizeof(request));
    ORV_LOGD("Create COrvupgrade class!");
}

// An upgrade still running sees the exit flag within one flash block and
// ends without a reboot request; nothing may run on the module after this.
COrvupgrade::~COrvupgrade()
{
    if (upgradeThread.joinable()) {
        upgradeThread.join();
    }
    ORV_LOGD("Destroy COrvupgrade class!");
}

int COrvupgrade::OnMessage(int id, void* data, int* /*arg*/)
{
    switch (id) {
    case ORV_MSG_START_UPGRADE: {
        if (data == nullptr) {
            break;
        }
        ST_UPGRADE_REQUEST_T next;
        // Copied so the thread keeps the request after the message returns; the path is terminated
        // so it can be logged and unlinked as text.
        memcpy(&next, data, sizeof(next));
        next.filePath[sizeof(next.filePath) - 1] = '\0';
        if (running.load()) {
            // The web refuses a second upload while one runs; one that
            // comes anyway must not overwrite the running request.
            ORV_LOGE("Upgrade is running, %s refused!", next.filePath);
            // The refused upload is deleted so it does not stay on storage.
            unlink(CBoardRoot::Map(next.filePath).c_str());
            break;
        }
        // A finished thread must be joined before the std::thread is reassigned, since assigning
        // to a joinable one calls std::terminate; running turns false just before the thread
        // returns, so this join is short.
        if (upgradeThread.joinable()) {
            upgradeThread.join();
        }
        request = next;
        // Set before the thread starts, so a message arriving meanwhile is refused.
        running = true;
        upgradeThread = std::thread(&COrvupgrade::ProcessUpgrade, this);
        break;
    }
    default:
        break;
    }
    return 0;
}

void COrvupgrade::Report(int stage, double fraction)
{
    if (request.progressCallback != nullptr) {
        // The callback gets the stage, the fraction done from 0 to 1, the caller's userData and
        // this object.
        request.progressCallback(stage, fraction, request.userData, this);
    }
}

bool COrvupgrade::Stopping() const
{
    return context != nullptr && context->exitFlag.load() != 0;
}

void COrvupgrade::Reboot()
{
    SendMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
}

void COrvupgrade::RemoveUploadedFile()
{
    unlink(CBoardRoot::Map(request.filePath).c_str());
}

void COrvupgrade::ProcessUpgrade()
{
    ORV_LOGD("Start upgrade thread - VKD5460");
    prctl(PR_SET_NAME, "Upgrade", 0, 0, 0);

    bool openFailed = false;
    // An open failure asks for a reboot; a file too short, too long or unreadable ends without
    // one.
    if (ReadImage(&openFailed) != 0) {
        Report(6, 0.0);
        if (openFailed) {
            ORV_LOGD("Exit upgrade thread!");
            Reboot();
        }
        running = false;
        return;
    }
    ST_FW_HEADER_T header;
    // image starts with the same header bytes ReadImage checked.
    ReadHeader(image.data(), &header);
    // A refused header ends the thread before streaming stops and without a reboot.
    if (Check(header) != 0) {
        Report(6, 0.0);
        running = false;
        return;
    }
    // From here every end except a stop for program exit requests a reboot.
    SendMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr);
    Report(2, 0.0);

    u32 sum = 0;
    if (SumPayload(&sum) != 0) {
        ORV_LOGE("Upgrade stopped, the program is ending!");
        Report(6, 0.0);
        running = false;
        return;
    }
    // The sum covers the payload as uploaded, before UpgradeA1 may overwrite its start with the
    // flash's parameter area.
    if (sum != header.checksum) {
        ORV_LOGE("Invalid update file!");
        Report(6, 0.0);
        ORV_LOGD("Exit upgrade thread!");
        Reboot();
        running = false;
        return;
    }

    int result = kUpgradeFailed;
    ST_UPGRADE_TARGET_T target;
    if (header.type == ORV_FW_TYPE_A1) {
        result = UpgradeA1();
    } else if (FindTarget(header.type, context != nullptr ? context->bootDevice : "", &target) == 0) {
        result = UpgradePartition(target);
    } else {
        Report(6, 0.0);
    }
    if (result == kUpgradeStopped) {
        // The program is ending: its own shutdown follows, not a reboot.
        ORV_LOGE("Upgrade stopped, the program is ending!");
        running = false;
        return;
    }
    ORV_LOGD("Exit upgrade thread!");
    Reboot();
    running = false;
}

// Reads the image named by the request into the image buffer. The payload
// length is checked against the file and the target before anything is
// allocated, and the uploaded file is removed on every path.
int COrvupgrade::ReadImage(bool* openFailed)
{
    const std::string path = CBoardRoot::Map(request.filePath);
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        ORV_LOGE("Can't open update file!");
        *openFailed = true;
        RemoveUploadedFile();
        return -1;
    }
    u8 bytes[kHeaderSize];
    struct stat st;
    int result = -1;
    if (fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes) || fstat(fileno(file), &st) != 0) {
        ORV_LOGE("Invalid update file!");
    } else {
        ST_FW_HEADER_T header;
        ReadHeader(bytes, &header);
        ST_UPGRADE_TARGET_T target = {nullptr, nullptr};
        // -1 means no limit is known: an A1 chip that cannot be opened or a type with no target
        // leaves the length checked against the file only.
        s64 targetSize = -1;
        if (header.type == ORV_FW_TYPE_A1) {
            target.name = kA1Device;
            targetSize = GetSpiFlashSize();
        } else if (FindTarget(header.type, context != nullptr ? context->bootDevice : "", &target) == 0) {
            targetSize = GetPartitionSize(target.name);
            if (targetSize < 0) {
                targetSize = 0;  // a partition that is not there holds nothing
            }
        }
        if (CheckPayloadLength(header, st.st_size, target.name, targetSize) == 0) {
            // The previous image is dropped and its memory released before the new buffer is
            // sized, so two images are not held at once.
            image.clear();
            image.shrink_to_fit();
            image.resize(static_cast<size_t>(kHeaderSize) + static_cast<size_t>(header.length));
            // Read again from the start, header included, so image holds the header plus exactly
            // header.length payload bytes; bytes beyond them are not read.
            if (fseek(file, 0, SEEK_SET) == 0 && fread(image.data(), 1, image.size(), file) == image.size()) {
                result = 0;
            } else {
                ORV_LOGE("Invalid update file!");
            }
        }
    }
    fclose(file);
    RemoveUploadedFile();
    return result;
}

void COrvupgrade::ReadHeader(const u8* bytes, LPST_FW_HEADER_T header)
{
    // The unit is little-endian, as the image is.
    memcpy(header, bytes, sizeof(*header));
}

int COrvupgrade::FindTarget(s32 type, const char* bootDevice, LPST_UPGRADE_TARGET_T target)
{
    switch (type) {
    case ORV_FW_TYPE_APP:
        // Always the application partition the unit did not boot from.
        if (bootDevice != nullptr && strcmp(bootDevice, kAppDevice0) == 0) {
            *target = {"APP1", kAppDevice1};
        } else {
            *target = {"APP0", kAppDevice0};
        }
        return 0;
    case ORV_FW_TYPE_UBOOT:
        *target = {"UBOOT", "/dev/mtd0"};
        return 0;
    case ORV_FW_TYPE_KERNEL:
        *target = {"LINUX", "/dev/mtd1"};
        return 0;
    case ORV_FW_TYPE_ROOTFS:
        *target = {"FS", "/dev/mtd2"};
        return 0;
    default:
        return -1;
    }
}

int COrvupgrade::CheckPayloadLength(const ST_FW_HEADER_T& header, s64 fileSize, const char* targetName, s64 targetSize)
{
    // Example: a length of 0x10000 in a file holding 0xF000 bytes after the header is refused, as
    // is a length of 0 or below.
    s64 inFile = fileSize - kHeaderSize;
    if (header.length <= 0 || header.length > inFile) {
        ORV_LOGE("Invalid update file!");
        ORV_LOGE("payload length %d, file holds %lld bytes after the header", header.length,
                 static_cast<long long>(inFile));
        return -1;
    }
    // A negative targetSize skips this test; a partition absent from /proc/mtd arrives as 0 and
    // refuses any payload.
    if (targetSize >= 0 && header.length > targetSize) {
        ORV_LOGE("Invalid update file! too large file");
        ORV_LOGE("%s size %x, updatte file size %x", targetName != nullptr ? targetName : "",
                 static_cast<unsigned>(targetSize), static_cast<unsigned>(header.length));
        return -1;
    }
    return 0;
}

int COrvupgrade::Check(const ST_FW_HEADER_T& header)
{
    ST_BASIC_INFO_T basic;
    memset(&basic, 0, sizeof(basic));
    // Both start zeroed; the board's hardware version and the running build's time stamp come from
    // these messages.
    SendMessage(ORV_MSG_GET_BASIC_INFO_CACHED, &basic, nullptr);
    s32 buildTime = 0;
    SendMessage(ORV_MSG_GET_BUILD_TIME, &buildTime, nullptr);
    const std::string board = FieldText(basic.HARDVERSION, sizeof(basic.HARDVERSION));

    // -2 for a foreign device type, -1 for no matching hardware version; ProcessUpgrade treats
    // both alike.
    if (header.deviceType != ORV_FW_DEVICE_TYPE) {
        ORV_LOGD("Device type mismatch");
        return -2;
    }
    ORV_LOGD("start check hardware, current board : %s", board.c_str());
    int matches = 0;
    // Up to four supported versions; empty entries are skipped and one exact match with the
    // board's text is enough.
    for (int i = 0; i < 4; i++) {
        const std::string text = FieldText(header.hardVersion[i], sizeof(header.hardVersion[i]));
        if (text.empty()) {
            continue;
        }
        ORV_LOGD("upgrade file support hardware version[%d]:%s", i, text.c_str());
        matches += text == board ? 1 : 0;
    }
    if (matches == 0) {
        ORV_LOGD("hardware mismatch!!!");
        return -1;
    }
    // SPI flash images skip the time-stamp step, so request.timeStamp keeps the value sent with
    // the request.
    if (header.type == ORV_FW_TYPE_A1) {
        return 0;
    }
    ORV_LOGD("update file timeStamp:%d  current timeStamp:%d", header.timeStamp, buildTime);
    if (header.timeStamp < buildTime) {
        // An older image is still written: going back a version is allowed.
        ORV_LOGD("Low update version, Must be higher than %s",
                 FieldText(basic.SOFTVERSION, sizeof(basic.SOFTVERSION)).c_str());
    } else {
        // Only a stamp not older than the running build replaces request.timeStamp, which
        // UpdateAppInfo writes as VER.
        request.timeStamp = header.timeStamp;
    }
    return 0;
}

int COrvupgrade::SumPayload(u32* sum)
{
    u32 total = 0;
    const size_t end = image.size();
    for (size_t offset = kHeaderSize; offset < end; offset += kSumPiece) {
        if (Stopping()) {
            return -1;
        }
        // A 150000-byte payload is summed in pieces of 65536, 65536 and 18928 bytes with a stop
        // check before each; the u32 total wraps modulo 2^32.
        const size_t stop = offset + kSumPiece < end ? offset + kSumPiece : end;
        for (size_t i = offset; i < stop; i++) {
            total += image[i];
        }
    }
    *sum = total;
    return 0;
}

// The chip's size is where its end is: boards carry SPI flash chips of
// different sizes. -1 when the chip cannot be opened (the write then fails at
// its own open).
s64 COrvupgrade::GetSpiFlashSize()
{
    int fd = BoardOpen(kA1Device, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // Seeking to the device's end gives its size in bytes.
    off_t end = BoardLseek(fd, 0, SEEK_END);
    BoardClose(fd);
    return end < 0 ? -1 : static_cast<s64>(end);
}

// The partition is found in the board's /proc/mtd by its quoted name, which
// must match whole: "APP1" is not "APP10".
s64 COrvupgrade::GetPartitionSize(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    FILE* file = fopen(CBoardRoot::Map(kProcMtd).c_str(), "r");
    if (file == nullptr) {
        return -1;
    }
    s64 size = -1;
    char line[1024];
    while (fgets(line, sizeof(line), file) != nullptr) {
        // Example line: mtd4: 00800000 00010000 "APP0". The quoted text must have the name's
        // length and match it; the first hex field after the colon, 0x800000 = 8388608, is the
        // size.
        const char* open = strchr(line, '"');
        const char* close = open != nullptr ? strchr(open + 1, '"') : nullptr;
        if (close == nullptr || static_cast<size_t>(close - open - 1) != strlen(name) ||
            strncmp(open + 1, name, strlen(name)) != 0) {
            continue;
        }
        const char* colon = strchr(line, ':');
        unsigned int partSize = 0;
        unsigned int eraseSize = 0;
        if (colon != nullptr && colon < open && sscanf(colon + 1, " %X %X", &partSize, &eraseSize) == 2) {
            size = partSize;
        }
        // The first line with the name ends the search; fields that do not parse leave -1.
        break;
    }
    fclose(file);
    return size;
}

int COrvupgrade::UpgradePartition(const ST_UPGRADE_TARGET_T& target)
{
    ORV_LOGD("Upgrade %s : %s", target.device, target.name);
    // Every local is declared before the first goto, which may not jump past an initialization.
    const s32 length = static_cast<s32>(image.size() - kHeaderSize);
    const u8* payload = image.data() + kHeaderSize;
    int result = kUpgradeFailed;
    int fd = -1;
    std::vector<u8> block;
    struct mtd_info_user info;

    s64 size = GetPartitionSize(target.name);
    // A partition that cannot be found (-1) fails this test too.
    if (size < length) {
        ORV_LOGE("Invalid update file! too large file");
        ORV_LOGE("%s size %x, updatte file size %x", target.name, static_cast<unsigned>(size),
                 static_cast<unsigned>(length));
        goto fail;
    }
    fd = BoardOpen(target.device, O_RDWR | O_SYNC);
    if (fd < 0) {
        ORV_LOGE("Open mtd %s failed!", target.device);
        goto fail;
    }
    memset(&info, 0, sizeof(info));
    // An erasesize of 0 would keep the erase and write loops from advancing, so it is refused.
    if (BoardIoctl(fd, MEMGETINFO, &info) < 0 || info.erasesize == 0) {
        ORV_LOGE("Operate mtd MEMGETINFO failed!");
        goto fail;
    }

    printf("Erasing");
    // The whole partition is erased, not only the payload's length, so none of the old contents
    // stays behind the new image.
    for (u32 offset = 0; offset < info.size; offset += info.erasesize) {
        if (Stopping()) {
            result = kUpgradeStopped;
            goto fail;
        }
        // FlashEraseBlock returns 1 on success and 0 on failure.
        if (FlashEraseBlock(fd, offset, info.erasesize) == 0) {
            goto fail;
        }
        Report(0, static_cast<double>(offset) / info.size);
        printf(".");
    }
    printf("\n");

    if (BoardLseek(fd, 0, SEEK_SET) < 0) {
        ORV_LOGE("Operate mtd write failed!");
        goto fail;
    }
    printf("Writing");
    block.resize(info.erasesize);
    for (s32 written = 0; written < length;) {
        if (Stopping()) {
            result = kUpgradeStopped;
            goto fail;
        }
        // With 65536-byte blocks, a 150000-byte payload is written as three blocks, the last with
        // 18928 payload bytes and 46608 bytes of 0xFF.
        const s32 n =
            length - written < static_cast<s32>(info.erasesize) ? length - written : static_cast<s32>(info.erasesize);
        // The rest of the last block stays erased.
        memset(block.data(), 0xFF, block.size());
        memcpy(block.data(), payload + written, static_cast<size_t>(n));
        if (BoardWrite(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ORV_LOGE("Operate mtd write failed!");
            goto fail;
        }
        written += n;
        Report(1, static_cast<double>(written) / length);
        printf(".");
    }
    printf("\n");
    block.clear();
    BoardClose(fd);
    fd = -1;

    // Only the application partitions have entries in appinfo.xml; U-Boot, kernel and root file
    // system writes end here.
    if (strcmp(target.device, kAppDevice0) == 0 || strcmp(target.device, kAppDevice1) == 0) {
        // The partition stays written whole; a record that cannot be kept
        // (its writer says what is missing) makes the answer a failure, not
        // a success that leaves appinfo.xml behind the flash.
        result = UpdateAppInfo(target.device);
        if (result != kUpgradeDone) {
            goto fail;
        }
    }
    Report(5, 0.0);
    ORV_LOGD("fireware update success");
    g_SleepMs(kSettleMs);
    return kUpgradeDone;

// result is kUpgradeFailed unless a stop set kUpgradeStopped, which skips the pause so the
// shutdown goes on at once.
fail:
    if (fd >= 0) {
        BoardClose(fd);
    }
    printf("\n");
    Report(6, 0.0);
    if (result != kUpgradeStopped) {
        g_SleepMs(kSettleMs);
    }
    return result;
}

int COrvupgrade::FlashEraseBlock(int fd, u32 offset, u32 length)
{
    struct erase_info_user erase;
    erase.start = offset;
    erase.length = length;
    if (BoardIoctl(fd, MEMERASE, &erase) < 0) {
        ORV_LOGE("Operate mtd MEMERASE failed!");
        return 0;
    }
    return 1;
}

// Records the time stamp and the checksum of the whole partition just
// written. A stop while summing leaves the file as it was; a record that
// cannot be kept is logged with what it would have said, so that the
// partition's new contents are still known.
int COrvupgrade::UpdateAppInfo(const char* device)
{
    const std::string path = CBoardRoot::Map(kAppInfoFile);
    CXmlDocument doc;
    // A file that cannot be loaded is replaced by the two-entry default, so the written partition
    // is still recorded.
    if (!doc.LoadFromFile(path.c_str())) {
        BuildAppInfo(doc);
        doc.SetPosition(0, 0, 0);
    }
    if (!doc.NextElement("APPINFO") || !doc.EnterElement()) {
        ORV_LOGE("%s written, its VER %d and CRC not recorded: %s has no APPINFO", device, request.timeStamp,
                 kAppInfoFile);
        return kUpgradeFailed;
    }
    s64 recordedSum = -1;
    while (doc.NextElement("MTDVER")) {
        // Only entries whose ID equals the written device are summed and updated.
        if (doc.GetAttribute(doc.GetCurrentPosition(), "ID") != device) {
            continue;
        }
        int fd = BoardOpen(device, O_RDWR | O_SYNC);
        if (fd < 0) {
            ORV_LOGE("Open %s error!", device);
            continue;
        }
        struct mtd_info_user info;
        memset(&info, 0, sizeof(info));
        if (BoardIoctl(fd, MEMGETINFO, &info) < 0 || info.erasesize == 0) {
            printf("Operate MEMGETINFO failed!\n");
            BoardClose(fd);
            continue;
        }
        printf("Make Checksum");
        u32 sum = 0;
        // The sum covers the whole partition as read back, padding and erased blocks included, so
        // it differs from the header's payload checksum.
        std::vector<u8> block(info.erasesize);
        for (u32 offset = 0; offset < info.size; offset += info.erasesize) {
            if (Stopping()) {
                printf("\n");
                BoardClose(fd);
                return kUpgradeStopped;
            }
            ssize_t got = BoardRead(fd, block.data(), block.size());
            if (got != static_cast<ssize_t>(block.size())) {
                ORV_LOGE("Read %d block failed!", static_cast<int>(offset));
                break;
            }
            for (u8 byte : block) {
                sum += byte;
            }
            Report(4, static_cast<double>(offset) / info.size);
            printf(".");
        }
        printf("\n");
        BoardClose(fd);
        // VER is request.timeStamp, which Check set from the image unless the image was older than
        // the running build.
        doc.SetAttributeInt(doc.GetCurrentPosition(), "VER", request.timeStamp);
        doc.SetAttributeInt(doc.GetCurrentPosition(), "CRC", static_cast<int>(sum));
        recordedSum = sum;
    }
    doc.LeaveElement();
    if (g_SaveXmlFile(doc, path.c_str(), kAppInfoMode) != 0) {
        if (recordedSum < 0) {
            ORV_LOGE("%s written, its VER %d and CRC not recorded in %s", device, request.timeStamp, kAppInfoFile);
        } else {
            ORV_LOGE("%s written, its VER %d and CRC %d not recorded in %s", device, request.timeStamp,
                     static_cast<int>(recordedSum), kAppInfoFile);
        }
        return kUpgradeFailed;
    }
    return kUpgradeDone;
}

int COrvupgrade::UpgradeA1()
{
    // payload points into image, so the parameter area read below replaces the image's first
    // kA1ParamSize bytes in memory before the chip is written.
    s32 length = static_cast<s32>(image.size() - kHeaderSize);
    u8* payload = image.data() + kHeaderSize;
    int fd = BoardOpen(kA1Device, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        ORV_LOGE(" %s Open fail", kA1Device);
        Report(6, 0.0);
        return kUpgradeFailed;
    }
    int result = kUpgradeFailed;
    bool good = true;
    int chipErase = 0;
    std::vector<u8> piece(kA1Piece);

    if (BoardRead(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
        ORV_LOGE("read error");
        goto fail;
    }
    // If the first 16 bytes on the flash are all 0x00 or 0xFF, the image is written as uploaded;
    // one other byte is enough to keep the area.
    for (size_t i = 0; i < kA1ParamMark; i++) {
        if (piece[i] == 0x00 || piece[i] == 0xFF) {
            continue;
        }
        // The flash holds a parameter area that must survive the erase: it
        // goes back in place of the image's first 64 KB.
        if (length < kA1ParamSize) {
            ORV_LOGE("A1 update file of %d bytes can't keep the %d-byte param area!", length, kA1ParamSize);
            goto fail;
        }
        ORV_LOGD("Start read R2 param!");
        if (BoardLseek(fd, 0, SEEK_SET) < 0) {
            ORV_LOGE("lseek error");
            goto fail;
        }
        // Read from flash offset 0 in 4096-byte pieces straight into the payload buffer.
        for (s32 offset = 0; offset < kA1ParamSize; offset += kA1Piece) {
            if (BoardRead(fd, payload + offset, kA1Piece) != static_cast<ssize_t>(kA1Piece)) {
                // Erasing now would lose the area.
                ORV_LOGE("read error");
                goto fail;
            }
        }
        break;
    }

    // Erases the whole chip in one request.
    if (BoardIoctl(fd, kSpiChipErase, &chipErase) < 0) {
        ORV_LOGE("flash erase error");
        goto fail;
    }
    if (BoardLseek(fd, 0, SEEK_SET) < 0) {
        goto fail;
    }
    Report(1, 0.0);
    ORV_LOGD("file size: %d", length);
    // Written in 4096-byte pieces, the last one shorter; a short write stops the loop and the
    // read-back below decides the result.
    for (s32 offset = 0; offset < length; offset += kA1Piece) {
        if (Stopping()) {
            result = kUpgradeStopped;
            goto fail;
        }
        size_t n = length - offset < static_cast<s32>(kA1Piece) ? static_cast<size_t>(length - offset) : kA1Piece;
        if (BoardWrite(fd, payload + offset, n) != static_cast<ssize_t>(n)) {
            ORV_LOGE("Operate mtd write failed!");
            break;
        }
    }

    Report(4, 0.0);
    ORV_LOGD("start A1 flash check.....");
    if (BoardLseek(fd, 0, SEEK_SET) < 0) {
        ORV_LOGE("lseek error");
        good = false;
    }
    // Each piece is read back and compared with the buffer, parameter area included; a short read
    // or any difference fails the upgrade.
    for (s32 offset = 0; good && offset < length; offset += kA1Piece) {
        if (Stopping()) {
            result = kUpgradeStopped;
            goto fail;
        }
        size_t n = length - offset < static_cast<s32>(kA1Piece) ? static_cast<size_t>(length - offset) : kA1Piece;
        if (BoardRead(fd, piece.data(), n) != static_cast<ssize_t>(n)) {
            ORV_LOGE("read error");
            good = false;
        } else if (memcmp(piece.data(), payload + offset, n) != 0) {
            ORV_LOGE("start check error");
            good = false;
        }
    }
    if (!good) {
        goto fail;
    }
    Report(5, 0.0);
    BoardClose(fd);
    return kUpgradeDone;

// result is kUpgradeFailed except after a stop.
fail:
    Report(6, 0.0);
    BoardClose(fd);
    return result;
}
