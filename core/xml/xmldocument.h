// In-memory XML document of the parameter files, the customer and version
// files, the application-info file and the web interface's request and reply
// bodies. The text is the master copy: readers take bytes straight from it and
// every edit splices the text and patches the element index, so positions
// handed out stay valid until the next parse.
#ifndef ORV_XML_XMLDOCUMENT_H
#define ORV_XML_XMLDOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "xmlpositiontree.h"

class CXmlNodeToken;

// Encoding of the file a document was loaded from; saving writes it back.
#define XML_DOC_UTF16LE 0x01u
#define XML_DOC_UTF8_BOM 0x04u
#define XML_DOC_UTF16BE 0x80u
#define XML_DOC_ENCODING_MASK (XML_DOC_UTF16LE | XML_DOC_UTF8_BOM | XML_DOC_UTF16BE)

class CXmlDocument
{
public:
    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Replaces the document with text (bytes up to the first NUL) and parses
    // it; null releases all records. True when the text is well formed: one
    // root element, nothing unended, no stray end tag, no bad markup.
    bool SetDocumentText(const char* text);
    // The same for a body that is not NUL-terminated (bytes up to the first
    // NUL inside length).
    bool SetDocumentText(const char* text, size_t length);
    const std::string& GetDocumentText() const { return m_text; }
    // Result of the last parse.
    bool IsWellFormed() const;
    // Diagnostic entries of the last load, parse, save or sub-document insert.
    const std::string& GetResultText() const { return m_result; }
    // XML_DOC_ bits of the file last loaded.
    uint32_t GetDocumentFlags() const { return m_flags; }

    // Files: path is a host path (the caller maps device paths to the board
    // root). Loading converts to UTF-8; saving writes the loaded form back.
    bool LoadFromFile(const char* path);
    bool SaveToFile(const char* path);

    // Navigation, level by level. A null or empty name accepts any element.
    bool NextElement(const char* name = nullptr);
    bool EnterElement();
    bool LeaveElement();
    void SetPosition(int32_t parent, int32_t current, int32_t child);
    int32_t GetCurrentPosition() const { return m_current; }
    int32_t GetParentPosition() const { return m_parent; }
    int32_t GetChildPosition() const { return m_child; }

    // Reading. "" when there is no such element or attribute.
    std::string GetCurrentName() const;
    std::string GetAttribute(int32_t position, const char* name) const;
    // Bounded copies into fixed text fields: at most size - 1 bytes, cut at a
    // character boundary, always NUL-terminated. True when there is a current
    // name, or when the attribute is present (even if cut).
    bool GetCurrentName(char* buffer, size_t size) const;
    bool GetAttribute(int32_t position, const char* name, char* buffer, size_t size) const;

    // Editing. Each keeps every position valid. An edit the element index
    // could not describe (a tag past its length limits, a name that would not
    // read back as one) is refused with false and changes nothing.
    bool AppendElement(const char* name);
    bool SetAttribute(int32_t position, const char* name, const char* value);
    bool SetAttributeInt(int32_t position, const char* name, int value);
    bool AppendSubDocument(const char* text);

private:
    bool ParseDocument();
    int32_t ParseElements(int32_t root, const char* text, size_t length);
    int32_t NewRecord();
    void AddResult(const char* entry, const char* const* attrs, size_t pairs);
    void AddScanResult(const CXmlNodeToken& token);
    bool IsPosition(int32_t position) const;
    bool MatchName(int32_t position, const char* name, size_t length) const;
    bool FindValue(int32_t position, const char* name, std::string& value) const;
    bool PrepareEdit(int32_t& parent, int32_t& after);
    bool InsertNodeText(int32_t parent, int32_t& after, const std::string& node, bool noLineBreak, int32_t& nodeOffset,
                        int32_t& inserted, int32_t& replaced);
    void LinkElement(int32_t parent, int32_t after, int32_t element);
    void AdjustPositions(int32_t element, int32_t delta, bool withChildren);
    void ShiftSubtree(int32_t element, int32_t delta);
    bool ReplaceText(size_t offset, size_t count, const std::string& bytes);

    std::string m_text;
    std::string m_result;
    int32_t m_parent = 0;
    int32_t m_current = 0;
    int32_t m_child = 0;
    int32_t m_nextRecord = 0;
    bool m_currentIsElement = false;
    uint32_t m_flags = 0;
    CXmlPositionTree m_tree;
};

#endif
