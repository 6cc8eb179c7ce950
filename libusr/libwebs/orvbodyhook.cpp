#include "orvbodyhook.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "boardroot.h"
#include "orvbase.h"
#include "orvwebreply.h"
#include "sdklog.h"

const char kUploadRecordHeader[] = "X-Orv-Upload-Record";
const char COrvWebFramer::kRefusalPath[] = "/cgiform/.body-refused";
const char COrvWebFramer::kRefusalHeader[] = "X-Orv-Body-Refusal";

namespace {

// The upload routes, the only ones whose file part is written to a file.
const char kFirmwareRoute[] = "/cgiform/formSetUpgradeParam";
const char kLogoRoute[] = "/cgiform/UploadLogo";

const char kTempPrefix[] = ".upload-";
const char kUploadFolder[] = "/var/";
const size_t kMaxUploadName = 122;  // "/var/" and the name fit the 128-byte path
const size_t kMaxBoundary = 123;    // "\r\n--" and the boundary fit the 128-byte delimiter
// The server holds at most a passed body and a head; beyond that the socket
// is not read until it has taken them.
const size_t kReadHighWater = 512 * 1024;
const size_t kMaxSingleWrite = 256 * 1024;

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

enum UploadPhase {
    PHASE_HEADERS = 0,  // the first part's boundary line and headers
    PHASE_STREAM,       // the file part, to the file
    PHASE_COLLECT,      // text, to the data
    PHASE_DISCARD,      // refused: the rest is consumed and dropped
};

struct FreeDeleter {
    void operator()(void* block) const { free(block); }
};
struct UriDeleter {
    void operator()(struct evhttp_uri* uri) const { evhttp_uri_free(uri); }
};
struct EvbufferDeleter {
    void operator()(struct evbuffer* buffer) const { evbuffer_free(buffer); }
};

u64 NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000ULL + static_cast<u64>(now.tv_nsec) / 1000000ULL;
}

bool IsTokenChar(unsigned char c)
{
    return isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c == '\0' || !IsTokenChar(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The methods the server knows; it answers any other itself.
bool IsServerMethod(const std::string& method)
{
    static const char* const kMethods[] = {"GET",     "POST",  "HEAD",    "PUT",  "DELETE",
                                           "OPTIONS", "TRACE", "CONNECT", "PATCH"};
    for (const char* known : kMethods) {
        if (method == known) {
            return true;
        }
    }
    return false;
}

bool IsInternalHeader(const std::string& name)
{
    return strcasecmp(name.c_str(), kUploadRecordHeader) == 0 ||
           strcasecmp(name.c_str(), COrvWebFramer::kRefusalHeader) == 0;
}

// Two random 64-bit halves: a record id no client can guess.
void MakeRecordKey(char* key, size_t size)
{
    static unsigned long long counter = 0;
    unsigned long long random[2] = {0, 0};
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        random[0] = static_cast<unsigned long long>(time(nullptr));
        random[1] = 0;
    }
    snprintf(key, size, "%016llx%016llx", random[0], random[1] ^ ++counter);
}

// The part's file name reduced to a name of its own in /var: the last path
// component, without control characters. Empty when it is refused.
std::string UploadBaseName(const std::string& sent)
{
    size_t slash = sent.find_last_of("/\\");
    std::string name;
    for (char c : sent.substr(slash == std::string::npos ? 0 : slash + 1)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            name.push_back(c);
        }
    }
    if (name.empty() || name == "." || name == ".." || name.size() > kMaxUploadName ||
        name.compare(0, sizeof(kTempPrefix) - 1, kTempPrefix) == 0) {
        return std::string();
    }
    return name;
}

// The boundary of a multipart/form-data Content-Type, unquoted and without
// any parameter after it. Empty when there is none or it does not fit.
std::string MultipartBoundary(const char* contentType)
{
    static const char kMultipart[] = "multipart/form-data";
    static const char kBoundary[] = "boundary=";
    if (contentType == nullptr || strncasecmp(contentType, kMultipart, sizeof(kMultipart) - 1) != 0) {
        return std::string();
    }
    const char* at = strstr(contentType, kBoundary);
    if (at == nullptr) {
        return std::string();
    }
    std::string boundary(at + sizeof(kBoundary) - 1);
    if (!boundary.empty() && boundary[0] == '"') {
        size_t close = boundary.find('"', 1);
        boundary = close == std::string::npos ? std::string() : boundary.substr(1, close - 1);
    } else {
        boundary = boundary.substr(0, boundary.find(';'));
        while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) {
            boundary.pop_back();
        }
    }
    if (boundary.size() > kMaxBoundary) {
        return std::string();
    }
    return boundary;
}

}  // namespace

// ---------------------------------------------------------------- records

ST_UPLOAD_RECORD::ST_UPLOAD_RECORD()
    : writePos(0),
      multipart(0),
      done(0),
      bytesWritten(0),
      file(nullptr),
      kind(WEB_BODY_DOCUMENT),
      phase(PHASE_COLLECT),
      tooLarge(false),
      fileLimit(0),
      fd(-1),
      connection(nullptr),
      complete(false)
{
    key[0] = '\0';
    delimiter[0] = '\0';
    filePath[0] = '\0';
    tempPath[0] = '\0';
}

ST_UPLOAD_RECORD::~ST_UPLOAD_RECORD()
{
    if (file != nullptr) {
        fclose(file);
    } else if (fd >= 0) {
        close(fd);
    }
    if (tempPath[0] != '\0') {
        unlink(CBoardRoot::Map(tempPath).c_str());
    }
}

