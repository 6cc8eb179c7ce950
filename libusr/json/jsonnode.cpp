// Node records, handles with copy on write, and the tree walks. Every walk
// over descendants (copy, release, comparison, expansion) keeps its own work
// list instead of recursing, so a document of any depth fits the stack.
#include "jsonnode.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base64.h"
#include "jsonparser.h"
#include "jsonwriter.h"

namespace {

// Tolerance for comparing numbers and for reading a number as true: values with magnitude under
// 0.00001 count as zero, and numbers closer than that count as equal.
const double NUMBER_EPSILON = 0.00001;

bool IsContainerType(uint8_t type)
{
    return type == JSON_TYPE_ARRAY || type == JSON_TYPE_OBJECT;
}

// Creates the child list on demand, so a record that has no list yet can still take children.
CJsonChildList* ListOf(CJsonNodeData* data)
{
    if (!data->children)
        data->children = new CJsonChildList;
    return data->children;
}

// The pointer is replaced only after the check, so a failed realloc keeps the old items. count is
// not touched, so callers must ask for at least count.
void Reallocate(CJsonChildList* list, uint32_t capacity)
{
    void* items = realloc(list->items, (size_t)capacity * sizeof(CJsonNode*));
    if (!items)
        throw std::bad_alloc();
    list->items = (CJsonNode**)items;
    list->capacity = capacity;
}

// Room for k more children (k > 0).
void GrowFor(CJsonChildList* list, uint32_t k)
{
    // Otherwise the capacity doubles until count + k fits. For example, capacity 8 with count 8
    // and k = 3 doubles once, to 16. A list with no capacity starts at the larger of k and 8.
    if ((uint64_t)list->count + k < list->capacity)
        return;
    if (list->capacity == 0) {
        Reallocate(list, k > 8 ? k : 8);
        return;
    }
    uint64_t capacity = list->capacity;
    while (capacity < (uint64_t)list->count + k)
        capacity *= 2;
    // The doubling runs in 64 bits, so this check sees a size beyond uint32_t instead of a wrapped
    // value.
    if (capacity > UINT32_MAX)
        throw std::length_error("");
    Reallocate(list, (uint32_t)capacity);
}

// After a removal the capacity follows the count; an empty list frees its items.
void ShrinkAfterRemoval(CJsonChildList* list)
{
    // Unless the list is empty, the block keeps its size; only the recorded capacity drops, so the
    // next growth reallocs from it.
    if (list->count == 0) {
        free(list->items);
        list->items = nullptr;
    }
    list->capacity = list->count;
}

// Integer of a double, cut toward zero and held at the type's limits.
int32_t Saturate(double x)
{
    // NaN gives 0. For example, 3e9 gives INT32_MAX and -2.7 gives -2.
    if (std::isnan(x))
        return 0;
    if (x >= (double)INT32_MAX)
        return INT32_MAX;
    if (x <= (double)INT32_MIN)
        return INT32_MIN;
    return (int32_t)x;
}

bool NumberIsTrue(double x)
{
    // True outside (-0.00001, 0.00001): 0.000001 is false and -0.5 is true. NaN fails both
    // comparisons, so it counts as true.
    return !(x > -NUMBER_EPSILON && x < NUMBER_EPSILON);
}

bool NameMatches(const std::string& a, const std::string& b, bool noCase)
{
    // Folding changes no lengths, so sizes are compared first. Only A to Z are lowered; every
    // other byte must match exactly.
    if (a.size() != b.size())
        return false;
    if (!noCase)
        return a == b;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i];
        unsigned char y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (unsigned char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// One record's own fields; a container gets a list sized for the children.
CJsonNodeData* CopyFields(const CJsonNodeData* from)
{
    // The copy refers to the same source as the original, so a record not yet expanded keeps its
    // stored text. A container's list gets room for count children, but its count stays 0 until
    // JsonDeepCopyRecord fills it.
    CJsonNodeData* to = new CJsonNodeData;
    to->type = from->type;
    to->name = from->name;
    to->nameEscaped = from->nameEscaped;
    to->text = from->text;
    to->textEscaped = from->textEscaped;
    to->value = from->value;
    to->flag = from->flag;
    to->expanded = from->expanded;
    to->comment = from->comment;
    to->source = from->source;
    to->sourceBegin = from->sourceBegin;
    to->sourceLength = from->sourceLength;
    if (IsContainerType(from->type)) {
        to->children = new CJsonChildList;
        uint32_t count = from->children ? from->children->count : 0;
        if (count > 0)
            Reallocate(to->children, count);
    }
    return to;
}

}  // namespace

// A view of this record's part of the source text, or empty when no source is kept; it stays valid
// only while source holds that text.
std::string_view CJsonNodeData::StoredText() const
{
    if (!source)
        return std::string_view();
    return std::string_view(source->text.data() + sourceBegin, sourceLength);
}

// Scalars get their JSON spelling as text, so AsText works before any setter runs. A string record
// keeps the default empty text, and containers start with an empty list.
CJsonNodeData* JsonNewRecord(EJsonType type)
{
    CJsonNodeData* data = new CJsonNodeData;
    data->type = type;
    switch (type) {
    case JSON_TYPE_NULL:
        data->text = "null";
        break;
    case JSON_TYPE_NUMBER:
        data->text = "0";
        break;
    case JSON_TYPE_BOOL:
        data->text = "false";
        break;
    case JSON_TYPE_ARRAY:
    case JSON_TYPE_OBJECT:
        data->children = new CJsonChildList;
        break;
    default:
        break;
    }
    return data;
}

// Children and name are left as they are. Setting expanded and dropping the source means the
// record no longer refers to stored text.
void JsonMakeNullRecord(CJsonNodeData* data)
{
    data->type = JSON_TYPE_NULL;
    data->text = "null";
    data->expanded = true;
    data->source.reset();
    data->sourceBegin = data->sourceLength = 0;
}

void JsonReleaseRecord(CJsonNodeData* data)
{
    // The record is taken out of each child handle before the handle is deleted, and the child's
    // count is dropped here. A child record still shared elsewhere keeps refs above 0 and
    // survives.
    if (!data || --data->refs > 0)
        return;
    std::vector<CJsonNodeData*> pending(1, data);
    while (!pending.empty()) {
        CJsonNodeData* dead = pending.back();
        pending.pop_back();
        if (CJsonChildList* list = dead->children) {
            for (uint32_t i = 0; i < list->count; ++i) {
                CJsonNode* handle = list->items[i];
                CJsonNodeData* child = handle->TakeData();
                delete handle;
                if (child && --child->refs == 0)
                    pending.push_back(child);
            }
            free(list->items);
            delete list;
        }
        delete dead;
    }
}

CJsonNodeData* JsonDeepCopyRecord(const CJsonNodeData* data)
{
    CJsonNodeData* root = CopyFields(data);
    // Pairs of (original, copy) wait on the work list. count is raised as each slot is filled, so
    // it covers only filled slots.
    std::vector<std::pair<const CJsonNodeData*, CJsonNodeData*>> pending;
    if (IsContainerType(data->type) && data->children && data->children->count > 0)
        pending.emplace_back(data, root);
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        for (uint32_t i = 0; i < from->children->count; ++i) {
            const CJsonNodeData* child = from->children->items[i]->Data();
            CJsonNodeData* copy = CopyFields(child);
            to->children->items[i] = new CJsonNode(copy);
            to->children->count = i + 1;
            if (IsContainerType(child->type) && child->children && child->children->count > 0)
                pending.emplace_back(child, copy);
        }
    }
    return root;
}

