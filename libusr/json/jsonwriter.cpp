// Compact and formatted output. The tree is walked with a stack of open
// containers rather than by recursion, so any depth can be written compact.
#include "jsonwriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "jsonparser.h"

namespace {

const char HEX_DIGITS[] = "0123456789ABCDEF";

void NewLine(uint32_t level, std::string& out)
{
    out += '\n';
    out.append(level, '\t');
}

void AppendU16(std::string& out, unsigned long unit)
{
    out += "\\u";
    out += HEX_DIGITS[(unit >> 12) & 0xF];
    out += HEX_DIGITS[(unit >> 8) & 0xF];
    out += HEX_DIGITS[(unit >> 4) & 0xF];
    out += HEX_DIGITS[unit & 0xF];
}

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at s[0] (lead byte 0x80 or more)
// and its code point, or 0 when the byte does not start one.
size_t Utf8Sequence(const unsigned char* s, size_t left, unsigned long* cp)
{
    // Lead bytes C0, C1 and F5 upward never match, nor does a sequence cut short by left. For C3
    // A9 the code point is (0x03 << 6) | 0x29 = 0xE9.
    unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && IsContinuation(s[1])) {
        *cp = ((c & 0x1Ful) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && IsContinuation(s[1]) && IsContinuation(s[2])) {
        if ((c == 0xE0 && s[1] < 0xA0) || (c == 0xED && s[1] > 0x9F))
            return 0;  // overlong, or a surrogate
        *cp = ((c & 0x0Ful) << 12) | ((s[1] & 0x3Ful) << 6) | (s[2] & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && IsContinuation(s[1]) && IsContinuation(s[2]) && IsContinuation(s[3])) {
        if ((c == 0xF0 && s[1] < 0x90) || (c == 0xF4 && s[1] > 0x8F))
            return 0;  // overlong, or beyond U+10FFFF
        *cp = ((c & 0x07ul) << 18) | ((s[1] & 0x3Ful) << 12) | ((s[2] & 0x3Ful) << 6) | (s[3] & 0x3F);
        return 4;
    }
    return 0;
}

// Writes a node's name and value (a container only its opening bracket, or
// both brackets when it has no children). True when the children follow.
bool WriteBody(CJsonNodeData* data, uint32_t level, bool omitName, std::string& out)
{
    // In compact output an unexpanded record is copied from its stored text, children included, so
    // nothing beneath it is walked.
    bool compact = level == JSON_LEVEL_COMPACT;
    if (compact && !data->expanded) {
        if (!omitName) {
            out += '"';
            JsonEscape(data->name, data->nameEscaped, out);
            out += "\":";
        }
        std::string_view stored = data->StoredText();
        out.append(stored.data(), stored.size());
        return false;
    }
    if (!omitName) {
        out += '"';
        JsonEscape(data->name, data->nameEscaped, out);
        out += compact ? "\":" : "\" : ";
    }
    switch (data->type) {
    case JSON_TYPE_ARRAY:
    case JSON_TYPE_OBJECT: {
        bool array = data->type == JSON_TYPE_ARRAY;
        // Children are filled before being counted. An empty container is closed here at once, so
        // it never goes on the writer's stack.
        JsonExpandRecord(data);
        out += array ? '[' : '{';
        if (data->children && data->children->count > 0)
            return true;
        out += array ? ']' : '}';
        return false;
    }
    case JSON_TYPE_NUMBER:
        if (!data->expanded) {
            std::string_view stored = data->StoredText();
            out.append(stored.data(), stored.size());
            return false;
        }
        out += data->text;
        return false;
    case JSON_TYPE_NULL:
    case JSON_TYPE_BOOL:
        out += data->text;
        return false;
    // Any other type is written quoted and escaped once expanded, or as its stored text before.
    default:
        if (data->expanded) {
            out += '"';
            JsonEscape(data->text, data->textEscaped, out);
            out += '"';
        } else {
            std::string_view stored = data->StoredText();
            out.append(stored.data(), stored.size());
        }
        return false;
    }
}

// next is the index of the child to write next; closer is written once next reaches the child
// count.
struct COpenContainer {
    CJsonNodeData* data;
    uint32_t next;
    uint32_t level;
    char closer;
};

}  // namespace

// Writes the root's body, then each loop pass either writes one child of the top container,
// pushing the child if it has children of its own, or closes the top. Array elements carry no
// names because omitName comes from the parent's closer.
void JsonWriteNode(const CJsonNode& node, uint32_t level, bool omitName, std::string& out)
{
    CJsonNodeData* root = node.Data();
    if (level != JSON_LEVEL_COMPACT && !root->comment.empty())
        JsonWriteComment(root->comment, level, out);
    char rootCloser = root->type == JSON_TYPE_ARRAY ? ']' : '}';
    if (!WriteBody(root, level, omitName, out))
        return;
    std::vector<COpenContainer> open(1, COpenContainer{root, 0, level, rootCloser});
    while (!open.empty()) {
        // top is not used after push_back, which may move the vector's elements.
        COpenContainer& top = open.back();
        CJsonChildList* list = top.data->children;
        if (top.next >= list->count) {
            if (top.level != JSON_LEVEL_COMPACT)
                NewLine(top.level, out);
            out += top.closer;
            open.pop_back();
            continue;
        }
        CJsonNodeData* child = list->items[top.next]->Data();
        if (top.next > 0)
            out += ',';
        ++top.next;
        // Compact output passes JSON_LEVEL_COMPACT down unchanged and drops comments; formatted
        // output indents one tab per level and writes each child's comment above it.
        uint32_t childLevel = top.level == JSON_LEVEL_COMPACT ? JSON_LEVEL_COMPACT : top.level + 1;
        if (childLevel != JSON_LEVEL_COMPACT) {
            NewLine(childLevel, out);
            if (!child->comment.empty())
                JsonWriteComment(child->comment, childLevel, out);
        }
        char closer = child->type == JSON_TYPE_ARRAY ? ']' : '}';
        // Only formatted output is limited: a container at JSON_FORMATTED_DEPTH_MAX or deeper
        // throws, while scalars at that level are still written.
        if (childLevel != JSON_LEVEL_COMPACT && childLevel >= JSON_FORMATTED_DEPTH_MAX &&
            (child->type == JSON_TYPE_ARRAY || child->type == JSON_TYPE_OBJECT))
            throw std::length_error("JSON document nested too deeply for formatted output");
        if (WriteBody(child, childLevel, top.closer == ']', out))
            open.push_back(COpenContainer{child, 0, childLevel, closer});
    }
}

void JsonWriteComment(const std::string& comment, uint32_t level, std::string& out)
{
    NewLine(level, out);
    if (comment.find('\n') == std::string::npos) {
        out += "//";
        out += comment;
        NewLine(level, out);
        return;
    }
    out += "/*";
    NewLine(level + 1, out);
    size_t start = 0;
    while (true) {
        size_t feed = comment.find('\n', start);
        if (feed == std::string::npos) {
            out.append(comment, start, std::string::npos);
            NewLine(level, out);
            break;
        }
        // Only a carriage return just before a feed is dropped; one ending the comment is kept.
        size_t end = feed > start && comment[feed - 1] == '\r' ? feed - 1 : feed;
        out.append(comment, start, end - start);
        NewLine(level + 1, out);
        start = feed + 1;
    }
    out += "*/";
    NewLine(level, out);
}

void JsonEscape(const std::string& bytes, bool escaped, std::string& out)
{
    if (!escaped) {
        out += bytes;
        return;
    }
    const unsigned char* s = (const unsigned char*)bytes.data();
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        size_t plain = i;
        while (plain < n && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '/' &&
               s[plain] != '\\')
            ++plain;
        out.append((const char*)s + i, plain - i);
        i = plain;
        if (i >= n)
            break;
        unsigned char c = s[i];
        switch (c) {
        case 0x08:
            out += "\\b";
            break;
        case 0x09:
            out += "\\t";
            break;
        case 0x0A:
            out += "\\n";
            break;
        case 0x0C:
            out += "\\f";
            break;
        case 0x0D:
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '/':
            out += "\\/";
            break;
        case '\\':
            out += "\\\\";
            break;
        default: {
            unsigned long cp = 0;
            size_t length = c >= 0x80 ? Utf8Sequence(s + i, n - i, &cp) : 0;
            if (length == 0) {
                AppendU16(out, c);
            } else if (cp < 0x10000) {
                AppendU16(out, cp);
                i += length - 1;
            } else {
                cp -= 0x10000;
                AppendU16(out, 0xD800 + (cp >> 10));
                AppendU16(out, 0xDC00 + (cp & 0x3FF));
                i += length - 1;
            }
            break;
        }
        }
        // Together with the length - 1 added above, this moves past the whole sequence.
        ++i;
    }
}

