/*
 * Converts text between UTF-8 and either UTF-16 or the C library's current locale encoding.
 * DecodeUtf8Char is the one UTF-8 reader, used by DetectUtf8 and by both UTF-8 source loops, and
 * XmlPutUtf8 is the one writer. Convert picks a loop from the pair of code pages. Each loop only
 * counts when given no buffer, so the same call serves the sizing pass and the writing pass, and
 * it stops with -1 before its result would pass INT32_MAX.
 */
#include "xmltextconverter.h"

#include <climits>
#include <cstring>
#include <cwchar>

// Counts run in int64_t, so adding one more character cannot overflow the check.
static const int64_t kMaxResult = INT32_MAX;

bool NeedsUtf8Conversion(const char* a, const char* b)
{
    int32_t cpA = GetEncodingCodePage(a);
    int32_t cpB = GetEncodingCodePage(b);
    // Only a pair with UTF-8 on exactly one side needs conversion.
    if (cpA == XML_CP_UNKNOWN || cpB == XML_CP_UNKNOWN || cpA == cpB)
        return false;
    return cpA == XML_CP_UTF8 || cpB == XML_CP_UTF8;
}

int32_t DecodeUtf8Char(const unsigned char*& cursor, const unsigned char* end)
{
    if (cursor >= end)
        return -1;
    unsigned lead = *cursor;
    if (lead < 0x80) {
        ++cursor;
        return (int32_t)lead;
    }
    int32_t codePoint;
    int follow;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (lead < 0xE0) {  // a stray continuation byte reads as a two-byte lead
        codePoint = lead & 0x1F;
        follow = 1;
    } else if (lead < 0xF0) {
        codePoint = lead & 0x0F;
        follow = 2;
    } else if (lead < 0xF8) {
        codePoint = lead & 0x07;
        follow = 3;
    } else {
        ++cursor;
        return -1;
    }
    // end - cursor counts the lead too, so the read fails unless follow + 1 bytes remain.
    if (end - cursor <= follow) {
        ++cursor;
        return -1;
    }
    for (int i = 1; i <= follow; ++i) {
        unsigned next = cursor[i];
        // A following byte needs only its top bit set; its low six bits are appended.
        if ((next & 0x80) == 0) {
            // A failure moves past the lead only, so the caller resumes at the next byte.
            ++cursor;
            return -1;
        }
        codePoint = (codePoint << 6) | (int32_t)(next & 0x3F);
    }
    cursor += follow + 1;
    return codePoint;
}

bool DetectUtf8(const char* bytes, size_t count)
{
    const unsigned char* p = (const unsigned char*)bytes;
    // The scan stops at the first NUL, and empty text counts as UTF-8.
    const unsigned char* end = p + strnlen(bytes, count);
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        if (DecodeUtf8Char(p, end) < 0)
            return false;
    }
    return true;
}

