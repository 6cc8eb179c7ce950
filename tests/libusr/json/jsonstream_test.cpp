// Values cut out of text that arrives in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsonapi.h"

namespace {

struct CCollector {
    std::vector<std::string> values;
    int errors = 0;
    void* lastIdentifier = nullptr;
};

void OnValue(CJsonNode* node, void* identifier)
{
    CCollector* collector = (CCollector*)identifier;
    node->ExpandAll();
    collector->values.push_back(node->WriteCompact());
}

void OnError(void* identifier)
{
    ++((CCollector*)identifier)->errors;
}

class JsonStream : public ::testing::Test
{
protected:
    CCollector m_seen;
    CJsonStreamReader m_reader{OnValue, OnError, &m_seen};
};

TEST_F(JsonStream, ValueCompletedByALaterPush)
{
    m_reader.Push("noise [1,2");
    EXPECT_TRUE(m_seen.values.empty());
    m_reader.Push("]{\"a\":");
    EXPECT_EQ(m_seen.values, (std::vector<std::string>{"[1,2]"}));
    m_reader.Push("[3]} tail");
    EXPECT_EQ(m_seen.values, (std::vector<std::string>{"[1,2]", "{\"a\":[3]}"}));
    EXPECT_EQ(m_seen.errors, 0);
}

TEST_F(JsonStream, InvalidPrefixStopsTheReaderUntilReset)
{
    m_reader.Push("[1,x");
    EXPECT_EQ(m_seen.errors, 1);
    m_reader.Push("][2]");
    EXPECT_TRUE(m_seen.values.empty());
    m_reader.Reset();
    m_reader.Push("[2]");
    EXPECT_EQ(m_seen.values, (std::vector<std::string>{"[2]"}));
}

TEST_F(JsonStream, AtMost128ValuesPerPush)
{
    std::string text;
    for (int i = 0; i < 129; ++i)
        text += "[0]";
    m_reader.Push(text);
    EXPECT_EQ(m_seen.values.size(), 128u);
    EXPECT_EQ(m_seen.errors, 1);
}

// Changed row: the bracket search passes over backslash pairs, so a string
// with an escaped quote no longer ends early and the value is delivered as
// soon as it is complete, with its text intact.
TEST_F(JsonStream, EscapedQuoteInsideAValue)
{
    m_reader.Push("{\"a\":\"x\\\"]y\"}");
    ASSERT_EQ(m_seen.values.size(), 1u);
    EXPECT_EQ(m_seen.values[0], "{\"a\":\"x\\\"]y\"}");
}

// A complete value that does not parse is reported (it used to be left open).
TEST_F(JsonStream, CompleteValueThatDoesNotParse)
{
    m_reader.Push("[1,\x01 2]");
    EXPECT_TRUE(m_seen.values.empty());
    EXPECT_EQ(m_seen.errors, 1);
    EXPECT_FALSE(m_reader.Accepting());
}

// The text held for an incomplete value is bounded.
TEST_F(JsonStream, PendingTextIsBounded)
{
    std::string piece(1 << 20, 'a');
    m_reader.Push("[\"");
    for (int i = 0; i < 31; ++i)
        m_reader.Push(piece);
    m_reader.Push(piece.substr(2));  // exactly at the limit
    EXPECT_EQ(m_seen.errors, 0);
    m_reader.Push("b");
    EXPECT_EQ(m_seen.errors, 1);
}

TEST_F(JsonStream, EveryBytePushedAlone)
{
    const std::string text = " /*c*/ {\"k\":[1,{\"x\":\"]\"}],\"s\":\"\\\\\"} [true] {\"e\":{}}";
    for (char c : text)
        m_reader.Push(std::string(1, c));
    EXPECT_EQ(m_seen.errors, 0);
    EXPECT_EQ(m_seen.values,
              (std::vector<std::string>{"{\"k\":[1,{\"x\":\"]\"}],\"s\":\"\\\\\"}", "[true]", "{\"e\":{}}"}));
}

TEST_F(JsonStream, CommentInsideAnIncompleteValueIsRefused)
{
    // as one piece the value is complete and parses with its comment
    m_reader.Push("[1,/*c*/2]");
    EXPECT_EQ(m_seen.values, (std::vector<std::string>{"[1,2]"}));
    // pushed in two the incomplete part is checked, and a comment is no value
    m_reader.Push("[1,/*c*/");
    EXPECT_EQ(m_seen.errors, 1);
}

TEST(JsonStreamApi, IdentifierOfAllBitsPassesTheReader)
{
    static void* seen = nullptr;
    CJsonStreamReader* reader = JsonStreamNew([](CJsonNode*, void* id) { seen = id; }, nullptr, JSON_STREAM_SELF);
    JsonStreamPush(reader, "[1]");
    EXPECT_EQ(seen, reader);
    JsonStreamPush(reader, "[1,x");  // no error callback: the reader just stops
    JsonStreamPush(reader, "[2]");
    EXPECT_EQ(seen, reader);
    JsonStreamDelete(reader);
}

}  // namespace