void JsonAppendChild(CJsonNodeData* parent, CJsonNode* child)
{
    CJsonChildList* list = ListOf(parent);
    // Doubles the capacity when full, starting from 8, so the 9th child grows 8 slots to 16.
    if (list->count == list->capacity)
        Reallocate(list, list->capacity == 0 ? 8 : list->capacity * 2);
    list->items[list->count++] = child;
}

// ---- handle ----

CJsonNode::CJsonNode() : m_data(JsonNewRecord(JSON_TYPE_NULL))
{
}

CJsonNode::CJsonNode(EJsonType type) : m_data(JsonNewRecord(type))
{
}

// Shares the record and raises its count; later changes go through MakeUnique.
CJsonNode::CJsonNode(const CJsonNode& other) : m_data(other.m_data)
{
    if (m_data)
        ++m_data->refs;
}

CJsonNode& CJsonNode::operator=(const CJsonNode& other)
{
    // other's count is raised before the old record is released. A handle that lives inside the
    // old tree therefore keeps its record alive.
    if (other.m_data != m_data) {
        if (other.m_data)
            ++other.m_data->refs;
        CJsonNodeData* old = m_data;
        m_data = other.m_data;
        JsonReleaseRecord(old);
    }
    return *this;
}

CJsonNode::~CJsonNode()
{
    JsonReleaseRecord(m_data);
}

