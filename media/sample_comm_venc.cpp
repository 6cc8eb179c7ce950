/*
 * Connects an encoder channel to a processing-group channel through the system binder, disconnects
 * it, and stops an encoder channel. Every SoC failure is printed with its code and then returned
 * as HI_FAILURE.
 */
#include "sample_comm_venc.h"

#include "mpi_sys.h"
#include "mpi_venc.h"
#include "sample_comm_sys.h"

HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn)
{
    MPP_CHN_S stSrcChn = {HI_ID_VPSS, VpssGrp, VpssChn};
    // The encoder side is always device 0, with VeChn as its channel.
    MPP_CHN_S stDestChn = {HI_ID_VENC, 0, VeChn};
    HI_S32 s32Ret = HI_MPI_SYS_Bind(&stSrcChn, &stDestChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn)
{
    MPP_CHN_S stSrcChn = {HI_ID_VPSS, VpssGrp, VpssChn};
    MPP_CHN_S stDestChn = {HI_ID_VENC, 0, VeChn};
    HI_S32 s32Ret = HI_MPI_SYS_UnBind(&stSrcChn, &stDestChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("failed with %#x!\n", s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VeChn)
{
    // The channel stops taking pictures before it is destroyed; when stopping fails, no destroy is
    // tried.
    HI_S32 s32Ret = HI_MPI_VENC_StopRecvPic(VeChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return HI_FAILURE;
    }
    s32Ret = HI_MPI_VENC_DestroyChn(VeChn);
    if (s32Ret != HI_SUCCESS) {
        SAMPLE_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", VeChn, s32Ret);
        return HI_FAILURE;
    }
    return HI_SUCCESS;
}
