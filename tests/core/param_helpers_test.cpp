// Text copies into record fields and the stored form of the web password.

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "orvpasswd.h"
#include "orvtext.h"

namespace {

TEST(CopyText, CutsBeforeTheCharacterThatCrossesTheLimit)
{
    struct Case {
        const char* name;
        std::string text;
        size_t size;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";             // two bytes
    const std::string euro = "\xE2\x82\xAC";      // three bytes
    const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
    const Case cases[] = {
        {"fits", "abc", 4, "abc"},
        {"ascii cut", "abcdef", 4, "abc"},
        {"two-byte at the edge", "ab" + e, 4, "ab"},
        {"two-byte just fits", "a" + e, 4, "a" + e},
        {"three-byte split", "a" + euro + "b", 4, "a"},
        {"four-byte split", clef + clef, 6, clef},
        {"one-byte field", "abc", 1, ""},
    };
    for (const Case& c : cases) {
        char field[16];
        memset(field, 'x', sizeof(field));
        size_t copied = g_CopyText(field, c.size, c.text.c_str());
        EXPECT_EQ(std::string(field), c.expected) << c.name;
        EXPECT_EQ(copied, c.expected.size()) << c.name;
    }
    char field[4] = "abc";
    g_CopyText(field, nullptr);
    EXPECT_STREQ(field, "");
}

TEST(CopyText, TerminatesAFieldFilledToTheEnd)
{
    char field[6];
    memcpy(field, "ab\xE2\x82\xAC\xC3", sizeof(field));  // no NUL, ends inside a character
    g_TerminateText(field);
    EXPECT_STREQ(field, "ab\xE2\x82\xAC");

    char intact[6] = {'o', 'k', '\0', 'z', 'z', 'z'};
    g_TerminateText(intact);
    EXPECT_STREQ(intact, "ok");
    EXPECT_EQ(intact[3], '\0');  // the rest is cleared, so equal texts compare equal
}

TEST(Password, HashFitsTheFieldAndVerifies)
{
    char hash[64];
    ASSERT_EQ(g_HashPassword("s3cret p\xC3\xA4ss", hash, sizeof(hash)), 0);
    EXPECT_EQ(strlen(hash), 63u);
    EXPECT_EQ(strncmp(hash, "$5$", 3), 0);
    EXPECT_EQ(strstr(hash, "rounds="), nullptr);
    EXPECT_TRUE(g_IsPasswordHash(hash));
    EXPECT_TRUE(g_CheckPassword("s3cret p\xC3\xA4ss", hash));
    EXPECT_FALSE(g_CheckPassword("s3cret p\xC3\xA4sS", hash));
    EXPECT_FALSE(g_CheckPassword("", hash));

    char again[64];
    ASSERT_EQ(g_HashPassword("s3cret p\xC3\xA4ss", again, sizeof(again)), 0);
    EXPECT_STRNE(hash, again);  // fresh salt every time

    char small[63];
    EXPECT_EQ(g_HashPassword("x", small, sizeof(small)), -1);
}

TEST(Password, ClearTextNeverMatches)
{
    // A stored value that is not a hash (an old file's clear password) must
    // not be accepted as if it were one.
    EXPECT_FALSE(g_IsPasswordHash("mirp"));
    EXPECT_FALSE(g_IsPasswordHash(""));
    EXPECT_FALSE(g_IsPasswordHash(nullptr));
    EXPECT_FALSE(g_CheckPassword("mirp", "mirp"));
    std::string almost = "$5$" + std::string(16, 'a') + "$" + std::string(42, 'b');
    EXPECT_FALSE(g_IsPasswordHash(almost.c_str()));
    EXPECT_FALSE(g_IsPasswordHash((almost + "!").c_str()));
    EXPECT_TRUE(g_IsPasswordHash((almost + "c").c_str()));
}

}  // namespace