void CJsonNode::MakeUnique()
{
    // With refs > 1 the handle moves to a deep copy and leaves the shared record to its other
    // holders. With refs == 1 it is the only holder and edits in place.
    if (m_data->refs > 1) {
        CJsonNodeData* copy = JsonDeepCopyRecord(m_data);
        --m_data->refs;
        m_data = copy;
    }
}

void CJsonNode::Expand() const
{
    JsonExpandRecord(m_data);
}

uint32_t CJsonNode::ChildCount() const
{
    // IsContainer is asked both before and after Expand, because expanding can change the record's
    // type.
    if (!IsContainer())
        return 0;
    Expand();
    return IsContainer() && m_data->children ? m_data->children->count : 0;
}

bool CJsonNode::IsEmpty() const
{
    return ChildCount() == 0;
}

std::string CJsonNode::AsText() const
{
    Expand();
    return m_data->text;
}

int32_t CJsonNode::AsInt() const
{
    switch (m_data->type) {
    case JSON_TYPE_NULL:
        return 0;
    case JSON_TYPE_BOOL:
        return m_data->flag ? 1 : 0;
    case JSON_TYPE_STRING:
        // A string's integer goes through AsFloat, so "12.9" gives 12 and "abc" gives 0.
        return Saturate(AsFloat());
    default:
        Expand();
        return Saturate(m_data->value);
    }
}

double CJsonNode::AsFloat() const
{
    switch (m_data->type) {
    case JSON_TYPE_NULL:
        return 0.0;
    case JSON_TYPE_BOOL:
        return m_data->flag ? 1.0 : 0.0;
    case JSON_TYPE_STRING:
        Expand();
        // value is read again from the text with atof on every call, so a string reads as its
        // leading number: "3.5kg" gives 3.5.
        if (m_data->type == JSON_TYPE_STRING)
            m_data->value = atof(m_data->text.c_str());
        return m_data->type == JSON_TYPE_STRING ? m_data->value : 0.0;
    default:
        Expand();
        return m_data->value;
    }
}

bool CJsonNode::AsBool() const
{
    switch (m_data->type) {
    case JSON_TYPE_NULL:
        return false;
    case JSON_TYPE_BOOL:
        return m_data->flag;
    case JSON_TYPE_NUMBER:
        Expand();
        return NumberIsTrue(m_data->value);
    case JSON_TYPE_STRING:
        // a string is read as the number it spells
        return NumberIsTrue(AsFloat());
    default:
        // Arrays and objects read as false.
        return false;
    }
}

CJsonNode CJsonNode::AsObject() const
{
    // An object comes back as a shared handle, and anything but an array gives a new empty object.
    // An array is deep-copied and retyped, and its children keep their names as they are.
    if (m_data->type == JSON_TYPE_OBJECT)
        return *this;
    if (m_data->type != JSON_TYPE_ARRAY)
        return CJsonNode(JSON_TYPE_OBJECT);
    Expand();
    if (m_data->type != JSON_TYPE_ARRAY)
        return CJsonNode(JSON_TYPE_OBJECT);
    CJsonNode copy(JsonDeepCopyRecord(m_data));
    copy.m_data->type = JSON_TYPE_OBJECT;
    return copy;
}

