// JSON document tree: reference-counted node records shared between handles
// with copy on write, lazy expansion of parsed text, and comments attached to
// nodes. A tree and the records its handles share are used from one thread
// at a time; different documents are independent of each other.
#ifndef ORV_JSON_JSONNODE_H
#define ORV_JSON_JSONNODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum EJsonType : uint8_t {
    JSON_TYPE_NULL = 0,
    JSON_TYPE_STRING = 1,
    JSON_TYPE_NUMBER = 2,
    JSON_TYPE_BOOL = 3,
    JSON_TYPE_ARRAY = 4,
    JSON_TYPE_OBJECT = 5,
};

class CJsonNode;
struct CJsonSource;

// Children of an array or object. The list owns its heap handles; each
// handle owns one reference to its record.
struct CJsonChildList {
    CJsonNode** items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// The shared node record.
struct CJsonNodeData {
    uint8_t type = JSON_TYPE_NULL;
    std::string name;
    bool nameEscaped = false;
    // Expanded: the string value, the number text, "true"/"false"/"null", or
    // empty for containers. Unexpanded records keep their stored text as a
    // range of the parsed document's stored form (source) instead.
    std::string text;
    bool textEscaped = false;
    double value = 0.0;
    bool flag = false;
    uint32_t refs = 1;
    bool expanded = true;
    std::string comment;
    CJsonChildList* children = nullptr;
    std::shared_ptr<const CJsonSource> source;
    size_t sourceBegin = 0;
    size_t sourceLength = 0;

    std::string_view StoredText() const;
};

typedef CJsonNode** JsonIterator;

class CJsonNode
{
public:
    // A null node.
    CJsonNode();
    // A bare node of the type: containers get an empty child list; null,
    // number and boolean carry "null", "0" and "false".
    explicit CJsonNode(EJsonType type);
    // Shares the other's record.
    CJsonNode(const CJsonNode& other);
    CJsonNode& operator=(const CJsonNode& other);
    ~CJsonNode();

    // Parsing: the root of a bracketed array or object, unexpanded; throws
    // std::invalid_argument when the text is not one such value.
    static CJsonNode Parse(const std::string& text);
    static CJsonNode ParseStripped(const std::string& stored);

    // Reading (expands where it needs children or a value).
    EJsonType Type() const { return (EJsonType)m_data->type; }
    uint32_t ChildCount() const;
    bool IsEmpty() const;
    std::string Name() const { return m_data->name; }
    std::string Comment() const { return m_data->comment; }
    std::string AsText() const;
    int32_t AsInt() const;
    double AsFloat() const;
    bool AsBool() const;
    CJsonNode AsObject() const;
    CJsonNode AsArray() const;
    std::string AsBinary() const;
    bool Equals(const CJsonNode& other) const;
    // Compact output has no whitespace and no comments; formatted output puts
    // every child on its own line, indented with tabs, and throws
    // std::length_error for a document nested deeper than
    // JSON_FORMATTED_DEPTH_MAX (its indentation alone would grow with the
    // square of the depth).
    std::string WriteCompact() const;
    std::string WriteFormatted() const;

    // Changing (each makes the record unique first).
    void SetText(const std::string& text);
    void SetInt(int32_t value);
    void SetFloat(double value);
    void SetBool(bool value);
    void SetBinary(const void* bytes, unsigned length);
    void SetName(const std::string& name);
    void SetComment(const std::string& comment);
    void MakeNull();
    void RemoveAll();
    void ConvertTo(EJsonType type);
    void ReserveChildren(uint32_t count);

    // Children. ChildAt and ChildByName return the handle the list owns and
    // throw std::out_of_range when there is none; Append and InsertAt take
    // ownership of a heap handle; Detach hands one back to the caller.
    CJsonNode& ChildAt(uint32_t index);
    CJsonNode& ChildByName(const std::string& name);
    CJsonNode& ChildByNameNoCase(const std::string& name);
    void Append(CJsonNode* child);
    CJsonNode* DetachAt(uint32_t index);
    CJsonNode* DetachByName(const std::string& name);
    CJsonNode* DetachByNameNoCase(const std::string& name);
    JsonIterator FindByName(const std::string& name);
    JsonIterator FindByNameNoCase(const std::string& name);
    JsonIterator ChildBegin();
    JsonIterator ChildEnd();
    JsonIterator EraseAt(JsonIterator it);
    JsonIterator EraseRange(JsonIterator first, JsonIterator last);
    JsonIterator InsertAt(JsonIterator it, CJsonNode* child);
    JsonIterator InsertRange(JsonIterator it, JsonIterator first, JsonIterator last);

    // Handle operations: none of them copies this handle's own record.
    CJsonNode DeepCopy() const;
    void Unify(CJsonNode& other);
    void Swap(CJsonNode& other);
    void ExpandAll();
    void Assign(const CJsonNode& other);

    // The record, for the library's reader, writer and parser.
    CJsonNodeData* Data() const { return m_data; }
    // Leaves the handle empty and hands its reference to the caller.
    CJsonNodeData* TakeData()
    {
        CJsonNodeData* data = m_data;
        m_data = nullptr;
        return data;
    }
    uint32_t Capacity() const { return m_data->children ? m_data->children->capacity : 0; }

    // Takes over a record that already holds one reference for this handle.
    explicit CJsonNode(CJsonNodeData* data) : m_data(data) {}

private:
    void MakeUnique();
    void Expand() const;
    CJsonNode* DetachMatch(const std::string& name, bool noCase);
    JsonIterator FindMatch(const std::string& name, bool noCase);
    bool IsContainer() const { return m_data->type == JSON_TYPE_ARRAY || m_data->type == JSON_TYPE_OBJECT; }

    CJsonNodeData* m_data;
};

// Formatted output refuses documents nested deeper than this.
#define JSON_FORMATTED_DEPTH_MAX 4096u

// Record helpers shared by the parser and the node model.
CJsonNodeData* JsonNewRecord(EJsonType type);
void JsonReleaseRecord(CJsonNodeData* data);
CJsonNodeData* JsonDeepCopyRecord(const CJsonNodeData* data);
void JsonAppendChild(CJsonNodeData* parent, CJsonNode* child);
void JsonMakeNullRecord(CJsonNodeData* data);
// Splits an unexpanded record one level (strings are unescaped, numbers read).
void JsonExpandRecord(CJsonNodeData* data);

#endif
