// The channel's RTP output: its transport stream as MPEG-2 TS over RTP.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

// "rtp_mpegts": each packet goes through the system's own "mpegts" muxer
// into memory, and the transport bytes it produced go as one unit to the
// library's "rtp" packetiser, which writes to this output's byte sink.
extern const AVOutputFormat g_OrvRtpMpegtsMuxer;

// The transport muxer's tick (COrvMpegTsMux::Tick) for an output of
// g_OrvRtpMpegtsMuxer, its bytes handed on to the packetiser.
int64_t g_RtpTsTick(AVFormatContext* s);