CJsonNode CJsonNode::AsArray() const
{
    if (m_data->type == JSON_TYPE_ARRAY)
        return *this;
    if (m_data->type != JSON_TYPE_OBJECT)
        return CJsonNode(JSON_TYPE_ARRAY);
    Expand();
    if (m_data->type != JSON_TYPE_OBJECT)
        return CJsonNode(JSON_TYPE_ARRAY);
    CJsonNode copy(JsonDeepCopyRecord(m_data));
    copy.m_data->type = JSON_TYPE_ARRAY;
    CJsonChildList* list = copy.m_data->children;
    for (uint32_t i = 0; list && i < list->count; ++i) {
        // Each child is made unique before its name is cleared, so a record shared with another
        // handle keeps its name.
        list->items[i]->MakeUnique();
        list->items[i]->m_data->name.clear();
    }
    return copy;
}

std::string CJsonNode::AsBinary() const
{
    if (m_data->type != JSON_TYPE_STRING)
        return std::string();
    Expand();
    if (m_data->type != JSON_TYPE_STRING)
        return std::string();
    // The text is decoded as Base64; a text that is not padded Base64 gives an empty result.
    return Base64Decode(m_data->text);
}

bool CJsonNode::Equals(const CJsonNode& other) const
{
    // Children are pushed in reverse, so the first pair of children is compared first. Records
    // that are the same object skip their whole subtree. Names must match, numbers match within
    // NUMBER_EPSILON (1.0 and 1.000001 are equal), and strings compare by text.
    std::vector<std::pair<CJsonNodeData*, CJsonNodeData*>> pending(1, {m_data, other.m_data});
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        if (a == b)
            continue;
        if (a->type != b->type || a->name != b->name)
            return false;
        if (a->type == JSON_TYPE_NULL)
            continue;
        JsonExpandRecord(a);
        JsonExpandRecord(b);
        if (a->type != b->type)
            return false;  // malformed stored text turned one of them into null
        switch (a->type) {
        case JSON_TYPE_NULL:
            break;
        case JSON_TYPE_NUMBER: {
            double d = a->value - b->value;
            if (!(d > -NUMBER_EPSILON && d < NUMBER_EPSILON))
                return false;
            break;
        }
        case JSON_TYPE_BOOL:
            if (a->flag != b->flag)
                return false;
            break;
        case JSON_TYPE_ARRAY:
        case JSON_TYPE_OBJECT: {
            uint32_t na = a->children ? a->children->count : 0;
            uint32_t nb = b->children ? b->children->count : 0;
            if (na != nb)
                return false;
            for (uint32_t i = na; i-- > 0;)
                pending.emplace_back(a->children->items[i]->m_data, b->children->items[i]->m_data);
            break;
        }
        default:
            // Strings, and any other type, compare by their text.
            if (a->text != b->text)
                return false;
            break;
        }
    }
    return true;
}

void CJsonNode::SetText(const std::string& text)
{
    // MakeUnique comes first, so other handles sharing the record keep the old value. The source
    // is dropped and expanded is set, so the record no longer refers to stored text.
    MakeUnique();
    m_data->source.reset();
    m_data->type = JSON_TYPE_STRING;
    m_data->text = text;
    m_data->textEscaped = true;
    m_data->expanded = true;
}

void CJsonNode::SetInt(int32_t value)
{
    MakeUnique();
    m_data->source.reset();
    m_data->type = JSON_TYPE_NUMBER;
    m_data->value = value;
    // value and text are both set, so AsInt, AsFloat and AsText agree without any parsing.
    m_data->text = JsonIntText(value);
    m_data->expanded = true;
}

void CJsonNode::SetFloat(double value)
{
    MakeUnique();
    m_data->source.reset();
    m_data->type = JSON_TYPE_NUMBER;
    m_data->value = value;
    m_data->text = JsonNumberText(value);
    m_data->expanded = true;
}

