#ifndef CORE_ORVPIDLIMITS_H
#define CORE_ORVPIDLIMITS_H

#include "orvtypes.h"

// The PIDs a channel's program may go out on. Those below the lowest carry
// the tables of the whole stream (the PAT, the NIT, the SDT...), and the one
// above the highest (8191) the null packets.
const s32 ORV_PID_LOWEST = 32;
const s32 ORV_PID_HIGHEST = 8190;
// The PMT goes out on this PID, whatever the record holds.
const s32 ORV_PID_PMT_OUTPUT = 0x1000;

// Whether a stream (video or audio) may go out on pid: the program page
// takes only such a PID, and the parameter store loads a stored one that is
// not as the channel's factory PID.
bool g_IsStreamPid(s32 pid);

#endif
