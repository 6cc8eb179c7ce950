#ifndef CORE_ORVVENCLIMITS_H
#define CORE_ORVVENCLIMITS_H

#include <stddef.h>

#include "orvparamdef.h"

// The encoder settings the video encoder can take. The encoder route checks a
// posted RC element with it before storing it, and the encoder checks a stored
// record with it before a start, so a value the encoder would refuse never
// leaves a channel without a picture.
//
// Returns 0 when every value is usable. Otherwise returns -1 and, when names is
// given, writes the names of the refused attributes into it, separated by
// spaces ("VBPS GOP"), cut to size.
s32 g_CheckVencParam(const ST_VENC_PARAM_T* rc, char* names, size_t size);

// Frame rates of an encoder for an input: the input's rate (halved when
// interlaced) and the output rate, the smaller of that and the highest
// rate fps.
void g_VencFrameRates(const ST_INPUT_STATUS_T& status, s32 fps, s32* inputRate, s32* outputRate);

#endif
