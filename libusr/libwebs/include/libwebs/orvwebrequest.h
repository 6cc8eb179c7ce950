#ifndef LIBUSR_LIBWEBS_ORVWEBREQUEST_H
#define LIBUSR_LIBWEBS_ORVWEBREQUEST_H

#include <string>

// The pieces of a browser's request that the web server reads before it
// trusts anything: the Basic credentials, the Origin against the Host, the
// path of a static page. Pure functions of their texts, so that each can be
// tested and fuzzed on its own.

// Splits an Authorization value of the exact form "Basic " + Base64 of
// "user:password" (RFC 7617: the name ends at the first colon). The scheme
// word is case-sensitive, one space, no padding spaces, the Base64 text in
// its one canonical form; a NUL byte inside the pair is refused. 0 or -1.
int WebParseBasicCredentials(const char* value, std::string* user, std::string* password);

// True when a name can be sent as the user of Basic credentials: RFC 7617
// ends the user at the first colon and allows no control character, so a
// name with either could never log in.
bool WebIsLoginName(const char* name);

// True when a request with this Origin header may act: no Origin at all
// (not a browser's cross-site request), or an "http://" origin naming the
// same host and port as the Host header (port 80 when none is given; host
// names compared without regard to case). "null", other schemes, a missing
// Host and anything ill-formed are refused.
bool WebIsSameOrigin(const char* origin, const char* host);

// Percent-decodes a request path ('+' stays '+'). -1 when the decoder
// fails or the path decodes to a NUL byte, which would cut the file name
// short of what was checked.
int WebDecodePath(const char* path, std::string* decoded);

// Content-Type of a static file by its extension (any case), in lookup
// order; ended by a NULL extension. Anything else is
// "application/octet-stream".
typedef struct ST_WEB_MIME {
    const char* extension;
    const char* contentType;
} ST_WEB_MIME_T, *LPST_WEB_MIME_T;

extern const ST_WEB_MIME_T g_MimeTable[];

// The Content-Type of a static file from its decoded path's extension.
const char* WebMimeType(const std::string& decodedPath);

// Replaces every "<%GetDEVID();%>" in the page with the device ID.
void WebReplaceDeviceId(std::string* page, const char* deviceId);

// 0 when file (a path on this machine) is a regular file inside folder
// once every link is followed; -1 for a directory, a device, a missing file
// or a link that leads out of the folder.
int WebCheckServedFile(const std::string& folder, const std::string& file);

#endif
