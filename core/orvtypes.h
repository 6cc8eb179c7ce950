#ifndef CORE_ORVTYPES_H
#define CORE_ORVTYPES_H

#include <stdint.h>

// Fixed-size integer names used by the records that cross the bus and the files.
typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

#endif
