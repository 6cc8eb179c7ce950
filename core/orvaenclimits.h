#ifndef CORE_ORVAENCLIMITS_H
#define CORE_ORVAENCLIMITS_H

#include "orvparamdef.h"

// Whether an input status (re)starts a channel's audio encoder: any status
// without signal loss whose sample rate lies within 8000 to 64000 Hz. Any
// other status leaves the encoder at the rate it runs at, so the channel's
// muxer follows the same rule to declare the rate the AAC frames really have.
bool g_AencAcceptsStatus(const ST_INPUT_STATUS_T& status);

// The rate the audio encoder starts at, before any status was accepted.
const s32 kAencDefaultSampleRate = 48000;

#endif
