/*
 * Splits a text into markup nodes, one per ScanNode call, starting where the previous node ended.
 * The kind is chosen from the node's first bytes: text, whitespace, start tag, end tag, processing
 * instruction, comment, CDATA, document type, or error. The node's span and, for tags and
 * processing instructions, the name span are recorded. Malformed markup does not stop the scan; it
 * becomes an error node covering its bytes, with up to two error entries, and the next call
 * continues after it. Callers loop until XML_NODE_EOT.
 */
#include "xmlnodetoken.h"

#include <cstring>

#include "xmlpositiontree.h"

// Returned by the scanners when no closing '>' is found before m_length.
static const size_t kNotFound = (size_t)-1;

CXmlNodeToken::CXmlNodeToken(const char* text, size_t length) : m_text(text), m_length(length)
{
}

void CXmlNodeToken::AddError(const char* entry, const char* type, size_t offset)
{
    // Only the first two errors of a node are kept; later ones are dropped, and ScanNode resets
    // the count for each node.
    if (m_errorCount < 2) {
        m_errors[m_errorCount].pEntry = entry;
        m_errors[m_errorCount].pType = type;
        m_errors[m_errorCount].nOffset = (int32_t)offset;
        ++m_errorCount;
    }
}

// Every node ends here. m_next is set to the node's end so the next ScanNode starts right after
// it.
int CXmlNodeToken::Finish(int kind, size_t start, size_t end)
{
    m_kind = kind;
    m_nodeStart = start;
    m_nodeLength = end - start;
    m_next = end;
    return kind;
}

// Offset just past the first '>' at or after from whose preceding bytes are
// before1 (and before2 ahead of it, when not NUL); kNotFound at the end.
size_t CXmlNodeToken::FindMarkEnd(size_t from, char before1, char before2) const
{
    // Callers always start at least two bytes into the node, so the look-back stays inside it. For
    // example, "<?a?>" searched from 2 finds '>' at 4, preceded by '?', and returns 5.
    while (from < m_length) {
        const char* gt = (const char*)memchr(m_text + from, '>', m_length - from);
        if (gt == nullptr)
            return kNotFound;
        size_t pos = (size_t)(gt - m_text);
        if (m_text[pos - 1] == before1 && (before2 == '\0' || m_text[pos - 2] == before2))
            return pos + 1;
        from = pos + 1;
    }
    return kNotFound;
}

// End of a tag with quoted values: just past the first '>' outside quotes.
// In a start tag a quote opens a value only after '=' (a second '=' straight
// after '=' starts an unquoted value); in a declaration any quote does. With
// stopAtLt a '<' ends the scan before it (hitLt set).
size_t CXmlNodeToken::ScanQuotedEnd(size_t i, bool stopAtLt, bool anyQuote, bool& hitLt) const
{
    // expectValue toggles on each '=' and stays set across spaces, so in a= "x>y" the quote opens
    // a value and the inner '>' is skipped. In a==b the second '=' clears it. An unclosed quote
    // gives kNotFound.
    bool expectValue = false;
    hitLt = false;
    while (i < m_length) {
        unsigned char c = (unsigned char)m_text[i];
        if (c == '>')
            return i + 1;
        if (c == '<' && stopAtLt) {
            hitLt = true;
            return i;
        }
        if (c == '=') {
            expectValue = !expectValue;
        } else if (c == '"' || c == '\'') {
            if (expectValue || anyQuote) {
                ++i;
                while (i < m_length && m_text[i] != (char)c) {
                    if (stopAtLt && m_text[i] == '<') {
                        hitLt = true;
                        return i;
                    }
                    ++i;
                }
                if (i >= m_length)
                    return kNotFound;
            }
            expectValue = false;
        } else if (!XmlIsSpace(c)) {
            expectValue = false;
        }
        ++i;
    }
    return kNotFound;
}

// The name runs up to a space, '/', '>' or, for processing instructions, '?'. For example, "<br/>"
// gives "br" and "<?xml?>" gives "xml".
size_t CXmlNodeToken::NameEnd(size_t i, size_t end, bool stopAtQuestion) const
{
    while (i < end) {
        unsigned char c = (unsigned char)m_text[i];
        if (XmlIsSpace(c) || c == '/' || c == '>' || (stopAtQuestion && c == '?'))
            break;
        ++i;
    }
    return i;
}