const char* ST_WEB_REQUEST_HEAD::Find(const char* name) const
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) {
            return header.second.c_str();
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- framer

COrvWebFramer::COrvWebFramer(IWebFramerSink* s, long long maxBody)
    : sink(s), serverMaxBody(maxBody), state(STATE_HEAD), remaining(0), heads(0), chunkPhase(CHUNK_SIZE)
{
}

int COrvWebFramer::ParseHead(const std::string& text, ST_WEB_REQUEST_HEAD_T* parsed)
{
    // every line ends in CR LF; no bare CR, no bare LF, no NUL, no control
    // character but the tab
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 >= text.size() || text[i + 1] != '\n') {
                return -1;
            }
        } else if (c == '\n') {
            if (i == 0 || text[i - 1] != '\r') {
                return -1;
            }
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return -1;
        }
    }

    size_t end = text.find("\r\n");
    if (end == std::string::npos) {
        return -1;
    }
    const std::string line = text.substr(0, end);
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) {
        return -1;
    }
    parsed->method = line.substr(0, first);
    parsed->uri = line.substr(first + 1, second - first - 1);
    parsed->version = line.substr(second + 1);
    if (!IsToken(parsed->method) || parsed->uri.empty() || parsed->uri.find('\t') != std::string::npos ||
        (parsed->version != "HTTP/1.1" && parsed->version != "HTTP/1.0")) {
        return -1;
    }

    int lengths = 0, codings = 0;
    size_t at = end + 2;
    while (true) {
        end = text.find("\r\n", at);
        if (end == std::string::npos) {
            return -1;  // no empty line
        }
        if (end == at) {
            break;
        }
        const std::string header = text.substr(at, end - at);
        at = end + 2;
        if (header[0] == ' ' || header[0] == '\t') {
            return -1;  // a folded line: the server would join it to the one before
        }
        size_t colon = header.find(':');
        if (colon == std::string::npos) {
            return -1;
        }
        std::string name = header.substr(0, colon);
        if (!IsToken(name)) {
            return -1;  // "Content-Length :" is no Content-Length to the server
        }
        // the value as the server reads it: spaces before, white space after
        size_t begin = header.find_first_not_of(' ', colon + 1);
        std::string value = begin == std::string::npos ? std::string() : header.substr(begin);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.pop_back();
        }
        if (IsInternalHeader(name)) {
            continue;
        }
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            if (++lengths > 1 || value.empty() || value.size() > 18 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                return -1;
            }
            parsed->contentLength = strtoll(value.c_str(), nullptr, 10);
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            if (++codings > 1 || strcasecmp(value.c_str(), "chunked") != 0) {
                return -1;
            }
            parsed->chunked = true;
        } else if (strcasecmp(name.c_str(), "Expect") == 0 && parsed->version == "HTTP/1.1") {
            if (strcasecmp(value.c_str(), "100-continue") == 0) {
                parsed->expectContinue = true;
            } else {
                parsed->expectOther = true;
            }
        }
        parsed->headers.emplace_back(name, value);
    }
    if (at + 2 != text.size() || (parsed->chunked && lengths > 0)) {
        return -1;
    }
    return 0;
}

void COrvWebFramer::Feed(const char* data, size_t size)
{
    while (size > 0) {
        size_t used = size;
        switch (state) {
        case STATE_HEAD:
            used = FeedHead(data, size);
            break;
        case STATE_BODY:
            used = static_cast<size_t>(std::min<long long>(remaining, static_cast<long long>(size)));
            sink->OnRequestBody(key, data, used);
            remaining -= static_cast<long long>(used);
            if (remaining == 0) {
                WebBodyVerdict verdict = sink->OnRequestEnd(key);
                if (verdict == WEB_BODY_ACCEPT) {
                    std::string extra =
                        std::string("Content-Length: 0\r\n") + kUploadRecordHeader + ": " + key + "\r\n";
                    PassHead(pending, nullptr, extra, true);
                } else {
                    PassHead(pending, kRefusalPath, std::string("Content-Length: 0\r\n") + kRefusalHeader + ": 413\r\n",
                             true);
                }
                pending = ST_WEB_REQUEST_HEAD_T();
                key.clear();
                state = STATE_HEAD;
            }
            break;
        case STATE_PASS:
        case STATE_DROP:
            used = static_cast<size_t>(std::min<long long>(remaining, static_cast<long long>(size)));
            if (state == STATE_PASS) {
                sink->PassToServer(data, used);
            }
            remaining -= static_cast<long long>(used);
            if (remaining == 0) {
                state = STATE_HEAD;
            }
            break;
        case STATE_CHUNKED:
            used = FeedChunked(data, size);
            break;
        case STATE_DEAD:
            break;
        }
        data += used;
        size -= used;
    }
}

size_t COrvWebFramer::FeedHead(const char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        head.push_back(data[i]);
        size_t n = head.size();
        if (n >= 4 && head.compare(n - 4, 4, "\r\n\r\n") == 0) {
            OnHead();
            return i + 1;
        }
        // a bare LF ends a line for the server but not for us: refused at once
        if (data[i] == '\n' && (n < 2 || head[n - 2] != '\r')) {
            Refuse();
            return size;
        }
        if (n > kMaxHeadSize) {
            Refuse();
            return size;
        }
    }
    return size;
}

bool COrvWebFramer::WouldEndHead(const char* data, size_t size) const
{
    if (state != STATE_HEAD) {
        return false;
    }
    // the byte k of the head, the held part followed by data
    const size_t held = head.size();
    auto at = [&](size_t k) { return k < held ? head[k] : data[k - held]; };
    for (size_t n = held + 1; n <= held + size; ++n) {
        if (n >= 4 && at(n - 4) == '\r' && at(n - 3) == '\n' && at(n - 2) == '\r' && at(n - 1) == '\n') {
            return true;
        }
        if (at(n - 1) == '\n' && (n < 2 || at(n - 2) != '\r')) {
            return true;
        }
        if (n > kMaxHeadSize) {
            return true;
        }
    }
    return false;
}

void COrvWebFramer::Refuse(int code)
{
    ORV_LOGE("request framing refused (%d)", code);
    head.clear();
    chunkLine.clear();
    decoded.clear();
    // the server answers on the refusal path and closes
    const std::string refusal = std::string("GET ") + kRefusalPath + " HTTP/1.1\r\n" + kRefusalHeader + ": " +
                                std::to_string(code) + "\r\nConnection: close\r\n\r\n";
    sink->PassToServer(refusal.data(), refusal.size());
    state = STATE_DEAD;
}

void COrvWebFramer::OnHead()
{
    heads++;
    ST_WEB_REQUEST_HEAD_T parsed;
    if (ParseHead(head, &parsed) != 0) {
        Refuse();
        return;
    }
    head.clear();

    // Only the methods the server reads a body for may have one; any other
    // body would be read by the server as the next request.
    bool hasBody = parsed.chunked || parsed.contentLength > 0;
    if (hasBody && parsed.method != "POST" && parsed.method != "PUT" && parsed.method != "PATCH") {
        Refuse();
        return;
    }
    // what the server would refuse with an answer of its own
    if (!IsServerMethod(parsed.method)) {
        Refuse(501);
        return;
    }
    std::unique_ptr<struct evhttp_uri, UriDeleter> uri(
        evhttp_uri_parse_with_flags(parsed.uri.c_str(), EVHTTP_URI_NONCONFORMANT));
    if (uri == nullptr) {
        Refuse(400);
        return;
    }
    // A body sent on an expectation that cannot be met: refused here, with
    // the headers of every answer, before the server refuses it itself.
    if (hasBody && parsed.expectOther) {
        Refuse(417);
        return;
    }
    if (parsed.chunked) {
        // A chunked body is decoded here, within the server's bound, and the
        // request then goes on as one with that length: the same bound and
        // the same answers whichever way a body comes.
        if (parsed.expectContinue) {
            sink->SendContinue();
        }
        pending = std::move(parsed);
        chunkPhase = CHUNK_SIZE;
        chunkLine.clear();
        decoded.clear();
        state = STATE_CHUNKED;
        return;
    }
    Dispatch(std::move(parsed));
}

