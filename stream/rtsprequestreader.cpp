/*
 * Turns a byte stream that arrives in pieces of any size into complete RTSP requests and
 * interleaved data frames, one item at a time. Take drives a state machine: STATE_START looks at
 * the first byte and chooses between a request head, which TakeHead gathers line by line and
 * ParseHead turns into the item, and a '$' frame header. A head that announces a body leads on to
 * STATE_BODY. The finished item waits in item until Next moves it out and picks the next state,
 * and Take takes nothing while it waits. Every error goes through Refuse, which records the status
 * and stops the reader until Restart.
 */
#include "rtsprequestreader.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

namespace {

// Content-Length digits read at most: more is larger than any bound.
const size_t kMaxLengthDigits = 9;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Walks in from both ends over blanks; the second loop stops at begin, so an empty or all-blank
// text gives an empty string, and "\t 42 " gives "42".
std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        begin++;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        end--;
    }
    return text.substr(begin, end - begin);
}

// The lines of a head, without their line ends; the empty line that ends
// the head is not among them.
std::vector<std::string> SplitLines(const std::string& head)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos) {
            break;  // a line not complete yet
        }
        std::string line = head.substr(at, end - at);
        // Both "\n" and "\r\n" end a line, so the CR is dropped here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Stopping at the empty line means nothing after the head is ever read as a header.
        if (line.empty()) {
            break;
        }
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The request line: method, URI and version, separated by blanks.
bool SplitRequestLine(const std::string& line, std::vector<std::string>* parts)
{
    // Runs of blanks of any length separate words, and leading or trailing blanks add none. "GET
    // /a RTSP/1.0" passes, while "GET /a b RTSP/1.0" gives four words and fails. parts is appended
    // to, so the caller passes it empty.
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) {
            at++;
        }
        if (at == line.size()) {
            break;
        }
        size_t end = at;
        while (end < line.size() && !IsBlank(line[end])) {
            end++;
        }
        parts->push_back(line.substr(at, end - at));
        at = end;
    }
    return parts->size() == 3;
}

}  // namespace

// Searches linearly in arrival order, so when a header repeats the first one wins; the pointer is
// valid only while headers is unchanged.
const std::string* CRtspRequestReader::ST_ITEM_T::Find(const char* name) const
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) {
            return &header.second;
        }
    }
    return nullptr;
}

CRtspRequestReader::CRtspRequestReader(size_t bodyBound)
    : maxBody(bodyBound), state(STATE_START), lines(0), lineBegin(0), bodyLength(0), frame(), frameHave(0)
{
}

size_t CRtspRequestReader::Take(const char* data, size_t length)
{
    size_t taken = 0;
    // The loop stops as soon as an item is complete, so no byte of the next item is consumed
    // before Next hands this one over; the caller passes the untaken rest again.
    while (taken < length && !Ready() && state != STATE_STOPPED) {
        const char* at = data + taken;
        const size_t left = length - taken;
        switch (state) {
        case STATE_START:
            if (*at == '\r' || *at == '\n') {
                taken++;  // line ends between requests, as a keep-alive sends them
            } else if (*at == '$') {
                frameHave = 0;
                state = STATE_DATA_HEADER;
            } else {
                // The first byte is left in place so that TakeHead keeps it as part of the head.
                head.clear();
                lines = 0;
                lineBegin = 0;
                state = STATE_HEAD;
            }
            break;
        case STATE_HEAD:
            taken += TakeHead(at, left);
            break;
        case STATE_BODY: {
            // bodyLength is above zero here, because a zero length completes the request in
            // ParseHead; taking no more than is still missing leaves the next item's bytes alone.
            const size_t n = std::min(left, bodyLength - item.body.size());
            item.body.append(at, n);
            taken += n;
            if (item.body.size() == bodyLength) {
                item.type = ITEM_REQUEST;
            }
            break;
        }
        case STATE_DATA_HEADER: {
            const size_t n = std::min(left, sizeof(frame) - frameHave);
            memcpy(frame + frameHave, at, n);
            frameHave += n;
            taken += n;
            if (frameHave == sizeof(frame)) {
                item.channel = frame[1];
                // frame[2] is the high byte, so '$', 1, 0x01, 0x00 gives channel 1 and 256 payload
                // bytes; the 16-bit field caps a frame at 65535 bytes, and maxBody is not applied
                // to it.
                bodyLength = (static_cast<size_t>(frame[2]) << 8) | frame[3];
                item.body.clear();
                item.body.reserve(bodyLength);
                state = STATE_DATA_BODY;
                // A zero-length frame is complete at once, so the loop stops before
                // STATE_DATA_BODY takes anything.
                if (bodyLength == 0) {
                    item.type = ITEM_DATA;
                }
            }
            break;
        }
        case STATE_DATA_BODY: {
            const size_t n = std::min(left, bodyLength - item.body.size());
            item.body.append(at, n);
            taken += n;
            if (item.body.size() == bodyLength) {
                item.type = ITEM_DATA;
            }
            break;
        }
        case STATE_STOPPED:
            break;
        }
    }
    return taken;
}

