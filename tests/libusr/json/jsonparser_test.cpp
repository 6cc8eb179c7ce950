// Stripping, lazy splitting and unescaping of parsed text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "jsonnode.h"
#include "jsonparser.h"

namespace {

// Type code and text of every child, as "type:text".
std::vector<std::string> Children(CJsonNode& node)
{
    // Each entry joins the child's numeric type code and its AsText with a colon, so the rows
    // below read the codes the way ValueClassification pairs them: 1 for the string, 2 for number
    // texts, 3 for true, 4 for an array and 5 for an object.
    std::vector<std::string> out;
    for (uint32_t i = 0; i < node.ChildCount(); ++i)
        out.push_back(std::to_string(node.ChildAt(i).Type()) + ":" + node.ChildAt(i).AsText());
    return out;
}

TEST(JsonStrip, StoredForm)
{
    struct Case {
        const char* name;
        std::string text;
        bool keep;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"whitespace outside strings", " [ 1 ,\t\"a b\" ]\r\n", true, "[1,\"a b\"]"},
        {"block then line comment", "/* a */// b\n{}", true, "# a ## b#{}"},
        {"comments dropped", "/* a */// b\n{}", false, "{}"},
        {"hash line comment", "[1]# note", true, "[1]# note#"},
        {"unclosed block kept", "[1]/* open", true, "[1]# open#"},
        {"unclosed block dropped", "[1]/* open", false, "[1]#"},
        {"slash and other byte ends", "[1]/x[2]", true, "[1]"},
        {"control byte ends", "[1,\x01 2]", true, "[1,"},
        {"high byte ends outside strings", "[1]\xC3\xA9", true, "[1]"},
        {"high byte kept in strings", "[\"\xC3\xA9\"]", true, "[\"\xC3\xA9\"]"},
        {"escaped quote stays a pair", "[\"a\\\" b\"]", true, "[\"a\\\" b\"]"},
        {"unclosed string copied", "[\"ab c", true, "[\"ab c"},
        {"escape at the end", "[\"a\\", true, "[\"a\\"},
        {"star inside block", "/* a * b **/[]", true, "# a * b *#[]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonStrip(c.text, c.keep), c.stored) << c.name;
}

TEST(JsonParse, RootsAndComments)
{
    // Whitespace around the root is stripped before parsing, so the padded array still yields
    // exactly two number children.
    CJsonNode spaced = CJsonNode::Parse("  [1, 2]  ");
    EXPECT_EQ(Children(spaced), (std::vector<std::string>{"2:1", "2:2"}));
    // Stripping removes the space between the digits before the text is split, so "[1 2]" holds a
    // single number whose text is "12".
    CJsonNode joined = CJsonNode::Parse("[1 2]");
    EXPECT_EQ(Children(joined), (std::vector<std::string>{"2:12"}));

    // Comments in front of the root become the root's Comment: each comment keeps its inner text,
    // and the two are joined with a newline.
    CJsonNode commented = CJsonNode::Parse("/* a */// b\n{\"k\":1}");
    EXPECT_EQ(commented.Comment(), " a \n b");
    EXPECT_EQ(commented.ChildByName("k").AsInt(), 1);

    // Parse throws invalid_argument for a comment after the root, an empty text, a scalar root, an
    // unclosed array, bytes after the root and a mismatched closer.
    const std::vector<std::string> refused = {"{\"a\":1}// trailing", "", "1", "[1", "\"s\"", "[1]x", "{]"};
    for (const std::string& text : refused)
        EXPECT_THROW(CJsonNode::Parse(text), std::invalid_argument) << text;
    // ParseStripped expects text that is already in stored form, so a trailing space is refused
    // rather than removed.
    EXPECT_THROW(CJsonNode::ParseStripped("[1] "), std::invalid_argument);
    EXPECT_EQ(CJsonNode::ParseStripped("[1,2]").ChildCount(), 2u);
}

TEST(JsonParse, EmptyElementsAndMisplacedColons)
{
    // An empty slot between commas, or after a trailing comma, becomes a child with type code 0
    // and empty text, and writing puts nothing back in its place, so "[1,,2]" round-trips.
    CJsonNode gaps = CJsonNode::Parse("[1,,2]");
    EXPECT_EQ(Children(gaps), (std::vector<std::string>{"2:1", "0:", "2:2"}));
    EXPECT_EQ(gaps.WriteCompact(), "[1,,2]");
    CJsonNode trailing = CJsonNode::Parse("[1,]");
    EXPECT_EQ(Children(trailing), (std::vector<std::string>{"2:1", "0:"}));

    // A colon inside an array turns the whole array into a null node with no children, not just
    // the element that holds it.
    CJsonNode colon = CJsonNode::Parse("[1:2]");
    EXPECT_EQ(colon.ChildCount(), 0u);
    EXPECT_EQ(colon.Type(), JSON_TYPE_NULL);
    CJsonNode noColon = CJsonNode::Parse("{\"a\"}");
    noColon.ExpandAll();
    EXPECT_EQ(noColon.Type(), JSON_TYPE_NULL);
    // members before the bad one stay in the list of the nulled object
    CJsonNode late = CJsonNode::Parse("{\"a\":1,\"b\"}");
    late.ExpandAll();
    EXPECT_EQ(late.Type(), JSON_TYPE_NULL);
    EXPECT_EQ(late.Data()->children->count, 1u);
}

TEST(JsonParse, ValueClassification)
{
    // The words are case sensitive, so only lowercase true becomes a bool, and True and FALSE
    // become null. Number texts accept 0x1F, 017, .5 and +3, while -, 08 and 1e+ become null.
    // Every null child reads back as the text "null".
    CJsonNode node = CJsonNode::Parse("[True,fals,-,08,0x1F,017,1e+,.5,+3,true,FALSE,null,nul,\"s\",[],{}]");
    EXPECT_EQ(Children(node),
              (std::vector<std::string>{"0:null", "0:null", "0:null", "0:null", "2:0x1F", "2:017", "0:null", "2:.5",
                                        "2:+3", "3:true", "0:null", "0:null", "0:null", "1:s", "4:", "5:"}));
    // The leading zero is not read as octal: AsFloat gives 17 for 017, while AsInt reads 0x1F as
    // 31.
    EXPECT_DOUBLE_EQ(node.ChildAt(5).AsFloat(), 17.0);
    EXPECT_DOUBLE_EQ(node.ChildAt(7).AsFloat(), 0.5);
    EXPECT_DOUBLE_EQ(node.ChildAt(8).AsFloat(), 3.0);
    EXPECT_EQ(node.ChildAt(4).AsInt(), 31);
}

TEST(JsonParse, NumberGrammar)
{
    // The rows pin the accepted shapes. A trailing dot is allowed ("0.", "1."), and so are "0e+"
    // and "0x" with no digits after them. "1e", "1e-", a second dot, a dot after an exponent, a
    // bare sign, "0xg", "09" and a trailing minus are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0", true},      {"-0", true},   {"-08", true},  {"0.", true},   {"0e+", true},    {"1.", true},
        {"1.5e-3", true}, {"12e5", true}, {"1e", false},  {"1e-", false}, {"1.2.3", false}, {"1e5.1", false},
        {"-.5", false},   {"+", false},   {"0xg", false}, {"09", false},  {"0x", true},     {"1-", false},
    };
    for (const auto& [text, number] : cases) {
        // Each text is wrapped in an array because a scalar root is refused.
        CJsonNode node = CJsonNode::Parse("[" + text + "]");
        EXPECT_EQ(node.ChildAt(0).Type(), number ? JSON_TYPE_NUMBER : JSON_TYPE_NULL) << text;
    }
}

// \u escapes give the UTF-8 bytes of the whole code point (changed: a
// \u escape used to keep only its low byte).
TEST(JsonParse, Unescaping)
{
    struct Case {
        const char* name;
        std::string escaped;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"u escape (changed)", "\\u20AC", "\xE2\x82\xAC"},
        {"u escape below 0x80", "\\u0041", "A"},
        {"u escape two bytes", "\\u00e9", "\xC3\xA9"},
        {"surrogate pair (changed)", "\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
        {"lone high surrogate (changed)", "\\uD83Dx", "\xEF\xBF\xBDx"},
        {"lone low surrogate (changed)", "\\uDE00", "\xEF\xBF\xBD"},
        {"hex", "\\x41", "A"},
        {"other letter", "\\q", "q"},
        {"octal at the end", "\\101", "A"},
        {"octal truncated to a byte", "\\777", "\xFF"},
        {"quote", "a\\\"b", "a\"b"},
        {"controls", "\\b\\f\\n\\r\\t\\v\\/\\\\", "\b\f\n\r\t\v/\\"},
        {"short hex", "\\x4",
         std::string("\0"
                     "4",
                     2)},
        {"short u", "\\u20",
         std::string("\0"
                     "20",
                     3)},
        {"not hex", "\\xZZ", "xZZ"},
        {"backslash at the end", "ab\\", "ab"},
    };
    for (const Case& c : cases) {
        std::string out;
        // JsonUnescape returns true for these texts and false for "abc", which holds no backslash.
        EXPECT_TRUE(JsonUnescape(c.escaped.data(), c.escaped.size(), out)) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
        // Each row is also checked through Parse, so string values take the same unescaping as a
        // direct call.
        CJsonNode node = CJsonNode::Parse("[\"" + c.escaped + "\"]");
        EXPECT_EQ(node.ChildAt(0).AsText(), c.value) << c.name;
    }
    std::string plain;
    EXPECT_FALSE(JsonUnescape("abc", 3, plain));
}

TEST(JsonParse, MemberNames)
{
    // Member names are unescaped, and nameEscaped marks a name that held an escape. The block
    // comment before the first member becomes that child's Comment, an empty name is kept, and
    // ChildByName matches the unescaped name.
    CJsonNode node = CJsonNode::Parse("{/*c*/\"a\\tb\":1,\"\":2,\"q\\\"\":3}");
    ASSERT_EQ(node.ChildCount(), 3u);
    EXPECT_EQ(node.ChildAt(0).Name(), "a\tb");
    EXPECT_TRUE(node.ChildAt(0).Data()->nameEscaped);
    EXPECT_EQ(node.ChildAt(0).Comment(), "c");
    EXPECT_EQ(node.ChildAt(1).Name(), "");
    EXPECT_EQ(node.ChildAt(2).Name(), "q\"");
    EXPECT_EQ(node.ChildByName("q\"").AsInt(), 3);
}

// The escaped-quote marker is gone: a raw 0x01 byte in a string survives
// parsing and writing (it used to come out as a quote once any document had
// held an escaped quote), and strings with escaped quotes split correctly.
TEST(JsonParse, EscapedQuotesAndControlBytes)
{
    // The escaped quote does not end the string while children are split, so the "]," that follows
    // it stays inside the value of "a".
    CJsonNode quoted = CJsonNode::Parse("{\"a\":\"x\\\"],y\",\"b\":[1,\"\\\"\"]}");
    EXPECT_EQ(quoted.ChildByName("a").AsText(), "x\"],y");
    EXPECT_EQ(quoted.ChildByName("b").ChildAt(1).AsText(), "\"");
    // An untouched parsed string is written with its escape as it was read.
    EXPECT_EQ(CJsonNode::Parse("{\"a\":\"x\\\"],y\"}").WriteCompact(), "{\"a\":\"x\\\"],y\"}");

    std::string raw =
        "[\"a\x01"
        "b\"]";
    CJsonNode node = CJsonNode::Parse(raw);
    // The raw 0x01 byte passes through parsing and writing, and reading the child with AsText
    // between the two writes leaves the output unchanged.
    EXPECT_EQ(node.WriteCompact(), raw);
    EXPECT_EQ(node.ChildAt(0).AsText(),
              "a\x01"
              "b");
    EXPECT_EQ(node.WriteCompact(), raw);
}

TEST(JsonParse, ChildCommentsAndDeepCopiesOfUnexpandedText)
{
    CJsonNode node = CJsonNode::Parse("[/*one*/1,//two\n[2,3]]");
    // The copy is taken before any child has been read, so it starts from unexpanded text and is
    // expanded on its own access.
    CJsonNode copy = node.DeepCopy();
    EXPECT_EQ(node.ChildAt(0).Comment(), "one");
    EXPECT_EQ(node.ChildAt(1).Comment(), "two");
    EXPECT_EQ(copy.ChildAt(1).ChildAt(1).AsInt(), 3);
    EXPECT_TRUE(node.Equals(copy));
}

}  // namespace