size_t COrvWebFramer::FeedChunked(const char* data, size_t size)
{
    static const size_t kMaxChunkLine = 1024;
    size_t used = 0;
    while (used < size && state == STATE_CHUNKED) {
        if (chunkPhase == CHUNK_DATA) {
            size_t take = static_cast<size_t>(std::min<long long>(remaining, static_cast<long long>(size - used)));
            decoded.append(data + used, take);
            used += take;
            remaining -= static_cast<long long>(take);
            if (remaining == 0) {
                chunkPhase = CHUNK_DATA_END;
            }
            continue;
        }
        // the size lines, the CR LF after each chunk and the trailer lines
        chunkLine.push_back(data[used++]);
        if (chunkLine.size() > kMaxChunkLine) {
            Refuse(400);
            return size;
        }
        const size_t n = chunkLine.size();
        if (n < 2 || chunkLine.compare(n - 2, 2, "\r\n") != 0) {
            continue;
        }
        const std::string line = chunkLine.substr(0, n - 2);
        chunkLine.clear();
        if (line.find_first_of("\r\n") != std::string::npos) {
            Refuse(400);
            return size;
        }
        switch (chunkPhase) {
        case CHUNK_SIZE: {
            const std::string digits = line.substr(0, line.find(';'));
            if (digits.empty() || digits.size() > 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                Refuse(400);
                return size;
            }
            const long long chunk = strtoll(digits.c_str(), nullptr, 16);
            if (static_cast<long long>(decoded.size()) + chunk > serverMaxBody) {
                ORV_LOGE("chunked body beyond %lld bytes refused", serverMaxBody);
                PassHead(pending, kRefusalPath,
                         std::string("Content-Length: 0\r\n") + kRefusalHeader + ": 413\r\nConnection: close\r\n", true,
                         true);
                pending = ST_WEB_REQUEST_HEAD_T();
                decoded.clear();
                state = STATE_DEAD;
                return size;
            }
            remaining = chunk;
            chunkPhase = chunk == 0 ? CHUNK_TRAILER : CHUNK_DATA;
            break;
        }
        case CHUNK_DATA_END:
            if (!line.empty()) {
                Refuse(400);
                return size;
            }
            chunkPhase = CHUNK_SIZE;
            break;
        case CHUNK_TRAILER:
            if (line.empty()) {
                EndChunked();  // trailer fields are not used
            }
            break;
        default:
            break;
        }
    }
    return used;
}

void COrvWebFramer::EndChunked()
{
    // the request as if it had come with its length; the connection ends
    // with it, as it always did after a chunked body
    ST_WEB_REQUEST_HEAD_T parsed = std::move(pending);
    pending = ST_WEB_REQUEST_HEAD_T();
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& header : parsed.headers) {
        const char* name = header.first.c_str();
        if (strcasecmp(name, "Transfer-Encoding") != 0 && strcasecmp(name, "Connection") != 0 &&
            strcasecmp(name, "Expect") != 0) {
            headers.push_back(std::move(header));
        }
    }
    headers.emplace_back("Connection", "close");
    const std::string body = std::move(decoded);
    decoded.clear();
    if (!body.empty()) {
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    parsed.headers = std::move(headers);
    parsed.chunked = false;
    parsed.expectContinue = false;
    parsed.contentLength = static_cast<long long>(body.size());
    Dispatch(std::move(parsed));
    Feed(body.data(), body.size());
    // nothing after it reaches the server, which closes after its answer
    state = STATE_DEAD;
}

void COrvWebFramer::Dispatch(ST_WEB_REQUEST_HEAD_T parsed)
{
    if (parsed.contentLength > 0 && sink->IsBodyRoute(parsed.uri)) {
        const long long length = parsed.contentLength;
        // A client that waits for the interim answer gets a refusal instead
        // and sends no body: the connection ends with that answer.
        const std::string close = parsed.expectContinue ? "Connection: close\r\n" : "";
        std::string newKey;
        switch (sink->OnRequestHead(parsed, &newKey)) {
        case WEB_BODY_ACCEPT:
            key = newKey;
            remaining = length;
            state = STATE_BODY;
            if (parsed.expectContinue) {
                sink->SendContinue();
            }
            pending = std::move(parsed);
            return;
        case WEB_BODY_REFUSED:
            // the route answers the refusal at once; the body is dropped
            PassHead(parsed, nullptr, "Content-Length: 0\r\n" + close, true);
            break;
        case WEB_BODY_TOO_LARGE:
            PassHead(parsed, kRefusalPath, std::string("Content-Length: 0\r\n") + kRefusalHeader + ": 413\r\n" + close,
                     true);
            break;
        case WEB_BODY_BUSY:
            PassHead(parsed, kRefusalPath, std::string("Content-Length: 0\r\n") + kRefusalHeader + ": 503\r\n" + close,
                     true);
            break;
        }
        remaining = length;
        state = STATE_DROP;
        return;
    }
    if (parsed.contentLength > serverMaxBody) {
        // beyond the server's bound: refused before the body, which is
        // dropped; the connection ends with the answer
        PassHead(parsed, kRefusalPath,
                 std::string("Content-Length: 0\r\n") + kRefusalHeader + ": 413\r\nConnection: close\r\n", true);
        remaining = parsed.contentLength;
        state = STATE_DROP;
        return;
    }
    PassHead(parsed, nullptr, std::string(), false);
    if (parsed.contentLength > 0) {
        remaining = parsed.contentLength;
        state = STATE_PASS;
        return;
    }
    state = STATE_HEAD;
}

void COrvWebFramer::PassHead(const ST_WEB_REQUEST_HEAD_T& parsed, const char* path, const std::string& extra,
                             bool withoutBody, bool withoutConnection)
{
    std::string text =
        parsed.method + " " + (path != nullptr ? std::string(path) : parsed.uri) + " " + parsed.version + "\r\n";
    for (const auto& header : parsed.headers) {
        const char* name = header.first.c_str();
        if (withoutBody && (strcasecmp(name, "Content-Length") == 0 || strcasecmp(name, "Expect") == 0 ||
                            strcasecmp(name, "Transfer-Encoding") == 0)) {
            continue;
        }
        if ((withoutConnection || extra.find("Connection:") != std::string::npos) &&
            strcasecmp(name, "Connection") == 0) {
            continue;
        }
        text += header.first + ": " + header.second + "\r\n";
    }
    text += extra + "\r\n";
    sink->PassToServer(text.data(), text.size());
}

// ---------------------------------------------------------------- connections

// One connection of the server: our socket bufferevent, the framer on its
// input, and the server's connection once it exists.
class COrvWebConnection : public IWebFramerSink
{
public:
    COrvWebConnection(COrvWebBodyHook* owner, struct bufferevent* bufferevent, long long serverMaxBody, u64 now)
        : hook(owner),
          bev(bufferevent),
          entry(nullptr),
          connection(nullptr),
          framer(this, serverMaxBody),
          hold(evbuffer_new()),
          busy(false),
          doomed(false),
          headSince(now),
          idleSince(now),
          bodySince(0),
          received(0),
          headsSeen(0)
    {
        // held until we let go, so that its state can be read after the
        // server has freed it
        bufferevent_incref(bev);
        entry = evbuffer_add_cb(bufferevent_get_input(bev), InputCallback, this);
        bufferevent_setwatermark(bev, EV_READ, 0, kReadHighWater);
        // a page in one write where the socket takes it, not one write of
        // 16 KiB per turn of the main loop
        bufferevent_set_max_single_write(bev, kMaxSingleWrite);
    }

