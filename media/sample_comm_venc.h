#ifndef MEDIA_SAMPLE_COMM_VENC_H
#define MEDIA_SAMPLE_COMM_VENC_H

#include "hi_comm_venc.h"
#include "hi_comm_vpss.h"

// Feeds encoder channel VeChn from channel VpssChn of processing group VpssGrp.
HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN VeChn, VPSS_GRP VpssGrp, VPSS_CHN VpssChn);
// Stops the channel receiving pictures, then destroys it.
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN VeChn);

#endif
