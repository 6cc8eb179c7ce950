// Frames what an RTSP client sends on its connection: requests (request
// line, header lines, a body of Content-Length bytes) and interleaved data
// frames ('$', channel, 16-bit length, payload) between them, as they come,
// in pieces of any size. Every piece of a request is bounded before it is
// kept, as a web server bounds a request: the head (request line, header
// lines and the empty line that ends them) at kMaxHeadBytes and
// kMaxHeadLines, the body at the bound given. Beyond, the request is refused
// (400 for the head, 413 for the body) and nothing more is taken: the peer
// gets its answer and the connection is closed.
//
// An HTTP request (the RTSP-over-HTTP tunnel's GET and POST) is framed up to
// the end of its head: what follows on a tunnel's POST is the tunnel's
// stream, not RTSP framing.
#ifndef STREAM_RTSPREQUESTREADER_H
#define STREAM_RTSPREQUESTREADER_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

class CRtspRequestReader
{
public:
    static const size_t kMaxHeadBytes = 8192;
    static const size_t kMaxHeadLines = 100;

    enum EN_ITEM_T {
        ITEM_NONE,     // nothing complete yet
        ITEM_REQUEST,  // a request: method, uri, version, headers, body
        ITEM_DATA,     // an interleaved frame: channel, body
        ITEM_REFUSED,  // status (400 or 413), with the CSeq when it was read
    };

    struct ST_ITEM_T {
        EN_ITEM_T type = ITEM_NONE;
        std::string method;
        std::string uri;
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned channel = 0;
        int status = 0;
        std::string cseq;

        // The value of the first header of that name (any case), or null.
        const std::string* Find(const char* name) const;
        bool IsHttp() const { return version.compare(0, 5, "HTTP/") == 0; }
    };

    explicit CRtspRequestReader(size_t maxBody);

    // Takes bytes up to the end of the next item at most and returns how
    // many it took; the item is then available from Next. Takes nothing
    // while an item waits to be taken, after a refusal, and after an HTTP
    // request.
    size_t Take(const char* data, size_t length);
    // True when an item is complete.
    bool Ready() const { return item.type != ITEM_NONE; }
    // The complete item, handed over: the reader goes on with the next.
    ST_ITEM_T Next();
    // Starts again between requests, also after an HTTP request.
    void Restart();
    // Bytes held for the item under way.
    size_t Held() const { return head.size() + item.body.size(); }
    // True once a request was refused or an HTTP request was read: the
    // reader takes nothing more.
    bool Stopped() const { return state == STATE_STOPPED; }

private:
    enum EN_STATE_T {
        STATE_START,        // between items: line ends are skipped
        STATE_HEAD,         // the head of a request
        STATE_BODY,         // its body
        STATE_DATA_HEADER,  // the 4 bytes of an interleaved frame's header
        STATE_DATA_BODY,    // its payload
        STATE_STOPPED,
    };

    size_t TakeHead(const char* data, size_t length);
    // The head is complete: parses it into the item. False when refused.
    bool ParseHead();
    void Refuse(int status);

    size_t maxBody;
    EN_STATE_T state;
    std::string head;
    size_t lines;      // complete lines of the head so far
    size_t lineBegin;  // where the line under way begins in the head
    size_t bodyLength;
    unsigned char frame[4];
    size_t frameHave;
    ST_ITEM_T item;
};

#endif
