/*
 * Byte-level helpers that work on offsets into raw XML text rather than on copies. Tag-name and
 * attribute lookup walk a start tag token by token. Escaping and reference decoding move strings
 * into and out of markup, with decoded references written as UTF-8. Bounded copying and the result
 * log write the outcome.
 */
#include "xmltext.h"

#include <cstring>

#include "xmlentities.h"
#include "xmlnodetoken.h"
#include "xmltextconverter.h"

void XmlElementName(const char* text, size_t start, size_t end, size_t& nameOffset, size_t& nameLength)
{
    // text[start] is passed over as the '<', and the name begins at the first non-space byte after
    // it. Example: "< x y>" gives offset 2 and length 1.
    size_t i = start + 1;
    while (i < end && XmlIsSpace((unsigned char)text[i]))
        ++i;
    nameOffset = i;
    if (i >= end) {
        nameLength = 0;
        return;
    }
    // The first byte is taken even if it is a stop byte, so any non-space remainder yields a name
    // of at least one byte.
    size_t j = i + 1;
    while (j < end && !XmlIsNameStop((unsigned char)text[j]))
        ++j;
    nameLength = j - i;
}

static bool SameBytes(const char* a, const char* b, size_t n, bool ignoreCase)
{
    if (!ignoreCase)
        return memcmp(a, b, n) == 0;
    // Only ASCII A-Z is folded; bytes at or above 0x80 must match exactly.
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = (unsigned char)a[i];
        unsigned char y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Example: in <a href="x" b> with begin 1 and name "b", the tag name a is passed over and href and
// its value are skipped. Then b matches, the peek finds no '=', and '>' ends the walk, so b's
// value is its own name.
bool XmlFindAttribute(const char* text, size_t begin, size_t end, const char* name, size_t nameLength, bool ignoreCase,
                      ST_XML_ATTRIBUTE_T& attr)
{
    memset(&attr, 0, sizeof(attr));
    attr.nLastTokenEnd = begin;
    bool first = true;         // the tag name comes first and is passed over
    bool lastWasName = false;  // an '=' now would start a value
    bool afterEquals = false;  // the next token is a value
    bool pending = false;      // the requested name was the last name seen
    size_t i = begin;
    while (true) {
        while (i < end && XmlIsSpace((unsigned char)text[i]))
            ++i;
        if (i >= end)
            break;
        unsigned char c = (unsigned char)text[i];
        size_t tokenEnd;
        bool quoted = false;
        if (c == '"' || c == '\'') {
            const char* close = (const char*)memchr(text + i + 1, c, end - i - 1);
            // An unclosed quote never swallows the tag's own '>'.
            tokenEnd = close ? (size_t)(close - text) + 1 : (text[end - 1] == '>' ? end - 1 : end);
            if (tokenEnd <= i)
                tokenEnd = i + 1;
            quoted = true;
        } else {
            // An unquoted token runs up to a space or '>', and outside a value also up to '=', '/'
            // or '?', so href=a/b keeps a/b as one value.
            tokenEnd = i;
            while (tokenEnd < end) {
                unsigned char b = (unsigned char)text[tokenEnd];
                if (XmlIsSpace(b) || b == '>')
                    break;
                if (!afterEquals && (b == '=' || b == '/' || b == '?'))
                    break;
                ++tokenEnd;
            }
            // Each token consumes at least one byte, so the loop always ends.
            if (tokenEnd == i)
                tokenEnd = i + 1;
        }
        // '>' always ends the tag; '/' or '?' ends it only where a name could stand, as in "/>" or
        // "?>".
        bool closes = !quoted && (c == '>' || (!afterEquals && (c == '/' || c == '?')));
        if (closes)
            break;
        // A value belongs to the requested attribute only when that name was the last token before
        // its '='; values of other attributes are stepped over.
        if (afterEquals) {
            afterEquals = false;
            if (pending) {
                attr.bHasValue = true;
                attr.bQuoted = quoted;
                attr.nRangeOffset = i;
                attr.nRangeLength = tokenEnd - i;
                attr.nValueOffset = quoted ? i + 1 : i;
                size_t valueEnd = tokenEnd;
                // The closing quote is stripped only if the token ends with the same quote; an
                // unclosed one keeps its bytes up to the tag end. Example: "ab" in quotes gives
                // value length 2 and range length 4.
                if (quoted && tokenEnd > i + 1 && (unsigned char)text[tokenEnd - 1] == c)
                    --valueEnd;
                attr.nValueLength = valueEnd - attr.nValueOffset;
                return true;
            }
        } else if (!quoted && c == '=') {
            if (lastWasName)
                afterEquals = true;
            lastWasName = false;
        } else if (pending) {
            break;  // the name stands without a value
        } else if (quoted) {
            lastWasName = false;
        } else {
            if (!first && tokenEnd - i == nameLength && SameBytes(text + i, name, nameLength, ignoreCase)) {
                pending = true;
                attr.nNameOffset = i;
                attr.nNameLength = nameLength;
                // Peek for its '=' so an edit knows where a value would go.
                size_t k = tokenEnd;
                while (k < end && XmlIsSpace((unsigned char)text[k]))
                    ++k;
                if (k < end && text[k] == '=') {
                    attr.bHasEquals = true;
                    attr.nEqualsEnd = k + 1;
                }
            }
            first = false;
            lastWasName = true;
        }
        // Kept for every token so an edit can append after the last attribute.
        attr.nLastTokenEnd = tokenEnd;
        i = tokenEnd;
    }
    if (!pending)
        return false;
    if (attr.bHasEquals) {
        // "NAME=" closed by the tag: an empty value right after the '='.
        attr.nValueOffset = attr.nEqualsEnd;
        attr.nValueLength = 0;
    } else {
        attr.nValueOffset = attr.nNameOffset;
        attr.nValueLength = attr.nNameLength;
    }
    return true;
}

std::string XmlEscapeText(const char* text)
{
    // A null text gives an empty string; the reserve leaves about a tenth more room for the
    // entities.
    std::string out;
    if (text == nullptr)
        return out;
    size_t length = strlen(text);
    out.reserve(length + length / 10 + 7);
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Code point of a numeric reference body ("#65", "#x41"); 0 when there are no
// digits or the number does not fit 32 bits.
static uint32_t NumericReference(const char* body, size_t length)
{
    // body[0] is '#'. Digits stop at the first non-digit, so "#12z" reads 12 and "#x" reads 0.
    // Example: "#x41" gives 65.
    size_t i = 1;
    unsigned base = 10;
    if (length > 1 && (body[1] == 'x' || body[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t value = 0;
    for (; i < length; ++i) {
        unsigned char c = (unsigned char)body[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * base + digit;
        if (value > 0xFFFFFFFFu)
            return 0;
    }
    return (uint32_t)value;
}

std::string XmlUnescapeText(const char* bytes, size_t length)
{
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        const char* amp = (const char*)memchr(bytes + i, '&', length - i);
        if (amp == nullptr) {
            out.append(bytes + i, length - i);
            break;
        }
        size_t at = (size_t)(amp - bytes);
        out.append(bytes + i, at - i);
        i = at + 1;
        size_t semi = 0;
        // The ';' must fall within nine bytes after the '&', with no byte of 0x80 or above before
        // it. Otherwise the '&' is copied literally and scanning resumes right after it.
        for (size_t j = at + 1; j < length && j <= at + 9; ++j) {
            unsigned char c = (unsigned char)bytes[j];
            if (c == ';') {
                semi = j;
                break;
            }
            if (c >= 0x80)
                break;
        }
        if (semi == 0) {
            out += '&';
            continue;
        }
        const char* body = bytes + at + 1;
        size_t bodyLength = semi - at - 1;
        uint32_t codePoint = 0;
        if (bodyLength > 0 && body[0] == '#')
            codePoint = NumericReference(body, bodyLength);
        else
            codePoint = XmlLookupEntity(body, bodyLength);
        // A zero result leaves the '&' literal, and the body is then copied as plain text. It
        // comes from a numeric body with no digits, a value of zero or one out of range, or a name
        // lookup that returns 0.
        if (codePoint == 0) {
            out += '&';
            continue;
        }
        // A surrogate or a number beyond Unicode has no UTF-8 form; writing
        // it anyway would hand names on to the SDT and NIT that no receiver
        // can show.
        if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
            codePoint = kXmlReplacementChar;
        char utf8[4];
        out.append(utf8, XmlPutUtf8(codePoint, utf8));
        // Scanning resumes after the ';', so "&#38;lt;" decodes once, to "&lt;".
        i = semi + 1;
    }
    return out;
}

void XmlCopyBounded(const std::string& text, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t n = text.size();
    // Example: size 4 and the text "ab" followed by a three-byte character. n starts at 3, which
    // is a continuation byte, and backs off to 2, so only "ab" is copied.
    if (n > size - 1) {
        n = size - 1;
        // Back off to the lead byte so the field never ends in half a character.
        while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80)
            --n;
    }
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

void XmlAddResult(std::string& log, const char* entry, const char* const* attrs, size_t pairs)
{
    // The limit is checked only before an entry, so the last entry may carry the log past it but
    // is never cut off.
    if (log.size() >= XML_RESULT_LIMIT)
        return;
    log += '<';
    log += entry;
    for (size_t i = 0; i < pairs; ++i) {
        log += ' ';
        log += attrs[2 * i];
        log += "=\"";
        log += XmlEscapeText(attrs[2 * i + 1]);
        log += '"';
    }
    log += "/>";
}
