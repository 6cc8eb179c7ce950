/*
 * Copies the first line of sim/deviceid under the board root into the caller's buffer.
 */
#include "boardidentity.h"

#include <cstdio>
#include <cstring>

#include "boardroot.h"

int CBoardIdentity::ReadDeviceId(char* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return -1;
    }
    out[0] = '\0';
    // on the simulated board the identity is a text file beside the devices
    FILE* f = fopen(CBoardRoot::Map("/sim/deviceid").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char line[128];
    int result = -1;
    if (fgets(line, sizeof(line), f) != nullptr) {
        // The identity ends at the first CR or LF and is cut to fit. With size 8 and the line
        // "ABCDEFGHIJ", out gets "ABCDEFG".
        size_t len = strcspn(line, "\r\n");
        if (len >= size) {
            len = size - 1;
        }
        memcpy(out, line, len);
        out[len] = '\0';
        result = 0;
    }
    fclose(f);
    return result;
}
