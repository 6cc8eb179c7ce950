#ifndef LIBUSR_LIBWEBS_ORVBODYHOOK_H
#define LIBUSR_LIBWEBS_ORVBODYHOOK_H

#include <stddef.h>
#include <stdio.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvtypes.h"

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evbuffer_cb_entry;
struct evhttp;
struct evhttp_connection;
struct evhttp_request;

// The request-body hook of the web server. The HTTP server reads a whole body
// into memory before it hands a request to its route; a firmware image would
// sit there entire. So every connection's bytes pass through a framer of ours
// first: it reads each request head, lets the server see every request as it
// came except those whose path is exactly one of the routes that take a body
// (the flag-1 routes). For those it checks the login as soon as the head is
// in, streams the body into the request's upload record (the request
// document, or the file part of an upload into a file under /var) and only
// then gives the server the head, with no body and the record's id, so the
// route takes its record by that id. A chunked body is decoded by the framer
// (within the document bound) and then goes the same way as a body with its
// length. What the server would refuse with an answer of its own (framing
// it reads otherwise, an unknown method, a body beyond its bound) the framer
// sends to the module's refusal instead. The hook also keeps each
// connection's time limits (a head's deadline, a body's least rate) and the
// number of connections below the descriptors. Everything runs on the main
// loop.

// Bytes of a record's data: the request document, or the bytes of a
// multipart body not yet written to the file. It always holds a NUL after
// its text, so a document holds at most kUploadDataSize - 1 bytes.
static const size_t kUploadDataSize = 128 * 1024;

// The id of a request's record, added by the framer to the head it gives the
// server. A client's own copy of it is removed from every request.
extern const char kUploadRecordHeader[];

typedef void (*PFN_WEB_REQUEST_CB)(struct evhttp_request* request, void* arg);

// What a body-taking route does with its body.
enum WebBodyKind {
    WEB_BODY_DOCUMENT = 0,  // an XML request document
    WEB_BODY_FIRMWARE = 1,  // a firmware image upload
    WEB_BODY_LOGO = 2,      // a logo picture upload
};

// One request's body, from its head to the route that takes it.
typedef struct ST_UPLOAD_RECORD {
    ST_UPLOAD_RECORD();
    // Closes the file. A file no route took (still under its temporary
    // name) is removed; a taken one is the route's to keep or remove.
    ~ST_UPLOAD_RECORD();

    char key[128];                 // the record id
    std::unique_ptr<char[]> data;  // kUploadDataSize bytes, NUL-terminated at writePos
    size_t writePos;
    u8 multipart;         // a multipart/form-data body with a boundary
    u8 done;              // the delimiter that ends the file part was seen
    char delimiter[128];  // "\r\n--" and the boundary
    char filePath[128];   // "/var/<name>" (a board path); empty: no file
    u64 bytesWritten;     // bytes of the file
    FILE* file;           // the file, open for reading and writing, once taken

    // The receiving side: the file is written under a temporary name of its
    // own and gets its name when a route takes it, so a half-written or
    // unclaimed upload never replaces a file of that name.
    WebBodyKind kind;
    int phase;                             // where the body's bytes go next (orvbodyhook.cpp)
    bool tooLarge;                         // a part beyond its bound: the request is refused with 413
    u64 fileLimit;                         // bytes the file part may have
    int fd;                                // the file while it is written, or -1
    char tempPath[128];                    // its board path while it is written
    struct evhttp_connection* connection;  // the connection the body came on
    bool complete;                         // the whole body is in

    ST_UPLOAD_RECORD(const ST_UPLOAD_RECORD&) = delete;
    ST_UPLOAD_RECORD& operator=(const ST_UPLOAD_RECORD&) = delete;
} ST_UPLOAD_RECORD_T, *LPST_UPLOAD_RECORD_T;

typedef std::unique_ptr<ST_UPLOAD_RECORD_T> UploadRecordPtr;

// A request head as the framer read it: the request line and the header
// lines in order, with the framer's own headers already left out.
typedef struct ST_WEB_REQUEST_HEAD {
    std::string method;
    std::string uri;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    long long contentLength = -1;  // -1: none
    bool chunked = false;
    bool expectContinue = false;
    // an Expect of HTTP/1.1 other than 100-continue, which no one here meets
    bool expectOther = false;

    // The first header of that name (any case), or NULL.
    const char* Find(const char* name) const;
} ST_WEB_REQUEST_HEAD_T;

// What the hook decides on a body-taking request.
enum WebBodyVerdict {
    WEB_BODY_ACCEPT = 0,     // the body goes into a record
    WEB_BODY_REFUSED = 1,    // login, origin or cookie refused: the route answers it
    WEB_BODY_TOO_LARGE = 2,  // 413
    WEB_BODY_BUSY = 3,       // 503: the uploads allowed at once are running
};

