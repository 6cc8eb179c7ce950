// Loading and saving documents: marks, UTF-16, declared encodings, NULs, errors.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "xmldocument.h"
#include "xmlfilecontext.h"

namespace {

// Each test gets a fresh directory of its own, made in SetUp and removed with everything in it in
// TearDown. Because of this, tests can reuse file names such as in.xml and out.xml without seeing
// each other's files.
class XmlFile : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable buffer
        // ending in exactly six X characters. The rewritten buffer becomes the directory name.
        std::string pattern = testing::TempDir() + "xmlfileXXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // Removes the directory tree through the shell. A nonzero exit status fails the test.
        std::string command = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Write(const std::string& path, const std::string& bytes) const
    {
        // Binary mode stores marks, zero bytes and carriage returns exactly. The temporary stream
        // is flushed and closed at the end of this statement, before the code under test opens the
        // file.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& path) const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    std::string m_dir;
};

// Turns ASCII into UTF-16 code units by pairing each byte with a zero byte, zero first for
// big-endian. For example, "<A" in little-endian becomes '<',0,'A',0. Units outside ASCII are
// spliced in by hand at the call sites.
std::string Utf16(const std::string& ascii, bool bigEndian)
{
    std::string out;
    for (char c : ascii) {
        out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return out;
}

// A failed load clears text that was set earlier. The result text then carries the errno message
// and number for the missing file, and navigation finds no element.
TEST_F(XmlFile, MissingFileLeavesAnEmptyDocument)
{
    CXmlDocument doc;
    doc.SetDocumentText("<A/>");
    EXPECT_FALSE(doc.LoadFromFile(Path("none.xml").c_str()));
    EXPECT_EQ(doc.GetDocumentText(), "");
    EXPECT_EQ(doc.GetResultText(),
              "<file_error msg=\"" + std::string(strerror(ENOENT)) + "\" n=\"" + std::to_string(ENOENT) + "\"/>");
    EXPECT_FALSE(doc.NextElement(nullptr));
}

// The empty file is read (empty encoding, length 0), but the load still returns false because no
// root element exists.
TEST_F(XmlFile, EmptyFileHasNoRoot)
{
    Write(Path("empty.xml"), "");
    CXmlDocument doc;
    EXPECT_FALSE(doc.LoadFromFile(Path("empty.xml").c_str()));
    EXPECT_EQ(doc.GetResultText(), "<read encoding=\"\" length=\"0\"/>");
}

// Builds MESSAGE with three PROGRAM children. Each child gets an integer ID and a text attribute
// holding <, >, & and quotes, which must be escaped on write and restored on read.
TEST_F(XmlFile, BuildSaveLoadSaveIsByteIdentical)
{
    CXmlDocument doc;
    // A null text starts an empty document for the appends that follow.
    doc.SetDocumentText(nullptr);
    doc.AppendElement("MESSAGE");
    // Between EnterElement and LeaveElement, AppendElement adds children of MESSAGE rather than
    // siblings.
    doc.EnterElement();
    for (int i = 0; i < 3; ++i) {
        doc.AppendElement("PROGRAM");
        doc.SetAttributeInt(doc.GetCurrentPosition(), "ID", i);
        doc.SetAttribute(doc.GetCurrentPosition(), "SERVICENAME", "Chaîne <1> & \"2\"");
    }
    doc.LeaveElement();
    ASSERT_TRUE(doc.SaveToFile(Path("a.xml").c_str()));
    // The write length is the byte count of the document text. The file holds exactly that text,
    // with no mark in front.
    EXPECT_EQ(doc.GetResultText(),
              "<write encoding=\"UTF-8\" length=\"" + std::to_string(doc.GetDocumentText().size()) + "\"/>");
    EXPECT_EQ(Read(Path("a.xml")), doc.GetDocumentText());

    CXmlDocument loaded;
    ASSERT_TRUE(loaded.LoadFromFile(Path("a.xml").c_str()));
    EXPECT_EQ(loaded.GetDocumentText(), doc.GetDocumentText());
    EXPECT_EQ(loaded.GetResultText(),
              "<read encoding=\"UTF-8\" length=\"" + std::to_string(doc.GetDocumentText().size()) + "\"/>");
    // Saving the loaded copy must reproduce the first file byte for byte, so loading neither added
    // nor dropped anything.
    ASSERT_TRUE(loaded.SaveToFile(Path("b.xml").c_str()));
    EXPECT_EQ(Read(Path("b.xml")), Read(Path("a.xml")));
    // Finds MESSAGE, enters it and stops at the first PROGRAM. Its attribute must come back
    // unescaped.
    loaded.NextElement("MESSAGE");
    loaded.EnterElement();
    loaded.NextElement("PROGRAM");
    EXPECT_EQ(loaded.GetAttribute(loaded.GetCurrentPosition(), "SERVICENAME"), "Chaîne <1> & \"2\"");
}

// The loader must record each mark as a flag, and the save uses that flag to write the same mark
// and encoding back. Reported lengths leave out the mark: the UTF-8 file is 14 bytes but reads as
// 11. UTF-16 lengths count units, 6 + 1 + 3 = 10. These become 11 UTF-8 bytes because the single
// unit outside ASCII turns into two bytes. Big-endian adds a swap after reading and before
// writing.
TEST_F(XmlFile, MarksAndUtf16RoundTrip)
{
    const struct {
        const char* name;
        std::string bytes;
        uint32_t flags;
        const char* loadResult;
        const char* saveResult;
    } cases[] = {
        {"utf8 mark", "\xEF\xBB\xBF<A V=\"\xC3\xA9\"/>", XML_DOC_UTF8_BOM,
         "<bom/><read encoding=\"UTF-8\" length=\"11\"/>", "<bom/><write encoding=\"UTF-8\" length=\"11\"/>"},
        {"utf16le", "\xFF\xFE" + Utf16("<A V=\"", false) + std::string("\xE9\0", 2) + Utf16("\"/>", false),
         XML_DOC_UTF16LE,
         "<bom/><read encoding=\"UTF-16LE\" length=\"10\"/><converted_to encoding=\"UTF-8\" length=\"11\"/>",
         "<bom/><converted_from encoding=\"UTF-8\" length=\"11\"/><write encoding=\"UTF-16LE\" length=\"10\"/>"},
        {"utf16be", "\xFE\xFF" + Utf16("<A V=\"", true) + std::string("\0\xE9", 2) + Utf16("\"/>", true),
         XML_DOC_UTF16BE,
         "<bom/><read encoding=\"UTF-16BE\" length=\"10\"/><endian_swap/><converted_to encoding=\"UTF-8\" "
         "length=\"11\"/>",
         "<bom/><converted_from encoding=\"UTF-8\" length=\"11\"/><endian_swap/><write encoding=\"UTF-16BE\" "
         "length=\"10\"/>"},
    };
    // Write truncates in.xml on every pass, and a new document each pass keeps flags from carrying
    // over.
    for (const auto& c : cases) {
        Write(Path("in.xml"), c.bytes);
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadFromFile(Path("in.xml").c_str())) << c.name;
        EXPECT_EQ(doc.GetDocumentFlags(), c.flags) << c.name;
        EXPECT_EQ(doc.GetDocumentText(), "<A V=\"\xC3\xA9\"/>") << c.name;
        EXPECT_EQ(doc.GetResultText(), c.loadResult) << c.name;
        ASSERT_TRUE(doc.SaveToFile(Path("out.xml").c_str())) << c.name;
        EXPECT_EQ(doc.GetResultText(), c.saveResult) << c.name;
        EXPECT_EQ(Read(Path("out.xml")), c.bytes) << c.name;
    }
}

// The zero unit comes right after the pair, inside the value. The expected four-byte sequence
// shows that the pair is combined into one code point rather than converted unit by unit. The
// result check only requires the removal entry with count 1 to appear somewhere.
TEST_F(XmlFile, Utf16SurrogatesAndNuls)
{
    // U+1F600 as a surrogate pair, and a zero unit that must disappear.
    std::string bytes =
        "\xFF\xFE" + Utf16("<A V=\"", false) + std::string("\x3D\xD8\x00\xDE\0\0", 6) + Utf16("\"/>", false);
    Write(Path("in.xml"), bytes);
    CXmlDocument doc;
    ASSERT_TRUE(doc.LoadFromFile(Path("in.xml").c_str()));
    EXPECT_EQ(doc.GetDocumentText(), "<A V=\"\xF0\x9F\x98\x80\"/>");
    EXPECT_NE(doc.GetResultText().find("<nulls_removed count=\"1\"/>"), std::string::npos);
}

// Without a mark, the encoding comes from the first byte, an XML declaration or a meta charset,
// and the flags stay zero. A leading '<' means the bytes are taken unchanged even when they are
// not UTF-8. Other input is checked for UTF-8 and otherwise converted through the locale, where
// the stray byte comes out as '?'. An unknown name, or UTF-16 declared in a byte file, leaves the
// text as read.
TEST_F(XmlFile, TextEncodingsWithoutMark)
{
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
        const char* result;
    } cases[] = {
        {"starts with lt: taken as UTF-8 untouched", "<A V=\"\xE9\"/>", "<A V=\"\xE9\"/>",
         "<read encoding=\"UTF-8\" length=\"10\"/>"},
        {"no lt, valid UTF-8", " <A V=\"\xC3\xA9\"/>", " <A V=\"\xC3\xA9\"/>",
         "<read encoding=\"UTF-8\" length=\"12\"/><utf8_detection/>"},
        {"no lt, not UTF-8: through the locale", " <A V=\"\xE9\"/>", " <A V=\"?\"/>",
         "<read encoding=\"UTF-8\" length=\"11\"/><converted_to encoding=\"UTF-8\" length=\"11\"/><utf8_detection/>"},
        {"NULs removed", std::string("<A\0\0/>", 6), "<A/>",
         "<read encoding=\"UTF-8\" length=\"6\"/><nulls_removed count=\"2\"/>"},
        {"declared iso-8859-1", "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><A V=\"\xE9\"/>",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><A V=\"?\"/>",
         "<read encoding=\"iso-8859-1\" length=\"53\"/><converted_to encoding=\"UTF-8\" length=\"53\"/>"},
        {"meta charset",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"/></head>\xE9</html>",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"/></head>?</html>",
         "<read encoding=\"koi8-r\" length=\"96\"/><converted_to encoding=\"UTF-8\" length=\"96\"/>"},
        {"declared unknown name", "<?xml version=\"1.0\" encoding=\"x-none\"?><A V=\"\xE9\"/>",
         "<?xml version=\"1.0\" encoding=\"x-none\"?><A V=\"\xE9\"/>", "<read encoding=\"x-none\" length=\"49\"/>"},
        {"declared UTF-16 in a byte file", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><A/>",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><A/>", "<read encoding=\"UTF-16\" length=\"43\"/>"},
    };
    for (const auto& c : cases) {
        Write(Path("in.xml"), c.bytes);
        CXmlDocument doc;
        // Every case loads successfully, including the ones left unconverted.
        EXPECT_TRUE(doc.LoadFromFile(Path("in.xml").c_str())) << c.name;
        EXPECT_EQ(doc.GetDocumentText(), c.text) << c.name;
        EXPECT_EQ(doc.GetResultText(), c.result) << c.name;
        EXPECT_EQ(doc.GetDocumentFlags(), 0u) << c.name;
    }
}

