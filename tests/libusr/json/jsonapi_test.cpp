// The flat interface, the validator's verdicts and the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonapi.h"
#include "jsonvalidator.h"

namespace {

// Copies a string the library allocated, frees it with JsonTextFree, and turns null into "(NULL)"
// so a null return can be compared as text.
std::string Take(char* text)
{
    std::string copy = text ? text : "(NULL)";
    JsonTextFree(text);
    return copy;
}

// The validator is lenient. It accepts empty elements, array trailing commas, a lone minus, any
// case of literals, loose numbers and \x escapes. It refuses object trailing commas, trailing
// text, open strings, bad escapes, scalar or empty top levels and two top-level values. The bool
// and int entry points must agree on every case.
TEST(JsonValidator, Verdicts)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"[,]", true},
        {"[1,]", true},
        {"[1,,2]", true},
        {"[-]", true},
        {"[TRUE]", true},
        {"[nUlL,False]", true},
        {"{\"a\":}", true},
        {"{\"a\":,\"b\":1}", true},
        {"{}", true},
        {"[00,0x,1e+,.,0x1fA]", true},
        {"[\"\\u00e9\\x41\\\"\\/\"]", true},
        {"{\"a\":[{\"b\":null}]}", true},
        {"{\"a\":1,}", false},
        {"[1]x", false},
        {"[\"abc", false},
        {"[\"a\\q\"]", false},
        {"[\"\\u12G4\"]", false},
        {"[tru]", false},
        {"[1.2.3]", false},
        {"[1e]", false},
        {"[1}", false},
        {"1", false},
        {"", false},
        {"{1:2}", false},
        {"{\"a\" 1}", false},
        {"[][]", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonIsValidStripped(c.text), c.valid) << c.text;
        EXPECT_EQ(JsonTextIsValidStripped(c.text), c.valid ? 1 : 0) << c.text;
    }
    // A prefix passes while it could still be completed, even inside an open string, and fails
    // once a character or an extra closer already rules that out.
    EXPECT_TRUE(JsonIsValidPrefix("{\"a\":[1,"));
    EXPECT_TRUE(JsonIsValidPrefix("[\"abc"));
    EXPECT_FALSE(JsonIsValidPrefix("[1,x"));
    EXPECT_FALSE(JsonIsValidPrefix("[1]]"));
}

// 128 nested levels pass and 129 fail. The prefix check refuses 129 openers before any closer
// arrives.
TEST(JsonValidator, NestingLimit)
{
    std::string ok = std::string(128, '[') + std::string(128, ']');
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(JsonTextIsValid(ok.c_str()), 1);
    EXPECT_EQ(JsonTextIsValid(deep.c_str()), 0);
    EXPECT_FALSE(JsonIsValidPrefix(std::string(129, '[')));
}

TEST(JsonValidator, SizeLimitAndNullTexts)
{
    // A null text gives 0 from the raw validator but 1 from the stripped one.
    EXPECT_EQ(JsonTextIsValid(nullptr), 0);
    EXPECT_EQ(JsonTextIsValidStripped(nullptr), 1);
    EXPECT_EQ(JsonNodeParseChecked(nullptr), nullptr);
    // JSON_TEXT_MAX bounds the whole text: "[" plus MAX-2 spaces plus "]" is exactly MAX bytes and
    // passes. One more space is refused by all three calls.
    std::string limit = "[" + std::string(JSON_TEXT_MAX - 2, ' ') + "]";
    EXPECT_EQ(JsonTextIsValid(limit.c_str()), 1);
    CJsonNode* node = JsonNodeParseChecked(limit.c_str());
    EXPECT_NE(node, nullptr);
    JsonNodeDelete(node);
    std::string over = "[" + std::string(JSON_TEXT_MAX - 1, ' ') + "]";
    EXPECT_EQ(JsonTextIsValid(over.c_str()), 0);
    EXPECT_EQ(JsonTextIsValidStripped(over.c_str()), 0);
    EXPECT_EQ(JsonNodeParseChecked(over.c_str()), nullptr);
}

TEST(JsonApi, ParseCheckedAgainstLenientParse)
{
    const char* text = "{\"a\":1,}";
    // The checked parse validates first and refuses the object trailing comma that the plain parse
    // accepts.
    EXPECT_EQ(JsonNodeParseChecked(text), nullptr);
    CJsonNode* node = JsonNodeParse(text);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(JsonNodeType(node), JSON_TYPE_OBJECT);
    JsonNodeDelete(node);
    EXPECT_EQ(JsonNodeParse("nope"), nullptr);
    EXPECT_EQ(JsonNodeParse(nullptr), nullptr);
    // Stripping removes comments and whitespace between tokens, leaving "[1,2]".
    EXPECT_EQ(Take(JsonTextStrip("/*c*/ [1, 2] // d")), "[1,2]");
    EXPECT_EQ(JsonTextStrip(nullptr), nullptr);
    node = JsonNodeParseChecked("// settings\n{\"a\": [1, 2]}");
    ASSERT_NE(node, nullptr);
    // A leading line comment is kept on the node and returned without its slashes.
    EXPECT_EQ(Take(JsonNodeComment(node)), " settings");
    JsonNodeDelete(node);
}