    ~COrvWebConnection() override
    {
        if (entry != nullptr) {
            evbuffer_remove_cb_entry(bufferevent_get_input(bev), entry);
        }
        bufferevent_decref(bev);
    }

    bool IsReady() const { return entry != nullptr && hold != nullptr; }
    struct evhttp_connection* GetConnection() const { return connection; }

    // Finds the server's connection for our bufferevent: the argument of
    // the callbacks the server put on it. False when the server has let go
    // of the bufferevent (its callbacks cleared).
    bool Attach()
    {
        if (connection != nullptr) {
            return true;
        }
        bufferevent_data_cb readCb = nullptr, writeCb = nullptr;
        bufferevent_event_cb eventCb = nullptr;
        void* arg = nullptr;
        bufferevent_getcb(bev, &readCb, &writeCb, &eventCb, &arg);
        if (eventCb == nullptr || arg == nullptr) {
            return false;
        }
        struct evhttp_connection* candidate = static_cast<struct evhttp_connection*>(arg);
        if (evhttp_connection_get_bufferevent(candidate) != bev) {
            return false;
        }
        connection = candidate;
        evhttp_connection_set_closecb(connection, ClosedCallback, this);
        // A reply leaves in several writes (libevent writes at most 16 KiB
        // at a time); without this, Nagle holds each later piece until the
        // client's delayed ACK of the one before, some 40 ms a page.
        evutil_socket_t fd = bufferevent_getfd(bev);
        int one = 1;
        if (fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            ORV_LOGE("TCP_NODELAY not set: %s", strerror(errno));
        }
        return true;
    }

    // The time limits of a connection (COrvWebBodyHook::kHeadDeadlineMs and
    // the body's minimum rate), at now. True when the connection is to go.
    bool IsOverdue(u64 now)
    {
        if (doomed) {
            return true;
        }
        if (framer.IsReadingHead()) {
            return headSince != 0 && now - headSince >= COrvWebBodyHook::kHeadDeadlineMs && !HeadIsWaiting();
        }
        if (!framer.IsReadingBody() || bodySince == 0) {
            return false;
        }
        samples.push_back(std::make_pair(now, received));
        while (samples.size() > 1 && now - samples[1].first >= COrvWebBodyHook::kRateWindowMs) {
            samples.pop_front();
        }
        if (now - bodySince < COrvWebBodyHook::kRateGraceMs) {
            return false;
        }
        const std::pair<u64, u64>& first = samples.front();
        u64 span = now - first.first;
        return span >= 1000 && (received - first.second) * 1000 < COrvWebBodyHook::kMinBodyRate * span &&
               !BytesAreWaiting();
    }

    // The server's read and write timeouts run on the socket's events, which
    // wait in the loop's queue behind the requests before them: a timeout
    // that falls due there closes a connection whose client did all it had
    // to. While the client's bytes wait in the socket, or the socket takes
    // the answer that waits for it, the time is the loop's, and the
    // connection's timeouts start again (the read timeout too: the server
    // keeps reading while its answer goes out).
    void RenewReadyTimeouts()
    {
        const evutil_socket_t fd = bufferevent_getfd(bev);
        if (fd < 0 || connection == nullptr) {
            return;
        }
        struct pollfd ready = {fd, POLLIN | POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1) {
            return;
        }
        const short enabled = bufferevent_get_enabled(bev);
        short renew = 0;
        if ((ready.revents & POLLIN) != 0) {
            renew |= EV_READ;
        }
        if ((ready.revents & POLLOUT) != 0 && evbuffer_get_length(bufferevent_get_output(bev)) != 0) {
            renew |= EV_READ | EV_WRITE;
        }
        // enabling again what is enabled arms its timeout anew
        renew &= enabled;
        if (renew != 0) {
            bufferevent_enable(bev, renew);
        }
    }

    // Whom to close first when the connections are at their limit: those
    // waiting between requests or inside a head, the longest waiting first.
    // False for a connection that is taking a body or sending an answer.
    bool GetEvictionTime(u64* since) const
    {
        if (connection == nullptr || !framer.IsReadingHead() || evbuffer_get_length(bufferevent_get_output(bev)) != 0) {
            return false;
        }
        *since = headSince != 0 ? headSince : idleSince;
        return true;
    }

    void Doom() { doomed = true; }
    bool IsReadingBody() const { return framer.IsReadingBody(); }

    void PassToServer(const char* data, size_t size) override { evbuffer_add(hold.get(), data, size); }
    bool IsBodyRoute(const std::string& uri) override { return hook->FindBodyRoute(uri) >= 0; }
    WebBodyVerdict OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, std::string* key) override
    {
        return hook->OnRequestHead(head, connection, key);
    }
    void OnRequestBody(const std::string& key, const char* data, size_t size) override
    {
        hook->OnRequestBody(key, data, size);
    }
    WebBodyVerdict OnRequestEnd(const std::string& key) override { return hook->OnRequestEnd(key); }

    void SendContinue() override
    {
        // Only when every earlier request on the connection is answered and
        // sent: an interim answer must not overtake a final one. Otherwise
        // the client sends its body after its own wait.
        if (evbuffer_get_length(hold.get()) != 0 || evbuffer_get_length(bufferevent_get_output(bev)) != 0) {
            return;
        }
        evutil_socket_t fd = bufferevent_getfd(bev);
        if (fd < 0) {
            return;
        }
        ssize_t sent = send(fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(sizeof(kContinue) - 1)) {
            ORV_LOGE("interim answer not sent whole (%zd)", sent);
        }
    }

