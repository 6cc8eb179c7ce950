/*
 * Keeps an XML document as one text plus a flat array of element records that point into it by
 * offset and length. The records are linked as a tree by parent, first-child, next and prev
 * indices, and record 0 stands for the document. Parsing builds the records in one pass, repairs
 * unended tags, skips stray end tags and notes each problem as a result entry. A cursor of parent,
 * current and child records drives both reading and editing. Edits splice bytes into the text,
 * then move the offsets of every later record and grow every ancestor. Files are read and written
 * through the file context, which also supplies the encoding flags kept between a load and a save.
 */
#include "xmldocument.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "xmlfilecontext.h"
#include "xmlnodetoken.h"
#include "xmltext.h"

namespace {

// Longest text the 32-bit offsets of the element index can describe.
const size_t kMaxText = INT32_MAX - 1;
// Below this depth a mismatched end tag is looked up by walking the open tags;
// deeper documents get a name index so stray end tags stay cheap.
const size_t kLinearSearchDepth = 64;

// An open element on the parse stack: its record, and where its name lies in the parsed text, so
// end tags are compared without copying names.
struct ST_XML_OPEN_T {
    int32_t nRecord;
    uint32_t nNameOffset;
    uint32_t nNameLength;
};

// Length of the name the parser matches end tags against: from after '<' up to
// the first whitespace, '/' or '>'.
size_t TagNameLength(const std::string& text, size_t start, size_t end)
{
    // Example: for "<PROG ID=1>", i stops at the space after "PROG" and 4 is returned.
    size_t i = start + 1;
    while (i < end) {
        unsigned char c = (unsigned char)text[i];
        if (XmlIsSpace(c) || c == '/' || c == '>')
            break;
        ++i;
    }
    return i - start - 1;
}

std::string ToDecimal(long long value)
{
    // 24 bytes hold any long long in decimal: at most 19 digits, a sign and the NUL.
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%lld", value);
    return buffer;
}

}  // namespace

CXmlDocument::CXmlDocument() = default;

CXmlDocument::~CXmlDocument() = default;

bool CXmlDocument::SetDocumentText(const char* text)
{
    // A null text goes to the two-argument form, which clears the text and releases the records
    // before parsing nothing.
    if (text == nullptr)
        return SetDocumentText(nullptr, 0);
    return SetDocumentText(text, strlen(text));
}

bool CXmlDocument::SetDocumentText(const char* text, size_t length)
{
    if (text == nullptr) {
        m_text.clear();
        m_tree.Release();
    } else {
        // The length stops at the first NUL, so the document ends there; a text longer than
        // kMaxText is loaded as empty and so is never well formed.
        length = strnlen(text, length);
        if (length > kMaxText)
            length = 0;  // too large to index: treated as no document
        m_text.assign(text, length);
    }
    // Results of an earlier load or edit are dropped here; ParseDocument adds fresh ones.
    m_result.clear();
    return ParseDocument();
}

bool CXmlDocument::IsWellFormed() const
{
    // Well formed means that records exist, that no parse step set the ill-formed flag on record
    // 0, and that record 0 has exactly one child, the root.
    if (m_tree.GetCount() == 0)
        return false;
    const CXmlElementRecord& doc = m_tree.At(0);
    if (doc.nFlags & XML_ELEM_ILLFORMED)
        return false;
    if (doc.nFirstChild == 0)
        return false;
    return m_tree.At(doc.nFirstChild).nNext == 0;
}

int32_t CXmlDocument::NewRecord()
{
    // Hands out the next unused index; when the array is full it grows by half again plus one.
    // Example: index 10 at count 10 asks for 16.
    int32_t index = m_nextRecord;
    if (index >= m_tree.GetCount())
        m_tree.Grow(index + index / 2 + 1);
    ++m_nextRecord;
    return index;
}

bool CXmlDocument::ParseDocument()
{
    // Every parse starts over at record 1, and record 0 is zeroed to stand for the document. The
    // first Grow asks for about one record per 64 bytes of text, plus 8.
    m_parent = m_current = m_child = 0;
    m_currentIsElement = false;
    m_nextRecord = 1;
    m_tree.Grow((int32_t)(m_text.size() / 64) + 8);
    memset(&m_tree.At(0), 0, sizeof(CXmlElementRecord));
    // An empty text leaves record 0 without a child and returns false without adding any result
    // entry.
    if (m_text.empty())
        return false;
    int32_t first = ParseElements(0, m_text.data(), m_text.size());
    // Record 0 spans the whole text, whatever was parsed.
    m_tree.At(0).nLength = (int32_t)m_text.size();
    if (first == 0) {
        AddResult("no_root_element", nullptr, 0);
    } else {
        m_tree.At(0).nFirstChild = first;
        if (m_tree.At(first).nNext != 0)
            AddResult("root_has_sibling", nullptr, 0);
    }
    // The cursor is reset after parsing, so navigation starts above the root: NextElement then
    // searches record 0's children.
    m_parent = m_current = m_child = 0;
    m_currentIsElement = false;
    return IsWellFormed();
}