// The declaration steers the save: 54 UTF-8 bytes become 53 because the two-byte sequence becomes
// one '?'. conversion_loss is reported, yet the save still returns true. The count is a 43-byte
// declaration plus 6, 2 and 3 bytes.
TEST_F(XmlFile, SavingIntoADeclaredLocaleEncodingReportsLoss)
{
    CXmlDocument doc;
    doc.SetDocumentText("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><A V=\"\xC3\xA9\"/>");
    ASSERT_TRUE(doc.SaveToFile(Path("out.xml").c_str()));
    EXPECT_EQ(Read(Path("out.xml")), "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><A V=\"?\"/>");
    EXPECT_EQ(doc.GetResultText(),
              "<converted_from encoding=\"UTF-8\" length=\"54\"/><conversion_loss/>"
              "<write encoding=\"iso-8859-1\" length=\"53\"/>");
}

// A missing directory reports ENOENT. /dev/full opens but fails the write with ENOSPC, and that
// part runs only where the device is writable. An empty document saves as an empty file and
// succeeds.
TEST_F(XmlFile, SaveFailures)
{
    CXmlDocument doc;
    doc.SetDocumentText("<A/>");
    EXPECT_FALSE(doc.SaveToFile(Path("no/such/dir.xml").c_str()));
    EXPECT_NE(doc.GetResultText().find("n=\"" + std::to_string(ENOENT) + "\""), std::string::npos);
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(doc.SaveToFile("/dev/full"));
        EXPECT_NE(doc.GetResultText().find("n=\"" + std::to_string(ENOSPC) + "\""), std::string::npos);
    }
    CXmlDocument empty;
    empty.SetDocumentText(nullptr);
    ASSERT_TRUE(empty.SaveToFile(Path("empty.xml").c_str()));
    EXPECT_EQ(Read(Path("empty.xml")), "");
    EXPECT_EQ(empty.GetResultText(), "<write encoding=\"UTF-8\" length=\"0\"/>");
}