private:
    static void InputCallback(struct evbuffer* /*buffer*/, const struct evbuffer_cb_info* info, void* arg)
    {
        static_cast<COrvWebConnection*>(arg)->OnInput(info);
    }
    static void ClosedCallback(struct evhttp_connection* /*connection*/, void* arg)
    {
        COrvWebConnection* self = static_cast<COrvWebConnection*>(arg);
        self->hook->OnConnectionClosed(self);
    }

    // A client is judged by what it sent, not by when the loop read it: a
    // burst of requests can keep the loop from a socket for many seconds.
    // The end of the head is waiting in the socket: the head came whole.
    bool HeadIsWaiting() const
    {
        const evutil_socket_t fd = bufferevent_getfd(bev);
        if (fd < 0) {
            return false;
        }
        char waiting[COrvWebFramer::kMaxHeadSize + 1];
        const size_t room = sizeof(waiting) - std::min(framer.Held(), static_cast<size_t>(COrvWebFramer::kMaxHeadSize));
        const ssize_t got = recv(fd, waiting, room, MSG_PEEK | MSG_DONTWAIT);
        return got > 0 && framer.WouldEndHead(waiting, static_cast<size_t>(got));
    }

    // Bytes of the body are waiting in the socket: the client sends faster
    // than the loop reads.
    bool BytesAreWaiting() const
    {
        const evutil_socket_t fd = bufferevent_getfd(bev);
        char byte = 0;
        return fd >= 0 && recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }

    // New bytes from the socket are at the end of the input; what is before
    // them the framer passed earlier and the server has not read yet. The
    // new bytes go through the framer, and what it passes is put back after
    // the earlier bytes.
    void OnInput(const struct evbuffer_cb_info* info)
    {
        if (busy || info->n_added == 0) {
            return;  // our own changes, or the server reading
        }
        if (doomed) {
            // over the limit: nothing of it reaches the server before it goes
            busy = true;
            evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
            busy = false;
            return;
        }
        busy = true;
        Attach();
        struct evbuffer* input = bufferevent_get_input(bev);
        size_t total = evbuffer_get_length(input);
        size_t fresh = std::min(info->n_added, total);
        evbuffer_remove_buffer(input, hold.get(), total - fresh);
        while (evbuffer_get_length(input) > 0) {
            struct evbuffer_iovec vec[8];
            int count = evbuffer_peek(input, -1, nullptr, vec, 8);
            size_t fed = 0;
            for (int i = 0; i < count && i < 8; ++i) {
                framer.Feed(static_cast<const char*>(vec[i].iov_base), vec[i].iov_len);
                fed += vec[i].iov_len;
            }
            evbuffer_drain(input, fed);
        }
        evbuffer_add_buffer(input, hold.get());
        busy = false;
        Track(fresh);
    }

    // A head's deadline runs from the connection's start, or from the first
    // byte of a later head, to the head's end: bytes do not extend it. A
    // body's rate is measured from its start.
    void Track(size_t fresh)
    {
        const u64 now = NowMs();
        received += fresh;
        if (framer.GetHeadCount() != headsSeen) {
            headsSeen = framer.GetHeadCount();
            headSince = 0;
            idleSince = now;
        }
        if (framer.IsReadingHead()) {
            if (framer.Held() > 0 && headSince == 0) {
                headSince = now;
            }
            bodySince = 0;
            samples.clear();
        } else if (framer.IsReadingBody() && bodySince == 0) {
            bodySince = now;
            samples.push_back(std::make_pair(now, received));
        }
    }

    COrvWebBodyHook* hook;
    struct bufferevent* bev;
    struct evbuffer_cb_entry* entry;
    struct evhttp_connection* connection;
    COrvWebFramer framer;
    std::unique_ptr<struct evbuffer, EvbufferDeleter> hold;
    bool busy;
    bool doomed;    // over the limit with none to give way: closed at once
    u64 headSince;  // the current head's start; 0 between requests
    u64 idleSince;  // the end of the last head
    u64 bodySince;  // the current body's start; 0 outside a body
    u64 received;   // bytes from the client
    unsigned long headsSeen;
    std::deque<std::pair<u64, u64>> samples;  // (time, received) within the rate window
};

namespace {

struct bufferevent* NewConnectionCallback(struct event_base* base, void* arg)
{
    return static_cast<COrvWebBodyHook*>(arg)->NewConnection(base);
}

void RequestCompleteCallback(struct evhttp_request* request, void* arg)
{
    static_cast<COrvWebBodyHook*>(arg)->OnRequestComplete(request);
}

void RefusalCallback(struct evhttp_request* request, void* arg)
{
    static_cast<COrvWebBodyHook*>(arg)->AnswerRefusal(request);
}

void SweepCallback(evutil_socket_t /*fd*/, short /*events*/, void* arg)
{
    static_cast<COrvWebBodyHook*>(arg)->Sweep();
}

}  // namespace

// ---------------------------------------------------------------- the hook

void COrvWebBodyHook::EventDeleter::operator()(struct event* event) const
{
    event_free(event);
}

COrvWebBodyHook::COrvWebBodyHook(CheckFunction checkFunction, long long maxBody)
    : check(std::move(checkFunction)),
      serverMaxBody(maxBody),
      largestPartition(0),
      activeUploads(0),
      connectionLimit(DescriptorConnectionLimit()),
      closedSlowHeads(0),
      closedSlowBodies(0),
      closedOverLimit(0),
      lastCloseLog(0),
      fallback(nullptr),
      fallbackArg(nullptr)
{
}

COrvWebBodyHook::~COrvWebBodyHook()
{
    // records first: their connections are gone with the server
    records.clear();
    connections.clear();
    sweep.reset();
}

int COrvWebBodyHook::LoadFlashLimit()
{
    FILE* mtd = fopen(CBoardRoot::Map("/proc/mtd").c_str(), "r");
    if (mtd == nullptr) {
        ORV_LOGE("/proc/mtd unreadable: firmware uploads are refused");
        return -1;
    }
    char line[256];
    u64 largest = 0;
    while (fgets(line, sizeof(line), mtd) != nullptr) {
        unsigned long long size = 0, erase = 0;
        int index = 0;
        if (sscanf(line, "mtd%d: %llx %llx", &index, &size, &erase) == 3 && size > largest) {
            largest = size;
        }
    }
    fclose(mtd);
    largestPartition = largest;
    if (largest == 0) {
        ORV_LOGE("/proc/mtd lists no partition: firmware uploads are refused");
        return -1;
    }
    ORV_LOGD("firmware uploads up to %llu bytes", static_cast<unsigned long long>(largest + kFirmwareHeaderSize));
    return 0;
}

u64 COrvWebBodyHook::GetFileLimit(WebBodyKind kind) const
{
    switch (kind) {
    case WEB_BODY_FIRMWARE:
        return largestPartition + kFirmwareHeaderSize;
    case WEB_BODY_LOGO:
        return kLogoFileLimit;
    case WEB_BODY_DOCUMENT:
    default:
        return 0;
    }
}

u64 COrvWebBodyHook::GetBodyLimit(WebBodyKind kind) const
{
    if (kind == WEB_BODY_DOCUMENT) {
        return kUploadDataSize - 1;
    }
    return GetFileLimit(kind) + kMultipartFraming;
}

int COrvWebBodyHook::Install(struct evhttp* server, PFN_WEB_REQUEST_CB fallbackCb, void* arg)
{
    fallback = fallbackCb;
    fallbackArg = arg;
    evhttp_set_bevcb(server, NewConnectionCallback, this);
    if (evhttp_set_cb(server, COrvWebFramer::kRefusalPath, RefusalCallback, this) != 0) {
        ORV_LOGE("body refusals not registered");
        return -1;
    }
    return 0;
}