// The framer's peer: the server's side of one connection.
class IWebFramerSink
{
public:
    virtual ~IWebFramerSink() {}
    // Bytes the HTTP server reads, in order.
    virtual void PassToServer(const char* data, size_t size) = 0;
    // True when the request's path is exactly a body-taking route.
    virtual bool IsBodyRoute(const std::string& uri) = 0;
    virtual WebBodyVerdict OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, std::string* key) = 0;
    virtual void OnRequestBody(const std::string& key, const char* data, size_t size) = 0;
    virtual WebBodyVerdict OnRequestEnd(const std::string& key) = 0;
    // The interim "100 Continue" for a client that waits for it.
    virtual void SendContinue() = 0;
};

// Splits one connection's byte stream into requests. Pure: no sockets, so
// that it can be driven byte by byte in tests and fuzzing.
class COrvWebFramer
{
public:
    static const size_t kMaxHeadSize = 15 * 1024;  // below the server's own header bound
    // The path the refusals of the framer (413, 503) are sent to.
    static const char kRefusalPath[];
    static const char kRefusalHeader[];

    COrvWebFramer(IWebFramerSink* sink, long long serverMaxBody);

    void Feed(const char* data, size_t size);
    // Bytes the framer still holds for the server (a head not yet complete,
    // or one waiting for its body). Zero when the server has seen all.
    size_t Held() const { return head.size(); }
    bool IsClosed() const { return state == STATE_DEAD; }
    // Between requests or inside a head (Held() tells which).
    bool IsReadingHead() const { return state == STATE_HEAD; }
    // Inside a body, whoever takes it.
    bool IsReadingBody() const { return state != STATE_HEAD && state != STATE_DEAD; }
    // Request heads completed so far.
    unsigned long GetHeadCount() const { return heads; }
    // Whether these bytes, the next of the stream, would end the head being
    // read: its empty line, or framing the framer refuses. The framer keeps
    // its state.
    bool WouldEndHead(const char* data, size_t size) const;

    // Parses a head (request line and header lines, each ended by CR LF, and
    // the empty line). 0, or -1 for anything the server could read
    // differently from us: bare LF, folded or nameless header lines, two
    // lengths, a length with a transfer coding, an unknown coding.
    static int ParseHead(const std::string& text, ST_WEB_REQUEST_HEAD_T* head);

private:
    enum State {
        STATE_HEAD,     // reading a request head
        STATE_BODY,     // a body-taking route's body: to the hook
        STATE_PASS,     // another request's body: to the server
        STATE_DROP,     // a refused body: dropped
        STATE_CHUNKED,  // a chunked body: decoded here, then on as a body with its length
        STATE_DEAD,     // refused framing: the server answers 400 and closes
    };

    enum ChunkPhase {
        CHUNK_SIZE,      // a chunk's size line
        CHUNK_DATA,      // its bytes
        CHUNK_DATA_END,  // the CR LF after them
        CHUNK_TRAILER,   // the trailer lines after the last chunk
    };

    void OnHead();
    // Where a complete head goes: the hook, the server, or a refusal.
    void Dispatch(ST_WEB_REQUEST_HEAD_T parsed);
    size_t FeedChunked(const char* data, size_t size);
    void EndChunked();
    // The server answers code (400, 501) and closes.
    void Refuse(int code = 400);
    // Gives the server a head: the request line (with another path when
    // given), the headers, then extra; withoutBody leaves out the length and
    // Expect, withoutConnection the Connection header.
    void PassHead(const ST_WEB_REQUEST_HEAD_T& parsed, const char* path, const std::string& extra, bool withoutBody,
                  bool withoutConnection = false);
    size_t FeedHead(const char* data, size_t size);

    IWebFramerSink* sink;
    long long serverMaxBody;
    State state;
    std::string head;
    ST_WEB_REQUEST_HEAD_T pending;  // a body-taking request waiting for its body
    std::string key;
    long long remaining;
    unsigned long heads;
    ChunkPhase chunkPhase;
    std::string chunkLine;
    std::string decoded;  // a chunked body so far
};

// The body hook: the upload records, their table, and one framer for each
// connection of the server.
class COrvWebBodyHook
{
public:
    // The request checks of the web module (login, origin, cookie) on a head
    // and the connection it came on (NULL when unknown): 0 when the request
    // may proceed, else the status its route will answer.
    typedef std::function<int(const ST_WEB_REQUEST_HEAD_T&, struct evhttp_connection*)> CheckFunction;

