// Compact and formatted output, escaping and number texts.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "jsonnode.h"
#include "jsonwriter.h"

namespace {

std::string Escaped(const std::string& bytes)
{
    std::string out;
    JsonEscape(bytes, true, out);
    return out;
}

// A valid UTF-8 sequence is escaped as its code point (changed: each byte
// used to be escaped on its own); a byte outside valid UTF-8 keeps \u00XX.
TEST(JsonWriter, Escaping)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"line feed, quote, slash, lone 0xC3", "\n\"/\xC3", "\\n\\\"\\/\\u00C3"},
        {"short escapes", "\b\t\f\r\\", "\\b\\t\\f\\r\\\\"},
        {"other controls and DEL", std::string("\x01\x1F\x7F\0", 4), "\\u0001\\u001F\\u007F\\u0000"},
        {"two-byte character (changed)", "\xC3\xA9", "\\u00E9"},
        {"three-byte character (changed)", "\xE2\x82\xAC", "\\u20AC"},
        {"four-byte character (changed)", "\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"overlong form", "\xC0\xAF", "\\u00C0\\u00AF"},
        {"encoded surrogate", "\xED\xA0\x80", "\\u00ED\\u00A0\\u0080"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\u00F4\\u0090\\u0080\\u0080"},
        {"cut sequence",
         "\xE2\x82"
         "a",
         "\\u00E2\\u0082a"},
        {"plain text", "abc 1", "abc 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Escaped(c.bytes), c.written) << c.name;
    std::string out;
    JsonEscape("\n\xC3", false, out);
    EXPECT_EQ(out, "\n\xC3");
}

TEST(JsonWriter, TextRoundTripKeepsCharacters)
{
    const std::string value = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \"q\" \x01";
    // Mixed UTF-8, quotes and a control byte set with SetText must come back unchanged after
    // WriteCompact and Parse.
    CJsonNode array(JSON_TYPE_ARRAY);
    CJsonNode* child = new CJsonNode;
    child->SetText(value);
    array.Append(child);
    CJsonNode again = CJsonNode::Parse(array.WriteCompact());
    EXPECT_EQ(again.ChildAt(0).AsText(), value);
}

TEST(JsonWriter, ParsedStringsAreWrittenAsRead)
{
    const std::string text = "[\"caf\xC3\xA9\"]";
    CJsonNode node = CJsonNode::Parse(text);
    node.ExpandAll();
    EXPECT_EQ(node.WriteCompact(), text);
    node.ChildAt(0).SetText(node.ChildAt(0).AsText());
    EXPECT_EQ(node.WriteCompact(), "[\"caf\\u00E9\"]");
}

TEST(JsonWriter, CommentsCompactAndFormatted)
{
    const std::string text = "// top\n{\"a\": /* in */ 1, /* x\r\n y */ \"b\":2}";
    CJsonNode node = CJsonNode::Parse(text);
    EXPECT_EQ(node.WriteCompact(), "{\"a\":# in #1,# x\r\n y #\"b\":2}");
    EXPECT_EQ(node.WriteFormatted(), "\n// top\n{\n\t\"a\" : null,\n\t\n\t/*\n\t\t x\n\t\t y \n\t*/\n\t\"b\" : 2\n}");
}

TEST(JsonWriter, FormattedLayout)
{
    CJsonNode node = CJsonNode::Parse("{\"a\":1,\"b\":[2,3]}");
    // Each depth adds one tab, a name is followed by " : ", and an empty container stays on one
    // line as [] or {}.
    EXPECT_EQ(node.WriteFormatted(), "{\n\t\"a\" : 1,\n\t\"b\" : [\n\t\t2,\n\t\t3\n\t]\n}");
    EXPECT_EQ(CJsonNode::Parse("[[],{}]").WriteFormatted(), "[\n\t[],\n\t{}\n]");

    CJsonNode commented = CJsonNode::Parse("[1]");
    commented.SetComment("x");
    EXPECT_EQ(commented.WriteFormatted().substr(0, 5), "\n//x\n");
    // A comment that contains a line break is written as a block, with each of its lines on its
    // own tab-indented line.
    commented.SetComment("one\r\ntwo");
    EXPECT_EQ(commented.WriteFormatted(), "\n/*\n\tone\n\ttwo\n*/\n[\n\t1\n]");
}

TEST(JsonWriter, DeepIndentation)
{
    // With 30 nested arrays the bracket at depth 24 follows 24 tabs, and the innermost one, at
    // depth 29, is written as "[]".
    std::string text = std::string(30, '[') + std::string(30, ']');
    std::string formatted = CJsonNode::Parse(text).WriteFormatted();
    EXPECT_NE(formatted.find("\n" + std::string(24, '\t') + "[\n"), std::string::npos);
    EXPECT_NE(formatted.find("\n" + std::string(29, '\t') + "[]\n"), std::string::npos);
}

// Six decimals and integer snapping stay; a six-decimal text longer than 62
// characters and the values without a JSON number are the changed rows.
TEST(JsonWriter, NumberTexts)
{
    struct Case {
        double value;
        const char* text;
    };
    // Values are written with at most six decimals and trailing zeros dropped, so 123.4567891
    // becomes 123.456789 and -0.00001 keeps five places. 3.000001 snaps to 3 and 0.000001 to 0.
    // 1e20 is written in full but 1e300 in exponent form, and NaN and both infinities become null.
    const std::vector<Case> cases = {
        {3000000000.0, "3000000000"},
        {0.1, "0.1"},
        {3.000001, "3"},
        {-3.000001, "-3"},
        {0.000001, "0"},
        {2.5, "2.5"},
        {-0.5, "-0.5"},
        {123.4567891, "123.456789"},
        {-0.00001, "-0.00001"},
        {1e20, "100000000000000000000"},
        {1e300, "1e+300"},        // changed: was cut to 62 characters
        {-1.5e200, "-1.5e+200"},  // changed
        {NAN, "null"},            // changed
        {INFINITY, "null"},       // changed
        {-INFINITY, "null"},      // changed
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonNumberText(c.value), c.text) << c.value;
    // INT32_MIN is written in full both by JsonIntText and through SetInt and AsText.
    EXPECT_EQ(JsonIntText(INT32_MIN), "-2147483648");
    CJsonNode node;
    node.SetInt(INT32_MIN);
    EXPECT_EQ(node.AsText(), "-2147483648");
}

TEST(JsonWriter, UnexpandedNumbersKeepTheirText)
{
    // After ExpandAll, number children still write their source text, so +3, .5, 0x1F and the
    // trailing zero of 1.50 all survive.
    CJsonNode node = CJsonNode::Parse("[+3,.5,0x1F,1.50]");
    node.ExpandAll();
    EXPECT_EQ(node.WriteCompact(), "[+3,.5,0x1F,1.50]");
}

TEST(JsonWriter, BareNodesAreWritten)
{
    CJsonNode array(JSON_TYPE_ARRAY);
    // A new node of each type is written with its default value: null, 0, false or an empty
    // string.
    for (EJsonType type : {JSON_TYPE_NULL, JSON_TYPE_NUMBER, JSON_TYPE_BOOL, JSON_TYPE_STRING})
        array.Append(new CJsonNode(type));
    EXPECT_EQ(array.WriteCompact(), "[null,0,false,\"\"]");
    CJsonNode object(JSON_TYPE_OBJECT);
    CJsonNode* named = new CJsonNode;
    named->SetInt(4);
    // The member name is escaped on output like a string value.
    named->SetName("k\"");
    object.Append(named);
    EXPECT_EQ(object.WriteCompact(), "{\"k\\\"\":4}");
}

}  // namespace