// Bad markup: the node runs past the next '>' outside quotes, or up to the
// next '<', and carries the entry for the bad byte.
int CXmlNodeToken::ErrorNode(size_t start, const char* entry)
{
    AddError(entry, nullptr, start);
    bool hitLt = false;
    // The '<' stop ends the bad node just before the next markup, so that markup is scanned as its
    // own node.
    size_t end = ScanQuotedEnd(start + 1, true, false, hitLt);
    if (end == kNotFound) {
        AddError("unterminated_tag_syntax", "tag", start);
        end = m_length;
    }
    return Finish(XML_NODE_ERROR, start, end);
}

int CXmlNodeToken::ScanStartTag(size_t start)
{
    bool hitLt = false;
    // Inside a start tag a '<' does not stop the scan; only a '>' outside quoted values ends it.
    size_t end = ScanQuotedEnd(start + 1, false, false, hitLt);
    if (end == kNotFound) {
        AddError("unterminated_tag_syntax", "start_tag", start);
        return Finish(XML_NODE_ERROR, start, m_length);
    }
    // An overlong tag still covers its bytes up to its '>', so scanning resumes after it.
    if (end - start > XML_MAX_START_TAG) {
        // The element index cannot describe it; refusing beats a wrong length.
        AddError("tag_length_syntax", "start_tag", start);
        return Finish(XML_NODE_ERROR, start, end);
    }
    m_nameStart = start + 1;
    m_nameEnd = NameEnd(start + 1, end, false);
    // A '/' just before '>' marks an empty element only after a space, a quote, or directly at the
    // end of the name. "<br/>" qualifies because the name ends at the slash, while in "<a
    // href=x/>" the slash belongs to the unquoted value.
    size_t slash = end - 2;
    if (slash > start + 1 && m_text[slash] == '/') {
        unsigned char before = (unsigned char)m_text[slash - 1];
        if (XmlIsSpace(before) || before == '"' || before == '\'' || slash - 1 == m_nameEnd - 1)
            m_emptyElement = true;
    }
    return Finish(XML_NODE_START_TAG, start, end);
}

// A document type ends at the first '>' outside its inner markup (declarations,
// comments, processing instructions, tags). Bad inner markup is passed over to
// its own '>' unless a '<' comes first, which ends the whole node as an error.
int CXmlNodeToken::ScanDocType(size_t start)
{
    // Starting at start+2 passes over "<!". Bytes such as '[' and ']' are ordinary, so the first
    // '>' outside inner markup closes the node. In "<!DOCTYPE a [<!ENTITY e 'x>y'>]>" the quoted
    // "x>y" is skipped and the final '>' ends the node.
    size_t i = start + 2;
    while (i < m_length) {
        unsigned char c = (unsigned char)m_text[i];
        if (c == '>')
            return Finish(XML_NODE_DOCTYPE, start, i + 1);
        if (c != '<') {
            ++i;
            continue;
        }
        size_t inner = i;
        unsigned char c1 = inner + 1 < m_length ? (unsigned char)m_text[inner + 1] : 0;
        unsigned char c2 = inner + 2 < m_length ? (unsigned char)m_text[inner + 2] : 0;
        unsigned char c3 = inner + 3 < m_length ? (unsigned char)m_text[inner + 3] : 0;
        const char* bad = nullptr;
        size_t end = kNotFound;
        bool hitLt = false;
        if (c1 == '!') {
            if (c2 == '-') {
                if (c3 == '-')
                    end = FindMarkEnd(inner + 4, '-', '-');
                else
                    bad = "comment_tag_syntax";
            } else if (c2 == 'E' || c2 == 'A' || c2 == 'N') {
                // The bytes E, A and N start declarations in which every quote opens a literal.
                end = ScanQuotedEnd(inner + 2, false, true, hitLt);
            } else {
                bad = "doctype_tag_syntax";
            }
        } else if (c1 == '?') {
            end = FindMarkEnd(inner + 2, '?', '\0');
        } else if (c1 == '/') {
            const char* gt = (const char*)memchr(m_text + inner, '>', m_length - inner);
            end = gt ? (size_t)(gt - m_text) + 1 : kNotFound;
        } else if (XmlIsNameStart(c1)) {
            end = ScanQuotedEnd(inner + 1, false, false, hitLt);
        } else {
            bad = "first_tag_syntax";
        }
        // Bad inner markup that reaches its own '>' before any '<' is passed over with no error
        // entry recorded.
        if (bad != nullptr) {
            end = ScanQuotedEnd(inner + 1, true, false, hitLt);
            if (hitLt) {
                AddError(bad, nullptr, inner);
                return Finish(XML_NODE_ERROR, start, end);
            }
        }
        // An inner item that never closes leaves the whole document type unterminated.
        if (end == kNotFound)
            break;
        i = end;
    }
    AddError("unterminated_tag_syntax", "document_type", start);
    return Finish(XML_NODE_ERROR, start, m_length);
}

