// A document nested a million levels deep goes through every walk of the
// library: none of them may use the stack in proportion to the depth.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "jsonapi.h"

namespace {

const size_t DEPTH = 1000000;

std::string Nested(size_t depth, const std::string& inner)
{
    std::string text;
    text.reserve(depth * 6 + inner.size());
    for (size_t i = 0; i < depth; ++i)
        text += i % 2 ? "[" : "{\"k\":";
    text += inner;
    for (size_t i = depth; i-- > 0;)
        text += i % 2 ? "]" : "}";
    return text;
}

TEST(JsonDepth, MillionLevels)
{
    const std::string text = Nested(DEPTH, "1");
    CJsonNode node = CJsonNode::Parse(text);
    EXPECT_EQ(JsonTextIsValid(text.c_str()), 0);

    CJsonNode copyBefore = node.DeepCopy();  // unexpanded: text only
    node.ExpandAll();
    CJsonNode copy = node.DeepCopy();
    EXPECT_TRUE(node.Equals(copy));
    EXPECT_TRUE(node.Equals(copyBefore));
    EXPECT_EQ(node.WriteCompact(), text);
    EXPECT_THROW(node.WriteFormatted(), std::length_error);

    // change the innermost value of the copy: the comparison walks all the way down
    CJsonNode* inner = &copy;
    for (size_t i = 0; i < DEPTH; ++i)
        inner = &inner->ChildAt(0);
    inner->SetInt(2);
    EXPECT_FALSE(node.Equals(copy));
    EXPECT_EQ(copy.WriteCompact(), Nested(DEPTH, "2"));
}

TEST(JsonDepth, MillionLevelsThroughTheStreamReader)
{
    const std::string text = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    static size_t delivered = 0;
    static int errors = 0;
    CJsonStreamReader reader([](CJsonNode* node, void*) { delivered += node->WriteCompact().size(); },
                             [](void*) { ++errors; }, nullptr);
    reader.Push(text);
    EXPECT_EQ(delivered, text.size());
    EXPECT_EQ(errors, 0);
    // in pieces the incomplete value is checked, and refused at level 129
    reader.Push(text.substr(0, DEPTH));
    EXPECT_EQ(errors, 1);
}

}  // namespace
