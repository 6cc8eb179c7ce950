// Feeds the request framer and the body hook behind it with arbitrary
// connection bytes, cut into pieces at arbitrary points: a head that could
// be read two ways must be refused, never passed; a look at waiting bytes
// ends a head where feeding them does; a record never outlives its release,
// and no upload file is left behind once the records are released.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boardroot.h"
#include "orvbodyhook.h"

namespace {

std::string g_Root;

// The server's side of the connection, without a server.
class FuzzSink : public IWebFramerSink
{
public:
    FuzzSink(COrvWebBodyHook* h, bool refuse) : hook(h), refuseLogin(refuse) {}

    void PassToServer(const char* data, size_t size) override { passed.append(data, size); }
    bool IsBodyRoute(const std::string& uri) override { return hook->FindBodyRoute(uri) >= 0; }
    WebBodyVerdict OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, std::string* key) override
    {
        if (head.contentLength <= 0 || head.chunked) {
            __builtin_trap();  // only a body of a known length is framed
        }
        if (refuseLogin) {
            return WEB_BODY_REFUSED;
        }
        WebBodyVerdict verdict = hook->OnRequestHead(head, nullptr, key);
        if (verdict == WEB_BODY_ACCEPT) {
            keys.push_back(*key);
        }
        return verdict;
    }
    void OnRequestBody(const std::string& key, const char* data, size_t size) override
    {
        hook->OnRequestBody(key, data, size);
    }
    WebBodyVerdict OnRequestEnd(const std::string& key) override { return hook->OnRequestEnd(key); }
    void SendContinue() override {}

    COrvWebBodyHook* hook;
    bool refuseLogin;
    std::string passed;
    std::vector<std::string> keys;
};

const char* const kPrefixes[] = {
    "",
    "POST /cgiform/UploadLogo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: ",
    ("POST /cgiform/formSetUpgradeParam HTTP/1.1\r\nContent-Type: multipart/form-data; "
     "boundary=\"b\"\r\nContent-Length: "),
    "POST /cgiform/SetOSD HTTP/1.1\r\nContent-Length: ",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_Root.empty()) {
        char pattern[] = "/tmp/orv-bodyhook-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        g_Root = pattern;
        std::filesystem::create_directories(g_Root + "/var");
        atexit([] { std::filesystem::remove_all(g_Root); });
        CBoardRoot::SetRoot(g_Root);
    }
    if (size < 3) {
        return 0;
    }
    const uint8_t mode = data[0];
    unsigned seed = data[1] | (data[2] << 8);
    data += 3;
    size -= 3;

    // a body route's head in front of the bytes, its length the bytes'
    std::string stream;
    const char* prefix = kPrefixes[mode % 4];
    if (prefix[0] != '\0') {
        stream = std::string(prefix) + std::to_string(size) + "\r\n\r\n";
    }
    stream.append(reinterpret_cast<const char*>(data), size);

    COrvWebBodyHook hook(nullptr, 128 * 1024);
    hook.SetFlashPartitionSize(64 * 1024);
    hook.AddBodyRoute("/cgiform/SetOSD");
    hook.AddBodyRoute("/cgiform/UploadLogo");
    hook.AddBodyRoute("/cgiform/formSetUpgradeParam");
    FuzzSink sink(&hook, (mode & 0x80) != 0);
    {
        COrvWebFramer framer(&sink, 128 * 1024);
        size_t at = 0;
        while (at < stream.size()) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = 1 + (seed >> 16) % 97;
            if (piece > stream.size() - at) {
                piece = stream.size() - at;
            }
            // what the sweep sees waiting in a socket ends a head just where feeding it does
            const bool inHead = framer.IsReadingHead() && !framer.IsClosed();
            const unsigned long heads = framer.GetHeadCount();
            const bool wouldEnd = framer.WouldEndHead(stream.data() + at, piece);
            framer.Feed(stream.data() + at, piece);
            if (inHead && wouldEnd != (framer.GetHeadCount() != heads || framer.IsClosed())) {
                __builtin_trap();
            }
            at += piece;
        }
    }

    // the first head the server gets is one it reads as we did, or the refusal
    size_t end = sink.passed.find("\r\n\r\n");
    if (end != std::string::npos) {
        ST_WEB_REQUEST_HEAD_T head;
        const std::string text = sink.passed.substr(0, end + 4);
        if (text != "refused\r\n\r\n" && COrvWebFramer::ParseHead(text, &head) != 0) {
            __builtin_trap();
        }
    }

    for (const std::string& key : sink.keys) {
        hook.Release(key);
    }
    if (hook.GetRecordCount() != 0) {
        __builtin_trap();
    }
    if (!std::filesystem::is_empty(g_Root + "/var")) {
        __builtin_trap();  // an upload file outlived its record
    }
    return 0;
}
