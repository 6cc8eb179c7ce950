// Output formats by name: the system's own muxers first, the library's after.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// The channel outputs look every format up here, so that "mpegts" is always
// the system's own muxer and never the library's muxer of the same name.
const AVOutputFormat* g_FindOutputFormat(const char* shortName);

// Lets a live output's own muxer send what is due while its writer has
// nothing to write (see COrvMpegTsMux::Tick). Returns the microseconds until
// it wants the next tick, or -1 when it wants none (another format, or one
// without a clock).
int64_t g_OrvOutputTick(AVFormatContext* output);