void CXmlDocument::AddResult(const char* entry, const char* const* attrs, size_t pairs)
{
    XmlAddResult(m_result, entry, attrs, pairs);
}

void CXmlDocument::AddScanResult(const CXmlNodeToken& token)
{
    // Each scan error becomes one result entry; the type attribute is added only when the scanner
    // gave one.
    for (int i = 0; i < token.m_errorCount; ++i) {
        const ST_XML_NODE_ERROR_T& error = token.m_errors[i];
        std::string offset = ToDecimal(error.nOffset);
        if (error.pType != nullptr) {
            const char* attrs[] = {"type", error.pType, "offset", offset.c_str()};
            AddResult(error.pEntry, attrs, 2);
        } else {
            const char* attrs[] = {"offset", offset.c_str()};
            AddResult(error.pEntry, attrs, 1);
        }
    }
}

// Builds the records of every element in text under root. Elements whose end
// tag never comes are repaired as unended: their children move up to the
// element that does close (or to root at the end of the text). Each repair
// batch re-links the lists once and re-parents each moved child once, so a
// document nested arbitrarily deep is handled in linear time without recursion.
int32_t CXmlDocument::ParseElements(int32_t root, const char* text, size_t length)
{
    // token walks the text node by node; stack holds the open elements, innermost last. nameIndex
    // maps a name to the stack depths holding it and is built only once a lookup goes past
    // kLinearSearchDepth. open is the record new elements attach to, and first is the first
    // top-level element, which is returned (0 when there is none).
    CXmlNodeToken token(text, length);
    std::vector<ST_XML_OPEN_T> stack;
    stack.reserve(7);
    std::unordered_map<std::string_view, std::vector<uint32_t>> nameIndex;
    bool indexed = false;
    int32_t open = root;
    int32_t first = 0;

    auto nameOf = [text](const ST_XML_OPEN_T& entry) {
        return std::string_view(text + entry.nNameOffset, entry.nNameLength);
    };
    // Keeps nameIndex in step with the stack: the depth being removed is always the last one
    // pushed for its name.
    auto pop = [&]() {
        if (indexed)
            nameIndex[nameOf(stack.back())].pop_back();
        stack.pop_back();
    };
    // Repairs the open elements stack[keep..top] as unended (innermost first
    // in the entries); their children, gathered level by level, end up under
    // target directly after the outermost of them.
    auto repair = [&](size_t keep, int32_t target, size_t offset2) {
        m_tree.At(root).nFlags |= XML_ELEM_ILLFORMED;
        std::string offset2Text = ToDecimal((long long)offset2);
        // Each repaired element ends right after its start tag and gets no end tag, so its span no
        // longer covers the children.
        for (size_t i = stack.size(); i-- > keep;) {
            CXmlElementRecord& element = m_tree.At(stack[i].nRecord);
            element.nFlags |= XML_ELEM_UNENDED;
            element.nLength = element.StartTagLength();
            element.SetEndTagLength(0);
            // Result entries stop at XML_RESULT_LIMIT, so a badly broken text cannot grow the
            // result without bound; the records are still repaired.
            if (m_result.size() < XML_RESULT_LIMIT) {
                std::string name(nameOf(stack[i]));
                std::string offset = ToDecimal(element.nStart);
                const char* attrs[] = {"tagname",      name.c_str(), "offset",
                                       offset.c_str(), "offset2",    offset2Text.c_str()};
                AddResult("unended_start_tag", attrs, 3);
            }
        }
        // The children of each repaired level are spliced onto the end of target's list, outermost
        // level first, and each moved child gets target as its parent. target always already holds
        // the outermost repaired element, so its list is never empty here. Example:
        // "<A><B><C/><D/>" at the end of the text leaves root with A, B, C, D in that order.
        for (size_t i = keep; i < stack.size(); ++i) {
            CXmlElementRecord& element = m_tree.At(stack[i].nRecord);
            int32_t child = element.nFirstChild;
            if (child == 0)
                continue;
            element.nFirstChild = 0;
            int32_t lastMoved = m_tree.At(child).nPrev;
            for (int32_t c = child; c != 0; c = m_tree.At(c).nNext)
                m_tree.At(c).nParent = target;
            CXmlElementRecord& parent = m_tree.At(target);
            int32_t last = m_tree.At(parent.nFirstChild).nPrev;
            m_tree.At(last).nNext = child;
            m_tree.At(child).nPrev = last;
            m_tree.At(parent.nFirstChild).nPrev = lastMoved;
        }
        while (stack.size() > keep)
            pop();
        // Later nodes attach to target.
        open = target;
    };

    while (true) {
        int kind = token.ScanNode();
        if (kind == XML_NODE_EOT) {
            // Elements still open at the end of the text are repaired under root, with offset2 set
            // to the text's length.
            if (!stack.empty())
                repair(0, root, length);
            break;
        }
        if (kind == XML_NODE_START_TAG) {
            int32_t index = NewRecord();
            CXmlElementRecord& element = m_tree.At(index);
            element.nStart = (int32_t)token.m_nodeStart;
            element.nLength = 0;
            element.nTagLengths = 0;
            element.SetStartTagLength((int32_t)token.m_nodeLength);
            element.nFlags = 0;
            element.nParent = open;
            element.nFirstChild = 0;
            element.nNext = 0;
            CXmlElementRecord& parent = m_tree.At(open);
            // The first child's nPrev names the last child (itself when it is alone), so appending
            // takes constant time; the last child's nNext is 0.
            if (parent.nFirstChild == 0) {
                parent.nFirstChild = index;
                element.nPrev = index;
            } else {
                CXmlElementRecord& firstChild = m_tree.At(parent.nFirstChild);
                int32_t last = firstChild.nPrev;
                m_tree.At(last).nNext = index;
                element.nPrev = last;
                firstChild.nPrev = index;
            }
            if (first == 0)
                first = index;
            // A self-closing element is complete at once and is never pushed.
            if (token.m_emptyElement) {
                element.nLength = (int32_t)token.m_nodeLength;
            } else {
                ST_XML_OPEN_T entry = {index, (uint32_t)token.m_nameStart,
                                       (uint32_t)(token.m_nameEnd - token.m_nameStart)};
                stack.push_back(entry);
                if (indexed)
                    nameIndex[nameOf(entry)].push_back((uint32_t)stack.size() - 1);
                open = index;
            }
        } else if (kind == XML_NODE_END_TAG) {
            std::string_view name(text + token.m_nameStart, token.m_nameEnd - token.m_nameStart);
            size_t match = SIZE_MAX;
            // Matching the innermost open tag is the common case. Otherwise up to
            // kLinearSearchDepth open tags are scanned from the inside out; if none matches and
            // the stack is deeper than that, the name index is built from the whole stack and used
            // from then on.
            if (!stack.empty() && nameOf(stack.back()) == name) {
                match = stack.size() - 1;
            } else if (!indexed) {
                size_t steps = 0;
                for (size_t i = stack.size(); i-- > 0 && steps < kLinearSearchDepth; ++steps) {
                    if (nameOf(stack[i]) == name) {
                        match = i;
                        break;
                    }
                }
                if (match == SIZE_MAX && stack.size() > kLinearSearchDepth) {
                    for (size_t i = 0; i < stack.size(); ++i)
                        nameIndex[nameOf(stack[i])].push_back((uint32_t)i);
                    indexed = true;
                }
            }
            // The index gives the innermost open element of that name, which is the last depth
            // pushed for it.
            if (match == SIZE_MAX && indexed) {
                auto found = nameIndex.find(name);
                if (found != nameIndex.end() && !found->second.empty())
                    match = found->second.back();
            }
            // An end tag with no open element of its name is reported and dropped, and the open
            // elements stay open.
            if (match == SIZE_MAX) {
                m_tree.At(root).nFlags |= XML_ELEM_ILLFORMED;
                if (m_result.size() < XML_RESULT_LIMIT) {
                    std::string tagName(name);
                    std::string offset = ToDecimal((long long)token.m_nodeStart);
                    const char* attrs[] = {"tagname", tagName.c_str(), "offset", offset.c_str()};
                    AddResult("lone_end_tag", attrs, 2);
                }
                continue;
            }
            int32_t closing = stack[match].nRecord;
            // Open elements inside the match did not close: they are repaired under the closing
            // element, with offset2 just past the '<' of this end tag.
            if (match + 1 < stack.size())
                repair(match + 1, closing, token.m_nodeStart + 1);
            CXmlElementRecord& element = m_tree.At(closing);
            // The element spans from its '<' through the end of its end tag.
            element.nLength = (int32_t)(token.m_nodeStart + token.m_nodeLength) - element.nStart;
            element.SetEndTagLength((int32_t)token.m_nodeLength);
            pop();
            open = element.nParent;
        } else if (kind == XML_NODE_ERROR) {
            // A scan error marks the document ill formed, but parsing goes on with the next node.
            m_tree.At(root).nFlags |= XML_ELEM_ILLFORMED;
            AddScanResult(token);
        }
    }
    return first;
}

