// Character encodings of XML files: the encoding-name table, UTF-8 decoding and
// detection, and conversion between UTF-8, UTF-16 and the C library's locale
// multibyte encoding.
#ifndef ORV_XML_XMLTEXTCONVERTER_H
#define ORV_XML_XMLTEXTCONVERTER_H

#include <cstddef>
#include <cstdint>

#define XML_CP_LOCALE 0
#define XML_CP_UNKNOWN (-1)
#define XML_CP_UTF16 1200
#define XML_CP_UTF8 65001
#define XML_CP_UTF32 65005

// Code page number of an encoding name: 0 for "", -1 for a name not known.
int32_t GetEncodingCodePage(const char* name);
// True when a text in encoding a must be converted to be read as encoding b:
// both known, different, and one of them UTF-8.
bool NeedsUtf8Conversion(const char* a, const char* b);
// Next code point at cursor, or -1 for a malformed sequence (the cursor then
// moves one byte). Overlong forms and surrogates are accepted.
int32_t DecodeUtf8Char(const unsigned char*& cursor, const unsigned char* end);
// True when the bytes up to count or the first NUL decode as UTF-8.
bool DetectUtf8(const char* bytes, size_t count);
// Writes the code point as UTF-8 (1 to 4 bytes; beyond the Unicode range from
// its low 21 bits) and returns the byte count; out needs room for 4 bytes.
size_t XmlPutUtf8(uint32_t codePoint, char* out);
// What stands for a character the source names but UTF-8 can't carry: half a
// UTF-16 surrogate pair, a reference to a surrogate or beyond U+10FFFF.
const uint32_t kXmlReplacementChar = 0xFFFD;

// One conversion. Sources and targets in UTF-16 are 16-bit units in host
// order; every other encoding is bytes. Run Convert(nullptr) to learn the
// length, then Convert(buffer) with a buffer of that many target units.
class CXmlTextConverter
{
public:
    CXmlTextConverter(const char* target, const char* source, const void* units, size_t length);

    // Result length in target units, or -1 when the pair of encodings is not
    // one this converter handles or the result would not fit 31 bits.
    int32_t Convert(void* output);
    int32_t GetLostCount() const { return m_lost; }

private:
    int32_t Utf16ToUtf8(char* output);
    int32_t LocaleToUtf8(char* output);
    int32_t Utf8ToUtf16(uint16_t* output);
    int32_t Utf8ToLocale(char* output);

    const char* m_target;
    const char* m_source;
    const void* m_units;
    size_t m_length;
    int32_t m_resultLength = 0;
    int32_t m_lost = 0;
};

#endif
