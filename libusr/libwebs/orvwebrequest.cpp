/*
 * Checks and interprets parts of an incoming request: Basic credentials, login names, an Origin
 * against the Host, the percent-decoded path, the content type from an extension, the device-id
 * marker in pages, and whether a file to serve lies inside the served folder. Each function works
 * only on its arguments and keeps no state. The content-type lookup walks g_MimeTable, and the
 * origin check splits both sides with SplitAuthority before comparing them.
 */
#include "orvwebrequest.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <event2/http.h>

#include "base64.h"

namespace {

const char kBasicScheme[] = "Basic ";
const char kDeviceIdMarker[] = "<%GetDEVID();%>";

}  // namespace

// Maps an extension to a content type, matched case-insensitively by WebMimeType; the null pair
// ends the walk and must stay last.
const ST_WEB_MIME_T g_MimeTable[] = {
    {"txt", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"asp", "text/html"},
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {nullptr, nullptr},
};

namespace {

const char kDefaultMime[] = "application/octet-stream";

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};

// Host and port of an authority "host[:port]" or "[v6]:port". An empty
// port is the default one, as URL parsers take it.
bool SplitAuthority(const std::string& authority, std::string* host, unsigned* port)
{
    std::string portText;
    // For a bracketed IPv6 host the brackets stay in the host, so "[::1]:8080" gives host "[::1]"
    // and port 8080; anything after "]" other than ":port" is refused.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        *host = authority.substr(0, close + 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                return false;
            }
            portText = rest.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        *host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    if (host->empty()) {
        return false;
    }
    for (char c : *host) {
        unsigned char u = static_cast<unsigned char>(c);
        // Spaces, control and non-ASCII bytes and URL delimiters are refused, so texts like "a@b"
        // or "a/b" cannot pass as a host.
        if (u <= ' ' || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
            return false;
        }
    }
    if (portText.empty()) {
        *port = 80;
        return true;
    }
    // More than five digits cannot be a port, and the limit keeps value from overflowing; "99999"
    // still parses and then fails the 65535 check.
    if (portText.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    *port = value;
    return true;
}

}  // namespace

int WebParseBasicCredentials(const char* value, std::string* user, std::string* password)
{
    // The scheme match is case-sensitive, so "basic xyz" is refused.
    if (value == nullptr || strncmp(value, kBasicScheme, sizeof(kBasicScheme) - 1) != 0) {
        return -1;
    }
    const std::string encoded(value + sizeof(kBasicScheme) - 1);
    std::string pair = Base64Decode(encoded);
    // Re-encoding must give back the exact input, so any text the decoder tolerated but would not
    // produce is refused. A NUL inside would cut the name or password when it is used as C text.
    if (pair.empty() || Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) != encoded ||
        pair.find('\0') != std::string::npos) {
        return -1;
    }
    size_t colon = pair.find(':');
    if (colon == std::string::npos) {
        return -1;
    }
    // The split is at the first colon, so the password may hold colons: "admin:a:b" gives user
    // "admin" and password "a:b".
    user->assign(pair, 0, colon);
    password->assign(pair, colon + 1, std::string::npos);
    // the decoded pair holds the password in the clear: not left behind
    std::fill(pair.begin(), pair.end(), '\0');
    return 0;
}

bool WebIsLoginName(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    for (const char* at = name; *at != '\0'; ++at) {
        unsigned char c = static_cast<unsigned char>(*at);
        // A colon would end the name at the split in WebParseBasicCredentials, so such a name
        // could never log in.
        if (c == ':' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

bool WebIsSameOrigin(const char* origin, const char* host)
{
    // A missing Origin counts as the same origin. Otherwise only plain http origins are compared,
    // so https or any other scheme fails.
    if (origin == nullptr) {
        return true;
    }
    const char kScheme[] = "http://";
    if (host == nullptr || strncasecmp(origin, kScheme, sizeof(kScheme) - 1) != 0) {
        return false;
    }
    std::string originHost, hostHost;
    unsigned originPort = 0, hostPort = 0;
    if (!SplitAuthority(origin + sizeof(kScheme) - 1, &originHost, &originPort) ||
        !SplitAuthority(host, &hostHost, &hostPort)) {
        return false;
    }
    return originPort == hostPort && strcasecmp(originHost.c_str(), hostHost.c_str()) == 0;
}

int WebDecodePath(const char* path, std::string* decoded)
{
    size_t size = 0;
    std::unique_ptr<char, FreeDeleter> text(evhttp_uridecode(path, 0, &size));
    // A decoded length that differs from strlen means the path held "%00"; such paths are refused
    // rather than cut at the NUL.
    if (text == nullptr || strlen(text.get()) != size) {
        return -1;
    }
    decoded->assign(text.get(), size);
    return 0;
}

const char* WebMimeType(const std::string& decodedPath)
{
    size_t dot = decodedPath.rfind('.');
    // A dot before the last slash belongs to a folder, so "/a.b/file" has no extension and gets
    // the default type.
    if (dot == std::string::npos || decodedPath.find('/', dot) != std::string::npos) {
        return kDefaultMime;
    }
    const char* extension = decodedPath.c_str() + dot + 1;
    for (const ST_WEB_MIME_T* entry = g_MimeTable; entry->extension != nullptr; ++entry) {
        if (strcasecmp(extension, entry->extension) == 0) {
            return entry->contentType;
        }
    }
    return kDefaultMime;
}

void WebReplaceDeviceId(std::string* page, const char* deviceId)
{
    // A null id turns every marker into nothing.
    const std::string id = deviceId != nullptr ? deviceId : "";
    const size_t markerLength = sizeof(kDeviceIdMarker) - 1;
    size_t at = 0;
    while ((at = page->find(kDeviceIdMarker, at)) != std::string::npos) {
        page->replace(at, markerLength, id);
        // The search resumes after the inserted id, so an id that itself contains the marker is
        // not replaced again.
        at += id.size();
    }
}

int WebCheckServedFile(const std::string& folder, const std::string& file)
{
    // realpath resolves ".." and symbolic links, so the containment check compares real locations;
    // a folder or file that does not exist fails here.
    std::unique_ptr<char, FreeDeleter> realFolder(realpath(folder.c_str(), nullptr));
    std::unique_ptr<char, FreeDeleter> realFile(realpath(file.c_str(), nullptr));
    if (realFolder == nullptr || realFile == nullptr) {
        return -1;
    }
    std::string inside(realFolder.get());
    // The trailing slash stops "/www" from matching "/www2/x"; "/" already ends in one.
    if (inside != "/") {
        inside += '/';
    }
    if (strncmp(realFile.get(), inside.c_str(), inside.size()) != 0) {
        return -1;
    }
    struct stat info;
    // Only regular files pass, so folders and device nodes inside the folder are refused.
    if (stat(realFile.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return 0;
}
