// Two threads on different documents never affect each other, also when the
// documents were copied from one parse and still share its stored text.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "jsonapi.h"

namespace {

void Work(CJsonNode document, int id, bool* ok)
{
    *ok = true;
    for (int round = 0; round < 200; ++round) {
        CJsonNode doc = document.DeepCopy();
        doc.ExpandAll();
        doc.ChildByName("name").SetText("w\"" + std::to_string(id) + "\x01");
        std::string written = doc.WriteCompact();
        CJsonNode again = CJsonNode::Parse(written);
        *ok = *ok && again.ChildByName("name").AsText() == "w\"" + std::to_string(id) + "\x01";
        *ok = *ok && again.ChildByName("list").ChildAt(2).AsText() == "q\"q";
        *ok = *ok && JsonTextIsValid(written.c_str()) == 1;
    }
}

TEST(JsonThreads, DifferentDocuments)
{
    CJsonNode parsed = CJsonNode::Parse("{\"name\":\"x\",\"list\":[1,{\"a\":[2]},\"q\\\"q\"]}");
    CJsonNode first = parsed.DeepCopy();  // both share the stored text
    CJsonNode second = parsed.DeepCopy();
    bool ok1 = false;
    bool ok2 = false;
    std::thread a(Work, first, 1, &ok1);
    std::thread b(Work, second, 2, &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

}  // namespace
