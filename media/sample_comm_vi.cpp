/*
 * Fills both component masks by device parity, and for even devices also by interface mode; always
 * returns success.
 */
#include "sample_comm_vi.h"

HI_S32 SAMPLE_COMM_VI_SetMask(VI_DEV ViDev, VI_DEV_ATTR_S* pstDevAttr)
{
    if (ViDev % 2 == 0) {
        pstDevAttr->au32CompMask[0] = 0x00FF0000;
        if (pstDevAttr->enIntfMode == VI_MODE_BT1120_STANDARD) {
            pstDevAttr->au32CompMask[0] = 0xFF000000;
            pstDevAttr->au32CompMask[1] = 0x00FF0000;
        } else {
            pstDevAttr->au32CompMask[1] = 0x0;
        }
    } else {
        pstDevAttr->au32CompMask[0] = 0xFF000000;
        pstDevAttr->au32CompMask[1] = 0x0;
    }
    return HI_SUCCESS;
}
