// What the RTSP server takes from a client's connection: requests and
// interleaved frames as they come in pieces, and the bounds on a request's
// head and body, which hold before anything is kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsprequestreader.h"

namespace {

const size_t kBody = 4096;

// One item as the cases spell it: "DESCRIBE rtsp://x/s 3 0" (method, uri,
// header count, body size), "$1 4" (channel, size), "!400 7" (status,
// CSeq), "HTTP GET 2" (an HTTP request and its header count).
std::string Describe(const CRtspRequestReader::ST_ITEM_T& item)
{
    switch (item.type) {
    case CRtspRequestReader::ITEM_REQUEST:
        if (item.IsHttp()) {
            return "HTTP " + item.method + " " + std::to_string(item.headers.size());
        }
        return item.method + " " + item.uri + " " + std::to_string(item.headers.size()) + " " +
               std::to_string(item.body.size());
    case CRtspRequestReader::ITEM_DATA:
        return "$" + std::to_string(item.channel) + " " + std::to_string(item.body.size());
    case CRtspRequestReader::ITEM_REFUSED:
        return "!" + std::to_string(item.status) + (item.cseq.empty() ? "" : " " + item.cseq);
    case CRtspRequestReader::ITEM_NONE:
        break;
    }
    return "none";
}

// Feeds `input` in pieces of `piece` bytes (all at once for 0), as reads of
// a socket give them, and lists the items in order, then how much the reader
// still holds of an item under way.
std::vector<std::string> Read(const std::string& input, size_t piece, size_t* held = nullptr)
{
    CRtspRequestReader reader(kBody);
    std::vector<std::string> items;
    size_t at = 0;
    while (at < input.size()) {
        const size_t end = piece == 0 ? input.size() : std::min(input.size(), at + piece);
        while (at < end) {
            const size_t taken = reader.Take(input.data() + at, end - at);
            at += taken;
            if (reader.Ready()) {
                items.push_back(Describe(reader.Next()));
            } else if (reader.Stopped() || taken == 0) {
                at = input.size();  // nothing more is taken
                break;
            }
        }
        if (reader.Stopped()) {
            break;
        }
    }
    if (held != nullptr) {
        *held = reader.Held();
    }
    return items;
}

std::string Request(const std::string& method, int cseq, const std::string& more = "", const std::string& body = "")
{
    return method + " rtsp://127.0.0.1:8554/live/channel-1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + more +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
}

std::string Frame(int channel, size_t size)
{
    return std::string{'$', static_cast<char>(channel), static_cast<char>(size >> 8), static_cast<char>(size & 0xff)} +
           std::string(size, 'r');
}

// Header lines that make a request's head exactly `bytes` long.
std::string HeadOf(size_t bytes, int cseq = 1)
{
    std::string head = Request("DESCRIBE", cseq);
    std::string lines;
    const size_t fill = bytes - head.size();
    // one header line of the right length ("X-Pad: " and its line end)
    lines = "X-Pad: " + std::string(fill - 9, 'p') + "\r\n";
    return head.substr(0, head.size() - 2) + lines + "\r\n";
}

// `count` header lines of about `width` bytes.
std::string Lines(int count, size_t width = 100)
{
    std::string lines;
    for (int i = 0; i < count; i++) {
        const std::string name = "X-Line-" + std::to_string(i) + ": ";
        lines += name + std::string(width - std::min(width - 1, name.size() + 2), 'h') + "\r\n";
    }
    return lines;
}

const std::string kUrl = "rtsp://127.0.0.1:8554/live/channel-1";

}  // namespace

