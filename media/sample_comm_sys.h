#ifndef MEDIA_SAMPLE_COMM_SYS_H
#define MEDIA_SAMPLE_COMM_SYS_H

#include <cstdio>

#include "hi_comm_sys.h"
#include "hi_comm_vb.h"

// The media layer reports its failures on standard output, each line led by
// the function and the source line.
#define SAMPLE_PRT(...)                              \
    do {                                             \
        printf("[%s]-%d: ", __FUNCTION__, __LINE__); \
        printf(__VA_ARGS__);                         \
    } while (0)

// Picture-size codes of the capture and encoder channels.
typedef enum {
    PIC_QCIF = 0,
    PIC_CIF = 1,
    PIC_2CIF = 2,
    PIC_D1 = 4,
    PIC_960H = 5,
    PIC_QVGA = 8,
    PIC_VGA = 9,
    PIC_XGA = 10,
    PIC_SXGA = 11,
    PIC_UXGA = 12,
    PIC_QXGA = 13,
    PIC_WVGA = 14,
    PIC_WSXGA = 15,
    PIC_WUXGA = 16,
    PIC_WQXGA = 17,
    PIC_HD720 = 18,
    PIC_HD1080 = 19,
} PIC_SIZE_E;

// Resets and starts the media system with the given video-buffer pools.
HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* pstVbConf);
// Tears the media system down; the result of the final video-buffer exit.
HI_S32 SAMPLE_COMM_SYS_Exit(void);
// Size of a picture-size code; norm 0 is PAL, any other NTSC. -1 for an
// unknown code, leaving the size untouched.
HI_S32 SAMPLE_COMM_SYS_GetPicSize(HI_S32 s32Norm, HI_S32 s32PicSize, SIZE_S* pstSize);
// Register access through the memory map; usable before the system is up.
HI_S32 SAMPLE_COMM_SYS_WriteReg(HI_U32 u32Addr, HI_U32 u32Value);
HI_S32 SAMPLE_COMM_SYS_ReadReg(HI_U32 u32Addr, HI_U32* pu32Value);

#endif