int CXmlNodeToken::ScanNode()
{
    // The error count and the empty-element flag describe only the current node, so they are reset
    // on each call.
    m_errorCount = 0;
    m_emptyElement = false;
    size_t start = m_next;
    // At the end, an empty EOT node is returned, and calling again keeps returning it.
    if (start >= m_length)
        return Finish(XML_NODE_EOT, m_length, m_length);
    unsigned char c = (unsigned char)m_text[start];
    if (c != '<') {
        const char* lt = (const char*)memchr(m_text + start, '<', m_length - start);
        size_t end = lt ? (size_t)(lt - m_text) : m_length;
        int kind = XML_NODE_TEXT;
        // A text node is whitespace only if every byte up to the next '<' is a space.
        if (XmlIsSpace(c)) {
            size_t i = start;
            while (i < end && XmlIsSpace((unsigned char)m_text[i]))
                ++i;
            if (i == end)
                kind = XML_NODE_WHITESPACE;
        }
        return Finish(kind, start, end);
    }
    unsigned char c1 = start + 1 < m_length ? (unsigned char)m_text[start + 1] : 0;
    unsigned char c2 = start + 2 < m_length ? (unsigned char)m_text[start + 2] : 0;
    unsigned char c3 = start + 3 < m_length ? (unsigned char)m_text[start + 3] : 0;
    // A lone '<' at the end has c1 of 0, so it becomes a first_tag_syntax error that runs to the
    // end of the text.
    if (XmlIsNameStart(c1))
        return ScanStartTag(start);
    if (c1 == '/') {
        // An end tag ends at its first '>', with quotes not taken into account, and is limited to
        // XML_MAX_END_TAG bytes.
        const char* gt = (const char*)memchr(m_text + start, '>', m_length - start);
        if (gt == nullptr) {
            AddError("unterminated_tag_syntax", "end_tag", start);
            return Finish(XML_NODE_ERROR, start, m_length);
        }
        size_t end = (size_t)(gt - m_text) + 1;
        if (end - start > XML_MAX_END_TAG) {
            AddError("tag_length_syntax", "end_tag", start);
            return Finish(XML_NODE_ERROR, start, end);
        }
        m_nameStart = start + 2;
        m_nameEnd = NameEnd(start + 2, end, false);
        return Finish(XML_NODE_END_TAG, start, end);
    }
    if (c1 == '?') {
        size_t end = FindMarkEnd(start + 2, '?', '\0');
        if (end == kNotFound) {
            AddError("unterminated_tag_syntax", "processing_instruction", start);
            return Finish(XML_NODE_ERROR, start, m_length);
        }
        m_nameStart = start + 2;
        m_nameEnd = NameEnd(start + 2, end, true);
        return Finish(XML_NODE_PI, start, end);
    }
    if (c1 != '!')
        return ErrorNode(start, "first_tag_syntax");
    if (c2 == '-') {
        if (c3 != '-')
            return ErrorNode(start, "comment_tag_syntax");
        size_t end = FindMarkEnd(start + 4, '-', '-');
        if (end == kNotFound) {
            AddError("unterminated_tag_syntax", "comment", start);
            return Finish(XML_NODE_ERROR, start, m_length);
        }
        return Finish(XML_NODE_COMMENT, start, end);
    }
    if (c2 == '[') {
        // Only the C after "<![" is checked. The section then ends at the first "]]>".
        if (c3 != 'C')
            return ErrorNode(start, "cdata_section_syntax");
        size_t end = FindMarkEnd(start + 4, ']', ']');
        if (end == kNotFound) {
            AddError("unterminated_tag_syntax", "cdata_section", start);
            return Finish(XML_NODE_ERROR, start, m_length);
        }
        return Finish(XML_NODE_CDATA, start, end);
    }
    if (c2 == 'D')
        return ScanDocType(start);
    return ErrorNode(start, "exclamation_tag_syntax");
}
