#ifndef BOARD_SOC_SOCAUDIO_H
#define BOARD_SOC_SOCAUDIO_H

#include "hi_comm_aio.h"

// Hand-off of a captured audio frame to an encoder channel (capture thread).
void SocAencPushFrame(int chn, const AUDIO_FRAME_S& frame);

#endif