int COrvWebBodyHook::RegisterRoute(struct evhttp* server, const char* uri, PFN_WEB_REQUEST_CB handler, void* arg)
{
    bindings.push_back(std::unique_ptr<RouteBinding>(new RouteBinding{this, handler, arg, uri}));
    RouteBinding* binding = bindings.back().get();
    auto route = [](struct evhttp_request* request, void* bound) {
        RouteBinding* b = static_cast<RouteBinding*>(bound);
        b->hook->WatchRequest(request);
        b->handler(request, b->arg);
    };
    return evhttp_set_cb(server, uri, route, binding);
}

void COrvWebBodyHook::AddBodyRoute(const char* uri)
{
    bindings.push_back(std::unique_ptr<RouteBinding>(new RouteBinding{this, nullptr, nullptr, uri}));
}

int COrvWebBodyHook::FindBodyRoute(const std::string& uri) const
{
    // the server's own dispatch: the path of the parsed URI, percent-decoded
    // without '+', compared as a C text
    std::unique_ptr<struct evhttp_uri, UriDeleter> parsed(
        evhttp_uri_parse_with_flags(uri.c_str(), EVHTTP_URI_NONCONFORMANT));
    const char* path = parsed != nullptr ? evhttp_uri_get_path(parsed.get()) : nullptr;
    if (path == nullptr) {
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> decoded(evhttp_uridecode(path, 0, nullptr));
    if (decoded == nullptr) {
        return -1;
    }
    for (const auto& binding : bindings) {
        if (strcmp(binding->uri.c_str(), decoded.get()) != 0) {
            continue;
        }
        if (binding->uri == kFirmwareRoute) {
            return WEB_BODY_FIRMWARE;
        }
        if (binding->uri == kLogoRoute) {
            return WEB_BODY_LOGO;
        }
        return WEB_BODY_DOCUMENT;
    }
    return -1;
}

WebBodyVerdict COrvWebBodyHook::OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, struct evhttp_connection* connection,
                                              std::string* key)
{
    // the order of the refusals: login, origin, cookie, then size
    if (check && check(head, connection) != 0) {
        return WEB_BODY_REFUSED;
    }
    int found = FindBodyRoute(head.uri);
    WebBodyKind kind = found < 0 ? WEB_BODY_DOCUMENT : static_cast<WebBodyKind>(found);
    if (static_cast<u64>(head.contentLength) > GetBodyLimit(kind)) {
        ORV_LOGE("body of %lld bytes refused, %s takes at most %llu", head.contentLength, head.uri.c_str(),
                 static_cast<unsigned long long>(GetBodyLimit(kind)));
        return WEB_BODY_TOO_LARGE;
    }
    if (kind != WEB_BODY_DOCUMENT && activeUploads >= kMaxUploads) {
        ORV_LOGE("upload refused: %d uploads already running", activeUploads);
        return WEB_BODY_BUSY;
    }

    UploadRecordPtr record(new ST_UPLOAD_RECORD_T);
    record->data.reset(new char[kUploadDataSize]);
    record->data[0] = '\0';
    MakeRecordKey(record->key, sizeof(record->key));
    record->kind = kind;
    record->fileLimit = GetFileLimit(kind);
    record->connection = connection;
    const std::string boundary = MultipartBoundary(head.Find("Content-Type"));
    if (!boundary.empty()) {
        record->multipart = 1;
        snprintf(record->delimiter, sizeof(record->delimiter), "\r\n--%s", boundary.c_str());
    }
    // only the upload routes write files, whatever the query says
    record->phase = record->multipart != 0 && kind != WEB_BODY_DOCUMENT ? PHASE_HEADERS : PHASE_COLLECT;
    if (kind != WEB_BODY_DOCUMENT) {
        activeUploads++;
    }
    *key = record->key;
    records[*key] = std::move(record);
    return WEB_BODY_ACCEPT;
}

void COrvWebBodyHook::OnRequestBody(const std::string& key, const char* data, size_t size)
{
    auto it = records.find(key);
    if (it != records.end()) {
        ReceiveUploadBody(it->second.get(), data, size);
    }
}

WebBodyVerdict COrvWebBodyHook::OnRequestEnd(const std::string& key)
{
    auto it = records.find(key);
    if (it == records.end()) {
        return WEB_BODY_ACCEPT;  // the route finds no record
    }
    ST_UPLOAD_RECORD_T* record = it->second.get();
    if (record->kind != WEB_BODY_DOCUMENT) {
        activeUploads--;
    }
    record->complete = true;
    if (record->tooLarge) {
        records.erase(it);
        return WEB_BODY_TOO_LARGE;
    }
    if (record->fd >= 0 && record->done == 0) {
        // a truncated image must not reach the flash
        ORV_LOGE("upload %s ended before its closing boundary", record->filePath);
        DropFile(record);
    }
    return WEB_BODY_ACCEPT;
}

void COrvWebBodyHook::Release(const std::string& key)
{
    auto it = records.find(key);
    if (it == records.end()) {
        return;
    }
    if (!it->second->complete && it->second->kind != WEB_BODY_DOCUMENT) {
        activeUploads--;
    }
    records.erase(it);
}

void COrvWebBodyHook::ReceiveUploadBody(ST_UPLOAD_RECORD_T* record, const char* data, size_t size)
{
    if (record->phase == PHASE_HEADERS) {
        // the first part's boundary line and headers, over as many reads as
        // they take
        size_t used = 0;
        bool found = false;
        char* text = record->data.get();
        while (used < size && record->writePos < kUploadDataSize - 1) {
            text[record->writePos++] = data[used++];
            if (record->writePos >= 4 && memcmp(text + record->writePos - 4, "\r\n\r\n", 4) == 0) {
                found = true;
                break;
            }
        }
        text[record->writePos] = '\0';
        data += used;
        size -= used;
        if (!found && record->writePos < kUploadDataSize - 1) {
            return;
        }
        DecideFilePart(record);
    }
    switch (record->phase) {
    case PHASE_STREAM:
        StreamFilePart(record, data, size);
        break;
    case PHASE_COLLECT:
        Collect(record, data, size);
        break;
    default:
        break;
    }
}

