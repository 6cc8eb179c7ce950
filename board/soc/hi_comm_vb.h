/*
 * Configuration types for the shared buffer pools: the pool, name-length and user-count limits,
 * the user id type, the VB_CONF_S layout and the VB error codes.
 */
#ifndef BOARD_SOC_HI_COMM_VB_H
#define BOARD_SOC_HI_COMM_VB_H

#include "hi_common.h"

#define VB_MAX_COMM_POOLS 16
#define VB_MAX_POOLS 256
#define MAX_MMZ_NAME_LEN 16

// Users of the common pools; each module has one.
#define VB_MAX_USER 22
typedef HI_S32 VB_UID_E;

// Each of up to 16 common pools is u32BlkCnt blocks of u32BlkSize bytes; acMmzName has room for 15
// characters plus the terminator.
typedef struct {
    HI_U32 u32MaxPoolCnt;
    struct {
        HI_U32 u32BlkSize;
        HI_U32 u32BlkCnt;
        HI_CHAR acMmzName[MAX_MMZ_NAME_LEN];
    } astCommPool[VB_MAX_COMM_POOLS];
} VB_CONF_S;

#define HI_ERR_VB_NULL_PTR HI_DEF_ERR(HI_ID_VB, EN_ERR_NULL_PTR)
#define HI_ERR_VB_ILLEGAL_PARAM HI_DEF_ERR(HI_ID_VB, EN_ERR_ILLEGAL_PARAM)
#define HI_ERR_VB_NOT_PERM HI_DEF_ERR(HI_ID_VB, EN_ERR_NOT_PERM)
#define HI_ERR_VB_NOT_CONFIG HI_DEF_ERR(HI_ID_VB, EN_ERR_NOT_CONFIG)
#define HI_ERR_VB_UNEXIST HI_DEF_ERR(HI_ID_VB, EN_ERR_UNEXIST)
#define HI_ERR_VB_NOTREADY HI_DEF_ERR(HI_ID_VB, EN_ERR_SYS_NOTREADY)

#endif