size_t CRtspRequestReader::TakeHead(const char* data, size_t length)
{
    size_t taken = 0;
    while (taken < length) {
        const char* end = static_cast<const char*>(memchr(data + taken, '\n', length - taken));
        // n reaches through the next '\n' inclusive, or to the end of the piece when the line is
        // not complete yet.
        const size_t n = (end != nullptr ? static_cast<size_t>(end - (data + taken)) + 1 : length - taken);
        if (head.size() + n > kMaxHeadBytes) {
            // the part that fits is looked at for the CSeq, the rest is not kept
            head.append(data + taken, std::min(n, kMaxHeadBytes - head.size()));
            Refuse(400);
            // The whole stretch up to the line end is reported as taken, although only the part
            // that fits was kept.
            return taken + n;
        }
        head.append(data + taken, n);
        taken += n;
        if (end == nullptr) {
            break;  // the line goes on in the next piece
        }
        // a complete line: the empty one ends the head
        const size_t size = head.size() - lineBegin;
        // A line of just "\n" or "\r\n" ends the head; lineBegin tells where that line started
        // even when it arrived over several calls.
        const bool empty = size == 1 || (size == 2 && head[lineBegin] == '\r');
        lineBegin = head.size();
        if (empty) {
            if (ParseHead()) {
                // A bodiless or HTTP request is already complete, so the state stays STATE_HEAD
                // until Next chooses the next one; after a refusal, Refuse has already stopped the
                // reader.
                if (item.type == ITEM_NONE) {
                    state = STATE_BODY;
                }
            }
            head.clear();
            return taken;
        }
        if (++lines > kMaxHeadLines) {
            Refuse(400);
            return taken;
        }
    }
    return taken;
}

