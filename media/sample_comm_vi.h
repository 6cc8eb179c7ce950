#ifndef MEDIA_SAMPLE_COMM_VI_H
#define MEDIA_SAMPLE_COMM_VI_H

#include "hi_comm_vi.h"

// Sets the two component masks of a capture device's attributes: the even
// devices of a BT.1120 input carry luma and chroma on two buses.
HI_S32 SAMPLE_COMM_VI_SetMask(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr);

#endif