std::string JsonNumberText(double x)
{
    // NaN and infinities have no JSON spelling and become null.
    if (std::isnan(x) || std::isinf(x))
        return "null";
    // Values this close to an integer are written as that integer.
    if (x > -9223372036854775808.0 && x < 9223372036854775808.0) {
        // The cast truncates toward zero, so 3.000001 gives 3 and -3.000001 gives -3, but 2.999999
        // truncates to 2, leaves d at 0.999999 and goes on.
        long long t = (long long)x;
        double d = x - (double)t;
        if ((x > (double)t && d < 0.00001) || (x <= (double)t && d > -0.00001))
            return std::to_string(t);
    }
    char buffer[63];
    // Six decimals, then trailing zeros and a bare dot trimmed: 12.25 prints as 12.250000 and ends
    // as 12.25, and 0.0000123 rounds to 0.000012.
    int length = snprintf(buffer, sizeof(buffer), "%Lf", (long double)x);
    if (length < 0 || length > 62) {
        // The six-decimal text would be cut short: the shortest text that
        // reads back as the same value.
        for (int precision = 1; precision <= 17; ++precision) {
            // Seventeen significant digits always read back as the same double, so the loop ends
            // with a round-tripping text at the latest.
            snprintf(buffer, sizeof(buffer), "%.*g", precision, x);
            if (strtod(buffer, nullptr) == x)
                break;
        }
        return buffer;
    }
    std::string text(buffer, (size_t)length);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

std::string JsonIntText(int32_t i)
{
    return std::to_string(i);
}

std::string CJsonNode::WriteCompact() const
{
    std::string out;
    out.reserve(1024);
    // The root is written without a name; the reserve only spares early reallocations.
    JsonWriteNode(*this, JSON_LEVEL_COMPACT, true, out);
    return out;
}

std::string CJsonNode::WriteFormatted() const
{
    std::string out;
    out.reserve(2048);
    // Level 0 puts the root's children one tab in.
    JsonWriteNode(*this, 0, true, out);
    return out;
}
