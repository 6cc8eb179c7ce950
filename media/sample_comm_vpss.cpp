/*
 * Creates and starts, or stops and destroys, one video processing group with a count of identical
 * channels. Start sets the group attributes, creates the group, adjusts its parameters, then sets
 * up and enables each channel, and starts the group last. Stop stops the group, disables the
 * channels and destroys it. Both return at the first failure, leaving earlier steps in place.
 */
#include "sample_comm_vpss.h"

#include "mpi_vpss.h"
#include "sample_comm_sys.h"

HI_S32 SAMPLE_COMM_VPSS_Start(VPSS_GRP VpssGrp, const SIZE_S* pstSize, HI_S32 s32ChnCnt,
                              const VPSS_GRP_ATTR_S* pstVpssGrpAttr)
{
    VPSS_GRP_ATTR_S stGrpAttr = {};
    // Given attributes are copied whole. Otherwise the maximum size comes from pstSize, with
    // semi-planar 4:2:0 and noise reduction on and every other field zero. pstSize is read again
    // for each channel, so it must not be null even when attributes are given.
    if (pstVpssGrpAttr != nullptr) {
        stGrpAttr = *pstVpssGrpAttr;
    } else {
        stGrpAttr.u32MaxW = pstSize->u32Width;
        stGrpAttr.u32MaxH = pstSize->u32Height;
        stGrpAttr.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        stGrpAttr.bNrEn = HI_TRUE;
    }

    HI_S32 s32Ret = HI_MPI_VPSS_CreateGrp(VpssGrp, &stGrpAttr);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }

    // The current parameters are read first so that only the fields below change and the rest keep
    // the group's own values.
    VPSS_GRP_PARAM_S stVpssParam;
    s32Ret = HI_MPI_VPSS_GetGrpParam(VpssGrp, &stVpssParam);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    stVpssParam.u32Contrast = 8;
    stVpssParam.u32IeStrength = 4;
    stVpssParam.u32SfStrength = 24;
    stVpssParam.u32TfStrength = 12;
    stVpssParam.u32CfStrength = 12;
    stVpssParam.u32CTfStrength = 16;
    stVpssParam.u32CvbsStrength = 24;
    s32Ret = HI_MPI_VPSS_SetGrpParam(VpssGrp, &stVpssParam);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }

    // Channels 0 .. s32ChnCnt-1 each get the same attributes and mode.
    for (VPSS_CHN VpssChn = 0; VpssChn < s32ChnCnt; ++VpssChn) {
        VPSS_CHN_ATTR_S stChnAttr = {};
        stChnAttr.bSpEn = HI_TRUE;
        stChnAttr.bUVInvert = HI_FALSE;
        stChnAttr.stBorder.bBorderEn = HI_FALSE;
        stChnAttr.stBorder.u32TopWidth = 2;
        stChnAttr.stBorder.u32BottomWidth = 2;
        stChnAttr.stBorder.u32LeftWidth = 2;
        stChnAttr.stBorder.u32RightWidth = 2;
        stChnAttr.stBorder.u32Color = 0;
        s32Ret = HI_MPI_VPSS_SetChnAttr(VpssGrp, VpssChn, &stChnAttr);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", s32Ret);
            return HI_FAILURE;
        }

        // The mode is read, then changed to automatic at the given picture size and uncompressed
        // semi-planar 4:2:0.
        VPSS_CHN_MODE_S stVpssMode;
        s32Ret = HI_MPI_VPSS_GetChnMode(VpssGrp, VpssChn, &stVpssMode);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_GetChnMode failed!");
            // This failure and the next return the SoC code, where the other steps return
            // HI_FAILURE.
            return s32Ret;
        }
        stVpssMode.enChnMode = VPSS_CHN_MODE_AUTO;
        stVpssMode.u32Width = pstSize->u32Width;
        stVpssMode.u32Height = pstSize->u32Height;
        stVpssMode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
        stVpssMode.enCompressMode = COMPRESS_MODE_NONE;
        s32Ret = HI_MPI_VPSS_SetChnMode(VpssGrp, VpssChn, &stVpssMode);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_SetChnMode failed!");
            return s32Ret;
        }

        s32Ret = HI_MPI_VPSS_EnableChn(VpssGrp, VpssChn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", s32Ret);
            return HI_FAILURE;
        }
    }

    // The group starts only once all its channels are enabled.
    s32Ret = HI_MPI_VPSS_StartGrp(VpssGrp);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VPSS_Stop(VPSS_GRP VpssGrp, HI_S32 s32ChnCnt)
{
    // The group stops before its channels are disabled.
    HI_S32 s32Ret = HI_MPI_VPSS_StopGrp(VpssGrp);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    for (VPSS_CHN VpssChn = 0; VpssChn < s32ChnCnt; ++VpssChn) {
        s32Ret = HI_MPI_VPSS_DisableChn(VpssGrp, VpssChn);
        if (s32Ret != HI_SUCCESS) {
            SAMPLE_PRT("failed with %#x!\n", s32Ret);
            return HI_FAILURE;
        }
    }
    s32Ret = HI_MPI_VPSS_DestroyGrp(VpssGrp);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