// A record in use that describes an element (the scratch record of a fragment
// insert has no start tag). Guards every position a caller hands in.
bool CXmlDocument::IsPosition(int32_t position) const
{
    // position < m_nextRecord admits only records handed out since the last parse, and record 0 is
    // never a position.
    return position > 0 && position < m_nextRecord && m_tree.At(position).StartTagLength() > 0;
}

bool CXmlDocument::MatchName(int32_t position, const char* name, size_t length) const
{
    const CXmlElementRecord& element = m_tree.At(position);
    size_t offset, nameLength;
    // Compares the name in the start tag byte for byte against the given length.
    XmlElementName(m_text.data(), (size_t)element.nStart, (size_t)element.nStart + element.StartTagLength(), offset,
                   nameLength);
    return nameLength == length && memcmp(m_text.data() + offset, name, length) == 0;
}

bool CXmlDocument::NextElement(const char* name)
{
    if (m_tree.GetCount() == 0 || m_nextRecord == 0)
        return false;
    // A cursor left on an invalid record, for example by SetPosition, makes the search fail
    // instead of following bad links.
    if ((m_parent != 0 && !IsPosition(m_parent)) || (m_current != 0 && !IsPosition(m_current)))
        return false;
    size_t length = 0;
    // A null or empty name matches any element.
    bool any = name == nullptr || name[0] == '\0';
    if (!any) {
        // Path-like names: "T/..." and "T[n]" stand for T; other forms never match.
        if (name[0] == '/')
            return false;
        // Example: "PROGRAM/CH" searches for PROGRAM, and "CH[2]" searches for CH. The index is
        // not used, so "CH[2]" finds the next CH, not the second one.
        length = strlen(name);
        const char* slash = (const char*)memchr(name, '/', length);
        if (slash != nullptr)
            length = (size_t)(slash - name);
        if (length > 0 && name[length - 1] == ']') {
            const char* bracket = (const char*)memchr(name, '[', length);
            if (bracket != nullptr && bracket + 1 < name + length - 1) {
                bool digits = true;
                for (const char* p = bracket + 1; p < name + length - 1; ++p)
                    digits = digits && *p >= '0' && *p <= '9';
                if (digits)
                    length = (size_t)(bracket - name);
            }
        }
        // Names that still hold a space, '=' or ']' after trimming, such as "CH[x]", find nothing.
        for (size_t i = 0; i < length; ++i) {
            if (name[i] == ' ' || name[i] == '=' || name[i] == ']')
                return false;
        }
    }
    // The search resumes after the current element, or starts at the parent's first child when
    // there is none. A match becomes current and clears child, so EnterElement then starts at its
    // first child.
    int32_t candidate = m_current != 0 ? m_tree.At(m_current).nNext : m_tree.At(m_parent).nFirstChild;
    for (; candidate != 0; candidate = m_tree.At(candidate).nNext) {
        if (any || MatchName(candidate, name, length)) {
            m_current = candidate;
            m_parent = m_tree.At(candidate).nParent;
            m_child = 0;
            m_currentIsElement = true;
            return true;
        }
    }
    return false;
}

