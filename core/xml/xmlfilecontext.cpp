/*
 * Reads a document file into UTF-8 text and writes UTF-8 text back out in the file's encoding,
 * recording each step as an entry in m_result. The encoding comes from a byte-order mark first,
 * then from an XML declaration or HTML meta charset in the first 1024 bytes, and then from UTF-8
 * detection or the locale. When reading, ReadTextFile runs OpenForReading (size, mark,
 * declaration, stream placed past the mark) and then ReadText, which uses ReadRaw to strip NUL
 * units and swap big-endian pairs and Convert to reach UTF-8. Writing mirrors this through
 * OpenForWriting, WriteText and WriteRaw. m_encoding, m_unitSize and m_position are set by the
 * Open step and used by the later steps, so the Open step must come first.
 */
#include "xmlfilecontext.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "xmldocument.h"
#include "xmlnodetoken.h"
#include "xmltext.h"
#include "xmltextconverter.h"

namespace {

// One byte-order mark: its bytes and their count, the encoding name reported for it, and the
// document flag that is set when the mark is read or that asks for it on writing.
typedef struct {
    const char* pBytes;
    size_t nLength;
    const char* pName;
    uint32_t nFlag;
} ST_XML_BOM_T;

// Table order decides which mark is used: reading takes the first entry whose bytes start the
// file, and writing emits the first entry whose flag is set in m_flags.
const ST_XML_BOM_T g_XmlByteOrderMarks[] = {
    {"\xEF\xBB\xBF", 3, "UTF-8", XML_DOC_UTF8_BOM},
    {"\xFF\xFE", 2, "UTF-16LE", XML_DOC_UTF16LE},
    {"\xFE\xFF", 2, "UTF-16BE", XML_DOC_UTF16BE},
};

// Only the head of a file is examined for a mark or a declaration.
const size_t kExamined = 1024;
// Largest file size and converted text length accepted; anything larger is reported as EFBIG,
// which keeps lengths within the int32_t counts the converter returns.
const size_t kMaxText = INT32_MAX - 1;

// Twenty-four bytes hold any long long, including the sign and the NUL; the longest value, the
// most negative one, needs 21.
std::string ToDecimal(long long value)
{
    char buffer[24];
    snprintf(buffer, sizeof(buffer), "%lld", value);
    return buffer;
}

// Compares length bytes of a with the NUL-terminated b, folding only ASCII A-Z, so "Charset"
// matches "charset" while other bytes must match exactly; a different length of b fails at once.
bool SameIgnoringCase(const char* a, size_t length, const char* b)
{
    if (strlen(b) != length)
        return false;
    for (size_t i = 0; i < length; ++i) {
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

// A declared 16- or 32-bit encoding in a text that was readable byte by byte
// cannot be true; such files are taken as the UTF-8 they evidently are.
bool IsWideEncoding(const std::string& name)
{
    int32_t codePage = GetEncodingCodePage(name.c_str());
    if (codePage == XML_CP_UTF16 || codePage == XML_CP_UTF32)
        return true;
    // The prefixes catch spellings the code-page lookup may not map. Only the prefix length is
    // compared, ignoring case, so "UTF-16LE" and "utf32be" both count as wide.
    static const char* const kPrefixes[] = {"utf-16",      "utf16",  "utf-32", "utf32",   "ucs-2",
                                            "unicodefffe", "cp1201", "cp1200", "cp12000", "cp12001"};
    for (const char* prefix : kPrefixes) {
        size_t n = strlen(prefix);
        if (name.size() >= n && SameIgnoringCase(name.data(), n, prefix))
            return true;
    }
    return false;
}

// charset=NAME inside a meta Content-Type value.
std::string CharsetOfContent(const char* text, size_t length)
{
    int state = 0;  // 0: looking for charset, 1: for '=', 2: the name follows
    size_t i = 0;
    // Tokens are runs of non-stop bytes, each stop byte on its own is a token, and spaces are
    // skipped, so "charset = X" gives the tokens charset, = and X, and X is returned as far as the
    // next stop byte.
    while (i < length) {
        unsigned char c = (unsigned char)text[i];
        if (XmlIsSpace(c)) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        if (!XmlIsNameStop(c)) {
            while (end < length && !XmlIsNameStop((unsigned char)text[end]))
                ++end;
        }
        if (state == 2)
            return std::string(text + i, end - i);
        // If a token other than '=' follows "charset", the state drops to 0 and that same token is
        // tested again as "charset", so "charset charset=X" still yields X.
        if (state == 1)
            state = (end - i == 1 && c == '=') ? 2 : 0;
        if (state == 0 && SameIgnoringCase(text + i, end - i, "charset"))
            state = 1;
        i = end;
    }
    return std::string();
}

}  // namespace

std::string CXmlFileContext::GetDeclaredEncoding(const char* text, size_t length)
{
    CXmlNodeToken token(text, length);
    bool html = false;
    while (true) {
        int kind = token.ScanNode();
        // Nodes are taken in order until something decides; end of text, or the first malformed
        // node, means no declared encoding.
        if (kind == XML_NODE_EOT || kind == XML_NODE_ERROR)
            return std::string();
        const char* name = text + token.m_nameStart;
        size_t nameLength = token.m_nameEnd - token.m_nameStart;
        size_t nodeEnd = token.m_nodeStart + token.m_nodeLength;
        ST_XML_ATTRIBUTE_T attr;
        // An XML declaration counts only when it starts at the very first byte, so any leading
        // whitespace or mark bytes hide it.
        if (kind == XML_NODE_PI && token.m_nodeStart == 0 && SameIgnoringCase(name, nameLength, "xml")) {
            // The first token after the target is passed over like a tag name,
            // so encoding is found whenever it is not the first pseudo-attribute.
            if (XmlFindAttribute(text, token.m_nameEnd, nodeEnd, "encoding", 8, true, attr) && attr.bHasValue)
                return std::string(text + attr.nValueOffset, attr.nValueLength);
        } else if (kind == XML_NODE_START_TAG) {
            // A meta tag is considered only after an html start tag has been seen, and only up to
            // the end tag of head.
            if (SameIgnoringCase(name, nameLength, "html")) {
                html = true;
            } else if (html && SameIgnoringCase(name, nameLength, "meta")) {
                // The search starts just past '<', at the tag name.
                size_t begin = token.m_nodeStart + 1;
                // Both http-equiv="Content-Type" (in any case) and a content attribute are
                // required. attr is reused, so the second lookup overwrites the first; a meta
                // charset attribute on its own is not examined.
                if (XmlFindAttribute(text, begin, nodeEnd, "http-equiv", 10, true, attr) && attr.bHasValue &&
                    SameIgnoringCase(text + attr.nValueOffset, attr.nValueLength, "Content-Type") &&
                    XmlFindAttribute(text, begin, nodeEnd, "content", 7, true, attr) && attr.bHasValue) {
                    std::string charset = CharsetOfContent(text + attr.nValueOffset, attr.nValueLength);
                    if (!charset.empty())
                        return charset;
                }
            }
        } else if (kind == XML_NODE_END_TAG && SameIgnoringCase(name, nameLength, "head")) {
            return std::string();
        }
    }
}

// attrs holds pairs names and values, so 2*pairs pointers. With update set and the result below
// XML_RESULT_LIMIT, the entry NextElement finds is re-parsed and its attributes are set in place.
// Otherwise, or when no such entry exists, a new entry is appended.
void CXmlFileContext::AddResult(const char* entry, const char* const* attrs, size_t pairs, bool update)
{
    if (update && m_result.size() < XML_RESULT_LIMIT) {
        CXmlDocument entries;
        entries.SetDocumentText(m_result.c_str());
        if (entries.NextElement(entry)) {
            for (size_t i = 0; i < pairs; ++i)
                entries.SetAttribute(entries.GetCurrentPosition(), attrs[2 * i], attrs[2 * i + 1]);
            m_result = entries.GetDocumentText();
            return;
        }
    }
    XmlAddResult(m_result, entry, attrs, pairs);
}

void CXmlFileContext::ReportError(int error)
{
    // Some failures, such as a short fread at end of file, may leave errno at 0; those are
    // reported as EIO.
    if (error == 0)
        error = EIO;
    // The message is cut to 100 bytes and at its first line break, so it fits in one attribute
    // value.
    char text[101];
    snprintf(text, sizeof(text), "%s", strerror(error));
    text[strcspn(text, "\r\n")] = '\0';
    std::string number = ToDecimal(error);
    const char* attrs[] = {"msg", text, "n", number.c_str()};
    AddResult("file_error", attrs, 2);
}

bool CXmlFileContext::Close()
{
    // The writing flag is cleared even when no file is open, so a failed open for writing also
    // leaves the flags clean.
    m_flags &= ~XML_FILE_WRITING;
    if (!m_file)
        return true;
    // The file is released before fclose so the unique_ptr's deleter cannot close it a second
    // time; a failed close still gives up the handle.
    FILE* file = m_file.release();
    errno = 0;
    if (fclose(file) != 0) {
        ReportError(errno);
        return false;
    }
    return true;
}

bool CXmlFileContext::OpenForReading(const char* path)
{
    errno = 0;
    // A null path is never opened and is reported as EINVAL.
    m_file.reset(path != nullptr ? fopen(path, "rb") : nullptr);
    if (!m_file) {
        ReportError(path != nullptr ? errno : EINVAL);
        return false;
    }
    m_unitSize = 1;
    errno = 0;
    long size = -1;
    // The size comes from seeking to the end. ftell gives -1 on failure, and the stream is rewound
    // before any reading.
    if (fseek(m_file.get(), 0, SEEK_END) == 0)
        size = ftell(m_file.get());
    if (size < 0 || fseek(m_file.get(), 0, SEEK_SET) != 0) {
        ReportError(errno);
        return false;
    }
    if ((unsigned long)size > kMaxText) {
        ReportError(EFBIG);
        return false;
    }
    m_size = (size_t)size;
    // An empty file succeeds without examining anything, so no mark and no declared encoding are
    // found.
    if (m_size == 0)
        return true;
    char head[kExamined];
    // Only the first min(size, 1024) bytes are read for detection. For example, a 300-byte file
    // examines all 300 bytes.
    size_t examined = m_size < kExamined ? m_size : kExamined;
    errno = 0;
    if (fread(head, 1, examined, m_file.get()) != examined) {
        ReportError(errno);
        return false;
    }
    // Encoding flags are cleared before detection, so a mark seen in an earlier file cannot carry
    // over.
    m_flags &= ~XML_DOC_ENCODING_MASK;
    for (const ST_XML_BOM_T& mark : g_XmlByteOrderMarks) {
        if (examined >= mark.nLength && memcmp(head, mark.pBytes, mark.nLength) == 0) {
            m_flags |= mark.nFlag;
            m_encoding = mark.pName;
            // The stream is left just past the mark, so ReadText reads only the content; for
            // example, EF BB BF gives the UTF-8 flag, 1-byte units and position 3.
            m_unitSize = mark.nLength == 2 ? 2 : 1;
            m_position = mark.nLength;
            if (fseek(m_file.get(), (long)m_position, SEEK_SET) != 0) {
                ReportError(errno);
                return false;
            }
            AddResult("bom", nullptr, 0);
            return true;
        }
    }
    m_position = 0;
    if (fseek(m_file.get(), 0, SEEK_SET) != 0) {
        ReportError(errno);
        return false;
    }
    // Without a mark, the stream is rewound to 0. The declaration search stops at the first NUL in
    // the head, and if nothing is declared, a text that starts with '<' is taken as UTF-8.
    // Otherwise m_encoding stays empty, which makes ReadText run detection.
    m_encoding = GetDeclaredEncoding(head, strnlen(head, examined));
    if (m_encoding.empty() && head[0] == '<')
        m_encoding = "UTF-8";
    return true;
}

bool CXmlFileContext::ReadRaw(size_t units, std::string& bytes)
{
    // units counts code units, so a UTF-16 file asks for 2 bytes per unit. Any short read fails
    // and leaves bytes empty.
    size_t length = units * m_unitSize;
    bytes.clear();
    bytes.reserve(length + length / 100 + 1);
    bytes.resize(length);
    errno = 0;
    size_t got = length > 0 ? fread(&bytes[0], 1, length, m_file.get()) : 0;
    if (got != length) {
        ReportError(errno);
        bytes.clear();
        return false;
    }
    m_position += got;
    m_unitCount = units;
    // The read entry reports the units requested, before any NULs are removed.
    std::string count = ToDecimal((long long)units);
    const char* readAttrs[] = {"encoding", m_encoding.c_str(), "length", count.c_str()};
    AddResult("read", readAttrs, 2);

    // NULs would cut the text short for every reader after us.
    size_t kept = 0;
    size_t removed = 0;
    for (size_t i = 0; i < length; i += m_unitSize) {
        // A unit is dropped only when all of its bytes are zero. For example, UTF-16 bytes 41 00
        // 00 00 42 00 keep the units 0x0041 and 0x0042 and leave 4 bytes.
        bool zero = bytes[i] == '\0' && (m_unitSize == 1 || bytes[i + 1] == '\0');
        if (zero) {
            ++removed;
            continue;
        }
        // kept never passes i, so units are moved toward the front in place without overwriting
        // any not yet examined.
        if (kept != i)
            memcpy(&bytes[kept], &bytes[i], m_unitSize);
        kept += m_unitSize;
    }
    bytes.resize(kept);
    if (removed > 0) {
        std::string number = ToDecimal((long long)removed);
        const char* attrs[] = {"count", number.c_str()};
        AddResult("nulls_removed", attrs, 1);
    }
    // Big-endian pairs are swapped so that ReadText can always put together little-endian units.
    if (m_unitSize == 2 && (m_flags & XML_DOC_UTF16BE)) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
        AddResult("endian_swap", nullptr, 0);
    }
    return true;
}

bool CXmlFileContext::Convert(const char* target, const char* source, const void* units, size_t length,
                              std::string& out, int32_t& lost)
{
    CXmlTextConverter converter(target, source, units, length);
    // The first pass, with no buffer, only counts output units. A negative count means the text
    // cannot be converted within size limits.
    int32_t produced = converter.Convert(nullptr);
    if (produced < 0) {
        ReportError(EFBIG);
        return false;
    }
    // UTF-16 output takes 2 bytes per unit and every other target 1, so the buffer for the second
    // pass holds exactly the produced units.
    size_t unitSize = GetEncodingCodePage(target) == XML_CP_UTF16 ? 2 : 1;
    out.assign((size_t)produced * unitSize, '\0');
    converter.Convert(produced > 0 ? &out[0] : nullptr);
    lost = converter.GetLostCount();
    return true;
}

bool CXmlFileContext::ReadText(std::string& text)
{
    text.clear();
    // m_position already includes the mark length, so count is only the content bytes.
    size_t count = m_size - m_position;
    if (count == 0) {
        const char* attrs[] = {"encoding", m_encoding.c_str(), "length", "0"};
        AddResult("read", attrs, 2);
        return true;
    }
    std::string bytes;
    int32_t lost = 0;
    if (m_flags & (XML_DOC_UTF16LE | XML_DOC_UTF16BE)) {
        // An odd trailing byte is not read, because count/2 units are requested. Each pair is put
        // together low byte first, so bytes 3C 00 give the unit 0x003C.
        if (!ReadRaw(count / 2, bytes))
            return false;
        std::vector<uint16_t> units(bytes.size() / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = (uint16_t)((unsigned char)bytes[2 * i] | ((unsigned char)bytes[2 * i + 1] << 8));
        if (!Convert("UTF-8", "UTF-16", units.data(), units.size(), text, lost))
            return false;
    } else {
        bool detect = false;
        // No mark and no declaration: the text is read as UTF-8 and then checked.
        if (m_encoding.empty()) {
            m_encoding = "UTF-8";
            detect = true;
        }
        // Text needing no conversion, or declaring a wide encoding despite being byte-readable, is
        // kept exactly as read. A declared encoding returns here without a converted_to entry.
        if (!NeedsUtf8Conversion("UTF-8", m_encoding.c_str()) || IsWideEncoding(m_encoding)) {
            if (!ReadRaw(count, text))
                return false;
            if (!detect)
                return true;
            if (DetectUtf8(text.data(), text.size())) {
                const char* attrs[] = {"encoding", m_encoding.c_str()};
                // Detection succeeded, so the earlier read entry gets an encoding attribute added
                // in place instead of a second entry.
                AddResult("read", attrs, 1, true);
            } else {
                // Neither marked nor declared nor UTF-8: the locale's encoding.
                m_encoding.clear();
                bytes.swap(text);
                // An empty source name asks the converter for the locale's encoding, and the
                // cleared m_encoding records that no encoding was named.
                if (!Convert("UTF-8", "", bytes.data(), bytes.size(), text, lost))
                    return false;
                std::string length = ToDecimal((long long)text.size());
                const char* attrs[] = {"encoding", "UTF-8", "length", length.c_str()};
                AddResult("converted_to", attrs, 2);
            }
            AddResult("utf8_detection", nullptr, 0);
            return true;
        }
        if (!ReadRaw(count, bytes))
            return false;
        if (!Convert("UTF-8", m_encoding.c_str(), bytes.data(), bytes.size(), text, lost))
            return false;
    }
    // Conversion can make the text longer than the file, so the size limit is checked again on the
    // output.
    if (text.size() > kMaxText) {
        text.clear();
        ReportError(EFBIG);
        return false;
    }
    std::string length = ToDecimal((long long)text.size());
    const char* attrs[] = {"encoding", "UTF-8", "length", length.c_str()};
    AddResult("converted_to", attrs, 2);
    return true;
}

bool CXmlFileContext::ReadTextFile(const char* path, std::string& text)
{
    text.clear();
    // Flags are reset so that marks found in an earlier file do not affect this one.
    m_flags = 0;
    if (!OpenForReading(path)) {
        Close();
        return false;
    }
    bool ok = ReadText(text);
    // A close failure after a successful read adds a file_error entry but does not change the
    // result.
    Close();
    if (!ok)
        text.clear();
    return ok;
}

bool CXmlFileContext::OpenForWriting(const char* path, const std::string& text)
{
    errno = 0;
    // "wb" empties any existing file before anything is written.
    m_file.reset(path != nullptr ? fopen(path, "wb") : nullptr);
    if (!m_file) {
        ReportError(path != nullptr ? errno : EINVAL);
        return false;
    }
    // A mark that is asked for decides the encoding, even over a different encoding declared in
    // the text.
    for (const ST_XML_BOM_T& mark : g_XmlByteOrderMarks) {
        if ((m_flags & mark.nFlag) == 0)
            continue;
        errno = 0;
        if (fwrite(mark.pBytes, 1, mark.nLength, m_file.get()) != mark.nLength) {
            ReportError(errno);
            return false;
        }
        m_encoding = mark.pName;
        m_unitSize = mark.nLength == 2 ? 2 : 1;
        m_position = mark.nLength;
        AddResult("bom", nullptr, 0);
        return true;
    }
    // Without a mark, the text's own declaration within its first 1024 bytes decides the encoding,
    // and UTF-8 is the default.
    size_t examined = text.size() < kExamined ? text.size() : kExamined;
    m_encoding = GetDeclaredEncoding(text.data(), examined);
    if (m_encoding.empty())
        m_encoding = "UTF-8";
    return true;
}

bool CXmlFileContext::WriteRaw(std::string& bytes, size_t units)
{
    // The UTF-16 bytes come in little-endian, so for big-endian each pair is swapped in place,
    // which is why bytes is not const.
    if (m_unitSize == 2 && (m_flags & XML_DOC_UTF16BE)) {
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
        AddResult("endian_swap", nullptr, 0);
    }
    errno = 0;
    // Flushed here so a full disk shows as a failed save, not a short file.
    if (fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size() || fflush(m_file.get()) != 0) {
        ReportError(errno);
        return false;
    }
    m_position += bytes.size();
    m_unitCount = units;
    std::string count = ToDecimal((long long)units);
    const char* attrs[] = {"encoding", m_encoding.c_str(), "length", count.c_str()};
    AddResult("write", attrs, 2);
    return true;
}

bool CXmlFileContext::WriteText(const std::string& text)
{
    // Empty text writes nothing, so the file holds only the mark, if one was written.
    if (text.empty()) {
        const char* attrs[] = {"encoding", m_encoding.c_str(), "length", "0"};
        AddResult("write", attrs, 2);
        return true;
    }
    std::string source = ToDecimal((long long)text.size());
    const char* fromAttrs[] = {"encoding", "UTF-8", "length", source.c_str()};
    int32_t lost = 0;
    if (m_flags & (XML_DOC_UTF16LE | XML_DOC_UTF16BE)) {
        std::string units;
        // Converting to "UTF-16" produces 2-byte units in host order.
        if (!Convert("UTF-16", "UTF-8", text.data(), text.size(), units, lost))
            return false;
        // Host-order units to little-endian bytes; big-endian is swapped in WriteRaw.
        for (size_t i = 0; i + 1 < units.size(); i += 2) {
            uint16_t unit;
            memcpy(&unit, &units[i], 2);
            units[i] = (char)(unit & 0xFF);
            units[i + 1] = (char)(unit >> 8);
        }
        AddResult("converted_from", fromAttrs, 2);
        return WriteRaw(units, units.size() / 2);
    }
    // Declared byte encodings are converted from UTF-8 with loss reported, while UTF-8 and wide
    // declarations are written unchanged, matching what ReadText accepts.
    if (NeedsUtf8Conversion(m_encoding.c_str(), "UTF-8") && !IsWideEncoding(m_encoding)) {
        std::string bytes;
        if (!Convert(m_encoding.c_str(), "UTF-8", text.data(), text.size(), bytes, lost))
            return false;
        AddResult("converted_from", fromAttrs, 2);
        if (lost > 0)
            AddResult("conversion_loss", nullptr, 0);
        return WriteRaw(bytes, bytes.size());
    }
    std::string bytes(text);
    return WriteRaw(bytes, bytes.size());
}

bool CXmlFileContext::WriteTextFile(const char* path, const std::string& text, uint32_t flags)
{
    // Only the encoding bits of the caller's flags are kept, plus the writing flag, which Close
    // clears again.
    m_flags = (flags & XML_DOC_ENCODING_MASK) | XML_FILE_WRITING;
    if (!OpenForWriting(path, text)) {
        Close();
        return false;
    }
    bool ok = WriteText(text);
    // A file that does not close cleanly may not hold what was written.
    if (!Close())
        ok = false;
    return ok;
}
