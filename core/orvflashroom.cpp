#include "orvflashroom.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "boardroot.h"
#include "orvparamfields.h"
#include "orvparamfile.h"
#include "xmldocument.h"
#include "zlog.h"

namespace {

const char kPartition[] = "/mnt/mtd";
// The files whose saves need their new copy's room.
const char kParamFile[] = "/mnt/mtd/workparam_base.xml";
const char kCustomFile[] = "/mnt/mtd/custom1.xml";
const char kUpgradeFile[] = "/mnt/mtd/upgrade.xml";
const char kAppInfoFile[] = "/mnt/mtd/appinfo.xml";
// A save of the customer, version or appinfo file may grow it by an entry.
const u64 kGrowth = 1024;

// Fills every member the table lists with the value that takes the most
// characters in the file.
void FillWidest(const ST_PARAM_RECORD_T& record, void* data)
{
    char* base = static_cast<char*>(data);
    for (size_t i = 0; i < record.count; ++i) {
        const ST_PARAM_FIELD_T& field = record.fields[i];
        char* member = base + field.offset;
        switch (field.kind) {
        case ORV_PARAM_TEXT:
            // a double quote is written as "&quot;"
            memset(member, '"', field.size - 1);
            member[field.size - 1] = '\0';
            break;
        case ORV_PARAM_S32: {
            const s32 widest = INT_MIN;
            memcpy(member, &widest, sizeof(widest));
            break;
        }
        case ORV_PARAM_S16: {
            const s16 widest = SHRT_MIN;
            memcpy(member, &widest, sizeof(widest));
            break;
        }
        case ORV_PARAM_U8:
            *reinterpret_cast<u8*>(member) = UCHAR_MAX;
            break;
        case ORV_PARAM_FLOAT: {
            const float widest = -3.4e38f;
            memcpy(member, &widest, sizeof(widest));
            break;
        }
        case ORV_PARAM_DOUBLE: {
            const double widest = -1.7e308;
            memcpy(member, &widest, sizeof(widest));
            break;
        }
        case ORV_PARAM_RECORD:
            FillWidest(*field.record, member);
            break;
        }
    }
}

// Bytes of the file at a board path (0 when absent).
u64 FileSize(const char* path)
{
    struct stat info;
    return stat(CBoardRoot::Map(path).c_str(), &info) == 0 ? static_cast<u64>(info.st_size) : 0;
}

// The room kept for a file the settings write, which takes now bytes of the
// flash: its new copy of up to copyMost bytes, written beside it, and what
// the file itself may still grow to fileMost bytes once that copy takes its
// place.
u64 KeptFor(const ST_FLASH_ROOM_T& room, u64 now, u64 copyMost, u64 fileMost)
{
    const u64 grown = g_FlashFileBytes(room, fileMost);
    return g_FlashFileBytes(room, copyMost) + (grown > now ? grown - now : 0);
}

}  // namespace

u64 g_ParamFileMostBytes()
{
    static const u64 most = [] {
        ST_WORK_PARAM_T block;
        memset(&block, 0, sizeof(block));
        FillWidest(g_BasicInfoRecord, &block.basic);
        FillWidest(g_WebAccountRecord, &block.account);
        FillWidest(g_NetParamRecord, &block.net);
        FillWidest(g_StreamProtocolRecord, &block.streamProtocol);
        for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
            FillWidest(g_ProgramParamRecord, &block.program[channel]);
            FillWidest(g_OsdParamRecord, &block.osd[channel].msg);
            FillWidest(g_OsdParamRecord, &block.osd[channel].logo);
        }
        CXmlDocument doc;
        g_WriteParamFile(block, doc);
        return static_cast<u64>(doc.GetDocumentText().size());
    }();
    return most;
}

u64 g_FlashFileBytes(const ST_FLASH_ROOM_T& room, u64 size)
{
    const u64 block = room.block > 0 ? room.block : 1;
    return (size + block - 1) / block * block;
}

u64 g_FlashBytesOf(const char* path)
{
    struct stat info;
    if (stat(CBoardRoot::Map(path).c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<u64>(info.st_blocks) * 512u;
}

int g_FlashRoom(ST_FLASH_ROOM_T* room)
{
    struct statvfs fs;
    if (room == nullptr || statvfs(CBoardRoot::Map(kPartition).c_str(), &fs) != 0 || fs.f_frsize == 0) {
        return -1;
    }
    room->block = fs.f_frsize;
    room->free = static_cast<u64>(fs.f_bavail) * fs.f_frsize;
    const u64 paramMost = g_ParamFileMostBytes();
    room->settings = KeptFor(*room, g_FlashBytesOf(kParamFile), paramMost, paramMost);
    // The customer list grows by the entries added through the web, which
    // keep out of this room as pictures do; a save of the settings changes
    // an attribute or puts back a missing fixed entry.
    const u64 custom = FileSize(kCustomFile);
    room->settings += KeptFor(*room, g_FlashBytesOf(kCustomFile),
                              (custom > ORV_CUSTOM_FILE_MOST_BYTES ? custom : ORV_CUSTOM_FILE_MOST_BYTES) + kGrowth,
                              custom + kGrowth);
    for (const char* file : {kUpgradeFile, kAppInfoFile}) {
        const u64 size = FileSize(file);
        room->settings += KeptFor(*room, g_FlashBytesOf(file), size + kGrowth, size + kGrowth);
    }
    const u64 budget = zlog_file_budget();
    const u64 used = zlog_file_used();
    room->log = budget > used ? g_FlashFileBytes(*room, budget - used) : 0;
    return 0;
}

bool g_FlashHasRoomFor(std::initializer_list<u64> sizes, u64 freed)
{
    ST_FLASH_ROOM_T room;
    if (g_FlashRoom(&room) != 0) {
        return true;
    }
    u64 needed = room.settings + room.log;
    for (u64 size : sizes) {
        needed += g_FlashFileBytes(room, size);
    }
    return room.free + freed >= needed;
}