void CJsonNode::SetBool(bool value)
{
    MakeUnique();
    m_data->source.reset();
    m_data->type = JSON_TYPE_BOOL;
    m_data->flag = value;
    m_data->text = value ? "true" : "false";
    m_data->expanded = true;
}

void CJsonNode::SetBinary(const void* bytes, unsigned length)
{
    // A NULL pointer stores true, not a string. A non-NULL pointer with length 0 stores the empty
    // string, which is what Base64Encode returns for 0 bytes.
    if (!bytes) {
        SetBool(true);
        return;
    }
    SetText(Base64Encode(bytes, length));
}

void CJsonNode::SetName(const std::string& name)
{
    MakeUnique();
    m_data->name = name;
    m_data->nameEscaped = true;
}

void CJsonNode::SetComment(const std::string& comment)
{
    MakeUnique();
    m_data->comment = comment;
}

void CJsonNode::MakeNull()
{
    MakeUnique();
    JsonMakeNullRecord(m_data);
}

void CJsonNode::RemoveAll()
{
    // Deleting each child handle releases its share of the child's record. The array and its
    // capacity stay for reuse.
    if (!IsContainer())
        return;
    MakeUnique();
    Expand();
    CJsonChildList* list = m_data->children;
    if (!IsContainer() || !list || list->count == 0)
        return;
    for (uint32_t i = 0; i < list->count; ++i)
        delete list->items[i];
    list->count = 0;
}

void CJsonNode::ConvertTo(EJsonType type)
{
    // Each case goes through the getters and setters. For example, the string "2.5" becomes the
    // number 2.5, a number becomes a bool by NUMBER_EPSILON, an array becomes an object with its
    // children, and a string becomes an empty array.
    if (type == m_data->type)
        return;
    switch (type) {
    case JSON_TYPE_NULL:
        MakeNull();
        break;
    case JSON_TYPE_STRING: {
        Expand();
        std::string text = m_data->text;
        SetText(text);
        break;
    }
    case JSON_TYPE_NUMBER:
        SetFloat(AsFloat());
        break;
    case JSON_TYPE_BOOL:
        SetBool(AsBool());
        break;
    case JSON_TYPE_ARRAY:
        Assign(AsArray());
        break;
    case JSON_TYPE_OBJECT:
        Assign(AsObject());
        break;
    default:
        break;
    }
}

void CJsonNode::ReserveChildren(uint32_t count)
{
    if (!IsContainer())
        return;
    MakeUnique();
    Expand();
    if (!IsContainer())
        return;
    // A list without items gets exactly count slots, so reserving 20 on an empty list allocates
    // 20.
    CJsonChildList* list = ListOf(m_data);
    if (!list->items) {
        if (count > 0)
            Reallocate(list, count);
    } else if (list->capacity < count) {
        GrowFor(list, count - list->capacity);
    }
}

CJsonNode& CJsonNode::ChildAt(uint32_t index)
{
    if (!IsContainer())
        throw std::out_of_range("");
    Expand();
    if (!IsContainer() || index >= m_data->children->count)
        throw std::out_of_range("");
    // MakeUnique runs after the bounds check and before the reference is taken. The returned child
    // is then in this handle's own record, and edits through it do not reach other handles.
    MakeUnique();
    return *m_data->children->items[index];
}

JsonIterator CJsonNode::FindMatch(const std::string& name, bool noCase)
{
    if (!IsContainer())
        return nullptr;
    MakeUnique();
    Expand();
    if (!IsContainer())
        return nullptr;
    CJsonChildList* list = m_data->children;
    // Returns the first match in list order. With no match it returns the end position (items +
    // count); a non-container gives NULL.
    for (uint32_t i = 0; i < list->count; ++i) {
        if (NameMatches(list->items[i]->m_data->name, name, noCase))
            return list->items + i;
    }
    return list->items + list->count;
}

CJsonNode& CJsonNode::ChildByName(const std::string& name)
{
    JsonIterator it = FindMatch(name, false);
    // FindMatch has already made the record unique, so ChildEnd points into the same array as it.
    if (!it || it == ChildEnd())
        throw std::out_of_range("");
    return **it;
}