void COrvWebBodyHook::DecideFilePart(ST_UPLOAD_RECORD_T* record)
{
    record->phase = PHASE_COLLECT;
    char* text = record->data.get();
    const char* blank = static_cast<const char*>(memmem(text, record->writePos, "\r\n\r\n", 4));
    size_t headerSize = blank != nullptr ? static_cast<size_t>(blank - text) + 4 : record->writePos;
    static const char kFileName[] = "filename=";
    const char* at = static_cast<const char*>(memmem(text, headerSize, kFileName, sizeof(kFileName) - 1));
    if (at == nullptr) {
        return;  // not a file part: the body is text
    }
    const char* open = at + sizeof(kFileName) - 1;
    const char* end = text + headerSize;
    const char* close =
        open < end && *open == '"' ? static_cast<const char*>(memchr(open + 1, '"', end - open - 1)) : nullptr;
    if (close == nullptr) {
        ORV_LOGE("upload without a quoted file name");
        return;
    }
    const std::string name = UploadBaseName(std::string(open + 1, close));
    if (name.empty()) {
        ORV_LOGE("upload file name refused");
        return;
    }
    snprintf(record->filePath, sizeof(record->filePath), "%s%s", kUploadFolder, name.c_str());

    // the part's headers are no part of the file
    const char* boundaryLine = record->delimiter + 2;
    size_t boundarySize = strlen(boundaryLine);
    if (blank != nullptr && record->writePos >= boundarySize && memcmp(text, boundaryLine, boundarySize) == 0) {
        size_t rest = record->writePos - headerSize;
        memmove(text, text + headerSize, rest);
        record->writePos = rest;
    } else {
        record->writePos = 0;
    }
    text[record->writePos] = '\0';

    if (OpenTempFile(record) != 0) {
        record->filePath[0] = '\0';
        return;
    }
    record->phase = PHASE_STREAM;
    StreamFilePart(record, nullptr, 0);
}

int COrvWebBodyHook::OpenTempFile(ST_UPLOAD_RECORD_T* record)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        char key[40];
        MakeRecordKey(key, sizeof(key));
        snprintf(record->tempPath, sizeof(record->tempPath), "%s%s%.16s", kUploadFolder, kTempPrefix, key);
        int fd =
            open(CBoardRoot::Map(record->tempPath).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            record->fd = fd;
            return 0;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    ORV_LOGE("upload file %s cannot be created: %s", record->filePath, strerror(errno));
    record->tempPath[0] = '\0';
    return -1;
}

void COrvWebBodyHook::DropFile(ST_UPLOAD_RECORD_T* record)
{
    if (record->fd >= 0) {
        close(record->fd);
        record->fd = -1;
    }
    if (record->tempPath[0] != '\0') {
        unlink(CBoardRoot::Map(record->tempPath).c_str());
        record->tempPath[0] = '\0';
    }
    record->filePath[0] = '\0';
    record->bytesWritten = 0;
}

namespace {

// Writes a piece of the file part. 0, or -1 when the file is dropped.
int WriteFilePiece(ST_UPLOAD_RECORD_T* record, const char* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    if (record->bytesWritten + size > record->fileLimit) {
        ORV_LOGE("upload %s larger than %llu bytes refused", record->filePath,
                 static_cast<unsigned long long>(record->fileLimit));
        record->tooLarge = true;
        return -1;
    }
    while (size > 0) {
        ssize_t n = write(record->fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ORV_LOGE("upload %s not written: %s", record->filePath, strerror(errno));
            return -1;
        }
        data += n;
        size -= static_cast<size_t>(n);
        record->bytesWritten += static_cast<u64>(n);
    }
    return 0;
}

}  // namespace

void COrvWebBodyHook::StreamFilePart(ST_UPLOAD_RECORD_T* record, const char* data, size_t size)
{
    char* text = record->data.get();
    const size_t delimiterSize = strlen(record->delimiter);
    while (true) {
        size_t room = kUploadDataSize - 1 - record->writePos;
        size_t take = std::min(room, size);
        if (take > 0) {
            memcpy(text + record->writePos, data, take);
            record->writePos += take;
            data += take;
            size -= take;
        }
        const char* found = static_cast<const char*>(memmem(text, record->writePos, record->delimiter, delimiterSize));
        if (found != nullptr) {
            // the CR LF before the closing boundary and the boundary stay out
            size_t content = static_cast<size_t>(found - text);
            if (WriteFilePiece(record, text, content) != 0) {
                DropFile(record);
                record->phase = PHASE_DISCARD;
                return;
            }
            record->done = 1;
            size_t rest = record->writePos - content - delimiterSize;
            memmove(text, found + delimiterSize, rest);
            record->writePos = rest;
            text[rest] = '\0';
            record->phase = PHASE_COLLECT;
            Collect(record, data, size);
            return;
        }
        // all but what may be the start of the delimiter goes to the file
        size_t keep = std::min(record->writePos, delimiterSize - 1);
        size_t content = record->writePos - keep;
        if (WriteFilePiece(record, text, content) != 0) {
            DropFile(record);
            record->phase = PHASE_DISCARD;
            return;
        }
        memmove(text, text + content, keep);
        record->writePos = keep;
        text[keep] = '\0';
        if (size == 0) {
            return;
        }
    }
}

void COrvWebBodyHook::Collect(ST_UPLOAD_RECORD_T* record, const char* data, size_t size)
{
    char* text = record->data.get();
    size_t take = std::min(kUploadDataSize - 1 - record->writePos, size);
    memcpy(text + record->writePos, data, take);
    record->writePos += take;
    text[record->writePos] = '\0';
    if (take < size) {
        ORV_LOGE("request document longer than %zu bytes refused", kUploadDataSize - 1);
        record->tooLarge = true;
        DropFile(record);
        record->phase = PHASE_DISCARD;
    }
}

UploadRecordPtr COrvWebBodyHook::TakeRecord(struct evhttp_request* request)
{
    struct evkeyvalq* headers = evhttp_request_get_input_headers(request);
    const char* id = evhttp_find_header(headers, kUploadRecordHeader);
    if (id == nullptr) {
        return nullptr;
    }
    auto it = records.find(id);
    if (it == records.end()) {
        return nullptr;
    }
    if (!it->second->complete || it->second->connection != evhttp_request_get_connection(request)) {
        ORV_LOGE("upload record of another request refused");
        return nullptr;
    }
    UploadRecordPtr record = std::move(it->second);
    records.erase(it);
    evhttp_remove_header(headers, kUploadRecordHeader);
    return record;
}

UploadRecordPtr COrvWebBodyHook::TakeUploadRecord(struct evhttp_request* request)
{
    UploadRecordPtr record = TakeRecord(request);
    if (record == nullptr) {
        return nullptr;
    }
    if (record->fd < 0) {
        return record;
    }
    // the file gets its name now: a second upload of that name replaces it
    const std::string target = CBoardRoot::Map(record->filePath);
    if (rename(CBoardRoot::Map(record->tempPath).c_str(), target.c_str()) != 0) {
        ORV_LOGE("upload %s cannot be stored: %s", record->filePath, strerror(errno));
        DropFile(record.get());
        return record;
    }
    record->tempPath[0] = '\0';
    record->file = fdopen(record->fd, "r+b");
    if (record->file == nullptr) {
        ORV_LOGE("upload %s cannot be opened", record->filePath);
        close(record->fd);
        record->fd = -1;
        unlink(target.c_str());
        record->filePath[0] = '\0';
        return record;
    }
    record->fd = -1;
    fseek(record->file, 0, SEEK_END);
    return record;
}

int COrvWebBodyHook::TakeRequestDocument(struct evhttp_request* request, std::string* document)
{
    // a file part that came with it is not wanted: it goes with the record
    UploadRecordPtr record = TakeRecord(request);
    if (record == nullptr) {
        return -1;
    }
    document->assign(record->data.get(), record->writePos);
    return 0;
}