    static const int kMaxUploads = 2;
    // A request head must be complete this long after the connection's start
    // or its own first byte, however its bytes trickle in.
    static const u64 kHeadDeadlineMs = 5000;
    // A body must come at kMinBodyRate bytes a second or more, averaged over
    // the last kRateWindowMs, once it has run for kRateGraceMs; a slower one
    // is closed and its upload slot freed. Both limits judge what the client
    // sent: bytes waiting in the socket, not read yet because the loop was
    // busy, count (the head's end among them, or any byte of a body).
    static const u64 kRateGraceMs = 5000;
    static const u64 kRateWindowMs = 10000;
    static const u64 kMinBodyRate = 4096;
    static const long kSweepMs = 250;
    static const u64 kLogIntervalMs = 10000;
    static const size_t kDescriptorReserve = 256;
    static const u64 kFirmwareHeaderSize = 280;
    static const u64 kMultipartFraming = 16 * 1024;
    // A 4096 x 4096 picture at 32 bits, with the largest BMP header.
    static const u64 kLogoFileLimit = 4096ULL * 4096ULL * 4ULL + 138ULL;

    COrvWebBodyHook(CheckFunction check, long long serverMaxBody);
    ~COrvWebBodyHook();

    // The firmware bound from the largest flash partition in /proc/mtd.
    int LoadFlashLimit();
    void SetFlashPartitionSize(u64 size) { largestPartition = size; }
    u64 GetBodyLimit(WebBodyKind kind) const;
    u64 GetFileLimit(WebBodyKind kind) const;

    // Hands the server our connections and registers the body-taking routes
    // (and the framer's refusals) behind the hook. 0 or -1.
    int Install(struct evhttp* server, PFN_WEB_REQUEST_CB fallback, void* fallbackArg);
    int RegisterRoute(struct evhttp* server, const char* uri, PFN_WEB_REQUEST_CB handler, void* arg);

    // A body-taking route known to the hook without a server (tests).
    void AddBodyRoute(const char* uri);
    // The kind of a body-taking route by the path of a request URI, or -1.
    int FindBodyRoute(const std::string& uri) const;

    // The hook's call points.
    WebBodyVerdict OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, struct evhttp_connection* connection,
                                 std::string* key);
    void OnRequestBody(const std::string& key, const char* data, size_t size);
    WebBodyVerdict OnRequestEnd(const std::string& key);
    void Release(const std::string& key);

    // The request's record, out of the table: the request document, and for
    // an upload its file under its name, open. None when the request came
    // with no body, or through another connection.
    UploadRecordPtr TakeUploadRecord(struct evhttp_request* request);
    // The request's document text, as the hook collected it into the
    // request's record. 0, or -1 when there is none.
    int TakeRequestDocument(struct evhttp_request* request, std::string* document);

    size_t GetRecordCount() const { return records.size(); }
    size_t GetConnectionCount() const { return connections.size(); }

    // Connections open at once (0: no limit). By default the descriptor
    // limit less what the rest of the program keeps.
    void SetConnectionLimit(size_t limit) { connectionLimit = limit; }
    size_t GetConnectionLimit() const { return connectionLimit; }
    static size_t DescriptorConnectionLimit();

    // libevent's entry points
    struct bufferevent* NewConnection(struct event_base* base);
    void OnConnectionClosed(class COrvWebConnection* connection);
    void WatchRequest(struct evhttp_request* request);
    void OnRequestComplete(struct evhttp_request* request);
    void AnswerRefusal(struct evhttp_request* request);
    void Sweep();

    COrvWebBodyHook(const COrvWebBodyHook&) = delete;
    COrvWebBodyHook& operator=(const COrvWebBodyHook&) = delete;

private:
    struct RouteBinding {
        COrvWebBodyHook* hook;
        PFN_WEB_REQUEST_CB handler;
        void* arg;
        std::string uri;
    };

    // The request's record out of the table, its file still unnamed.
    UploadRecordPtr TakeRecord(struct evhttp_request* request);
    void ReceiveUploadBody(ST_UPLOAD_RECORD_T* record, const char* data, size_t size);
    void DecideFilePart(ST_UPLOAD_RECORD_T* record);
    void StreamFilePart(ST_UPLOAD_RECORD_T* record, const char* data, size_t size);
    void Collect(ST_UPLOAD_RECORD_T* record, const char* data, size_t size);
    int OpenTempFile(ST_UPLOAD_RECORD_T* record);
    void DropFile(ST_UPLOAD_RECORD_T* record);
    void ReapConnections();
    bool EvictOne();
    void Close(class COrvWebConnection* connection);
    void ArmSweep(long milliseconds);

    struct EventDeleter {
        void operator()(struct event* event) const;
    };

    CheckFunction check;
    long long serverMaxBody;
    u64 largestPartition;
    int activeUploads;
    size_t connectionLimit;
    unsigned long closedSlowHeads;  // counts not logged yet
    unsigned long closedSlowBodies;
    unsigned long closedOverLimit;
    u64 lastCloseLog;
    std::unique_ptr<struct event, EventDeleter> sweep;  // the connections' time limits
    std::map<std::string, UploadRecordPtr> records;
    std::list<std::unique_ptr<class COrvWebConnection>> connections;
    std::list<std::unique_ptr<RouteBinding>> bindings;
    PFN_WEB_REQUEST_CB fallback;
    void* fallbackArg;
};

#endif