CJsonNode& CJsonNode::ChildByNameNoCase(const std::string& name)
{
    JsonIterator it = FindMatch(name, true);
    if (!it || it == ChildEnd())
        throw std::out_of_range("");
    return **it;
}

void CJsonNode::Append(CJsonNode* child)
{
    if (!IsContainer() || !child)
        return;
    // The list stores the pointer itself, so releasing the parent later deletes the handle.
    MakeUnique();
    Expand();
    if (IsContainer())
        JsonAppendChild(m_data, child);
}

CJsonNode* CJsonNode::DetachAt(uint32_t index)
{
    if (!IsContainer())
        throw std::out_of_range("");
    Expand();
    if (!IsContainer() || index >= m_data->children->count)
        throw std::out_of_range("");
    MakeUnique();
    CJsonChildList* list = m_data->children;
    CJsonNode* child = list->items[index];
    // Later pointers shift down one place: detaching index 1 of 4 moves items 2 and 3 to places 1
    // and 2.
    std::move(list->items + index + 1, list->items + list->count, list->items + index);
    --list->count;
    ShrinkAfterRemoval(list);
    return child;
}

CJsonNode* CJsonNode::DetachMatch(const std::string& name, bool noCase)
{
    JsonIterator it = FindMatch(name, noCase);
    if (!it || it == ChildEnd())
        return nullptr;
    // The index comes from the iterator. DetachAt's own MakeUnique then changes nothing, because
    // FindMatch already made the record unique.
    return DetachAt((uint32_t)(it - m_data->children->items));
}

CJsonNode* CJsonNode::DetachByName(const std::string& name)
{
    return DetachMatch(name, false);
}

CJsonNode* CJsonNode::DetachByNameNoCase(const std::string& name)
{
    return DetachMatch(name, true);
}

JsonIterator CJsonNode::FindByName(const std::string& name)
{
    return FindMatch(name, false);
}

JsonIterator CJsonNode::FindByNameNoCase(const std::string& name)
{
    return FindMatch(name, true);
}

JsonIterator CJsonNode::ChildBegin()
{
    if (!IsContainer())
        return nullptr;
    MakeUnique();
    Expand();
    return IsContainer() ? m_data->children->items : nullptr;
}

JsonIterator CJsonNode::ChildEnd()
{
    if (!IsContainer())
        return nullptr;
    MakeUnique();
    Expand();
    return IsContainer() ? m_data->children->items + m_data->children->count : nullptr;
}

// Iterators are compared as addresses: one taken before a copy on write
// points into another array and is clamped like any stray iterator.
JsonIterator CJsonNode::EraseAt(JsonIterator it)
{
    // ChildBegin runs first; it makes the record unique, so begin, end and the erase all refer to
    // one array.
    JsonIterator begin = ChildBegin();
    if (!IsContainer())
        return nullptr;
    JsonIterator end = ChildEnd();
    if ((uintptr_t)it >= (uintptr_t)end)
        return end;
    if ((uintptr_t)it < (uintptr_t)begin)
        return begin;
    return EraseRange(it, it + 1);
}

JsonIterator CJsonNode::EraseRange(JsonIterator first, JsonIterator last)
{
    JsonIterator begin = ChildBegin();
    if (!IsContainer())
        return nullptr;
    JsonIterator end = ChildEnd();
    // first == last returns first as given, even when it lies outside the list.
    if (first == last)
        return first;
    if ((uintptr_t)first >= (uintptr_t)end)
        return end;
    if ((uintptr_t)first < (uintptr_t)begin)
        return begin;
    if ((uintptr_t)last > (uintptr_t)end)
        return end;
    if ((uintptr_t)last < (uintptr_t)begin)
        return begin;
    if ((uintptr_t)last < (uintptr_t)first)
        return first;
    CJsonChildList* list = m_data->children;
    size_t at = first - begin;
    size_t n = last - first;
    // The removed handles are deleted before the tail moves down. Erasing [1, 3) of 5 deletes two
    // handles, moves items 3 and 4 to places 1 and 2, and leaves count 3.
    for (JsonIterator p = first; p != last; ++p)
        delete *p;
    std::move(last, end, first);
    list->count -= (uint32_t)n;
    ShrinkAfterRemoval(list);
    return list->items ? list->items + at : nullptr;
}

