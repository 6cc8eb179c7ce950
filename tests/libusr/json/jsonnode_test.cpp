// Node records shared between handles, reading, conversion, child lists.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "jsonnode.h"

namespace {

// Helpers that build standalone scalar nodes for the tests below.
CJsonNode Number(double x)
{
    CJsonNode node;
    node.SetFloat(x);
    return node;
}

CJsonNode Text(const std::string& text)
{
    CJsonNode node;
    node.SetText(text);
    return node;
}

// A copied handle points at the same data record until one side writes. The writer then gets its
// own record, and the other keeps the parsed object.
TEST(JsonNode, CopiedHandleSharesUntilWritten)
{
    CJsonNode a = CJsonNode::Parse("{\"x\":[1,2],\"y\":\"v\"}");
    CJsonNode b(a);
    EXPECT_EQ(a.Data(), b.Data());
    b.SetText("changed");
    EXPECT_NE(a.Data(), b.Data());
    EXPECT_EQ(a.Type(), JSON_TYPE_OBJECT);
    EXPECT_EQ(a.ChildCount(), 2u);
    EXPECT_EQ(b.AsText(), "changed");
}

TEST(JsonNode, DetachOnSharedObjectLeavesTheOtherWhole)
{
    CJsonNode a = CJsonNode::Parse("{\"x\":1,\"y\":2}");
    CJsonNode b(a);
    // b stops sharing with a before the detach. The caller owns the returned node, and an unknown
    // name gives null rather than throwing.
    CJsonNode* x = b.DetachByName("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->AsInt(), 1);
    delete x;
    EXPECT_EQ(b.ChildCount(), 1u);
    EXPECT_EQ(a.ChildCount(), 2u);
    EXPECT_EQ(a.ChildByName("x").AsInt(), 1);
    EXPECT_EQ(b.DetachByName("nothing"), nullptr);
}

// Bad indexes, missing names and child access on a scalar throw out_of_range. Names must match in
// full, and case is ignored only by the NoCase call.
TEST(JsonNode, ChildAccessOutsideTheChildrenThrows)
{
    CJsonNode array = CJsonNode::Parse("[1,2]");
    EXPECT_THROW(array.ChildAt(2), std::out_of_range);
    EXPECT_EQ(array.ChildAt(1).AsInt(), 2);
    CJsonNode empty(JSON_TYPE_ARRAY);
    EXPECT_THROW(empty.ChildAt(0), std::out_of_range);
    CJsonNode text = Text("abc");
    EXPECT_THROW(text.ChildAt(0), std::out_of_range);
    EXPECT_THROW(array.DetachAt(2), std::out_of_range);
    CJsonNode object = CJsonNode::Parse("{\"Name\":1}");
    EXPECT_THROW(object.ChildByName("name"), std::out_of_range);
    EXPECT_EQ(object.ChildByNameNoCase("nAME").AsInt(), 1);
    EXPECT_THROW(object.ChildByNameNoCase("Nam"), std::out_of_range);
}

TEST(JsonNode, ReadingValues)
{
    // Integer reading drops the fraction toward zero: "12.9" gives 12 and "-12.9" gives -12.
    EXPECT_EQ(Text("12.9").AsInt(), 12);
    EXPECT_EQ(Text("-12.9").AsInt(), -12);
    // A number reads false at 0.000001 and true at 0.00001 or -3.
    EXPECT_FALSE(Number(0.000001).AsBool());
    EXPECT_TRUE(Number(0.00001).AsBool());
    EXPECT_TRUE(Number(-3).AsBool());
    EXPECT_DOUBLE_EQ(Text("2.5").AsFloat(), 2.5);
    CJsonNode flag;
    flag.SetBool(true);
    EXPECT_EQ(flag.AsInt(), 1);
    EXPECT_EQ(flag.AsText(), "true");
    EXPECT_EQ(CJsonNode().AsText(), "null");
    CJsonNode parsed = CJsonNode::Parse("[\"7\",0x1F,null]");
    EXPECT_EQ(parsed.ChildAt(0).AsInt(), 7);
    // Hex text "0x1F" reads as 31, and null reads as 0.
    EXPECT_EQ(parsed.ChildAt(1).AsInt(), 31);
    EXPECT_EQ(parsed.ChildAt(2).AsInt(), 0);
}

// The plain conversion of an out-of-range double is undefined; the integer
// reading holds at the limits instead.
TEST(JsonNode, IntegerReadingSaturates)
{
    // Out-of-range values clamp to the int32 limits, NaN gives 0, and fractions are dropped:
    // 2147483647.5 reads INT32_MAX and -7.9 reads -7.
    struct Case {
        double value;
        int32_t expected;
    };
    const std::vector<Case> cases = {
        {1e10, INT32_MAX}, {-1e10, INT32_MIN},    {2147483647.5, INT32_MAX}, {-2147483648.0, INT32_MIN},
        {NAN, 0},          {INFINITY, INT32_MAX}, {-INFINITY, INT32_MIN},    {-7.9, -7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Number(c.value).AsInt(), c.expected) << c.value;
    // A value too large from parsed text clamps the same way.
    EXPECT_EQ(CJsonNode::Parse("[1e300]").ChildAt(0).AsInt(), INT32_MAX);
}

TEST(JsonNode, Equality)
{
    // Numbers compare with a tolerance: 1 equals 1.000001 but not 1.0001. Order of children counts
    // in arrays and objects, comments are ignored, names are case sensitive, and a string never
    // equals a number.
    EXPECT_TRUE(Number(1).Equals(Number(1.000001)));
    EXPECT_FALSE(Number(1).Equals(Number(1.0001)));
    EXPECT_FALSE(CJsonNode::Parse("[1,2]").Equals(CJsonNode::Parse("[2,1]")));
    EXPECT_FALSE(CJsonNode::Parse("{\"a\":1,\"b\":2}").Equals(CJsonNode::Parse("{\"b\":2,\"a\":1}")));
    EXPECT_TRUE(
        CJsonNode::Parse("/*c*/{\"a\":[1,{\"b\":\"x\"}]}").Equals(CJsonNode::Parse("{\"a\":[1.0,{\"b\":\"x\"}]}")));
    EXPECT_FALSE(CJsonNode::Parse("{\"a\":1}").Equals(CJsonNode::Parse("{\"A\":1}")));
    EXPECT_FALSE(Text("1").Equals(Number(1)));
}

TEST(JsonNode, Conversion)
{
    CJsonNode flag;
    flag.SetBool(true);
    // Conversions as observed: a bool becomes the text "true", and a container becomes empty text.
    flag.ConvertTo(JSON_TYPE_STRING);
    EXPECT_EQ(flag.Type(), JSON_TYPE_STRING);
    EXPECT_EQ(flag.AsText(), "true");

    CJsonNode array = CJsonNode::Parse("[1,2]");
    array.ConvertTo(JSON_TYPE_STRING);
    EXPECT_EQ(array.Type(), JSON_TYPE_STRING);
    EXPECT_EQ(array.AsText(), "");

    CJsonNode text = Text("4.5");
    // Text to number keeps "4.5" readable, nonzero text reads true as a bool, and a scalar becomes
    // an empty array.
    text.ConvertTo(JSON_TYPE_NUMBER);
    EXPECT_EQ(text.AsText(), "4.5");
    text.ConvertTo(JSON_TYPE_BOOL);
    EXPECT_TRUE(text.AsBool());
    text.ConvertTo(JSON_TYPE_ARRAY);
    EXPECT_EQ(text.Type(), JSON_TYPE_ARRAY);
    EXPECT_EQ(text.ChildCount(), 0u);

    CJsonNode list = CJsonNode::Parse("[1,\"a\"]");
    // Array to object keeps both children.
    list.ConvertTo(JSON_TYPE_OBJECT);
    EXPECT_EQ(list.Type(), JSON_TYPE_OBJECT);
    EXPECT_EQ(list.ChildCount(), 2u);
}

TEST(JsonNode, ObjectAsArrayClearsNamesOfACopy)
{
    CJsonNode object = CJsonNode::Parse("{\"a\":1}");
    // AsArray on an object returns a copy whose children have empty names, and the object keeps
    // its names. AsObject on an object returns the same record, and on a scalar AsArray is empty.
    CJsonNode array = object.AsArray();
    ASSERT_EQ(array.Type(), JSON_TYPE_ARRAY);
    EXPECT_EQ(array.ChildAt(0).Name(), "");
    EXPECT_EQ(object.ChildAt(0).Name(), "a");
    EXPECT_EQ(object.AsObject().Data(), object.Data());
    EXPECT_EQ(Number(3).AsArray().ChildCount(), 0u);
}

TEST(JsonNode, Binary)
{
    CJsonNode node;
    // A null block with nonzero size produces a true bool. Real bytes produce a string that
    // AsBinary decodes back, and a number's AsBinary is empty.
    node.SetBinary(nullptr, 5);
    EXPECT_EQ(node.Type(), JSON_TYPE_BOOL);
    EXPECT_TRUE(node.AsBool());
    const unsigned char bytes[] = {0x00, 0xFF, 0x66, 0x80};
    node.SetBinary(bytes, sizeof(bytes));
    EXPECT_EQ(node.Type(), JSON_TYPE_STRING);
    EXPECT_EQ(node.AsBinary(), std::string((const char*)bytes, sizeof(bytes)));
    EXPECT_EQ(Number(1).AsBinary(), "");
}

TEST(JsonNode, ChildListGrowth)
{
    CJsonNode array(JSON_TYPE_ARRAY);
    std::vector<uint32_t> capacities = {array.Capacity()};
    for (int i = 0; i < 9; ++i) {
        array.Append(new CJsonNode(Number(i)));
        if (capacities.back() != array.Capacity())
            capacities.push_back(array.Capacity());
    }
    // The first append allocates 8 slots and the ninth doubles them to 16.
    EXPECT_EQ(capacities, (std::vector<uint32_t>{0, 8, 16}));

    // RemoveAll keeps the capacity and the item block, and the next append reuses that same block.
    CJsonNode** items = array.Data()->children->items;
    array.RemoveAll();
    EXPECT_EQ(array.ChildCount(), 0u);
    EXPECT_EQ(array.Capacity(), 16u);
    array.Append(new CJsonNode(Number(1)));
    EXPECT_EQ(array.Data()->children->items, items);

    // removal shrinks the capacity to the count, an empty list frees its items
    delete array.DetachAt(0);
    EXPECT_EQ(array.Capacity(), 0u);
    EXPECT_EQ(array.Data()->children->items, nullptr);

    CJsonNode reserved(JSON_TYPE_OBJECT);
    reserved.ReserveChildren(5);
    EXPECT_EQ(reserved.Capacity(), 5u);
    // Reserving 5 is exact.
    reserved.ReserveChildren(11);
    EXPECT_EQ(reserved.Capacity(), 10u);  // grows as for adding 6 at once
}

TEST(JsonNode, IteratorOperations)
{
    CJsonNode array = CJsonNode::Parse("[0,1,2,3]");
    JsonIterator begin = array.ChildBegin();
    JsonIterator end = array.ChildEnd();
    ASSERT_EQ(end - begin, 4);
    // Erasing at an out-of-range iterator removes nothing: end returns the end and begin-1 returns
    // the begin. The erase at begin+1 then removes the 1.
    EXPECT_EQ(array.EraseAt(end), array.ChildEnd());
    EXPECT_EQ(array.EraseAt(begin - 1), array.ChildBegin());
    JsonIterator next = array.EraseAt(begin + 1);
    EXPECT_EQ((*next)->AsInt(), 2);
    EXPECT_EQ(array.WriteCompact(), "[0,2,3]");

    JsonIterator at = array.InsertAt(array.ChildBegin() + 1, new CJsonNode(Number(9)));
    EXPECT_EQ((*at)->AsInt(), 9);
    // An insert position past the end is clamped to an append.
    at = array.InsertAt(array.ChildEnd() + 5, new CJsonNode(Number(8)));
    EXPECT_EQ(at, array.ChildEnd() - 1);
    EXPECT_EQ(array.WriteCompact(), "[0,9,2,3,8]");

    JsonIterator first = array.EraseRange(array.ChildBegin() + 1, array.ChildBegin() + 3);
    EXPECT_EQ((*first)->AsInt(), 3);
    // A range end past the list is clamped, and the call returns the end when everything after
    // begin would go. Here it returns end after removing nothing past the clamped range, so three
    // items remain.
    EXPECT_EQ(array.EraseRange(array.ChildBegin(), array.ChildEnd() + 1), array.ChildEnd());
    EXPECT_EQ(array.WriteCompact(), "[0,3,8]");

    CJsonNode other = CJsonNode::Parse("[\"a\",\"b\"]");
    first = array.InsertRange(array.ChildBegin(), other.ChildBegin(), other.ChildEnd());
    EXPECT_EQ((*first)->AsText(), "a");
    // Inserted children share their records with the source list.
    EXPECT_EQ((*first)->Data(), other.ChildBegin()[0]->Data());  // shared records
    EXPECT_EQ(array.WriteCompact(), "[\"a\",\"b\",0,3,8]");
    // a range of the list itself
    array.InsertRange(array.ChildEnd(), array.ChildBegin(), array.ChildBegin() + 2);
    EXPECT_EQ(array.ChildCount(), 7u);

    // Erasing every child returns null as the begin of an empty list, and a scalar's ChildBegin is
    // null too.
    EXPECT_EQ(array.EraseRange(array.ChildBegin(), array.ChildEnd()), nullptr);
    EXPECT_EQ(array.ChildCount(), 0u);
    EXPECT_EQ(Number(1).ChildBegin(), nullptr);
    CJsonNode object = CJsonNode::Parse("{\"a\":1,\"B\":2}");
    EXPECT_EQ((*object.FindByNameNoCase("b"))->AsInt(), 2);
    // A missing exact-case name returns the end iterator rather than throwing.
    EXPECT_EQ(object.FindByName("b"), object.ChildEnd());
}

// An iterator taken before a copy on write points into the other handle's
// list and is clamped rather than followed.
TEST(JsonNode, IteratorFromBeforeACopyOnWriteIsClamped)
{
    CJsonNode a = CJsonNode::Parse("[1,2,3]");
    JsonIterator stale = a.ChildBegin() + 1;
    CJsonNode b(a);
    // EraseAt copies a's record first, so stale points into b's list. It is clamped, and neither
    // list loses its three items.
    JsonIterator result = a.EraseAt(stale);
    EXPECT_TRUE(result == a.ChildBegin() || result == a.ChildEnd());
    EXPECT_EQ(a.ChildCount(), 3u);
    EXPECT_EQ(b.ChildCount(), 3u);
}

TEST(JsonNode, HandleOperations)
{
    CJsonNode a = CJsonNode::Parse("[1]");
    CJsonNode b = CJsonNode::Parse("[2]");
    CJsonNode a2(a);
    // Unify leaves both handles on one record, the one with more references.
    b.Unify(a);  // a's record has more references
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(b.ChildAt(0).AsInt(), 1);

    CJsonNode c = CJsonNode::Parse("[3]");
    CJsonNode d = CJsonNode::Parse("[4]");
    c.Unify(d);  // a tie keeps this handle's record
    EXPECT_EQ(d.ChildAt(0).AsInt(), 3);

    CJsonNodeData* before = c.Data();
    // DeepCopy gives a new record and leaves the source's record in place.
    CJsonNode copy = c.DeepCopy();
    EXPECT_NE(copy.Data(), before);
    EXPECT_EQ(c.Data(), before);
    EXPECT_TRUE(copy.Equals(c));

    c.Swap(b);
    EXPECT_EQ(c.ChildAt(0).AsInt(), 1);
    // Assigning a handle to itself leaves its content intact.
    c.Assign(c);
    EXPECT_EQ(c.ChildAt(0).AsInt(), 1);
}

TEST(JsonNode, ChildOfSharedParentIsTheChildOfTheUniqueCopy)
{
    CJsonNode a = CJsonNode::Parse("{\"x\":{\"y\":1}}");
    CJsonNode b(a);
    // Writing through a chain of children unshares every level on the way, so a still reads 1.
    b.ChildByName("x").ChildByName("y").SetInt(5);
    EXPECT_EQ(a.ChildByName("x").ChildByName("y").AsInt(), 1);
    EXPECT_EQ(b.ChildByName("x").ChildByName("y").AsInt(), 5);
}

}  // namespace
