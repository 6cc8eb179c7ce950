// Plain functions over opaque JSON handles. Each checks its pointers, turns
// the tree's exceptions into NULL results, and hands texts out as malloc
// blocks that the caller releases with JsonTextFree.
#ifndef ORV_JSON_JSONAPI_H
#define ORV_JSON_JSONAPI_H

#include <cstddef>
#include <cstdint>

#include "jsonnode.h"
#include "jsonstreamreader.h"

// Longest text the validating entry points accept.
#define JSON_TEXT_MAX 0x2000000u

// Releases any text this interface hands out; the blocks come from malloc, so free is used.
void JsonTextFree(char* text);
// Returns a new handle that the caller deletes with JsonNodeDelete, or NULL for a NULL text or a
// caught parse error.
CJsonNode* JsonNodeParse(const char* text);
CJsonNode* JsonNodeParseStripped(const char* text);
char* JsonTextStrip(const char* text);
// Refuses texts over JSON_TEXT_MAX or invalid once stripped, then parses the original text.
CJsonNode* JsonNodeParseChecked(const char* text);
int JsonTextIsValid(const char* text);
int JsonTextIsValidStripped(const char* text);

// The callbacks and identifier go to the reader; delete the reader with JsonStreamDelete.
CJsonStreamReader* JsonStreamNew(JsonValueCallback onValue, JsonErrorCallback onError, void* identifier);
void JsonStreamPush(CJsonStreamReader* reader, const char* text);
void JsonStreamReset(CJsonStreamReader* reader);
void JsonStreamDelete(CJsonStreamReader* reader);

// Each constructor returns a heap handle owned by the caller.
CJsonNode* JsonNodeNew(int type);
CJsonNode* JsonNodeNewText(const char* name, const char* text);
CJsonNode* JsonNodeNewInt(const char* name, int32_t value);
CJsonNode* JsonNodeNewFloat(const char* name, double value);
CJsonNode* JsonNodeNewBool(const char* name, int value);
CJsonNode* JsonNodeCopy(const CJsonNode* node);
CJsonNode* JsonNodeDeepCopy(const CJsonNode* node);
void JsonNodeDelete(CJsonNode* node);

// Getters accept NULL and answer as for a null node; text results are malloc blocks for
// JsonTextFree.
int JsonNodeType(const CJsonNode* node);
uint32_t JsonNodeChildCount(const CJsonNode* node);
int JsonNodeIsEmpty(const CJsonNode* node);
char* JsonNodeName(const CJsonNode* node);
char* JsonNodeComment(const CJsonNode* node);
char* JsonNodeAsText(const CJsonNode* node);
int32_t JsonNodeAsInt(const CJsonNode* node);
double JsonNodeAsFloat(const CJsonNode* node);
int JsonNodeAsBool(const CJsonNode* node);
CJsonNode* JsonNodeAsObject(const CJsonNode* node);
CJsonNode* JsonNodeAsArray(const CJsonNode* node);
// An unterminated byte block with its size in length, or NULL when there is nothing to return.
unsigned char* JsonNodeAsBinary(const CJsonNode* node, size_t* length);
// NULL when the document is nested too deeply to be written formatted.
char* JsonNodeWriteCompact(const CJsonNode* node);
char* JsonNodeWriteFormatted(const CJsonNode* node);
int JsonNodeEquals(const CJsonNode* node, const CJsonNode* other);

// Setters and modifiers do nothing when a handle they need is NULL.
void JsonNodeSetText(CJsonNode* node, const char* text);
void JsonNodeSetInt(CJsonNode* node, int32_t value);
void JsonNodeSetFloat(CJsonNode* node, double value);
void JsonNodeSetBool(CJsonNode* node, int value);
void JsonNodeSetBinary(CJsonNode* node, const void* bytes, unsigned length);
void JsonNodeSetName(CJsonNode* node, const char* name);
void JsonNodeSetComment(CJsonNode* node, const char* text);
void JsonNodeAssign(CJsonNode* node, const CJsonNode* other);
void JsonNodeSwap(CJsonNode* node, CJsonNode* other);
void JsonNodeUnify(CJsonNode* node, CJsonNode* other);
void JsonNodeRemoveAll(CJsonNode* node);
void JsonNodeMakeNull(CJsonNode* node);
void JsonNodeExpandAll(CJsonNode* node);
void JsonNodeConvertTo(CJsonNode* node, int type);
void JsonNodeReserveChildren(CJsonNode* node, uint32_t count);

// Child handles returned here belong to the parent's list: never delete them.
CJsonNode* JsonNodeChildAt(CJsonNode* node, uint32_t index);
CJsonNode* JsonNodeChildByName(CJsonNode* node, const char* name);
CJsonNode* JsonNodeChildByNameNoCase(CJsonNode* node, const char* name);
// Append and the insert calls put the child into the parent's list only when the parent is a
// container.
void JsonNodeAppend(CJsonNode* node, CJsonNode* child);
CJsonNode* JsonNodeDetachAt(CJsonNode* node, uint32_t index);
CJsonNode* JsonNodeDetachByName(CJsonNode* node, const char* name);
CJsonNode* JsonNodeDetachByNameNoCase(CJsonNode* node, const char* name);
// Iterators point into a child array, which can move when the list grows, shrinks or is copied on
// write.
JsonIterator JsonNodeFindByName(CJsonNode* node, const char* name);
JsonIterator JsonNodeFindByNameNoCase(CJsonNode* node, const char* name);
JsonIterator JsonNodeChildBegin(CJsonNode* node);
JsonIterator JsonNodeChildEnd(CJsonNode* node);
JsonIterator JsonNodeEraseAt(CJsonNode* node, JsonIterator it);
JsonIterator JsonNodeEraseRange(CJsonNode* node, JsonIterator first, JsonIterator last);
JsonIterator JsonNodeInsertAt(CJsonNode* node, JsonIterator it, CJsonNode* child);
JsonIterator JsonNodeInsertRange(CJsonNode* node, JsonIterator it, JsonIterator first, JsonIterator last);

#endif