bool CXmlDocument::EnterElement()
{
    // Only a found element can be entered. The child saved by LeaveElement becomes current again,
    // so leaving and then entering returns to the same place inside.
    if (m_current == 0 || !m_currentIsElement)
        return false;
    m_parent = m_current;
    m_current = m_child;
    m_child = 0;
    m_currentIsElement = m_current != 0;
    return true;
}

bool CXmlDocument::LeaveElement()
{
    // Leaving at the top level (parent 0) fails; otherwise the current element becomes child and
    // the cursor moves up one level.
    if (m_parent == 0 || !IsPosition(m_parent))
        return false;
    m_child = m_current;
    m_current = m_parent;
    m_parent = m_tree.At(m_parent).nParent;
    m_currentIsElement = true;
    return true;
}

void CXmlDocument::SetPosition(int32_t parent, int32_t current, int32_t child)
{
    // Nothing is checked here; the positions are validated when the cursor is next used.
    m_parent = parent;
    m_current = current;
    m_child = child;
    m_currentIsElement = current != 0;
}

std::string CXmlDocument::GetCurrentName() const
{
    if (!IsPosition(m_current))
        return std::string();
    const CXmlElementRecord& element = m_tree.At(m_current);
    size_t offset, length;
    XmlElementName(m_text.data(), (size_t)element.nStart, (size_t)element.nStart + element.StartTagLength(), offset,
                   length);
    return m_text.substr(offset, length);
}