JsonIterator CJsonNode::InsertAt(JsonIterator it, CJsonNode* child)
{
    JsonIterator begin = ChildBegin();
    if (!IsContainer() || !child)
        return nullptr;
    JsonIterator end = ChildEnd();
    // A position at or past the end appends. A position before begin returns begin without storing
    // the child, which then stays with the caller.
    if ((uintptr_t)it >= (uintptr_t)end) {
        JsonAppendChild(m_data, child);
        return m_data->children->items + m_data->children->count - 1;
    }
    if ((uintptr_t)it < (uintptr_t)begin)
        return begin;
    CJsonChildList* list = m_data->children;
    size_t at = it - begin;
    GrowFor(list, 1);
    // GrowFor may realloc, so the insert place is kept as the index at and applied to the new
    // items.
    std::move_backward(list->items + at, list->items + list->count, list->items + list->count + 1);
    list->items[at] = child;
    ++list->count;
    return list->items + at;
}

JsonIterator CJsonNode::InsertRange(JsonIterator it, JsonIterator first, JsonIterator last)
{
    JsonIterator begin = ChildBegin();
    if (!IsContainer())
        return nullptr;
    JsonIterator end = ChildEnd();
    if ((uintptr_t)it > (uintptr_t)end)
        return end;
    if ((uintptr_t)it < (uintptr_t)begin)
        return begin;
    // Share the records before the list may move (the range may be our own).
    std::vector<CJsonNode*> added;
    // A NULL first or last adds nothing. Each added handle shares its source record, so a later
    // edit on either side copies on write.
    for (JsonIterator p = first; first && last && (uintptr_t)p < (uintptr_t)last; ++p)
        added.push_back(new CJsonNode(**p));
    CJsonChildList* list = m_data->children;
    size_t at = it - begin;
    if (added.empty())
        return list->items + at;
    GrowFor(list, (uint32_t)added.size());
    // The tail moves right by the number of added handles; at was taken as an index before the
    // growth.
    std::move_backward(list->items + at, list->items + list->count, list->items + list->count + added.size());
    std::copy(added.begin(), added.end(), list->items + at);
    list->count += (uint32_t)added.size();
    return list->items + at;
}

CJsonNode CJsonNode::DeepCopy() const
{
    return CJsonNode(JsonDeepCopyRecord(m_data));
}

void CJsonNode::Unify(CJsonNode& other)
{
    if (m_data == other.m_data)
        return;
    // The more shared record is kept, and this handle's record wins a tie. If this record has refs
    // 3 and other's has 1, other takes this record. Afterward both handles share one record.
    if (m_data->refs >= other.m_data->refs)
        other.Assign(*this);
    else
        Assign(other);
}

void CJsonNode::Swap(CJsonNode& other)
{
    // Only the handles trade records, so no counts change.
    std::swap(m_data, other.m_data);
}

void CJsonNode::ExpandAll()
{
    // Each record is expanded before its type and children are read, so a container kept as stored
    // text is entered through its expanded children.
    std::vector<CJsonNodeData*> pending(1, m_data);
    while (!pending.empty()) {
        CJsonNodeData* data = pending.back();
        pending.pop_back();
        JsonExpandRecord(data);
        if (IsContainerType(data->type) && data->children) {
            for (uint32_t i = 0; i < data->children->count; ++i)
                pending.push_back(data->children->items[i]->m_data);
        }
    }
}

// Shares other's record through operator=, a shallow assignment. ConvertTo uses it to take over
// the record of the temporary from AsArray or AsObject.
void CJsonNode::Assign(const CJsonNode& other)
{
    *this = other;
}
