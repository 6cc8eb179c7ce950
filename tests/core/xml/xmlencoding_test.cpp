// Encoding names, UTF-8 decoding and detection, and the converter's paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmltextconverter.h"

namespace {

// Spellings of one encoding in any case map to the same number. An empty name gives 0, while
// unknown and 100-character names give -1. One trailing space is accepted but two are not.
TEST(XmlEncoding, CodePageNames)
{
    const struct {
        std::string name;
        int32_t codePage;
    } cases[] = {
        {"UTF-8", 65001},
        {"utf8", 65001},
        {"CP65001", 65001},
        {"x-unicode-2-0-utf-8", 65001},
        {"UTF-16", 1200},
        {"UTF-16LE", 1200},
        {"ucs-2", 1200},
        {"unicode", 1200},
        {"UTF-32", 65005},
        {"UTF-32BE", 65005},
        {"", 0},
        {"x-none", -1},
        {std::string(100, 'a'), -1},
        {"cp1256 ", 1256},
        {"cp1256  ", -1},
        {"ISO-8859-1", 28591},
        {"extended_unix_code_packed_format_for_japanese", 51932},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetEncodingCodePage(c.name.c_str()), c.codePage) << c.name;
    // Lower-case utf-32 is an ordinary table entry, not the UTF-32 prefix rule.
    EXPECT_NE(GetEncodingCodePage("utf-32"), 65005);
    EXPECT_GT(GetEncodingCodePage("utf-32"), 0);
    EXPECT_GT(GetEncodingCodePage("cp1256"), 0);
}

TEST(XmlEncoding, NeedsUtf8Conversion)
{
    // Names that differ only in case need no conversion, nor does an unknown name or two non-UTF-8
    // encodings; an empty first name does.
    EXPECT_FALSE(NeedsUtf8Conversion("UTF-8", "utf-8"));
    EXPECT_TRUE(NeedsUtf8Conversion("UTF-8", "iso-8859-1"));
    EXPECT_FALSE(NeedsUtf8Conversion("UTF-8", "x-none"));
    EXPECT_TRUE(NeedsUtf8Conversion("", "UTF-8"));
    EXPECT_FALSE(NeedsUtf8Conversion("iso-8859-1", "koi8-r"));
}

TEST(XmlEncoding, DecodeAndDetect)
{
    const struct {
        std::string bytes;
        int32_t codePoint;
        size_t used;
    } cases[] = {
        {"A", 'A', 1},       {"\xC3\xA9", 0xE9, 2},       {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\x80\x80", 0, 2},  // a stray continuation byte reads as a lead
        {"\x80\x41", -1, 1}, {"\xF8\x80\x80\x80", -1, 1}, {"\xE2\x82", -1, 1},  // cut off by the end
        {"\xC0\x80", 0, 2},                                                     // overlong accepted
    };
    for (const auto& c : cases) {
        const unsigned char* p = (const unsigned char*)c.bytes.data();
        const unsigned char* begin = p;
        EXPECT_EQ(DecodeUtf8Char(p, begin + c.bytes.size()), c.codePoint);
        EXPECT_EQ((size_t)(p - begin), c.used);
    }
    EXPECT_TRUE(DetectUtf8("plain", 5));
    EXPECT_TRUE(DetectUtf8("caf\xC3\xA9", 5));
    EXPECT_FALSE(DetectUtf8("\xE9tude", 6));
    // DetectUtf8 rejects a Latin byte outside UTF-8 form, but only up to the first NUL.
    EXPECT_TRUE(DetectUtf8("ok\0\xE9", 4));  // stops at the NUL
}

TEST(XmlEncoding, Utf16Conversions)
{
    const uint16_t units[] = {0x0041, 0xD83D, 0xDE00};
    CXmlTextConverter toUtf8("UTF-8", "UTF-16", units, 3);
    // The nullptr call returns the length needed, and the second call writes it.
    int32_t n = toUtf8.Convert(nullptr);
    std::string out(n, '\0');
    EXPECT_EQ(toUtf8.Convert(&out[0]), n);
    EXPECT_EQ(out, "\x41\xF0\x9F\x98\x80");

    // Half a surrogate pair: U+FFFD, and the unit after it read on its own.
    const struct {
        const char* name;
        std::vector<uint16_t> units;
        std::string utf8;
    } unpaired[] = {
        {"high at the end", {0x0041, 0xD800}, "A?"},
        {"high before a zero unit", {0xD800, 0x0000}, std::string("?\0", 2)},
        {"high before a letter",
         {0xD83D, 0x0041},
         "\xEF\xBF\xBD"
         "A"},
        {"high before a high pair", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"low on its own",
         {0xDE00, 0x0042},
         "\xEF\xBF\xBD"
         "B"},
        {"two lows",
         {0xDC00, 0xDC00, 0x43},
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "C"},
    };
    for (const auto& c : unpaired) {
        CXmlTextConverter converter("UTF-8", "UTF-16", c.units.data(), c.units.size());
        out.assign(converter.Convert(nullptr), '\0');
        EXPECT_EQ(converter.Convert(&out[0]), (int32_t)c.utf8.size()) << c.name;
        EXPECT_EQ(out, c.utf8) << c.name;
    }

    const std::string text = "\xF0\x9F\x98\x80z\x80\x41";
    CXmlTextConverter toUtf16("UTF-16", "UTF-8", text.data(), text.size());
    std::vector<uint16_t> result(toUtf16.Convert(nullptr));
    toUtf16.Convert(result.data());
    // The malformed byte 0x80 becomes "?" and the next byte is read on its own; this is not
    // counted as lost.
    EXPECT_EQ(result, (std::vector<uint16_t>{0xD83D, 0xDE00, 'z', '?', 'A'}));
    EXPECT_EQ(toUtf16.GetLostCount(), 0);
}

TEST(XmlEncoding, LocaleConversions)
{
    // The program never sets a locale: the C library's default takes ASCII only.
    const std::string latin =
        "a\xE9"
        "b";
    // An empty target uses the C library's default locale, which turns the non-ASCII byte into "?"
    // without counting it as lost.
    CXmlTextConverter fromLocale("UTF-8", "", latin.data(), latin.size());
    std::string out(fromLocale.Convert(nullptr), '\0');
    fromLocale.Convert(&out[0]);
    EXPECT_EQ(out, "a?b");
    EXPECT_EQ(fromLocale.GetLostCount(), 0);

    const std::string utf8 = "a\xC3\xA9\xF0\x9F\x98\x80\x80\x41";
    CXmlTextConverter toLocale("iso-8859-1", "UTF-8", utf8.data(), utf8.size());
    out.assign(toLocale.Convert(nullptr), '\0');
    toLocale.Convert(&out[0]);
    // The two characters the target cannot hold become "?" and are counted; the malformed byte
    // also becomes "?" but is not counted.
    EXPECT_EQ(out, "a???A");
    EXPECT_EQ(toLocale.GetLostCount(), 2);  // the malformed byte is not a loss

    CXmlTextConverter unknown("x-none", "UTF-8", utf8.data(), utf8.size());
    // An unknown target makes Convert return -1.
    EXPECT_EQ(unknown.Convert(nullptr), -1);
}

}  // namespace
