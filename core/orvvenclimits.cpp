/*
 * Checks an encoder record field by field, collecting the names of refused fields into the
 * caller's buffer, and derives an encoder's input and output frame rates from the input status.
 */
#include "orvvenclimits.h"

#include <string.h>

namespace {

// Encoder types: 0 to 2 are the H.264 profiles (baseline, main, high), then H.265.
bool EncTypeValid(s32 type)
{
    return (type >= 0 && type <= 2) || type == ORV_ENC_TYPE_H265;
}

// Rate-control modes: 0 constant, 1 variable bit rate.
bool RcModeValid(s32 mode)
{
    return mode == 0 || mode == 1;
}

bool QpValid(s32 qp)
{
    return qp >= 0 && qp <= 51;
}

const s32 kMaxFps = 60;
const s32 kMaxGop = 65536;
const s32 kMinKbps = 2;  // the encoder's own bounds of a bit rate, kbit/s
const s32 kMaxKbps = 102400;

// Appends a space and name to names, cut to what fits; a full buffer is left as it is. Example:
// size 8 holding "GOP": the space makes 4 used, room is 3, so "VBPS" goes in as "VBP".
void AddName(char* names, size_t size, const char* name)
{
    if (!names || size == 0)
        return;
    size_t used = strnlen(names, size);
    if (used + 1 >= size)
        return;
    if (used > 0)
        names[used++] = ' ';
    size_t room = size - used - 1;
    size_t len = strlen(name);
    if (len > room)
        len = room;
    memcpy(names + used, name, len);
    names[used + len] = '\0';
}

}  // namespace

s32 g_CheckVencParam(const ST_VENC_PARAM_T* rc, char* names, size_t size)
{
    if (names && size > 0)
        names[0] = '\0';
    if (!rc)
        return -1;

    s32 ret = 0;
    auto refuse = [&](bool bad, const char* name) {
        if (!bad)
            return;
        AddName(names, size, name);
        ret = -1;
    };
    refuse(!EncTypeValid(rc->ENC_TYPE), "ENC_TYPE");
    refuse(!RcModeValid(rc->RC_MODE), "RC_MODE");
    refuse(rc->FPS < 1 || rc->FPS > kMaxFps, "FPS");
    refuse(rc->GOP < 1 || rc->GOP > kMaxGop, "GOP");
    refuse(rc->VBPS < kMinKbps || rc->VBPS > kMaxKbps, "VBPS");
    refuse(!QpValid(rc->MAX_QP), "MAX_QP");
    // MIN_QP is compared with MAX_QP only when MAX_QP is valid, so a bad MAX_QP is not reported
    // again under MIN_QP.
    refuse(!QpValid(rc->MIN_QP) || (QpValid(rc->MAX_QP) && rc->MIN_QP > rc->MAX_QP), "MIN_QP");
    refuse(!QpValid(rc->MAX_IQP), "MAX_IQP");
    refuse(!QpValid(rc->MIN_IQP) || (QpValid(rc->MAX_IQP) && rc->MIN_IQP > rc->MAX_IQP), "MIN_IQP");
    return ret;
}

// Example: an interlaced 50 fps input gives inputRate 25; fps 30 then gives outputRate 25, and fps
// 20 gives 20.
void g_VencFrameRates(const ST_INPUT_STATUS_T& status, s32 fps, s32* inputRate, s32* outputRate)
{
    *inputRate = status.interlace ? status.fps / 2 : status.fps;
    *outputRate = fps < *inputRate ? fps : *inputRate;
}
