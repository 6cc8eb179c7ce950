/*
 * Scalar typedefs, the HI_BOOL enum and the HI_SUCCESS and HI_FAILURE codes on which every other
 * media-interface header builds.
 */
#ifndef BOARD_SOC_HI_TYPE_H
#define BOARD_SOC_HI_TYPE_H

#include <cstdint>

// Scalar types of the SoC's media interface.
typedef unsigned char HI_U8;
typedef unsigned short HI_U16;
typedef unsigned int HI_U32;
typedef signed char HI_S8;
typedef short HI_S16;
typedef int HI_S32;
typedef uint64_t HI_U64;
typedef int64_t HI_S64;
typedef char HI_CHAR;
typedef void HI_VOID;
typedef unsigned long HI_UL;

typedef enum : HI_S32 {
    HI_FALSE = 0,
    HI_TRUE = 1,
} HI_BOOL;

#define HI_SUCCESS 0
#define HI_FAILURE (-1)

#endif
