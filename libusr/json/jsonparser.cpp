// Stripping, lazy splitting and unescaping of parsed JSON text.
#include "jsonparser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "jsonnode.h"

namespace {

// Returned by FindTopLevel when the range holds no usable separator; the expanders compare found,
// colon and comma positions against it.
const size_t NOT_FOUND = (size_t)-1;

bool IsOctal(char c)
{
    return c >= '0' && c <= '7';
}
bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digit value 0 to 15 in either letter case, so 'b' and 'B' both give 11; any other character
// gives -1.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Value of count hex digits, or -1 when one of them is not a hex digit.
long HexRun(const char* text, size_t count)
{
    // The caller must make sure count characters exist. For "1F" the loop gives 1*16+15 = 31; for
    // "1G" it stops at 'G' and returns -1.
    long value = 0;
    for (size_t i = 0; i < count; ++i) {
        int digit = HexValue(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Encodes one code point in 1 to 4 bytes chosen by its range; for example U+00E9 falls in the
// two-byte branch and gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void AppendUtf8(std::string& out, unsigned long cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// The next ',' or ':' (a or b) at nesting level 0 of text[from, end): strings
// and nested groups are passed over; a stray closing bracket, an unclosed
// string or group, or a zero byte inside one means there is none.
size_t FindTopLevel(const CJsonSource& source, size_t from, size_t end, char a, char b)
{
    // The text is the stripped stored form, so no whitespace or comment bodies separate tokens.
    // Callers pass the same character as a and b to search for only one separator.
    const char* text = source.text.data();
    size_t i = from;
    while (i < end) {
        char c = text[i];
        if (c == a || c == b)
            return i;
        if (c == '"') {
            // A backslash skips the following character, so an escaped quote does not end the
            // string.
            size_t j = i + 1;
            while (j < end && text[j] != '"') {
                if (text[j] == '\\' && j + 1 < end) {
                    if (text[j + 1] == '\0')
                        return NOT_FOUND;
                    ++j;
                } else if (text[j] == '\0') {
                    return NOT_FOUND;
                }
                ++j;
            }
            if (j >= end)
                return NOT_FOUND;
            i = j + 1;
            continue;
        }
        // Nested groups are jumped over whole through the source's bracket table; a group that
        // closes at or past end does not fit inside this piece.
        if (c == '[' || c == '{') {
            uint32_t close = source.CloseOf(i);
            if (close == JSON_NO_JUMP || close >= end)
                return NOT_FOUND;
            i = (size_t)close + 1;
            continue;
        }
        if (c == ']' || c == '}')
            return NOT_FOUND;
        ++i;
    }
    return NOT_FOUND;
}

// Number texts as the classifier accepts them (hex and octal included).
bool IsNumberText(std::string_view t)
{
    size_t n = t.size();
    size_t i = 0;
    bool dot = false;
    bool exponent = false;
    // Only non-empty text is passed here, because Classify returns early on an empty value.
    char first = t[0];
    // A sign must be followed by a digit: "-", "-.5" and "-e5" are refused. A zero right after the
    // sign is skipped, so "-0.5" resumes the loop at the dot.
    if (first == '+' || first == '-') {
        if (n == 1 || t[1] == '.' || t[1] == 'E' || t[1] == 'e')
            return false;
        i = t[1] == '0' ? 2 : 1;
    } else if (first == '.') {
        i = 1;
        dot = true;
    } else if (first == '0') {
        if (n == 1)
            return true;
        char next = t[1];
        if (next == '.') {
            i = 2;
            dot = true;
        } else if (next >= '1' && next <= '7') {
            return std::all_of(t.begin() + 1, t.end(), IsOctal);
        } else if (next == 'x') {
            return std::all_of(t.begin() + 2, t.end(), [](char c) { return HexValue(c) >= 0; });
        } else if (next == 'E' || next == 'e') {
            if (n < 3 || !(t[2] == '+' || t[2] == '-' || IsDigit(t[2])))
                return false;
            i = 3;
            exponent = true;
        } else {
            return false;
        }
    } else if (first >= '1' && first <= '9') {
        i = 1;
    } else {
        return false;
    }
    // Allows digits, one dot before any exponent, and one exponent followed by a digit or by a
    // sign and a digit. For "1.5e-3", the 'e' at index 3 sees '-' then '3', i moves to 5, and the
    // final digit is taken by the loop.
    while (i < n) {
        char c = t[i];
        if (IsDigit(c)) {
            ++i;
        } else if (c == '.' && !dot && !exponent) {
            dot = true;
            ++i;
        } else if ((c == 'E' || c == 'e') && !exponent) {
            exponent = true;
            if (i + 1 < n && IsDigit(t[i + 1]))
                i += 2;
            else if (i + 2 < n && (t[i + 1] == '+' || t[i + 1] == '-') && IsDigit(t[i + 2]))
                i += 2;
            else
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// A child record for the value text source[begin, end): scalars that need no
// more work are complete, strings, numbers and containers wait for their
// own expansion.
CJsonNodeData* Classify(const std::shared_ptr<const CJsonSource>& source, size_t begin, size_t end)
{
    // A view into the shared stored text; nothing is copied until the record is expanded.
    std::string_view t(source->text.data() + begin, end - begin);
    // A pending record holds its own share of the source together with its range, so the stored
    // text lives as long as any record still waiting for expansion.
    auto pending = [&](EJsonType type) {
        CJsonNodeData* data = JsonNewRecord(type);
        data->expanded = false;
        data->source = source;
        data->sourceBegin = begin;
        data->sourceLength = end - begin;
        return data;
    };
    // An empty piece, such as the middle one in "[1,,2]", becomes a null record with no text.
    if (t.empty()) {
        CJsonNodeData* data = JsonNewRecord(JSON_TYPE_NULL);
        data->text.clear();
        return data;
    }
    char first = t.front();
    char last = t.back();
    // Only the two quotes are checked here; escapes inside are decoded when the string is
    // expanded.
    if (first == '"' && last == '"')
        return pending(JSON_TYPE_STRING);
    // The first letter only picks the candidate; the whole text must match exactly, so "True" or
    // "tru" turn the record into null.
    if (first == 'T' || first == 't' || first == 'F' || first == 'f') {
        bool truth = first == 'T' || first == 't';
        CJsonNodeData* data = JsonNewRecord(JSON_TYPE_BOOL);
        if (t == (truth ? "true" : "false")) {
            data->flag = truth;
            data->text = truth ? "true" : "false";
        } else {
            JsonMakeNullRecord(data);
        }
        return data;
    }
    if (first == '[' && last == ']')
        return pending(JSON_TYPE_ARRAY);
    if (first == '{' && last == '}')
        return pending(JSON_TYPE_OBJECT);
    if ((first == '+' || first == '-' || first == '.' || IsDigit(first)) && IsNumberText(t))
        return pending(JSON_TYPE_NUMBER);
    // Every other text, "null" included, becomes a plain null record.
    return JsonNewRecord(JSON_TYPE_NULL);
}

void ExpandArray(CJsonNodeData* data, const std::shared_ptr<const CJsonSource>& source, size_t begin, size_t length)
{
    // "[]" is two characters long, so anything shorter than 3 has no children.
    if (length < 3)
        return;
    const char* text = source->text.data();
    // end is the index of the closing bracket, which is kept out of every search.
    size_t end = begin + length - 1;
    size_t pos = begin + 1;
    while (true) {
        // A top-level colon inside an array means the text is not an array, so "[1:2]" turns the
        // whole record into null.
        size_t found = FindTopLevel(*source, pos, end, ',', ':');
        if (found != NOT_FOUND && text[found] == ':') {
            JsonMakeNullRecord(data);
            return;
        }
        size_t pieceEnd = found == NOT_FOUND ? end : found;
        std::string comment;
        // Comments stored as "#...#" runs ahead of the value are attached to that child;
        // "[#a#1,2]" gives a child 1 with comment "a" and a child 2.
        size_t valueBegin = JsonTakeComments(text, pos, pieceEnd, &comment);
        CJsonNodeData* child = Classify(source, valueBegin, pieceEnd);
        child->comment = std::move(comment);
        // The new handle takes over the record's single reference, and the parent's list then owns
        // the handle.
        JsonAppendChild(data, new CJsonNode(child));
        if (found == NOT_FOUND)
            return;
        pos = found + 1;
    }
}

void ExpandObject(CJsonNodeData* data, const std::shared_ptr<const CJsonSource>& source, size_t begin, size_t length)
{
    if (length < 3)
        return;
    const char* text = source->text.data();
    size_t end = begin + length - 1;
    size_t pos = begin + 1;
    while (true) {
        // An object needs a colon in every member, so "{\"a\"}" turns the whole record into null.
        size_t colon = FindTopLevel(*source, pos, end, ':', ':');
        if (colon == NOT_FOUND) {
            JsonMakeNullRecord(data);
            return;
        }
        // The name part without its closing quote; after its comments the
        // opening quote is passed over.
        size_t nameEnd = colon > pos ? colon - 1 : colon;
        std::string comment;
        size_t nameBegin = JsonTakeComments(text, pos, nameEnd, &comment);
        if (nameBegin < nameEnd)
            ++nameBegin;
        std::string name;
        // Backslash escapes in the name are decoded, and whether any were present is recorded. For
        // {"ab":1}: pos 1, colon 5, nameEnd 4, nameBegin moves past the quote to 2, so the name is
        // "ab".
        bool nameEscaped = JsonUnescape(text + nameBegin, nameEnd - nameBegin, name);
        // The value runs to the next top-level comma only, so a second colon stays inside the
        // value text.
        size_t comma = FindTopLevel(*source, colon + 1, end, ',', ',');
        size_t valueEnd = comma == NOT_FOUND ? end : comma;
        CJsonNodeData* child = Classify(source, colon + 1, valueEnd);
        child->name = std::move(name);
        child->nameEscaped = nameEscaped;
        // A comment found ahead of the name belongs to this member.
        child->comment = std::move(comment);
        JsonAppendChild(data, new CJsonNode(child));
        if (comma == NOT_FOUND)
            return;
        pos = comma + 1;
    }
}

// The body is taken by value so it can be moved into the shared source without a copy.
CJsonNode MakeRoot(std::string body, std::string comment)
{
    size_t n = body.size();
    bool array = n >= 2 && body.front() == '[' && body.back() == ']';
    bool object = n >= 2 && body.front() == '{' && body.back() == '}';
    // Positions inside the stored form are 32-bit.
    if ((!array && !object) || n >= JSON_NO_JUMP)
        throw std::invalid_argument("");
    // The root is left unexpanded; its members are split only when something reads them.
    CJsonNodeData* data = JsonNewRecord(array ? JSON_TYPE_ARRAY : JSON_TYPE_OBJECT);
    data->expanded = false;
    data->text.clear();
    data->comment = std::move(comment);
    // This one stored form is shared by the root and, through Classify, by every record split from
    // it.
    data->source = std::make_shared<const CJsonSource>(std::move(body));
    data->sourceBegin = 0;
    data->sourceLength = n;
    return CJsonNode(data);
}

}  // namespace

// Stripping state lasts between calls, so input can be fed in pieces. The first byte that cannot
// appear ends all further output.
void CJsonStripper::Feed(const char* bytes, size_t length, std::string& out)
{
    for (size_t i = 0; i < length && m_state != STATE_STOPPED; ++i) {
        unsigned char c = (unsigned char)bytes[i];
        switch (m_state) {
        case STATE_TEXT:
            // Whitespace outside strings is dropped, which lets ExpandObject expect the closing
            // quote of a name right before its colon.
            if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
                break;
            if (c == '"') {
                out += '"';
                m_state = STATE_STRING;
            } else if (c == '/') {
                m_state = STATE_SLASH;
            } else if (c == '#') {
                // Kept comments are written between '#' markers, the form JsonTakeComments reads
                // back.
                if (m_keep)
                    out += '#';
                m_state = STATE_LINE;
            } else if (c < 0x20 || c >= 0x7F) {
                m_state = STATE_STOPPED;
            } else {
                out += (char)c;
            }
            break;
        // Inside strings every byte is copied as it is, non-ASCII and control bytes included.
        case STATE_STRING:
            out += (char)c;
            if (c == '\\')
                m_state = STATE_ESCAPE;
            else if (c == '"')
                m_state = STATE_TEXT;
            break;
        // The character after a backslash is copied without ending the string, so \" stays inside
        // it.
        case STATE_ESCAPE:
            out += (char)c;
            m_state = STATE_STRING;
            break;
        case STATE_SLASH:
            if (c == '*' || c == '/') {
                if (m_keep)
                    out += '#';
                m_state = c == '*' ? STATE_BLOCK : STATE_LINE;
            } else {
                m_state = STATE_STOPPED;
            }
            break;
        case STATE_BLOCK:
            if (c == '*')
                m_state = STATE_BLOCK_STAR;
            else if (m_keep)
                out += (char)c;
            break;
        case STATE_BLOCK_STAR:
            if (c == '/') {
                if (m_keep)
                    out += '#';
                m_state = STATE_TEXT;
            } else if (c != '*') {
                if (m_keep) {
                    out += '*';
                    out += (char)c;
                }
                m_state = STATE_BLOCK;
            } else if (m_keep) {
                out += '*';
            }
            break;
        // The newline ends a line comment and is not copied; the closing marker takes its place.
        case STATE_LINE:
            if (c == '\n') {
                if (m_keep)
                    out += '#';
                m_state = STATE_TEXT;
            } else if (m_keep) {
                out += (char)c;
            }
            break;
        case STATE_STOPPED:
            break;
        }
    }
}

// Closes a comment still open at the end of the input. A star that was still pending is part of
// the comment text.
void CJsonStripper::Finish(std::string& out)
{
    switch (m_state) {
    case STATE_BLOCK_STAR:
        if (m_keep)
            out += '*';
        out += '#';
        break;
    case STATE_BLOCK:
        out += '#';
        break;
    case STATE_LINE:
        if (m_keep)
            out += '#';
        break;
    default:
        break;
    }
    // After Finish, further Feed calls write nothing.
    m_state = STATE_STOPPED;
}

std::string JsonStrip(const std::string& text, bool keepComments)
{
    std::string out;
    // Each input byte gives at most one output byte, and Finish may add one closing marker, so
    // size + 1 is enough.
    out.reserve(text.size() + 1);
    CJsonStripper stripper(keepComments);
    stripper.Feed(text.data(), text.size(), out);
    stripper.Finish(out);
    return out;
}

// Reads back-to-back "#...#" runs at the front of the range and joins them with newlines;
// "#a##b#1" gives comment "a\nb" and returns the index of '1'. A run with no closing marker
// reaches end.
size_t JsonTakeComments(const char* text, size_t begin, size_t end, std::string* comment)
{
    size_t pos = begin;
    while (pos < end && text[pos] == '#') {
        const char* close = (const char*)memchr(text + pos + 1, '#', end - pos - 1);
        size_t closeAt = close ? (size_t)(close - text) : end;
        comment->append(text + pos + 1, closeAt - pos - 1);
        pos = closeAt < end ? closeAt + 1 : end;
        if (pos < end && text[pos] == '#')
            *comment += '\n';
    }
    return pos;
}

uint32_t CJsonSource::CloseOf(size_t position) const
{
    // The bracket table is built once, on the first lookup, even though the source is otherwise
    // const and shared. m_open is filled in scan order, so it is sorted and can be searched by
    // binary search.
    std::call_once(m_once, [this] { FindBrackets(); });
    auto it = std::lower_bound(m_open.begin(), m_open.end(), (uint32_t)position);
    if (it == m_open.end() || *it != position)
        return JSON_NO_JUMP;
    return m_close[it - m_open.begin()];
}

void CJsonSource::FindBrackets() const
{
    size_t n = text.size();
    const char* t = text.data();
    // Square brackets and braces use separate stacks, so in "[{]}" the ']' closes the '[' and the
    // '}' closes the '{', each kind matching on its own.
    std::vector<uint32_t> brackets;  // indexes into m_open of the open '[' groups
    std::vector<uint32_t> braces;
    std::vector<uint32_t> zeros;  // strings holding a zero byte
    size_t i = 0;
    while (i < n) {
        char c = t[i];
        if (c == '"') {
            size_t j = i + 1;
            bool zero = false;
            while (j < n && t[j] != '"') {
                zero = zero || t[j] == '\0';
                if (t[j] == '\\' && j + 1 < n) {
                    zero = zero || t[j + 1] == '\0';
                    ++j;
                }
                ++j;
            }
            // An unclosed string ends the scan, and every group still open keeps JSON_NO_JUMP.
            if (j >= n)
                break;
            if (zero)
                zeros.push_back((uint32_t)i);
            i = j + 1;
            continue;
        }
        if (c == '[' || c == '{') {
            (c == '[' ? brackets : braces).push_back((uint32_t)m_open.size());
            m_open.push_back((uint32_t)i);
            m_close.push_back(JSON_NO_JUMP);
        } else if (c == ']' && !brackets.empty()) {
            m_close[brackets.back()] = (uint32_t)i;
            brackets.pop_back();
        } else if (c == '}' && !braces.empty()) {
            m_close[braces.back()] = (uint32_t)i;
            braces.pop_back();
        }
        ++i;
    }
    // A group holding a string with a zero byte cannot be passed over.
    if (!zeros.empty()) {
        for (size_t k = 0; k < m_open.size(); ++k) {
            // zeros is in ascending order. The first zero-holding string after the opener is the
            // only one to check: if it starts before the close, the group cannot be jumped, which
            // matches FindTopLevel's refusal to pass a zero byte.
            auto it = std::upper_bound(zeros.begin(), zeros.end(), m_open[k]);
            if (m_close[k] != JSON_NO_JUMP && it != zeros.end() && *it < m_close[k])
                m_close[k] = JSON_NO_JUMP;
        }
    }
}

bool JsonUnescape(const char* text, size_t length, std::string& out)
{
    // Returns whether any backslash was seen. Runs without one are copied in a single append,
    // using memchr to find the next backslash.
    out.clear();
    out.reserve(length);
    bool escaped = false;
    size_t i = 0;
    while (i < length) {
        char c = text[i];
        if (c != '\\') {
            const char* next = (const char*)memchr(text + i, '\\', length - i);
            size_t stop = next ? (size_t)(next - text) : length;
            out.append(text + i, stop - i);
            i = stop;
            continue;
        }
        escaped = true;
        if (i + 1 >= length)
            break;  // a backslash at the very end is dropped
        char e = text[i + 1];
        i += 2;
        size_t left = length - i;
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        // Takes exactly two hex digits, so "\x41" gives 'A'. With fewer than two characters left a
        // zero byte is written; with bad digits only 'x' is written, and the following characters
        // are copied as text.
        case 'x':
            if (left < 2) {
                out += '\0';
            } else if (HexRun(text + i, 2) >= 0) {
                out += (char)HexRun(text + i, 2);
                i += 2;
            } else {
                out += 'x';
            }
            break;
        // Takes exactly four hex digits; with fewer left a zero byte is written, and with bad
        // digits only 'u'.
        case 'u': {
            if (left < 4) {
                out += '\0';
                break;
            }
            long cp = HexRun(text + i, 4);
            if (cp < 0) {
                out += 'u';
                break;
            }
            i += 4;
            // A surrogate pair is one character; a surrogate on its own
            // stands for a character that cannot be shown.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                long low = -1;
                if (length - i >= 6 && text[i] == '\\' && text[i + 1] == 'u')
                    low = HexRun(text + i + 2, 4);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                } else {
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            AppendUtf8(out, (unsigned long)cp);
            break;
        }
        // Only a full three-digit octal escape is decoded, so "\101" gives 'A'. The mask keeps
        // "\777" (511) to one byte. Other escaped characters, such as \" or \/, give the character
        // itself.
        default:
            if (IsOctal(e)) {
                if (left < 2) {
                    out += '\0';
                } else if (IsOctal(text[i]) && IsOctal(text[i + 1])) {
                    out += (char)(((e - '0') * 64 + (text[i] - '0') * 8 + (text[i + 1] - '0')) & 0xFF);
                    i += 2;
                } else {
                    out += e;
                }
            } else {
                out += e;
            }
            break;
        }
    }
    return escaped;
}

void JsonExpandRecord(CJsonNodeData* data)
{
    if (data->expanded)
        return;
    // The source is moved into a local so the stored text stays alive while children take their
    // own shares. Once all pending records have expanded, it is freed.
    std::shared_ptr<const CJsonSource> source = std::move(data->source);
    size_t begin = data->sourceBegin;
    size_t length = data->sourceLength;
    data->source.reset();
    data->sourceBegin = data->sourceLength = 0;
    // Marked expanded before splitting, so a second call returns at once.
    data->expanded = true;
    // A record with no source reads as empty text of length 0, which makes strings and containers
    // null.
    const char* t = source ? source->text.data() + begin : "";
    switch (data->type) {
    case JSON_TYPE_STRING:
        // "\"\"" decodes an empty range into empty text.
        if (length == 0 || t[0] != '"' || t[length - 1] != '"') {
            JsonMakeNullRecord(data);
        } else if (length == 1) {
            data->text.clear();
        } else {
            data->textEscaped = JsonUnescape(t + 1, length - 2, data->text);
        }
        break;
    case JSON_TYPE_NUMBER:
        // The number text is kept as written, and the value is read from it by atof.
        data->text.assign(t, length);
        data->value = atof(data->text.c_str());
        break;
    case JSON_TYPE_ARRAY:
    case JSON_TYPE_OBJECT: {
        bool array = data->type == JSON_TYPE_ARRAY;
        data->text.clear();
        if (length == 0 || t[0] != (array ? '[' : '{') || t[length - 1] != (array ? ']' : '}')) {
            JsonMakeNullRecord(data);
        } else if (array) {
            ExpandArray(data, source, begin, length);
        } else {
            ExpandObject(data, source, begin, length);
        }
        break;
    }
    default:
        JsonMakeNullRecord(data);
        break;
    }
}

CJsonNode CJsonNode::Parse(const std::string& text)
{
    // Stripping keeps comments as '#' markers. Comments ahead of the root bracket become the
    // root's comment and are removed, so the body starts with the bracket.
    std::string stored = JsonStrip(text, true);
    std::string comment;
    size_t rest = JsonTakeComments(stored.data(), 0, stored.size(), &comment);
    if (rest > 0)
        stored.erase(0, rest);
    return MakeRoot(std::move(stored), std::move(comment));
}

// The text is used as already-stripped stored form: it gets no stripping, and leading comments are
// not taken off.
CJsonNode CJsonNode::ParseStripped(const std::string& stored)
{
    return MakeRoot(stored, std::string());
}
