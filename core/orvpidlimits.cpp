/*
 * Accepts a stream PID inside the allowed range, except the PMT's.
 */
#include "orvpidlimits.h"

bool g_IsStreamPid(s32 pid)
{
    return pid >= ORV_PID_LOWEST && pid <= ORV_PID_HIGHEST && pid != ORV_PID_PMT_OUTPUT;
}
