#ifndef CORE_ORVUTILS_H
#define CORE_ORVUTILS_H

#include <stddef.h>

#include "orvtypes.h"

// Helpers every layer above the log uses: board tools, sleeps, file copies,
// time stamps, character sets and the process semaphore.
// Runs a board tool and waits: 0 when it succeeded, its exit status when it
// failed, 1 for NULL or a command over 127 characters, -1 when it could not start.
int g_SystemCmd(const char* command);
int g_SleepMs(unsigned ms);
int g_CopyFile(const char* source, const char* target, int removeSource);
// Microseconds of a monotonic clock: only differences mean anything.
s64 g_GetTimeUs();
int g_ConvertFromUtf8(const char* toCode, char* in, size_t* inLeft, char* out, size_t* outLeft);
int g_SemCreate(int key);

#endif