bool CXmlDocument::GetCurrentName(char* buffer, size_t size) const
{
    std::string name = GetCurrentName();
    XmlCopyBounded(name, buffer, size);
    // Returns false for an empty name, as when the cursor is not on an element.
    return !name.empty();
}

bool CXmlDocument::FindValue(int32_t position, const char* name, std::string& value) const
{
    value.clear();
    // Only a valid element position can be read, and only while the cursor is on an element; value
    // is cleared first, so a miss leaves it empty.
    if (position == 0 || !m_currentIsElement || name == nullptr || !IsPosition(position))
        return false;
    const CXmlElementRecord& element = m_tree.At(position);
    ST_XML_ATTRIBUTE_T attr;
    size_t begin = (size_t)element.nStart + 1;
    size_t end = (size_t)element.nStart + element.StartTagLength();
    // Only the start tag is searched, from after '<' to its end; the value found is unescaped.
    if (!XmlFindAttribute(m_text.data(), begin, end, name, strlen(name), false, attr))
        return false;
    value = XmlUnescapeText(m_text.data() + attr.nValueOffset, attr.nValueLength);
    return true;
}

std::string CXmlDocument::GetAttribute(int32_t position, const char* name) const
{
    std::string value;
    FindValue(position, name, value);
    return value;
}

bool CXmlDocument::GetAttribute(int32_t position, const char* name, char* buffer, size_t size) const
{
    std::string value;
    bool found = FindValue(position, name, value);
    // buffer is filled even when the attribute is absent, in that case with the empty value.
    XmlCopyBounded(value, buffer, size);
    return found;
}

bool CXmlDocument::ReplaceText(size_t offset, size_t count, const std::string& bytes)
{
    // An edit that would push the text past kMaxText is refused. Capacity grows by half again plus
    // 128, so a run of appends does not reallocate on each one.
    size_t newLength = m_text.size() - count + bytes.size();
    if (newLength > kMaxText)
        return false;
    if (m_text.capacity() < newLength)
        m_text.reserve(newLength + newLength / 2 + 128);
    m_text.replace(offset, count, bytes);
    return true;
}

// Splices a node into the text at the cursor's level: after `after` when there
// is one, otherwise inside parent (turning <P/> into <P>...</P> when needed).
// On success `after` names the element the node follows (0: first child).
bool CXmlDocument::InsertNodeText(int32_t parent, int32_t& after, const std::string& node, bool noLineBreak,
                                  int32_t& nodeOffset, int32_t& inserted, int32_t& replaced)
{
    static const std::string kLineBreak("\r\n");
    CXmlElementRecord& p = m_tree.At(parent);
    // startTagOnly covers a parent written as <P/> or left unended; empty also covers <P></P> with
    // nothing between the tags.
    bool startTagOnly = parent != 0 && p.nLength == p.StartTagLength();
    bool empty = startTagOnly || (parent != 0 && p.nLength == p.StartTagLength() + p.EndTagLength());
    std::string bytes;
    size_t at;
    size_t count = 0;
    size_t offset;
    // With a sibling to follow or content in parent, the node goes after that sibling, or else
    // before parent's end tag (at the end of the text for the document), following parent's last
    // child.
    if (after != 0 || !empty) {
        if (after != 0) {
            const CXmlElementRecord& r = m_tree.At(after);
            at = (size_t)r.nStart + r.nLength;
        } else {
            at = parent != 0 ? (size_t)p.nStart + p.nLength - p.EndTagLength() : m_text.size();
            if (p.nFirstChild != 0)
                after = m_tree.At(p.nFirstChild).nPrev;
        }
        if (!noLineBreak) {
            // Land after the previous line's break, just before the next tag.
            size_t k = at;
            // Example: in "<A/>\r\n  <B/>" after A, the spaces up to '<' are skipped, so the node
            // and its own "\r\n" land just before "<B/>".
            while (k < m_text.size() && XmlIsSpace((unsigned char)m_text[k]))
                ++k;
            if (k == m_text.size() || m_text[k] == '<')
                at = k;
        }
        bytes = node;
        if (!noLineBreak)
            bytes += kLineBreak;
        offset = at;
    } else if (startTagOnly) {
        size_t start = (size_t)p.nStart;
        size_t tagEnd = start + p.StartTagLength();
        size_t nameLength = TagNameLength(m_text, start, tagEnd);
        // The end tag "</name>" takes the name's length plus 3 bytes and must fit the index's
        // end-tag field.
        if (nameLength + 3 > XML_MAX_END_TAG)
            return false;
        // Example: for "<P/>", at is the '/', and count 1 replaces it with ">\r\nnode\r\n</P", so
        // the old '>' closes the end tag. An unended "<P>" gets the same bytes inserted before its
        // '>'.
        bool unended = (p.nFlags & XML_ELEM_UNENDED) != 0 || m_text[tagEnd - 2] != '/';
        at = unended ? tagEnd - 1 : tagEnd - 2;
        count = unended ? 0 : 1;
        bytes = ">";
        if (!noLineBreak)
            bytes += kLineBreak;
        bytes += node;
        if (!noLineBreak)
            bytes += kLineBreak;
        bytes += "</";
        bytes.append(m_text, start + 1, nameLength);
        // offset points at the node itself, one byte past the new '>' and past the line break.
        offset = at + 1 + (noLineBreak ? 0 : 2);
        if (!ReplaceText(at, count, bytes))
            return false;
        // The start tag loses the '/' it held ("<P/>" becomes "<P>"); parent's overall length
        // grows later through AdjustPositions.
        if (!unended)
            p.SetStartTagLength(p.StartTagLength() - 1);
        p.nFlags &= ~XML_ELEM_UNENDED;
        p.SetEndTagLength((int32_t)nameLength + 3);
        nodeOffset = (int32_t)offset;
        inserted = (int32_t)bytes.size();
        replaced = (int32_t)count;
        return true;
    } else {
        // The parent is <P></P>, so the node goes right after the start tag, between line breaks.
        at = (size_t)p.nStart + p.StartTagLength();
        if (!noLineBreak)
            bytes = kLineBreak;
        bytes += node;
        if (!noLineBreak)
            bytes += kLineBreak;
        offset = at + (noLineBreak ? 0 : 2);
    }
    if (!ReplaceText(at, count, bytes))
        return false;
    nodeOffset = (int32_t)offset;
    inserted = (int32_t)bytes.size();
    replaced = (int32_t)count;
    return true;
}

