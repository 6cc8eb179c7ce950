// The Base64 coder: the RFC 4648 vectors both ways, and every text the
// decoder must refuse, in one table.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "base64.h"

namespace {

struct Base64Case {
    const char* name;
    std::string text;   // Base64 text
    std::string bytes;  // what it decodes to; empty when the text is refused
    bool roundTrip;     // the text is also what the bytes encode to
};

const std::string kBinary("\x00\xff\x80\x7f\x00", 5);

const Base64Case kCases[] = {
    // RFC 4648, section 10
    {"rfc_empty", "", "", true},
    {"rfc_f", "Zg==", "f", true},
    {"rfc_fo", "Zm8=", "fo", true},
    {"rfc_foo", "Zm9v", "foo", true},
    {"rfc_foob", "Zm9vYg==", "foob", true},
    {"rfc_fooba", "Zm9vYmE=", "fooba", true},
    {"rfc_foobar", "Zm9vYmFy", "foobar", true},
    // zero bytes and bytes above 0x7F are kept exactly
    {"binary", "AP+AfwA=", kBinary, true},
    {"all_of_plus_slash", "+/+/", std::string("\xfb\xff\xbf", 3), true},
    {"basic_credentials", "bWlycDptaXJw", "mirp:mirp", true},
    // the stray low bits of the last character are ignored
    {"stray_bits", "Zh==", "f", false},
    // refused
    {"length_3", "Zm9", "", false},
    {"length_5", "Zm9vY", "", false},
    {"trailing_line_feed", "Zm9v\n", "", false},
    {"line_break_between_groups", "Zm9v\r\nYmFy", "", false},
    {"space_between_groups", "Zm9v YmFy", "", false},
    {"pad_second_and_fourth", "Z=v=", "", false},
    {"pad_inside_text", "Zg==Zm9v", "", false},
    {"four_pads", "====", "", false},
    {"letter_three_pads", "Z===", "", false},
    {"pad_third_only", "Zm=v", "", false},
    {"percent", "Zm9%", "", false},
    {"comma", "Zm9,", "", false},
    {"minus_url_alphabet", "Zm9-", "", false},
    {"dot", "Zm9.", "", false},
    {"colon", "Zm9:", "", false},
    {"underscore_url_alphabet", "Zm9_", "", false},
    {"nul_inside", std::string("Zm\0v", 4), "", false},
    {"high_byte", "Zm9\xc3", "", false},
};

TEST(Base64Test, VectorsAndRefusals)
{
    for (const Base64Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64Decode(c.text), c.bytes);
        if (c.roundTrip) {
            EXPECT_EQ(Base64Encode(c.bytes.data(), static_cast<unsigned>(c.bytes.size())), c.text);
        }

        // the allocating pair agrees with the string pair
        unsigned length = 12345;
        unsigned char* block = Base64DecodeAlloc(std::string(c.text.c_str()).c_str(), &length);
        std::string expected = Base64Decode(std::string(c.text.c_str()));
        ASSERT_EQ(length, expected.size());
        if (expected.empty()) {
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(block), length), expected);
        }
        free(block);

        char* text = Base64EncodeAlloc(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), Base64Encode(c.bytes.data(), static_cast<unsigned>(c.bytes.size())));
        free(text);
    }
}

TEST(Base64Test, AllocatingWrappersAtTheEdges)
{
    // zero bytes: a block holding only the terminator, no buffer needed
    char* text = Base64EncodeAlloc(nullptr, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], '\0');
    free(text);

    // a refused text without a length pointer: NULL, nothing stored anywhere
    EXPECT_EQ(Base64DecodeAlloc("Z===", nullptr), nullptr);
    unsigned length = 99;
    EXPECT_EQ(Base64DecodeAlloc("", &length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(Base64Test, EveryByteValueRoundTripsAtEveryRemainder)
{
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    for (size_t n = 250; n <= 256; ++n) {
        std::string text = Base64Encode(bytes.data(), static_cast<unsigned>(n));
        EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(Base64Decode(text), bytes.substr(0, n)) << n;
    }
}

}  // namespace