// In these cases the declaration is found only at offset 0, case does not matter, and encoding is
// taken only after another pseudo-attribute. A meta charset counts only after an html start tag
// and before the head closes, and scanning stops at malformed markup.
TEST(XmlDeclaredEncoding, DeclarationAndMetaCharset)
{
    const struct {
        const char* text;
        const char* encoding;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><A/>", "ISO-8859-1"},
        {"<?XML version='1.0' ENCODING='koi8-r'?>", "koi8-r"},
        {"<?xml encoding=\"koi8-r\"?>", ""},                   // first pseudo-attribute is passed over
        {" <?xml version=\"1.0\" encoding=\"koi8-r\"?>", ""},  // not at offset 0
        {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head></html>",
         "windows-1251"},
        {"<HTML><HEAD><META HTTP-EQUIV=\"content-type\" CONTENT=\"text/html;CHARSET=gbk\">", "gbk"},
        {"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">", ""},  // no html yet
        {"<html><head></head><meta http-equiv=\"Content-Type\" content=\"charset=gbk\">", ""},
        {"<html>< x<meta http-equiv=\"Content-Type\" content=\"charset=gbk\">", ""},  // stops at bad markup
        {"<A/>", ""},
    };
    // The length is passed separately. An empty result means no encoding was found.
    for (const auto& c : cases)
        EXPECT_EQ(CXmlFileContext::GetDeclaredEncoding(c.text, strlen(c.text)), c.encoding) << c.text;
}

}  // namespace