void CXmlDocument::LinkElement(int32_t parent, int32_t after, int32_t element)
{
    // Keeps the list rule. Inserting after the last child makes the new element the one the first
    // child's nPrev names. Inserting first takes over the old first child's nPrev, or points to
    // itself when the list was empty.
    CXmlElementRecord& n = m_tree.At(element);
    n.nParent = parent;
    if (after != 0) {
        CXmlElementRecord& a = m_tree.At(after);
        n.nNext = a.nNext;
        if (n.nNext != 0)
            m_tree.At(n.nNext).nPrev = element;
        else
            m_tree.At(m_tree.At(parent).nFirstChild).nPrev = element;
        a.nNext = element;
        n.nPrev = after;
        return;
    }
    CXmlElementRecord& p = m_tree.At(parent);
    int32_t oldFirst = p.nFirstChild;
    n.nNext = oldFirst;
    if (oldFirst != 0) {
        n.nPrev = m_tree.At(oldFirst).nPrev;
        m_tree.At(oldFirst).nPrev = element;
    } else {
        n.nPrev = element;
    }
    p.nFirstChild = element;
}

// Moves the start of element and of all its descendants by delta, walking the
// subtree without recursion.
void CXmlDocument::ShiftSubtree(int32_t element, int32_t delta)
{
    // Depth first: the walk descends to first children, and when a record has no next sibling it
    // climbs until one does. It stops on returning to element, so element's own siblings are never
    // touched.
    int32_t x = element;
    while (true) {
        CXmlElementRecord& r = m_tree.At(x);
        r.nStart += delta;
        if (r.nFirstChild != 0) {
            x = r.nFirstChild;
            continue;
        }
        while (x != element && x != 0 && m_tree.At(x).nNext == 0)
            x = m_tree.At(x).nParent;
        if (x == element || x == 0)
            return;
        x = m_tree.At(x).nNext;
    }
}

// After an edit at element: everything that follows it in document order
// moves by delta, and every ancestor up to the document grows by delta.
void CXmlDocument::AdjustPositions(int32_t element, int32_t delta, bool withChildren)
{
    if (delta == 0)
        return;
    // withChildren is for an edit inside element's start tag, so its children move too. At every
    // level the siblings after x move, and each ancestor, record 0 included, grows by delta;
    // element's own length is left to the caller.
    if (withChildren) {
        for (int32_t c = m_tree.At(element).nFirstChild; c != 0; c = m_tree.At(c).nNext)
            ShiftSubtree(c, delta);
    }
    int32_t x = element;
    // Each step climbs one level; the bound only guards against a cursor set
    // to records that do not form a tree.
    for (int32_t guard = m_nextRecord; guard > 0; --guard) {
        for (int32_t s = m_tree.At(x).nNext; s != 0; s = m_tree.At(s).nNext)
            ShiftSubtree(s, delta);
        int32_t parent = m_tree.At(x).nParent;
        CXmlElementRecord& p = m_tree.At(parent);
        p.nLength += delta;
        // Record 0, and the scratch record of a fragment insert (which has no start tag), end the
        // climb after their length is adjusted.
        if (parent == 0 || p.StartTagLength() == 0)
            return;
        x = parent;
    }
}

