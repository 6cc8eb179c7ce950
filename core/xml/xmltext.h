// Byte-level readers and writers of XML markup shared by the document and its
// file layer: tag names, attribute search, escaping and character references,
// and the diagnostic entry log.
#ifndef ORV_XML_XMLTEXT_H
#define ORV_XML_XMLTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Where an attribute lies in a start tag; offsets index the scanned text.
typedef struct {
    size_t nNameOffset;
    size_t nNameLength;
    bool bHasEquals;  // written with '='
    bool bHasValue;   // a value token follows the '='
    bool bQuoted;
    size_t nValueOffset;  // value bytes, without quotes
    size_t nValueLength;
    size_t nRangeOffset;  // value token, with its quotes
    size_t nRangeLength;
    size_t nEqualsEnd;     // one past the '='
    size_t nLastTokenEnd;  // end of the last token before the tag closes
} ST_XML_ATTRIBUTE_T, *LPST_XML_ATTRIBUTE_T;

// Tag name of the start tag at text[start, end): leading whitespace skipped,
// up to the first byte that cannot be part of a name; at least one byte.
void XmlElementName(const char* text, size_t start, size_t end, size_t& nameOffset, size_t& nameLength);

// Finds the first attribute called name in text[begin, end), where begin is
// just past the '<' (the first token is the tag name and is passed over).
// True when found; the attribute's value is its own name when it has none.
bool XmlFindAttribute(const char* text, size_t begin, size_t end, const char* name, size_t nameLength, bool ignoreCase,
                      ST_XML_ATTRIBUTE_T& attr);

// Escapes < & > ' and " for a double-quoted attribute value.
std::string XmlEscapeText(const char* text);
// Replaces character references (numeric and named) in bytes[0, length).
std::string XmlUnescapeText(const char* bytes, size_t length);

// Copies at most size - 1 bytes of text into buffer without splitting a UTF-8
// character, always NUL-terminated.
void XmlCopyBounded(const std::string& text, char* buffer, size_t size);

// Appends a diagnostic entry <entry a="v" .../> to log unless the log has
// reached its limit. attrs holds name, value pairs.
void XmlAddResult(std::string& log, const char* entry, const char* const* attrs, size_t pairs);

#define XML_RESULT_LIMIT 1000

#endif
