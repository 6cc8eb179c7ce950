#ifndef MEDIA_SAMPLE_COMM_VPSS_H
#define MEDIA_SAMPLE_COMM_VPSS_H

#include "hi_comm_vpss.h"

// Creates, sets up and starts processing group VpssGrp with s32ChnCnt
// channels at the picture size; the group attributes are the caller's, or
// defaults for that size when none are given.
HI_S32 SAMPLE_COMM_VPSS_Start(VPSS_GRP VpssGrp, const SIZE_S* pstSize, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstVpssGrpAttr);
// Stops the group, disables its channels and destroys it; stops at the
// first failure.
HI_S32 SAMPLE_COMM_VPSS_Stop(VPSS_GRP VpssGrp, HI_S32 s32ChnCnt);

#endif