size_t XmlPutUtf8(uint32_t c, char* out)
{
    // Example: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
    if (c < 0x80) {
        out[0] = (char)c;
        return 1;
    }
    if (c < 0x800) {
        out[0] = (char)(0xC0 | (c >> 6));
        out[1] = (char)(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = (char)(0xE0 | (c >> 12));
        out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        out[2] = (char)(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | ((c >> 18) & 0x07));
    out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[3] = (char)(0x80 | (c & 0x3F));
    return 4;
}

CXmlTextConverter::CXmlTextConverter(const char* target, const char* source, const void* units, size_t length)
    : m_target(target), m_source(source), m_units(units), m_length(length)
{
}

int32_t CXmlTextConverter::Convert(void* output)
{
    int32_t target = GetEncodingCodePage(m_target);
    int32_t source = GetEncodingCodePage(m_source);
    // m_lost is reset on each call, so the count after the writing pass belongs to that pass
    // alone.
    m_lost = 0;
    // UTF-16 is matched before the general locale branch, which would otherwise take it as a
    // locale encoding. UTF-32, or UTF-8 on both sides, falls through to -1.
    if (target == XML_CP_UTF8 && source == XML_CP_UTF16)
        m_resultLength = Utf16ToUtf8((char*)output);
    else if (target == XML_CP_UTF8 && source != XML_CP_UNKNOWN && source != XML_CP_UTF8 && source != XML_CP_UTF32)
        m_resultLength = LocaleToUtf8((char*)output);
    else if (source == XML_CP_UTF8 && target == XML_CP_UTF16)
        m_resultLength = Utf8ToUtf16((uint16_t*)output);
    else if (source == XML_CP_UTF8 && target != XML_CP_UNKNOWN && target != XML_CP_UTF8 && target != XML_CP_UTF32)
        m_resultLength = Utf8ToLocale((char*)output);
    else
        m_resultLength = -1;
    return m_resultLength;
}

int32_t CXmlTextConverter::Utf16ToUtf8(char* output)
{
    const uint16_t* units = (const uint16_t*)m_units;
    int64_t produced = 0;
    char bytes[4];
    for (size_t i = 0; i < m_length; ++i) {
        uint32_t c = units[i];
        // Example: D83D DE00 gives 0x10000 + ((0x3D << 10) | 0x200) = 0x1F600 and consumes both
        // units. A surrogate in the last unit or before a zero unit becomes '?'.
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (i + 1 >= m_length || units[i + 1] == 0) {
                c = '?';
            } else if (c <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                c = 0x10000 + (((c & 0x3FF) << 10) | (units[i + 1] & 0x3FFu));
                ++i;
            } else {
                // Half a pair has no character of its own; the unit after it
                // is read as itself rather than swallowed.
                c = kXmlReplacementChar;
            }
        }
        size_t n = XmlPutUtf8(c, bytes);
        // The check comes before copying, so the buffer never receives a character that would
        // cross the limit.
        if (produced + (int64_t)n > kMaxResult)
            return -1;
        if (output)
            memcpy(output + produced, bytes, n);
        produced += (int64_t)n;
    }
    return (int32_t)produced;
}

int32_t CXmlTextConverter::LocaleToUtf8(char* output)
{
    const char* p = (const char*)m_units;
    size_t left = m_length;
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    int64_t produced = 0;
    char bytes[4];
    while (left > 0) {
        wchar_t wide = 0;
        // mbrtowc follows the C library's current locale, and its state carries shift sequences
        // from one character to the next.
        size_t used = mbrtowc(&wide, p, left, &state);
        uint32_t c;
        // A return of 0 (a NUL), -1 (invalid) or -2 (incomplete at the end) emits '?' for one byte
        // and resets the state.
        if (used == 0 || used == (size_t)-1 || used == (size_t)-2) {
            memset(&state, 0, sizeof(state));
            c = '?';
            used = 1;
        } else {
            c = (uint32_t)wide;
        }
        p += used;
        left -= used;
        size_t n = XmlPutUtf8(c, bytes);
        if (produced + (int64_t)n > kMaxResult)
            return -1;
        if (output)
            memcpy(output + produced, bytes, n);
        produced += (int64_t)n;
    }
    return (int32_t)produced;
}

int32_t CXmlTextConverter::Utf8ToUtf16(uint16_t* output)
{
    const unsigned char* p = (const unsigned char*)m_units;
    const unsigned char* end = p + m_length;
    int64_t produced = 0;
    while (p < end) {
        int32_t c = DecodeUtf8Char(p, end);
        if (c < 0)
            c = '?';
        uint16_t units[2];
        int n = 1;
        // Example: U+1F600 becomes D83D DE00.
        if (c < 0x10000) {
            units[0] = (uint16_t)c;
        } else {
            units[0] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
            units[1] = (uint16_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
            n = 2;
        }
        // Here produced counts 16-bit units, not bytes.
        if (produced + n > kMaxResult)
            return -1;
        if (output)
            memcpy(output + produced, units, sizeof(uint16_t) * n);
        produced += n;
    }
    return (int32_t)produced;
}

int32_t CXmlTextConverter::Utf8ToLocale(char* output)
{
    const unsigned char* p = (const unsigned char*)m_units;
    const unsigned char* end = p + m_length;
    mbstate_t state;
    memset(&state, 0, sizeof(state));
    int64_t produced = 0;
    // wcrtomb writes at most MB_LEN_MAX bytes.
    char bytes[MB_LEN_MAX];
    while (p < end) {
        int32_t c = DecodeUtf8Char(p, end);
        size_t n;
        // Malformed input becomes '?' without counting as lost; m_lost counts only characters the
        // locale cannot hold.
        if (c < 0) {
            bytes[0] = '?';
            n = 1;
        } else if (c > 0xFFFF) {
            bytes[0] = '?';
            n = 1;
            ++m_lost;
        } else {
            n = wcrtomb(bytes, (wchar_t)c, &state);
            if (n == (size_t)-1) {
                memset(&state, 0, sizeof(state));
                bytes[0] = '?';
                n = 1;
                ++m_lost;
            }
        }
        if (produced + (int64_t)n > kMaxResult)
            return -1;
        if (output)
            memcpy(output + produced, bytes, n);
        produced += (int64_t)n;
    }
    return (int32_t)produced;
}