bool CXmlDocument::PrepareEdit(int32_t& parent, int32_t& after)
{
    // A document that was never parsed gets an empty parse first, so edits can build a document
    // from nothing.
    if (m_tree.GetCount() == 0 || m_nextRecord == 0)
        ParseDocument();
    parent = m_parent;
    after = m_current;
    if (parent != 0 && !IsPosition(parent))
        return false;
    // The new node goes after current, which must be a child of parent; 0 means after parent's
    // last child.
    if (after != 0 && (!IsPosition(after) || m_tree.At(after).nParent != parent))
        return false;
    return true;
}

static bool IsValidElementName(const char* name)
{
    if (name == nullptr || !XmlIsNameStart((unsigned char)name[0]))
        return false;
    size_t length = 0;
    for (const char* p = name; *p != '\0'; ++p, ++length) {
        // A byte that ends a name would cut it; '&' would start an entity.
        const unsigned char c = (unsigned char)*p;
        if (XmlIsNameStop(c) || c == '&')
            return false;
    }
    // Its end tag must fit the index when a child is added later.
    return length + 3 <= XML_MAX_END_TAG;
}

bool CXmlDocument::AppendElement(const char* name)
{
    if (!IsValidElementName(name))
        return false;
    int32_t parent, after;
    if (!PrepareEdit(parent, after))
        return false;
    // The element goes in self-closed; a later child insert turns it into a start tag and an end
    // tag.
    std::string node = "<";
    node += name;
    node += "/>";
    int32_t nodeOffset, inserted, replaced;
    if (!InsertNodeText(parent, after, node, false, nodeOffset, inserted, replaced))
        return false;
    int32_t index = NewRecord();
    CXmlElementRecord& element = m_tree.At(index);
    memset(&element, 0, sizeof(element));
    // The record spans exactly "<name/>"; the line breaks around it count only in the delta that
    // moves the later records and grows the ancestors.
    element.nStart = nodeOffset;
    element.nLength = (int32_t)node.size();
    element.SetStartTagLength((int32_t)node.size());
    LinkElement(parent, after, index);
    AdjustPositions(index, inserted - replaced, true);
    // The new element becomes current, so the next append goes after it and its position can be
    // given to SetAttribute.
    m_parent = parent;
    m_current = index;
    m_child = 0;
    m_currentIsElement = true;
    return true;
}

bool CXmlDocument::SetAttribute(int32_t position, const char* name, const char* value)
{
    if (position == 0 || !m_currentIsElement || !IsPosition(position) || name == nullptr || name[0] == '\0')
        return false;
    CXmlElementRecord& element = m_tree.At(position);
    size_t begin = (size_t)element.nStart + 1;
    size_t end = (size_t)element.nStart + element.StartTagLength();
    size_t nameLength = strlen(name);
    std::string escaped = XmlEscapeText(value != nullptr ? value : "");
    ST_XML_ATTRIBUTE_T attr;
    std::string bytes;
    size_t at, count = 0;
    // An existing attribute with a value has that range replaced. After a bare '=' a quoted value
    // is inserted, and a bare name gets '=' plus the value. A missing attribute is added at the
    // end position XmlFindAttribute reports.
    if (XmlFindAttribute(m_text.data(), begin, end, name, nameLength, false, attr)) {
        if (attr.bHasValue) {
            at = attr.nRangeOffset;
            count = attr.nRangeLength;
            bytes = "\"" + escaped + "\"";
        } else if (attr.bHasEquals) {
            at = attr.nEqualsEnd;
            bytes = "\"" + escaped + "\"";
        } else {
            // <E FLAG>: the bare name gets its value.
            at = attr.nNameOffset + attr.nNameLength;
            bytes = "=\"" + escaped + "\"";
        }
    } else {
        at = attr.nLastTokenEnd;
        bytes = " ";
        bytes += name;
        bytes += "=\"" + escaped + "\"";
    }
    // Example: 4 new bytes over a 3-byte range give delta 1, so the start tag and the element grow
    // by 1 and every later record moves by 1.
    int64_t delta = (int64_t)bytes.size() - (int64_t)count;
    // A start tag that would outgrow its index field is refused before the text changes.
    if (element.StartTagLength() + delta > XML_MAX_START_TAG)
        return false;
    if (!ReplaceText(at, count, bytes))
        return false;
    element.nLength += (int32_t)delta;
    element.SetStartTagLength(element.StartTagLength() + (int32_t)delta);
    AdjustPositions(position, (int32_t)delta, true);
    return true;
}

