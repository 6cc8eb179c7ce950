// Output formats by name: the system's own muxers first, the library's after.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// The channel outputs look every format up here, so that "mpegts" is always
// the system's own muxer and never the library's muxer of the same name.
const AVOutputFormat* g_FindOutputFormat(const char* shortName);
