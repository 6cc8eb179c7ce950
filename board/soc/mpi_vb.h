/*
 * Buffer-pool calls: configuring, initialising and exiting the common pools, and releasing one
 * user's pools or a single pool.
 */
#ifndef BOARD_SOC_MPI_VB_H
#define BOARD_SOC_MPI_VB_H

#include "hi_comm_vb.h"

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstVbConf);
HI_S32 HI_MPI_VB_GetConf(VB_CONF_S* pstVbConf);
HI_S32 HI_MPI_VB_Init(HI_VOID);
HI_S32 HI_MPI_VB_Exit(HI_VOID);
HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E enVbUid);
HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool);

#endif
