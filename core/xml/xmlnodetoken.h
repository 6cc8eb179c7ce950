// Scanner over one XML text: cuts it into nodes (tags, text, comments,
// processing instructions, CDATA sections, document types) without copying,
// and reports bad markup as syntax-error nodes with their diagnostic entries.
#ifndef ORV_XML_XMLNODETOKEN_H
#define ORV_XML_XMLNODETOKEN_H

#include <cstddef>
#include <cstdint>

#define XML_NODE_END_TAG 0
#define XML_NODE_START_TAG 1
#define XML_NODE_TEXT 2
#define XML_NODE_WHITESPACE 4
#define XML_NODE_CDATA 8
#define XML_NODE_PI 16
#define XML_NODE_COMMENT 32
#define XML_NODE_DOCTYPE 64
#define XML_NODE_ERROR (-1)
#define XML_NODE_EOT (-2)

typedef struct {
    const char* pEntry;  // diagnostic entry name
    const char* pType;   // "type" attribute, or null
    int32_t nOffset;
} ST_XML_NODE_ERROR_T, *LPST_XML_NODE_ERROR_T;

static inline bool XmlIsSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

static inline bool XmlIsNameStart(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || c >= 0x61 || c == ':' || c == '_';
}

// A byte that ends a name or an unquoted value inside a tag.
static inline bool XmlIsNameStop(unsigned char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '<':
    case '>':
    case '=':
    case '\\':
    case '/':
    case '?':
    case '!':
    case '"':
    case '\'':
    case ';':
        return true;
    default:
        return false;
    }
}

class CXmlNodeToken
{
public:
    // The scan never reads at or past text + length.
    CXmlNodeToken(const char* text, size_t length);

    // Reads the node at the next offset and moves past it; returns its kind.
    int ScanNode();

    const char* m_text;
    size_t m_length;
    size_t m_next = 0;
    size_t m_nameStart = 0;  // name of the last start tag, end tag or PI target
    size_t m_nameEnd = 0;    // one past its last byte
    int m_kind = XML_NODE_EOT;
    size_t m_nodeStart = 0;
    size_t m_nodeLength = 0;
    bool m_emptyElement = false;
    ST_XML_NODE_ERROR_T m_errors[2];
    int m_errorCount = 0;

private:
    void AddError(const char* entry, const char* type, size_t offset);
    size_t FindMarkEnd(size_t from, char before1, char before2) const;
    size_t ScanQuotedEnd(size_t from, bool stopAtLt, bool anyQuote, bool& hitLt) const;
    size_t NameEnd(size_t from, size_t end, bool stopAtQuestion) const;
    int ScanStartTag(size_t start);
    int ScanDocType(size_t start);
    int ErrorNode(size_t start, const char* entry);
    int Finish(int kind, size_t start, size_t end);
};

#endif
