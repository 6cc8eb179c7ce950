// Feeds the web server's request checks with arbitrary header and path
// texts: the Basic credentials, the Origin against the Host, the path
// decoding with its type, and the device ID marker.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "orvwebrequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // the texts reach the checks as header values: NUL-terminated
    const std::string text = input.substr(0, input.find('\0'));

    std::string user, password;
    if (WebParseBasicCredentials(text.c_str(), &user, &password) == 0) {
        if (user.find(':') != std::string::npos) {
            __builtin_trap();  // the name ends at the first colon
        }
    }

    size_t split = text.find('\n');
    std::string origin = text.substr(0, split);
    std::string host = split == std::string::npos ? std::string() : text.substr(split + 1);
    if (WebIsSameOrigin(origin.c_str(), host.c_str()) && origin.size() < 8) {
        __builtin_trap();  // a named origin holds at least "http://" and a host
    }

    std::string decoded;
    if (WebDecodePath(text.c_str(), &decoded) == 0) {
        if (decoded.find('\0') != std::string::npos) {
            __builtin_trap();  // a NUL would cut the file name short of the checks
        }
        WebMimeType(decoded);
    }

    std::string page = input;
    WebReplaceDeviceId(&page, host.c_str());
    return 0;
}
