// The flat interface: pointer checks, exception to NULL, heap texts.
#include "jsonapi.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "jsonparser.h"
#include "jsonvalidator.h"

namespace {

// Hands a std::string out as a malloc block with its terminator, the form that JsonTextFree
// releases. A failed allocation throws bad_alloc instead of returning NULL.
char* TextCopy(const std::string& text)
{
    char* copy = (char*)malloc(text.size() + 1);
    if (!copy)
        throw std::bad_alloc();
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A NULL C text reads as an empty string, so the setters and constructors below never build a
// std::string from NULL.
std::string TextOf(const char* text)
{
    return text ? std::string(text) : std::string();
}

// node must not be NULL; every caller checks it first.
bool IsContainer(const CJsonNode* node)
{
    return node->Type() == JSON_TYPE_ARRAY || node->Type() == JSON_TYPE_OBJECT;
}

// Stripped (comments dropped) and checked, for texts within the size limit.
bool TextIsValid(const char* text)
{
    // The size limit is checked on the raw text, before JsonStrip makes its copy.
    if (strlen(text) > JSON_TEXT_MAX)
        return false;
    return JsonIsValidStripped(JsonStrip(text, false));
}

// Only invalid_argument and out_of_range become NULL. Any other exception, such as bad_alloc or
// length_error, still leaves the function.
template <typename F>
CJsonNode* NullOnFailure(F&& make)
{
    try {
        return make();
    } catch (const std::invalid_argument&) {
        return nullptr;
    } catch (const std::out_of_range&) {
        return nullptr;
    }
}

// Returns the node, so each constructor ends in one expression. A NULL name becomes an empty name.
CJsonNode* Named(CJsonNode* node, const char* name)
{
    node->SetName(TextOf(name));
    return node;
}

}  // namespace

void JsonTextFree(char* text)
{
    free(text);
}

CJsonNode* JsonNodeParse(const char* text)
{
    if (!text)
        return nullptr;
    // The copy constructor makes the heap handle share the parsed record, and the temporary then
    // gives up its share.
    return NullOnFailure([&] { return new CJsonNode(CJsonNode::Parse(text)); });
}

CJsonNode* JsonNodeParseStripped(const char* text)
{
    if (!text)
        return nullptr;
    return NullOnFailure([&] { return new CJsonNode(CJsonNode::ParseStripped(text)); });
}

char* JsonTextStrip(const char* text)
{
    return text ? TextCopy(JsonStrip(text, false)) : nullptr;
}

CJsonNode* JsonNodeParseChecked(const char* text)
{
    // Validation runs on the stripped text, but the parse itself goes through JsonNodeParse on the
    // original text.
    if (!text || !TextIsValid(text))
        return nullptr;
    return JsonNodeParse(text);
}

int JsonTextIsValid(const char* text)
{
    return text && TextIsValid(text) ? 1 : 0;
}

int JsonTextIsValidStripped(const char* text)
{
    if (!text)
        return 1;
    // Unlike TextIsValid, this checks the text as given, without stripping it.
    if (strlen(text) > JSON_TEXT_MAX)
        return 0;
    return JsonIsValidStripped(text) ? 1 : 0;
}

CJsonStreamReader* JsonStreamNew(JsonValueCallback onValue, JsonErrorCallback onError, void* identifier)
{
    // The caller owns the reader and releases it with JsonStreamDelete.
    return new CJsonStreamReader(onValue, onError, identifier);
}

void JsonStreamPush(CJsonStreamReader* reader, const char* text)
{
    // strlen gives the length, so the text must be terminated, and nothing after its first NUL is
    // pushed.
    if (reader && text)
        reader->Push(text, strlen(text));
}

void JsonStreamReset(CJsonStreamReader* reader)
{
    if (reader)
        reader->Reset();
}

void JsonStreamDelete(CJsonStreamReader* reader)
{
    delete reader;
}

CJsonNode* JsonNodeNew(int type)
{
    // A type number outside JSON_TYPE_NULL to JSON_TYPE_OBJECT falls back to a null node instead
    // of being cast into EJsonType.
    if (type < JSON_TYPE_NULL || type > JSON_TYPE_OBJECT)
        type = JSON_TYPE_NULL;
    return new CJsonNode((EJsonType)type);
}

CJsonNode* JsonNodeNewText(const char* name, const char* text)
{
    CJsonNode* node = new CJsonNode;
    node->SetText(TextOf(text));
    return Named(node, name);
}

CJsonNode* JsonNodeNewInt(const char* name, int32_t value)
{
    CJsonNode* node = new CJsonNode;
    node->SetInt(value);
    return Named(node, name);
}

CJsonNode* JsonNodeNewFloat(const char* name, double value)
{
    CJsonNode* node = new CJsonNode;
    node->SetFloat(value);
    return Named(node, name);
}

CJsonNode* JsonNodeNewBool(const char* name, int value)
{
    CJsonNode* node = new CJsonNode;
    node->SetBool(value != 0);
    return Named(node, name);
}

CJsonNode* JsonNodeCopy(const CJsonNode* node)
{
    // Shallow copy: the new handle shares the record, and the first change through either handle
    // makes that handle's own copy through MakeUnique.
    return node ? new CJsonNode(*node) : nullptr;
}

CJsonNode* JsonNodeDeepCopy(const CJsonNode* node)
{
    // DeepCopy builds separate records, and the heap handle takes over the temporary's share of
    // them.
    return node ? new CJsonNode(node->DeepCopy()) : nullptr;
}

void JsonNodeDelete(CJsonNode* node)
{
    delete node;
}

int JsonNodeType(const CJsonNode* node)
{
    // In every getter here, a NULL handle reads like a null node: type null, no children, empty
    // texts, zero and false.
    return node ? node->Type() : JSON_TYPE_NULL;
}

uint32_t JsonNodeChildCount(const CJsonNode* node)
{
    return node ? node->ChildCount() : 0;
}

int JsonNodeIsEmpty(const CJsonNode* node)
{
    return !node || node->IsEmpty() ? 1 : 0;
}

char* JsonNodeName(const CJsonNode* node)
{
    // An empty text is still a malloc block, so even for a NULL node the result needs
    // JsonTextFree.
    return TextCopy(node ? node->Name() : std::string());
}

char* JsonNodeComment(const CJsonNode* node)
{
    return TextCopy(node ? node->Comment() : std::string());
}

char* JsonNodeAsText(const CJsonNode* node)
{
    return TextCopy(node ? node->AsText() : std::string());
}

int32_t JsonNodeAsInt(const CJsonNode* node)
{
    return node ? node->AsInt() : 0;
}

double JsonNodeAsFloat(const CJsonNode* node)
{
    return node ? node->AsFloat() : 0.0;
}

int JsonNodeAsBool(const CJsonNode* node)
{
    return node && node->AsBool() ? 1 : 0;
}

CJsonNode* JsonNodeAsObject(const CJsonNode* node)
{
    // When the node already is an object, AsObject shares its record, so the new handle is a
    // shallow copy that is released with JsonNodeDelete.
    return node ? new CJsonNode(node->AsObject()) : nullptr;
}

CJsonNode* JsonNodeAsArray(const CJsonNode* node)
{
    return node ? new CJsonNode(node->AsArray()) : nullptr;
}

// length is set before the empty check, so a missing or undecodable binary reports 0 with a NULL
// result. The block has no terminator; release it with free.
unsigned char* JsonNodeAsBinary(const CJsonNode* node, size_t* length)
{
    std::string bytes = node ? node->AsBinary() : std::string();
    if (length)
        *length = bytes.size();
    if (bytes.empty())
        return nullptr;
    unsigned char* copy = (unsigned char*)malloc(bytes.size());
    if (!copy)
        throw std::bad_alloc();
    memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

char* JsonNodeWriteCompact(const CJsonNode* node)
{
    // Only arrays and objects are written; any other node, or NULL, gives an empty text.
    if (!node || !IsContainer(node))
        return TextCopy(std::string());
    return TextCopy(node->WriteCompact());
}

char* JsonNodeWriteFormatted(const CJsonNode* node)
{
    if (!node || !IsContainer(node))
        return TextCopy(std::string());
    try {
        return TextCopy(node->WriteFormatted());
    } catch (const std::length_error&) {
        return nullptr;
    }
}

int JsonNodeEquals(const CJsonNode* node, const CJsonNode* other)
{
    // Equal only when both handles are given, so two NULL handles compare as 0.
    return node && other && node->Equals(*other) ? 1 : 0;
}

void JsonNodeSetText(CJsonNode* node, const char* text)
{
    if (node)
        node->SetText(TextOf(text));
}

void JsonNodeSetInt(CJsonNode* node, int32_t value)
{
    if (node)
        node->SetInt(value);
}

void JsonNodeSetFloat(CJsonNode* node, double value)
{
    if (node)
        node->SetFloat(value);
}

void JsonNodeSetBool(CJsonNode* node, int value)
{
    if (node)
        node->SetBool(value != 0);
}

void JsonNodeSetBinary(CJsonNode* node, const void* bytes, unsigned length)
{
    if (node)
        node->SetBinary(bytes, length);
}

void JsonNodeSetName(CJsonNode* node, const char* name)
{
    if (node)
        node->SetName(TextOf(name));
}

void JsonNodeSetComment(CJsonNode* node, const char* text)
{
    if (node)
        node->SetComment(TextOf(text));
}

void JsonNodeAssign(CJsonNode* node, const CJsonNode* other)
{
    if (node && other)
        node->Assign(*other);
}

void JsonNodeSwap(CJsonNode* node, CJsonNode* other)
{
    if (node && other)
        node->Swap(*other);
}

void JsonNodeUnify(CJsonNode* node, CJsonNode* other)
{
    if (node && other)
        node->Unify(*other);
}

void JsonNodeRemoveAll(CJsonNode* node)
{
    if (node)
        node->RemoveAll();
}

void JsonNodeMakeNull(CJsonNode* node)
{
    if (node)
        node->MakeNull();
}

void JsonNodeExpandAll(CJsonNode* node)
{
    if (node)
        node->ExpandAll();
}

void JsonNodeConvertTo(CJsonNode* node, int type)
{
    // Unlike JsonNodeNew, a type out of range leaves the node unchanged.
    if (node && type >= JSON_TYPE_NULL && type <= JSON_TYPE_OBJECT)
        node->ConvertTo((EJsonType)type);
}

void JsonNodeReserveChildren(CJsonNode* node, uint32_t count)
{
    if (node)
        node->ReserveChildren(count);
}

CJsonNode* JsonNodeChildAt(CJsonNode* node, uint32_t index)
{
    if (!node)
        return nullptr;
    // ChildAt makes the parent's record unique before returning, so the pointer is into this
    // parent's own list. An out_of_range for a bad index or a non-container becomes NULL.
    return NullOnFailure([&] { return &node->ChildAt(index); });
}

CJsonNode* JsonNodeChildByName(CJsonNode* node, const char* name)
{
    if (!node || !name)
        return nullptr;
    return NullOnFailure([&] { return &node->ChildByName(name); });
}

CJsonNode* JsonNodeChildByNameNoCase(CJsonNode* node, const char* name)
{
    if (!node || !name)
        return nullptr;
    return NullOnFailure([&] { return &node->ChildByNameNoCase(name); });
}

void JsonNodeAppend(CJsonNode* node, CJsonNode* child)
{
    // For a container, the list stores this very pointer and deletes it when the child is removed.
    // For any other node nothing is stored, and child stays with the caller.
    if (node && child)
        node->Append(child);
}

CJsonNode* JsonNodeDetachAt(CJsonNode* node, uint32_t index)
{
    if (!node)
        return nullptr;
    // The detached handle leaves the list and now belongs to the caller.
    return NullOnFailure([&] { return node->DetachAt(index); });
}

CJsonNode* JsonNodeDetachByName(CJsonNode* node, const char* name)
{
    // DetachByName itself returns NULL when no child matches, so no exception handling is needed
    // here.
    return node && name ? node->DetachByName(name) : nullptr;
}

CJsonNode* JsonNodeDetachByNameNoCase(CJsonNode* node, const char* name)
{
    return node && name ? node->DetachByNameNoCase(name) : nullptr;
}

JsonIterator JsonNodeFindByName(CJsonNode* node, const char* name)
{
    // Points into the node's child list. It equals JsonNodeChildEnd when no name matches, and it
    // is NULL for a non-container.
    return node && name ? node->FindByName(name) : nullptr;
}

JsonIterator JsonNodeFindByNameNoCase(CJsonNode* node, const char* name)
{
    return node && name ? node->FindByNameNoCase(name) : nullptr;
}

JsonIterator JsonNodeChildBegin(CJsonNode* node)
{
    return node ? node->ChildBegin() : nullptr;
}

JsonIterator JsonNodeChildEnd(CJsonNode* node)
{
    return node ? node->ChildEnd() : nullptr;
}

JsonIterator JsonNodeEraseAt(CJsonNode* node, JsonIterator it)
{
    // Erasing deletes the removed handles. An iterator outside the list is clamped to begin or end
    // instead of being followed.
    return node ? node->EraseAt(it) : nullptr;
}

JsonIterator JsonNodeEraseRange(CJsonNode* node, JsonIterator first, JsonIterator last)
{
    return node ? node->EraseRange(first, last) : nullptr;
}

JsonIterator JsonNodeInsertAt(CJsonNode* node, JsonIterator it, CJsonNode* child)
{
    // As with Append, the list keeps the child pointer unless the node is not a container.
    return node && child ? node->InsertAt(it, child) : nullptr;
}

JsonIterator JsonNodeInsertRange(CJsonNode* node, JsonIterator it, JsonIterator first, JsonIterator last)
{
    // Adds new handles that share the records in [first, last); the handles of the range stay
    // where they are.
    return node ? node->InsertRange(it, first, last) : nullptr;
}
