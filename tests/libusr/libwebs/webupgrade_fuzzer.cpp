// Feeds arbitrary uploads to the check the firmware upload route makes
// before it hands an image to the upgrade module: the first byte gives the
// length of the file path (any bytes, no NUL promised), the rest is the
// start of the uploaded file. A request that is built must hold a
// terminated path of fewer than 127 characters, equal to the one given, and
// the header's little-endian time stamp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvwebupgrade.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t pathSize = data[0];
    if (size - 1 < pathSize) {
        return 0;
    }
    // a path that is not terminated inside its field, as a record's could be
    std::string field(reinterpret_cast<const char*>(data + 1), pathSize);
    field.push_back('\0');
    const uint8_t* head = data + 1 + pathSize;
    size_t headSize = size - 1 - pathSize;

    ST_UPGRADE_REQUEST_T request;
    memset(&request, 0xA5, sizeof(request));
    if (WebBuildUpgradeRequest(field.c_str(), head, headSize, &request) != 0) {
        return 0;
    }
    size_t pathLength = strnlen(request.filePath, sizeof(request.filePath));
    if (headSize < kUpgradeHeaderSize || pathLength >= 127 || strcmp(request.filePath, field.c_str()) != 0) {
        abort();
    }
    const uint8_t* word = head + kUpgradeTimeStampOffset;
    uint32_t expected = word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
    if (static_cast<uint32_t>(request.timeStamp) != expected || request.progressCallback != UpgradeProgressCallback ||
        request.userData != nullptr || request.reserved != 0) {
        abort();
    }
    return 0;
}
