/*
 * Decides whether an input status can restart the audio encoder: the signal must be present and
 * the sample rate must lie between 8000 and 64000 Hz, both ends included.
 */
#include "orvaenclimits.h"

namespace {
const s32 kMinSampleRate = 8000;
const s32 kMaxSampleRate = 64000;
}  // namespace

bool g_AencAcceptsStatus(const ST_INPUT_STATUS_T& status)
{
    return !status.vloss && status.audioSR >= kMinSampleRate && status.audioSR <= kMaxSampleRate;
}
