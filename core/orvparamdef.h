#ifndef CORE_ORVPARAMDEF_H
#define CORE_ORVPARAMDEF_H

#include "orvtypes.h"

// Records of the parameter block and of the bus. Texts are fixed NUL-terminated
// arrays: a field of n characters holds at most n - 1.

// Ports handed to the start-up script and to the RTSP servers.
typedef struct ST_STREAM_PROTOCOL
{
    s32 HTTPPORT;
    s32 RTSPPORT;
} ST_STREAM_PROTOCOL_T, *LPST_STREAM_PROTOCOL_T;

#endif