bool CRtspRequestReader::ParseHead()
{
    const std::vector<std::string> all = SplitLines(head);
    std::vector<std::string> parts;
    if (all.empty() || !SplitRequestLine(all[0], &parts)) {
        Refuse(400);
        return false;
    }
    item.method = parts[0];
    item.uri = parts[1];
    item.version = parts[2];
    item.headers.clear();
    for (size_t i = 1; i < all.size(); i++) {
        const std::string& line = all[i];
        if (IsBlank(line[0])) {
            // a header folded onto the next line
            if (item.headers.empty()) {
                Refuse(400);
                return false;
            }
            std::string& value = item.headers.back().second;
            const std::string more = Trim(line);
            // Continuation text is joined with one space: the value "a" followed by the folded
            // line "  b " gives "a b"; no space is added when either part is empty.
            value += value.empty() || more.empty() ? more : " " + more;
            continue;
        }
        const size_t colon = line.find(':');
        // A name must be non-empty and free of blanks, so both "CSeq : 1" and ": 1" are refused.
        if (colon == std::string::npos || colon == 0 ||
            std::any_of(line.begin(), line.begin() + colon, [](char c) { return IsBlank(c); })) {
            Refuse(400);
            return false;
        }
        item.headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    // The CSeq is stored separately so that a refusal later in this method can still answer with
    // it.
    const std::string* cseq = item.Find("CSeq");
    item.cseq = cseq != nullptr ? *cseq : std::string();
    const bool rtsp = item.version.compare(0, 5, "RTSP/") == 0;
    if (!rtsp && !item.IsHttp()) {
        Refuse(400);
        return false;
    }
    if (item.IsHttp()) {
        // the tunnel's stream follows: no RTSP framing from here on
        item.type = ITEM_REQUEST;
        return true;
    }
    bodyLength = 0;
    bool seen = false;
    for (const auto& header : item.headers) {
        if (strcasecmp(header.first.c_str(), "Content-Length") != 0) {
            continue;
        }
        const std::string& text = header.second;
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            Refuse(400);
            return false;
        }
        // Leading zeros do not count toward the bound: "0005" has one digit, and "0000" has none
        // and gives 0 without calling stoul.
        const size_t digits = text.size() - std::min(text.find_first_not_of('0'), text.size());
        // At most nine digits keeps the value at or below 999999999, which stoul converts without
        // overflow.
        if (digits > kMaxLengthDigits) {
            Refuse(413);
            return false;
        }
        const size_t value = digits == 0 ? 0 : static_cast<size_t>(std::stoul(text));
        // Repeated Content-Length headers must agree: 5 and 05 pass, while 5 and 6 are refused.
        if (seen && value != bodyLength) {
            Refuse(400);
            return false;
        }
        seen = true;
        bodyLength = value;
    }
    // This is checked after all headers; without a Content-Length, bodyLength stays 0 and passes.
    if (bodyLength > maxBody) {
        Refuse(413);
        return false;
    }
    item.body.clear();
    if (bodyLength == 0) {
        item.type = ITEM_REQUEST;
    } else {
        item.body.reserve(bodyLength);
    }
    return true;
}

void CRtspRequestReader::Refuse(int status)
{
    // The raw head is searched only when ParseHead did not set the CSeq. SplitLines reads complete
    // lines only, so a CSeq line cut at kMaxHeadBytes is not found and the refusal carries no
    // CSeq.
    if (item.cseq.empty()) {
        for (const std::string& line : SplitLines(head)) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), "CSeq") == 0) {
                item.cseq = Trim(line.substr(colon + 1));
                break;
            }
        }
    }
    item.type = ITEM_REFUSED;
    item.status = status;
    // What ParseHead had already set, such as the method, stays alongside the status; the head's
    // memory is released because the reader takes nothing more.
    item.headers.clear();
    item.body.clear();
    head.clear();
    head.shrink_to_fit();
    state = STATE_STOPPED;
}

CRtspRequestReader::ST_ITEM_T CRtspRequestReader::Next()
{
    ST_ITEM_T done = std::move(item);
    item = ST_ITEM_T();
    if (state != STATE_STOPPED) {
        // A refused item leaves the reader stopped. After an HTTP request the reader stops too,
        // because the bytes that follow belong to the tunnel; anything else returns to
        // STATE_START.
        state = done.type == ITEM_REQUEST && done.IsHttp() ? STATE_STOPPED : STATE_START;
    }
    // Clearing bodyLength keeps a stale length from carrying over into the next item.
    bodyLength = 0;
    return done;
}

void CRtspRequestReader::Restart()
{
    // Unlike Next, this resets the state whatever it was, STATE_STOPPED included, and drops any
    // item under way or waiting; maxBody is kept.
    state = STATE_START;
    head.clear();
    lines = 0;
    lineBegin = 0;
    bodyLength = 0;
    frameHave = 0;
    item = ST_ITEM_T();
}
