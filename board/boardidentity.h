#ifndef BOARD_BOARDIDENTITY_H
#define BOARD_BOARDIDENTITY_H

#include <stddef.h>

// The unit's identity as the board keeps it. The application asks the board
// for it once at start-up and never learns where it is stored.
class CBoardIdentity
{
public:
    // Copies the first line of the unit's identity into out (at most size - 1
    // bytes and a NUL; a longer identity is cut). Returns 0, or -1 with out
    // empty when the board keeps no identity.
    static int ReadDeviceId(char* out, size_t size);
};

#endif
