// Feeds arbitrary bytes to the firmware image header check as an uploaded
// file: the header is read, the payload length checked against the file and
// the target, and the header checked against the unit (bus answers of a
// board with its hardware and build time).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "orvmsg.h"
#include "orvupgrade.h"

namespace {

// The simulated board's SPI flash chip and application partition.
const s64 kSpiChipSize = 0x100000;
const s64 kPartitionSize = 0x400000;

int FuzzDispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_BASIC_INFO_CACHED) {
        auto* basic = static_cast<LPST_BASIC_INFO_T>(data);
        snprintf(basic->HARDVERSION, sizeof(basic->HARDVERSION), "VDK5460_V4_0 2022_06_29");
        snprintf(basic->SOFTVERSION, sizeof(basic->SOFTVERSION), "2025-08-01 15:07:41");
    } else if (id == ORV_MSG_GET_BUILD_TIME) {
        *static_cast<s32*>(data) = 1754032061;
    }
    return 0;
}

COrvupgrade* Module()
{
    static ST_APP_CONTEXT_T context;
    static COrvupgrade* module = [] {
        g_ResetAppContext(&context);
        context.dispatch = FuzzDispatch;
        snprintf(context.bootDevice, sizeof(context.bootDevice), "/dev/mtd4");
        return new COrvupgrade(&context);
    }();
    return module;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < static_cast<size_t>(COrvupgrade::kHeaderSize)) {
        return 0;
    }
    ST_FW_HEADER_T header;
    COrvupgrade::ReadHeader(data, &header);
    ST_UPGRADE_TARGET_T target = {nullptr, nullptr};
    s64 targetSize = -1;
    if (header.type == ORV_FW_TYPE_A1) {
        targetSize = kSpiChipSize;
    } else if (COrvupgrade::FindTarget(header.type, "/dev/mtd4", &target) == 0) {
        targetSize = kPartitionSize;
    }
    if (COrvupgrade::CheckPayloadLength(header, static_cast<s64>(size), target.name, targetSize) != 0) {
        return 0;
    }
    if (header.length <= 0 || static_cast<size_t>(header.length) > size - COrvupgrade::kHeaderSize) {
        __builtin_trap();  // a length the file does not hold got through
    }
    Module()->Check(header);
    return 0;
}