bool CXmlDocument::SetAttributeInt(int32_t position, const char* name, int value)
{
    char text[16];
    // 16 bytes hold any int: at most 11 characters and the NUL.
    snprintf(text, sizeof(text), "%d", value);
    return SetAttribute(position, name, text);
}

bool CXmlDocument::AppendSubDocument(const char* text)
{
    // The fragment is parsed into records under a scratch record in the same array. When it is
    // well formed, only the span from its first to its last top-level element goes in, with line
    // breaks. An ill-formed fragment goes in whole, without line breaks, and its parsed elements
    // are still linked in. Returns true only for a well-formed fragment with exactly one top-level
    // element.
    m_result.clear();
    int32_t parent, after;
    if (!PrepareEdit(parent, after))
        return false;
    if (text == nullptr)
        text = "";
    size_t length = strlen(text);
    if (length > kMaxText)
        return false;
    int32_t scratch = NewRecord();
    memset(&m_tree.At(scratch), 0, sizeof(CXmlElementRecord));
    // The fragment's records start at firstRecord, right after the scratch record.
    int32_t firstRecord = m_nextRecord;
    int32_t first = ParseElements(scratch, text, length);
    bool wellFormed = first != 0 && (m_tree.At(scratch).nFlags & XML_ELEM_ILLFORMED) == 0;
    bool answer = false;
    size_t nodeBegin = 0;
    std::string node;
    if (wellFormed) {
        int32_t last = m_tree.At(first).nPrev;
        const CXmlElementRecord& l = m_tree.At(last);
        nodeBegin = (size_t)m_tree.At(first).nStart;
        node.assign(text + nodeBegin, (size_t)l.nStart + l.nLength - nodeBegin);
        answer = last == first;
    } else {
        node.assign(text, length);
    }
    int32_t nodeOffset, inserted, replaced;
    if (!InsertNodeText(parent, after, node, !wellFormed, nodeOffset, inserted, replaced)) {
        m_nextRecord = scratch;  // nothing went in: give the records back
        return false;
    }
    int32_t delta = inserted - replaced;
    if (first != 0) {
        // The records hold offsets within the fragment, and shift moves them to where their text
        // now sits. Example: a first element at 2 in the fragment, inserted at 100, makes every
        // record gain 98.
        int32_t shift = nodeOffset - (int32_t)nodeBegin;
        for (int32_t i = firstRecord; i < m_nextRecord; ++i)
            m_tree.At(i).nStart += shift;
        int32_t previous = after;
        int32_t top = first;
        // Each top-level element of the fragment is linked after the previous one, in order, under
        // parent.
        while (top != 0) {
            int32_t next = m_tree.At(top).nNext;
            LinkElement(parent, previous, top);
            previous = top;
            top = next;
        }
        // The new records already hold their final offsets, so only the siblings after the last of
        // them move, and the ancestors grow.
        AdjustPositions(previous, delta, false);
    } else if (after != 0) {
        AdjustPositions(after, delta, false);
    } else if (parent != 0) {
        AdjustPositions(parent, delta, true);
        m_tree.At(parent).nLength += delta;
    } else {
        m_tree.At(0).nLength += delta;
    }
    // The cursor is left on the first inserted element, or on none when the fragment had no
    // element.
    m_parent = parent;
    m_current = first;
    m_child = 0;
    m_currentIsElement = first != 0;
    return answer;
}

bool CXmlDocument::LoadFromFile(const char* path)
{
    // The read's result entries and encoding flags are kept, and the flags go back out with
    // SaveToFile. A failed read empties the document but keeps the file context's entries, which
    // g_LoadXmlFile reads for the error number.
    CXmlFileContext file;
    bool read = file.ReadTextFile(path, m_text);
    m_result = file.GetResult();
    m_flags = file.GetFlags() & XML_DOC_ENCODING_MASK;
    if (!read) {
        m_text.clear();
        ParseDocument();
        return false;
    }
    return ParseDocument();
}

bool CXmlDocument::SaveToFile(const char* path)
{
    CXmlFileContext file;
    // The text is written as it stands, with the encoding flags of the last load; the result is
    // replaced by the file context's.
    bool written = file.WriteTextFile(path, m_text, m_flags);
    m_result = file.GetResult();
    return written;
}
