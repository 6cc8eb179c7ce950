/*
 * Looks up output muxers by short name, checking a table of the system's own muxers before asking
 * the library. It also forwards a live output's tick to its own muxer, which it recognises by
 * comparing the output's format pointer.
 */
#include "orvformats.h"

#include "flvenc.h"
#include "mpegtsenc.h"
#include "rtpmpegts.h"

#include <cstring>

namespace {

struct ST_OWN_FORMAT_T {
    const char* name;
    const AVOutputFormat* format;
};

// "rtp_mpegts" and "flv" join this table as they are written.
const ST_OWN_FORMAT_T g_OwnFormats[] = {
    {"mpegts", &g_OrvMpegtsMuxer},
    {"rtp_mpegts", &g_OrvRtpMpegtsMuxer},
    {"flv", &g_OrvFlvMuxer},
};

}  // namespace

const AVOutputFormat* g_FindOutputFormat(const char* shortName)
{
    if (!shortName) {
        return nullptr;
    }
    for (const ST_OWN_FORMAT_T& own : g_OwnFormats) {
        if (!strcmp(own.name, shortName)) {
            return own.format;
        }
    }
    // Names missing from the table, such as "rtp", go to av_guess_format, which returns null for
    // an unknown name.
    return av_guess_format(shortName, nullptr, nullptr);
}

int64_t g_OrvOutputTick(AVFormatContext* output)
{
    if (!output || !output->priv_data) {
        return -1;
    }
    if (output->oformat == &g_OrvMpegtsMuxer) {
        return g_TsMuxTick(output);
    }
    if (output->oformat == &g_OrvRtpMpegtsMuxer) {
        return g_RtpTsTick(output);
    }
    return -1;
}
