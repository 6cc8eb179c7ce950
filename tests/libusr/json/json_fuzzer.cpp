// Documents reach the library from outside: parse any bytes, expand, write,
// validate and stream them; and wherever the text is strict JSON, the tree
// must have the structure, member names and string values that nlohmann-json
// reads from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jsonapi.h"
#include "jsonparser.h"
#include "jsonvalidator.h"

namespace {

// CHECK traps instead of asserting, so it fires in every build mode and the fuzzer records it as a
// crash.
#define CHECK(condition)      \
    do {                      \
        if (!(condition))     \
            __builtin_trap(); \
    } while (0)

// The document as a list of events, in document order.
class CEventRecorder : public nlohmann::json_sax<nlohmann::json>
{
public:
    std::vector<std::string> events;
    bool null() override { return Add("z"); }
    bool boolean(bool value) override { return Add(value ? "b:1" : "b:0"); }
    bool number_integer(number_integer_t) override { return Add("n"); }
    bool number_unsigned(number_unsigned_t) override { return Add("n"); }
    bool number_float(number_float_t, const string_t&) override { return Add("n"); }
    bool string(string_t& value) override { return Add("s:" + value); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Add("{"); }
    bool key(string_t& value) override { return Add("k:" + value); }
    bool end_object() override { return Add("}"); }
    bool start_array(std::size_t) override { return Add("["); }
    bool end_array() override { return Add("]"); }
    // Returning false from the error hooks (binary included) makes sax_parse return false, which
    // skips the comparison for text that is not strict JSON.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool Add(std::string event)
    {
        events.push_back(std::move(event));
        return true;
    }
};

// Walks our tree with an explicit stack of open containers and next-child indexes, so deep input
// does not grow the call stack. It emits the same strings as CEventRecorder, and numbers collapse
// to "n" so numeric formats are never compared.
std::vector<std::string> OurEvents(CJsonNode& root)
{
    std::vector<std::string> events;
    struct Open {
        CJsonNode* node;
        uint32_t next;
    };
    std::vector<Open> open;
    auto emit = [&](CJsonNode& node, bool named) {
        // Only children of objects emit a key, and it goes before the value, which matches the
        // order of nlohmann key events.
        if (named)
            events.push_back("k:" + node.Name());
        switch (node.Type()) {
        case JSON_TYPE_NULL:
            events.push_back("z");
            break;
        case JSON_TYPE_BOOL:
            events.push_back(node.AsBool() ? "b:1" : "b:0");
            break;
        case JSON_TYPE_NUMBER:
            events.push_back("n");
            break;
        case JSON_TYPE_STRING:
            events.push_back("s:" + node.AsText());
            break;
        default:
            events.push_back(node.Type() == JSON_TYPE_ARRAY ? "[" : "{");
            open.push_back({&node, 0});
            break;
        }
    };
    emit(root, false);
    while (!open.empty()) {
        // top is a reference into open. The index is advanced before emit, because emit may push
        // onto open and leave top dangling, so the loop reloads back() on each pass.
        Open& top = open.back();
        if (top.next >= top.node->ChildCount()) {
            events.push_back(top.node->Type() == JSON_TYPE_ARRAY ? "]" : "}");
            open.pop_back();
            continue;
        }
        CJsonNode& child = top.node->ChildAt(top.next++);
        emit(child, top.node->Type() == JSON_TYPE_OBJECT);
    }
    return events;
}

// Stream-reader callback: every completed value is expanded and written to exercise those paths,
// and the output is discarded.
void OnValue(CJsonNode* node, void*)
{
    node->ExpandAll();
    node->WriteCompact();
}

void OnError(void*)
{
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes((const char*)data, size);
    // bytes keeps embedded NULs for the length-aware C++ calls.
    const std::string text(bytes.c_str());  // up to the first NUL, as the flat interface sees it

    try {
        // Rejected input throws invalid_argument, which ends this block. Any other exception
        // escapes and is reported by the fuzzer.
        CJsonNode node = CJsonNode::Parse(bytes);
        // shared is a second handle on the same record. copy is a separate tree taken before
        // expansion, compared after ExpandAll.
        CJsonNode shared(node);
        CJsonNode copy = node.DeepCopy();
        node.WriteCompact();
        node.ExpandAll();
        std::string compact = node.WriteCompact();
        try {
            // Deep nesting may make the formatted writer throw length_error, which is tolerated
            // here.
            node.WriteFormatted();
        } catch (const std::length_error&) {
        }
        node.Equals(copy);
        copy.ExpandAll();
        // a written tree reads back
        if (!compact.empty() && (compact[0] == '[' || compact[0] == '{'))
            CJsonNode::Parse(compact).ExpandAll();
        if (node.ChildCount() > 0) {
            // node was already expanded, so writing through shared forces a copy on write of a
            // record held by two handles.
            shared.ChildAt(0).SetText(text.substr(0, 16));
            shared.EraseAt(shared.ChildBegin());
            shared.WriteCompact();
        }
    } catch (const std::invalid_argument&) {
    }

    // Validating the raw text must give the same verdict as JsonStrip followed by the stripped
    // validator.
    CHECK(JsonTextIsValid(text.c_str()) == (JsonIsValidStripped(JsonStrip(text, false)) ? 1 : 0));
    JsonTextIsValidStripped(text.c_str());
    JsonIsValidPrefix(JsonStrip(text, true));
    if (CJsonNode* checked = JsonNodeParseChecked(text.c_str())) {
        char* formatted = JsonNodeWriteFormatted(checked);
        JsonTextFree(formatted);
        JsonNodeDelete(checked);
    }

    // the stream reader at split points drawn from the input itself
    CJsonStreamReader whole(OnValue, OnError, nullptr);
    whole.Push(bytes);
    CJsonStreamReader pieces(OnValue, OnError, nullptr);
    // An FNV-1a hash of the input seeds a linear congruential step, so split points repeat for the
    // same input. Each piece is 1 to 64 bytes, for example (seed >> 16) % 64 == 0 gives 1, and the
    // last piece is clipped to what remains.
    uint32_t seed = 2166136261u;
    for (uint8_t b : bytes)
        seed = (seed ^ b) * 16777619u;
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t length = 1 + (seed >> 16) % 64;
        pieces.Push(bytes.data() + at, std::min(length, size - at));
        at += length;
    }

    // strict JSON: the same tree as nlohmann-json reads
    CEventRecorder strict;
    // Only strict documents whose top level is an array or object are compared event by event.
    if (nlohmann::json::sax_parse(bytes, &strict) && !strict.events.empty() &&
        (strict.events[0] == "[" || strict.events[0] == "{")) {
        CJsonNode node = CJsonNode::Parse(bytes);
        CHECK(OurEvents(node) == strict.events);
    }
    return 0;
}
