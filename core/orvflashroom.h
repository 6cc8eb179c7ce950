#ifndef CORE_ORVFLASHROOM_H
#define CORE_ORVFLASHROOM_H

#include <initializer_list>

#include "orvtypes.h"

// The parameter partition (/mnt/mtd, 1 MiB of flash) holds the settings, the
// log, the rendered banners, the uploaded logos and the customer list. The
// settings must always find room for a save, which writes the new copy of a
// file beside the old one before it takes its place; the log keeps to a
// budget of its own. A picture, or a customer added to the list, is stored
// only where it leaves both their room.

// The customer list stops growing at this size: some hundreds of entries.
const u64 ORV_CUSTOM_FILE_MOST_BYTES = 64 * 1024;

// Room on the partition, in bytes, as its file system counts it (whole blocks).
typedef struct ST_FLASH_ROOM {
    u64 block;     // bytes a block; a file takes whole blocks
    u64 free;      // free now
    u64 settings;  // kept for the files the settings write (the parameter, customer,
                   // version and appinfo files): each one's new copy at the most it
                   // may hold, and what the file itself may still grow to that
    u64 log;       // what the log may still take within its budget
} ST_FLASH_ROOM_T, *LPST_FLASH_ROOM_T;

// The partition's room now; -1 when its file system cannot be asked (no
// bound is known then).
int g_FlashRoom(ST_FLASH_ROOM_T* room);

// Bytes a file of size bytes takes on the partition.
u64 g_FlashFileBytes(const ST_FLASH_ROOM_T& room, u64 size);

// Bytes the file at a board path takes on the partition now (0 when absent).
u64 g_FlashBytesOf(const char* path);

// Whether files of these sizes may be stored in place of files that take
// freed bytes now (they go before the new ones are written), leaving the
// settings and the log their room. True when the partition cannot be asked.
bool g_FlashHasRoomFor(std::initializer_list<u64> sizes, u64 freed);

// The largest parameter file the store can write: every text full of the
// characters that take the most room once escaped.
u64 g_ParamFileMostBytes();

#endif
