#ifndef BOARD_SOC_SOCAUDIO_H
#define BOARD_SOC_SOCAUDIO_H

#include <cstdint>

#include "hi_comm_aio.h"

// Hand-off of a captured audio frame to an encoder channel (capture thread):
// the frame lasts periodUs, and its stamp is the moment it was complete.
void SocAencPushFrame(int chn, const AUDIO_FRAME_S& frame, uint64_t periodUs);

#endif