struct bufferevent* COrvWebBodyHook::NewConnection(struct event_base* base)
{
    ReapConnections();
    if (sweep == nullptr) {
        sweep.reset(evtimer_new(base, SweepCallback, this));
        // it judges the clients by what they sent: on time, beside the
        // modules' timers, not behind the requests it judges
        if (sweep != nullptr) {
            event_priority_set(sweep.get(), kTimerPriority);
        }
    }
    // At the limit the connection that waits longest without a request in
    // progress gives way; with none, the new one is closed at once.
    const bool over = connectionLimit != 0 && connections.size() >= connectionLimit && !EvictOne();
    struct bufferevent* bev = bufferevent_socket_new(base, -1, 0);
    if (bev == nullptr) {
        ORV_LOGE("no bufferevent for a new connection");
        // the server makes its own: the connection is unframed, and a body
        // route on it finds no record and refuses the request
        return nullptr;
    }
    std::unique_ptr<COrvWebConnection> connection(new COrvWebConnection(this, bev, serverMaxBody, NowMs()));
    if (!connection->IsReady()) {
        ORV_LOGE("no framer for a new connection");
        connection.reset();
        bufferevent_free(bev);
        return nullptr;
    }
    if (over) {
        connection->Doom();
        closedOverLimit++;
    }
    connections.push_back(std::move(connection));
    ArmSweep(over ? 0 : kSweepMs);
    // the server holds the other reference from here on
    return bev;
}

size_t COrvWebBodyHook::DescriptorConnectionLimit()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return 0;
    }
    const size_t limit = static_cast<size_t>(files.rlim_cur);
    // the rest of the program (streams, RTSP clients, files, the network
    // thread) keeps its share; a tiny limit is shared half and half
    return limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
}

void COrvWebBodyHook::ArmSweep(long milliseconds)
{
    if (sweep == nullptr) {
        return;
    }
    if (milliseconds > 0 && evtimer_pending(sweep.get(), nullptr)) {
        return;
    }
    struct timeval delay = {milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
    evtimer_add(sweep.get(), &delay);
}

bool COrvWebBodyHook::EvictOne()
{
    COrvWebConnection* oldest = nullptr;
    u64 oldestSince = 0;
    for (const auto& connection : connections) {
        u64 since = 0;
        if (connection->GetEvictionTime(&since) && (oldest == nullptr || since < oldestSince)) {
            oldest = connection.get();
            oldestSince = since;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    closedOverLimit++;
    Close(oldest);
    return true;
}

void COrvWebBodyHook::Close(COrvWebConnection* connection)
{
    struct evhttp_connection* server = connection->GetConnection();
    if (server == nullptr) {
        return;  // not yet the server's: the next sweep finds it
    }
    evhttp_connection_free(server);
    // the server tells us through the close callback; if it did not, the
    // connection's records and framer go now
    for (const auto& known : connections) {
        if (known.get() == connection) {
            OnConnectionClosed(connection);
            break;
        }
    }
}

void COrvWebBodyHook::Sweep()
{
    const u64 now = NowMs();
    ReapConnections();
    std::vector<COrvWebConnection*> overdue;
    for (const auto& connection : connections) {
        connection->RenewReadyTimeouts();
        if (connection->IsOverdue(now)) {
            overdue.push_back(connection.get());
            if (connection->IsReadingBody()) {
                closedSlowBodies++;
            } else {
                closedSlowHeads++;
            }
        }
    }
    for (COrvWebConnection* connection : overdue) {
        Close(connection);
    }
    const unsigned long closed = closedSlowHeads + closedSlowBodies + closedOverLimit;
    if (closed != 0 && (lastCloseLog == 0 || now - lastCloseLog >= kLogIntervalMs)) {
        // one line for many: a flood of connections must not flood the log
        ORV_LOGE(
            "connections closed: %lu heads not complete in %llu ms, %lu bodies below %llu bytes/s, %lu over "
            "the limit of %zu",
            closedSlowHeads, static_cast<unsigned long long>(kHeadDeadlineMs), closedSlowBodies,
            static_cast<unsigned long long>(kMinBodyRate), closedOverLimit, connectionLimit);
        closedSlowHeads = closedSlowBodies = closedOverLimit = 0;
        lastCloseLog = now;
    }
    if (!connections.empty()) {
        ArmSweep(kSweepMs);
    }
}

void COrvWebBodyHook::ReapConnections()
{
    // A connection the server ended before it was ever read was never
    // attached: its bufferevent, freed by the server, has no callbacks.
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->Attach()) {
            ++it;
        } else {
            it = connections.erase(it);
        }
    }
}

void COrvWebBodyHook::OnConnectionClosed(COrvWebConnection* connection)
{
    // a body cut off, or a record no route took: released, files removed
    struct evhttp_connection* closed = connection->GetConnection();
    for (auto it = records.begin(); it != records.end();) {
        if (it->second->connection == closed) {
            if (!it->second->complete && it->second->kind != WEB_BODY_DOCUMENT) {
                activeUploads--;
            }
            it = records.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() == connection) {
            connections.erase(it);
            break;
        }
    }
}

void COrvWebBodyHook::WatchRequest(struct evhttp_request* request)
{
    if (evhttp_find_header(evhttp_request_get_input_headers(request), kUploadRecordHeader) != nullptr) {
        evhttp_request_set_on_complete_cb(request, RequestCompleteCallback, this);
    }
}

void COrvWebBodyHook::OnRequestComplete(struct evhttp_request* request)
{
    // a record its route did not take
    const char* id = evhttp_find_header(evhttp_request_get_input_headers(request), kUploadRecordHeader);
    if (id == nullptr) {
        return;
    }
    auto it = records.find(id);
    if (it != records.end() && it->second->connection == evhttp_request_get_connection(request)) {
        Release(id);
    }
}

void COrvWebBodyHook::AnswerRefusal(struct evhttp_request* request)
{
    const char* code = evhttp_find_header(evhttp_request_get_input_headers(request), COrvWebFramer::kRefusalHeader);
    if (code == nullptr) {
        // a client asking for the path itself: an ordinary request
        if (fallback != nullptr) {
            fallback(request, fallbackArg);
        }
        return;
    }
    if (strcmp(code, "400") == 0 || strcmp(code, "417") == 0 || strcmp(code, "501") == 0) {
        WebSendError(request, atoi(code), nullptr);
        return;
    }
    bool busy = strcmp(code, "503") == 0;
    const char* reason = busy ? "Service Unavailable" : "Request Entity Too Large";
    std::unique_ptr<struct evbuffer, EvbufferDeleter> body(evbuffer_new());
    if (body == nullptr) {
        return;
    }
    evbuffer_add(body.get(), reason, strlen(reason));
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "text/html; charset=UTF-8");
    WebSendReply(request, busy ? 503 : 413, reason, body.get());
}
