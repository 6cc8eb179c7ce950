/*
 * Brings the media system and its video-buffer pools up and down, maps picture-size codes to pixel
 * sizes, and reads or writes single registers through a memory map. Init always clears what an
 * earlier run left, then sets and starts the buffer pools and after them the system, returning at
 * the first failed step. Exit runs that same clean-up.
 */
#include "sample_comm_sys.h"

#include <cstdio>

#include "mpi_sys.h"
#include "mpi_vb.h"

namespace {

// Whatever a previous run of the program left in the media system goes first;
// the results are of no interest on a system that was never started.
HI_S32 SysCleanUp()
{
    // The system exits first, then the module pools and every pool index; only the final buffer
    // exit result is returned.
    HI_MPI_SYS_Exit();
    for (VB_UID_E uid = 0; uid < VB_MAX_USER; ++uid)
        HI_MPI_VB_ExitModCommPool(uid);
    for (VB_POOL pool = 0; pool < VB_MAX_POOLS; ++pool)
        HI_MPI_VB_DestroyPool(pool);
    return HI_MPI_VB_Exit();
}

struct ST_PIC_SIZE_T {
    HI_S32 code;
    HI_U32 width;
    HI_U32 heightPal;
    HI_U32 heightNtsc;
};

// Width and the PAL and NTSC heights of each code, searched in order by GetPicSize.
const ST_PIC_SIZE_T g_PicSizes[] = {
    {PIC_QCIF, 180, 144, 120},     {PIC_CIF, 360, 288, 240},       {PIC_2CIF, 360, 576, 480},
    {PIC_D1, 720, 576, 480},       {PIC_960H, 960, 576, 480},      {PIC_QVGA, 320, 240, 240},
    {PIC_VGA, 640, 480, 480},      {PIC_XGA, 1024, 768, 768},      {PIC_SXGA, 1400, 1050, 1050},
    {PIC_UXGA, 1600, 1200, 1200},  {PIC_QXGA, 2048, 1536, 1536},   {PIC_WVGA, 854, 480, 480},
    {PIC_WSXGA, 1680, 1050, 1050}, {PIC_WUXGA, 1920, 1200, 1200},  {PIC_WQXGA, 2560, 1600, 1600},
    {PIC_HD720, 1280, 720, 720},   {PIC_HD1080, 1920, 1080, 1080},
};

}  // namespace

HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* pstVbConf)
{
    // Clean-up runs even when pstVbConf turns out to be null.
    SysCleanUp();

    if (pstVbConf == nullptr) {
        SAMPLE_PRT("input parameter is null, it is invaild!\n");
        return HI_FAILURE;
    }
    if (HI_MPI_VB_SetConf(pstVbConf) != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VB_SetConf failed!");
        return HI_FAILURE;
    }
    if (HI_MPI_VB_Init() != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VB_Init failed!");
        return HI_FAILURE;
    }
    MPP_SYS_CONF_S stSysConf = {};
    stSysConf.u32AlignWidth = 16;
    if (HI_MPI_SYS_SetConf(&stSysConf) != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_SYS_SetConf failed");
        return HI_FAILURE;
    }
    if (HI_MPI_SYS_Init() != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_SYS_Init failed!");
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_SYS_Exit(void)
{
    return SysCleanUp();
}

HI_S32 SAMPLE_COMM_SYS_GetPicSize(HI_S32 s32Norm, HI_S32 s32PicSize, SIZE_S* pstSize)
{
    if (pstSize == nullptr)
        return HI_FAILURE;
    for (const ST_PIC_SIZE_T& entry : g_PicSizes) {
        if (entry.code == s32PicSize) {
            pstSize->u32Width = entry.width;
            // A norm equal to PAL takes the PAL height; any other takes NTSC. PIC_D1 under NTSC
            // gives 720 by 480, PIC_CIF under PAL 360 by 288.
            pstSize->u32Height = s32Norm == VIDEO_NORM_PAL ? entry.heightPal : entry.heightNtsc;
            return HI_SUCCESS;
        }
    }
    return HI_FAILURE;
}

HI_S32 SAMPLE_COMM_SYS_WriteReg(HI_U32 u32Addr, HI_U32 u32Value)
{
    // One word is mapped, written and unmapped; the unmap result is what returns.
    HI_U32* pu32Reg = static_cast<HI_U32*>(HI_MPI_SYS_Mmap(u32Addr, sizeof(HI_U32)));
    if (pu32Reg == nullptr)
        return HI_FAILURE;
    *pu32Reg = u32Value;
    return HI_MPI_SYS_Munmap(pu32Reg, sizeof(HI_U32));
}

HI_S32 SAMPLE_COMM_SYS_ReadReg(HI_U32 u32Addr, HI_U32* pu32Value)
{
    // A null output gives HI_ERR_SYS_NULL_PTR, while a failed map gives HI_FAILURE.
    if (pu32Value == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    HI_U32* pu32Reg = static_cast<HI_U32*>(HI_MPI_SYS_Mmap(u32Addr, sizeof(HI_U32)));
    if (pu32Reg == nullptr)
        return HI_FAILURE;
    *pu32Value = *pu32Reg;
    return HI_MPI_SYS_Munmap(pu32Reg, sizeof(HI_U32));
}