TEST(JsonApi, NullArgumentsGiveDefaults)
{
    // Every accessor takes null and returns a neutral value, and an out length is reset to 0.
    // Mutators, deleters and stream calls do nothing with null.
    EXPECT_EQ(JsonNodeType(nullptr), JSON_TYPE_NULL);
    EXPECT_EQ(JsonNodeChildCount(nullptr), 0u);
    EXPECT_EQ(JsonNodeIsEmpty(nullptr), 1);
    EXPECT_EQ(Take(JsonNodeName(nullptr)), "");
    EXPECT_EQ(Take(JsonNodeAsText(nullptr)), "");
    EXPECT_EQ(JsonNodeAsInt(nullptr), 0);
    EXPECT_EQ(JsonNodeAsBool(nullptr), 0);
    EXPECT_EQ(JsonNodeAsObject(nullptr), nullptr);
    EXPECT_EQ(JsonNodeCopy(nullptr), nullptr);
    EXPECT_EQ(JsonNodeEquals(nullptr, nullptr), 0);
    EXPECT_EQ(Take(JsonNodeWriteCompact(nullptr)), "");
    size_t length = 9;
    EXPECT_EQ(JsonNodeAsBinary(nullptr, &length), nullptr);
    EXPECT_EQ(length, 0u);
    JsonNodeSetText(nullptr, "x");
    JsonNodeDelete(nullptr);
    JsonStreamReset(nullptr);
    JsonStreamDelete(nullptr);
    CJsonNode* array = JsonNodeNew(JSON_TYPE_ARRAY);
    EXPECT_EQ(JsonNodeChildByName(array, nullptr), nullptr);
    EXPECT_EQ(JsonNodeFindByName(array, nullptr), nullptr);
    JsonNodeDelete(array);
}

TEST(JsonApi, CreatingAndReading)
{
    // A nonzero flag is stored as true, so 2 reads back as 1. A null name or text becomes empty.
    CJsonNode* flag = JsonNodeNewBool("f", 2);
    EXPECT_EQ(JsonNodeAsBool(flag), 1);
    EXPECT_EQ(Take(JsonNodeName(flag)), "f");
    CJsonNode* text = JsonNodeNewText(nullptr, nullptr);
    EXPECT_EQ(JsonNodeType(text), JSON_TYPE_STRING);
    EXPECT_EQ(Take(JsonNodeName(text)), "");
    EXPECT_EQ(Take(JsonNodeAsText(text)), "");
    CJsonNode* number = JsonNodeNewFloat("n", 2.25);
    // A lone number writes as empty compact text here, while AsText still gives "2.25".
    EXPECT_EQ(Take(JsonNodeWriteCompact(number)), "");
    EXPECT_EQ(Take(JsonNodeAsText(number)), "2.25");

    CJsonNode* object = JsonNodeNew(JSON_TYPE_OBJECT);
    // The object takes ownership of appended nodes: only object, copy and text are deleted at the
    // end. A detached node belongs to the caller.
    JsonNodeAppend(object, flag);
    JsonNodeAppend(object, number);
    JsonNodeAppend(object, JsonNodeNewInt("i", -4));
    EXPECT_EQ(Take(JsonNodeWriteCompact(object)), "{\"f\":true,\"n\":2.25,\"i\":-4}");
    EXPECT_EQ(JsonNodeAsInt(JsonNodeChildByNameNoCase(object, "I")), -4);
    // Index 3 is one past the end, and the flat interface returns null instead of throwing.
    EXPECT_EQ(JsonNodeChildAt(object, 3), nullptr);
    EXPECT_EQ(JsonNodeDetachAt(object, 3), nullptr);
    EXPECT_EQ(JsonNodeChildCount(object), 3u);
    CJsonNode* detached = JsonNodeDetachByName(object, "n");
    EXPECT_EQ(JsonNodeChildCount(object), 2u);
    JsonNodeDelete(detached);

    CJsonNode* copy = JsonNodeDeepCopy(object);
    EXPECT_EQ(JsonNodeEquals(copy, object), 1);
    // Changing one child of the deep copy makes Equals fail, so the copy shares nothing that the
    // object sees.
    JsonNodeSetInt(JsonNodeChildAt(copy, 1), 5);
    EXPECT_EQ(JsonNodeEquals(copy, object), 0);
    JsonNodeDelete(copy);
    JsonNodeDelete(object);
    JsonNodeDelete(text);
}

TEST(JsonApi, BinaryValues)
{
    CJsonNode* node = JsonNodeNewText("b", "not base64!");
    size_t length = 7;
    // Text that is not Base64 gives null and sets the length to 0.
    EXPECT_EQ(JsonNodeAsBinary(node, &length), nullptr);
    EXPECT_EQ(length, 0u);
    const unsigned char bytes[] = {1, 2, 0, 255};
    JsonNodeSetBinary(node, bytes, sizeof(bytes));
    // The bytes survive, zero and 255 included, and the block returned is released with free.
    unsigned char* out = JsonNodeAsBinary(node, &length);
    ASSERT_EQ(length, sizeof(bytes));
    EXPECT_EQ(memcmp(out, bytes, length), 0);
    free(out);
    JsonNodeDelete(node);
}

TEST(JsonApi, FormattedOutputRefusesExtremeDepth)
{
    // One level past JSON_FORMATTED_DEPTH_MAX makes formatted output return null, while compact
    // output still reproduces the text. Exactly the maximum still formats.
    std::string text = std::string(JSON_FORMATTED_DEPTH_MAX + 1, '[') + std::string(JSON_FORMATTED_DEPTH_MAX + 1, ']');
    CJsonNode* node = JsonNodeParse(text.c_str());
    EXPECT_EQ(JsonNodeWriteFormatted(node), nullptr);
    EXPECT_EQ(Take(JsonNodeWriteCompact(node)), text);
    JsonNodeDelete(node);
    std::string fits = std::string(JSON_FORMATTED_DEPTH_MAX, '[') + std::string(JSON_FORMATTED_DEPTH_MAX, ']');
    node = JsonNodeParse(fits.c_str());
    EXPECT_NE(Take(JsonNodeWriteFormatted(node)), "(NULL)");
    JsonNodeDelete(node);
}

}  // namespace