TEST(RtspRequestReaderTest, FramesWhatAClientSendsWhateverTheReadsCutItInto)
{
    struct {
        const char* name;
        std::string input;
        std::vector<std::string> items;
    } cases[] = {
        {"one request", Request("OPTIONS", 1), {"OPTIONS " + kUrl + " 1 0"}},
        {"pipelined requests",
         Request("OPTIONS", 1) + Request("DESCRIBE", 2, "Accept: application/sdp\r\n"),
         {"OPTIONS " + kUrl + " 1 0", "DESCRIBE " + kUrl + " 2 0"}},
        {"interleaved frames between requests (a viewer's RTCP)",
         Frame(1, 52) + Request("GET_PARAMETER", 5) + Frame(1, 0) + Frame(3, 1400) + Request("OPTIONS", 6),
         {"$1 52", "GET_PARAMETER " + kUrl + " 1 0", "$1 0", "$3 1400", "OPTIONS " + kUrl + " 1 0"}},
        {"line ends between requests and bare line feeds",
         "\r\n\r\n" + std::string("OPTIONS ") + kUrl + " RTSP/1.0\nCSeq: 1\n\n",
         {"OPTIONS " + kUrl + " 1 0"}},
        {"a body up to the bound, then the next request",
         Request("SET_PARAMETER", 3, "Content-Type: text/parameters\r\n", std::string(kBody, 'b')) +
             Request("OPTIONS", 4),
         {"SET_PARAMETER " + kUrl + " 3 4096", "OPTIONS " + kUrl + " 1 0"}},
        {"a body over the bound: 413 before it is read",
         Request("SET_PARAMETER", 9, "", std::string(kBody + 1, 'b')) + Request("OPTIONS", 10),
         {"!413 9"}},
        {"a Content-Length of many digits is over the bound too",
         Request("SET_PARAMETER", 2, "Content-Length: 00000000000000000000000000001000000\r\n"),
         {"!413 2"}},
        {"a Content-Length that is no number", Request("SET_PARAMETER", 2, "Content-Length: 12x\r\n"), {"!400 2"}},
        {"two Content-Lengths that differ",
         Request("SET_PARAMETER", 2, "Content-Length: 1\r\nContent-Length: 2\r\n"),
         {"!400 2"}},
        {"a long real DESCRIBE: 40 extra headers of 100 bytes",
         Request("DESCRIBE", 7, Lines(40)),
         {"DESCRIBE " + kUrl + " 41 0"}},
        {"a head of exactly the bound", HeadOf(CRtspRequestReader::kMaxHeadBytes), {"DESCRIBE " + kUrl + " 2 0"}},
        {"a head one byte over the bound", HeadOf(CRtspRequestReader::kMaxHeadBytes + 1, 8), {"!400 8"}},
        {"100 lines: the request line and 99 headers",
         Request("OPTIONS", 1, Lines(98, 20)),
         {"OPTIONS " + kUrl + " 99 0"}},
        {"101 lines", Request("OPTIONS", 1, Lines(99, 20)), {"!400 1"}},
        {"header lines without end", Request("DESCRIBE", 4, Lines(5000)), {"!400 4"}},
        {"one line without end",
         "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 5\r\nX: " + std::string(100000, 'x'),
         {"!400 5"}},
        {"a header folded onto the next line",
         Request("SETUP", 1, "Transport: RTP/AVP/TCP;\r\n unicast;interleaved=0-1\r\n"),
         {"SETUP " + kUrl + " 2 0"}},
        {"a header line without a colon", Request("OPTIONS", 1, "Broken line\r\n"), {"!400 1"}},
        {"a request line without a version", "OPTIONS " + kUrl + "\r\nCSeq: 1\r\n\r\n", {"!400 1"}},
        {"a request line of another protocol", "OPTIONS " + kUrl + " SIP/2.0\r\nCSeq: 1\r\n\r\n", {"!400 1"}},
        {"an unknown method is the server's to answer", Request("FLY", 1), {"FLY " + kUrl + " 1 0"}},
        {"a tunnel's POST: its head, then no more RTSP framing",
         "POST /live/channel-1 HTTP/1.0\r\nx-sessioncookie: abc\r\nContent-Length: 32767\r\n\r\nT1BUSU9OUw==",
         {"HTTP POST 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {0, 1, 7, 1400}) {
            EXPECT_EQ(c.items, Read(c.input, piece)) << "in pieces of " << piece;
        }
    }
}

// A peer that streams header lines, or a body, is held to the bounds at
// every moment, not only once its request is complete.
TEST(RtspRequestReaderTest, NothingBeyondTheBoundsIsEverHeld)
{
    struct {
        const char* name;
        std::string input;
        size_t most;
    } cases[] = {
        {"header lines without end", Request("DESCRIBE", 1, Lines(100000)), CRtspRequestReader::kMaxHeadBytes},
        {"one line without end", "DESCRIBE " + kUrl + " RTSP/1.0\r\nX: " + std::string(1 << 20, 'x'),
         CRtspRequestReader::kMaxHeadBytes},
        {"a body of its Content-Length, sent slowly", Request("SET_PARAMETER", 1, "", std::string(kBody, 'b')),
         CRtspRequestReader::kMaxHeadBytes + kBody},
        {"an interleaved frame of the largest size", Frame(0, 65535), 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRtspRequestReader reader(kBody);
        size_t most = 0;
        for (size_t at = 0; at < c.input.size() && !reader.Stopped();) {
            const size_t n = std::min<size_t>(1400, c.input.size() - at);
            const size_t taken = reader.Take(c.input.data() + at, n);
            most = std::max(most, reader.Held());
            at += taken;
            if (reader.Ready()) {
                reader.Next();
            }
        }
        EXPECT_LE(most, c.most);
    }
}
