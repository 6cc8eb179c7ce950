// Parsing, repair, navigation, reading and editing of CXmlDocument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmldocument.h"

namespace {

// Every element in document order as depth:name:X, read through the cursor.
std::vector<std::string> Walk(CXmlDocument& doc)
{
    // Tracks depth by entering every element found. A childless element costs one failed
    // NextElement and one LeaveElement, and the walk ends when LeaveElement fails at the top. An
    // element without X contributes an empty value.
    std::vector<std::string> out;
    doc.SetPosition(0, 0, 0);
    int depth = 0;
    while (true) {
        if (doc.NextElement(nullptr)) {
            out.push_back(std::to_string(depth) + ":" + doc.GetCurrentName() + ":" +
                          doc.GetAttribute(doc.GetCurrentPosition(), "X"));
            doc.EnterElement();
            ++depth;
        } else if (doc.LeaveElement()) {
            --depth;
        } else {
            break;
        }
    }
    return out;
}

// The records an edit patched describe the text exactly as a fresh parse does.
void ExpectSameAsReparse(CXmlDocument& doc, const char* what)
{
    // A fresh parse of the written text has records built from scratch, so any offset the edit
    // left stale shows up as a different walk.
    CXmlDocument fresh;
    fresh.SetDocumentText(doc.GetDocumentText().c_str());
    EXPECT_EQ(Walk(doc), Walk(fresh)) << what;
}

// result is the whole expected GetResultText, with entries joined in the order the parser meets
// them; offset values are byte offsets into text.
struct ParseCase {
    const char* name;
    std::string text;
    bool wellFormed;
    std::string result;
};

TEST(XmlParse, WellFormednessAndResultEntries)
{
    // Names are case-sensitive, so in "end tag case" </a> is a lone end tag and A stays unended,
    // giving two entries. An unquoted value takes the slash, so "<A b=1/>" stays open. In "doctype
    // bad inner markup then lt", 13 is the length of "<!DOCTYPE A [", where "<!x" begins.
    const std::vector<ParseCase> cases = {
        {"null-like empty", "", false, ""},
        {"empty element", "<A/>", true, ""},
        {"unended inner", "<A><B></A>", false, R"(<unended_start_tag tagname="B" offset="3" offset2="7"/>)"},
        {"lone end tag", "<A></B></A>", false, R"(<lone_end_tag tagname="B" offset="3"/>)"},
        {"two roots", "<A/><B/>", false, "<root_has_sibling/>"},
        {"no element", "just text", false, "<no_root_element/>"},
        {"prolog and trailing text", "<?xml version=\"1.0\"?>\r\n<!-- c -->x<A>t</A> tail", true, ""},
        {"end tag case", "<A></a>", false,
         R"(<lone_end_tag tagname="a" offset="3"/><unended_start_tag tagname="A" offset="0" offset2="7"/>)"},
        {"lt then space", "<A>< x</A>", false, R"(<first_tag_syntax offset="3"/>)"},
        {"lt then digit", "<A><1/></A>", false, R"(<first_tag_syntax offset="3"/>)"},
        {"quoted gt", "<A b='>'/>", true, ""},
        {"unquoted slash keeps open", "<A b=1/>", false, R"(<unended_start_tag tagname="A" offset="0" offset2="8"/>)"},
        {"unended alone", "<A>", false, R"(<unended_start_tag tagname="A" offset="0" offset2="3"/>)"},
        {"comment with gt", "<A><!-- > --></A>", true, ""},
        {"cut start tag", "<A><B x=\"1\"", false,
         R"(<unterminated_tag_syntax type="start_tag" offset="3"/><unended_start_tag tagname="A" offset="0" offset2="11"/>)"},
        {"bad exclamation", "<A><!x></A>", false, R"(<exclamation_tag_syntax offset="3"/>)"},
        {"bad comment", "<A><!-x></A>", false, R"(<comment_tag_syntax offset="3"/>)"},
        {"bad cdata", "<A><![X[y]]></A>", false, R"(<cdata_section_syntax offset="3"/>)"},
        {"cdata with tags", "<A><![CDATA[<B>]]></A>", true, ""},
        {"doctype with subset", "<!DOCTYPE A [<!ENTITY e \"x>y\"><!-- > -->]><A/>", true, ""},
        {"doctype bad inner markup passed over", "<!DOCTYPE A [<!x>]><A/>", true, ""},
        {"doctype bad inner markup then lt", "<!DOCTYPE A [<!x <A/>", false, R"(<doctype_tag_syntax offset="13"/>)"},
        {"cut doctype", "<A/><!DOCTYPE A [", false, R"(<unterminated_tag_syntax type="document_type" offset="4"/>)"},
        {"cut comment", "<A/><!-- x", false, R"(<unterminated_tag_syntax type="comment" offset="4"/>)"},
        {"short pi and comment", "<?><!--><A/>", true, ""},
    };
    for (const ParseCase& c : cases) {
        CXmlDocument doc;
        doc.SetDocumentText(nullptr);
        // Clearing with nullptr first makes sure each case starts from an empty document; the
        // return value of the real parse reports well-formedness.
        EXPECT_EQ(doc.SetDocumentText(c.text.c_str()), c.wellFormed) << c.name;
        EXPECT_EQ(doc.GetResultText(), c.result) << c.name;
    }
}

TEST(XmlParse, EmptyElementRecordAndNullText)
{
    CXmlDocument doc;
    // A document that was never parsed has no elements. Text given as nullptr returns false yet
    // records no entry.
    EXPECT_FALSE(doc.NextElement(nullptr));  // never parsed
    EXPECT_FALSE(doc.SetDocumentText(nullptr));
    EXPECT_EQ(doc.GetResultText(), "");
    ASSERT_TRUE(doc.SetDocumentText("<A/>"));
    ASSERT_TRUE(doc.NextElement("A"));
    // The first element gets position 1; position 0 is never an element, as the reads and writes
    // with 0 in later tests show.
    EXPECT_EQ(doc.GetCurrentPosition(), 1);
    EXPECT_FALSE(doc.NextElement(nullptr));
}

// Unended elements hand their children up to the element that does close.
TEST(XmlParse, RepairMovesChildrenUp)
{
    CXmlDocument doc;
    // B has no end tag, so when </A> closes A, B's child D becomes B's sibling under A.
    EXPECT_FALSE(doc.SetDocumentText("<A><B><D/></A>"));
    ASSERT_TRUE(doc.NextElement("A"));
    ASSERT_TRUE(doc.EnterElement());
    std::vector<std::string> names;
    while (doc.NextElement(nullptr)) {
        names.push_back(doc.GetCurrentName());
        // B lost its child: entering it finds nothing.
        if (names.back() == "B") {
            ASSERT_TRUE(doc.EnterElement());
            EXPECT_FALSE(doc.NextElement(nullptr));
            ASSERT_TRUE(doc.LeaveElement());
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"B", "D"}));

    // Several levels repaired by one end tag, with closed children kept.
    EXPECT_FALSE(doc.SetDocumentText("<R><A><X><Y/></X><B><C><Z/></R>"));
    doc.NextElement("R");
    doc.EnterElement();
    names.clear();
    while (doc.NextElement(nullptr))
        names.push_back(doc.GetCurrentName());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "X", "B", "C", "Z"}));
    // Goes back to X through the cursor to show that the repair left Y under X.
    doc.SetPosition(0, 0, 0);
    doc.NextElement("R");
    doc.EnterElement();
    doc.NextElement("X");
    doc.EnterElement();
    EXPECT_TRUE(doc.NextElement("Y"));
}

TEST(XmlParse, DeepUnendedNestingIsLinear)
{
    std::string text;
    // 100000 unended a elements followed by stray end tags. The result text stays within 1200
    // bytes, and every a ends up at the top level beside x, giving 100001.
    for (int i = 0; i < 100000; ++i)
        text += "<a>";
    text += "</b>";
    for (int i = 0; i < 100000; ++i)
        text += "</c>";  // stray end tags below a deep stack
    text += "<x/>";
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocumentText(text.c_str()));
    EXPECT_LE(doc.GetResultText().size(), 1200u);
    int count = 0;
    while (doc.NextElement(nullptr))
        ++count;
    EXPECT_EQ(count, 100001);  // every a moved up to the top level, then x

    std::string closed;
    for (int i = 0; i < 100000; ++i)
        closed += "<e>";
    for (int i = 0; i < 100000; ++i)
        closed += "</e>";
    EXPECT_TRUE(doc.SetDocumentText(closed.c_str()));
    int depth = 0;
    // A well-formed nesting 100000 deep is entered one level per successful NextElement and
    // EnterElement pair.
    while (doc.NextElement(nullptr) && doc.EnterElement())
        ++depth;
    EXPECT_EQ(depth, 100000);
}

TEST(XmlParse, OverlongTagsAreSyntaxErrors)
{
    // The start tag of B is millions of bytes long and is reported at B's offset; B is dropped, so
    // A has no children.
    std::string longStart = "<A><B x=\"" + std::string(0x400000, 'v') + "\"/></A>";
    CXmlDocument doc;
    EXPECT_FALSE(doc.SetDocumentText(longStart.c_str()));
    EXPECT_EQ(doc.GetResultText(), R"(<tag_length_syntax type="start_tag" offset="3"/>)");
    doc.NextElement("A");
    doc.EnterElement();
    EXPECT_FALSE(doc.NextElement(nullptr));

    // The end tag of a 1021-character name is 2+1021+1 = 1024 bytes and is refused. One character
    // fewer gives 1023 bytes and parses.
    std::string name(1021, 'n');
    std::string longEnd = "<" + name + "></" + name + ">";
    EXPECT_FALSE(doc.SetDocumentText(longEnd.c_str()));
    EXPECT_NE(doc.GetResultText().find("<tag_length_syntax type=\"end_tag\""), std::string::npos);
    name.pop_back();
    std::string fits = "<" + name + "></" + name + ">";
    EXPECT_TRUE(doc.SetDocumentText(fits.c_str()));
}

TEST(XmlParse, ResultTextStopsGrowingAtItsLimit)
{
    // Each stray end tag would add an entry of roughly 40 bytes, about 8000 in all, but the result
    // text stops between 1000 and 1100 bytes.
    std::string text = "<A>";
    for (int i = 0; i < 200; ++i)
        text += "</stray>";
    text += "</A>";
    CXmlDocument doc;
    doc.SetDocumentText(text.c_str());
    EXPECT_GE(doc.GetResultText().size(), 1000u);
    EXPECT_LT(doc.GetResultText().size(), 1100u);
}

TEST(XmlParse, DocumentCrossingSegmentSize)
{
    std::string text = "<R>";
    // Each E carries its own index, so a record that points at the wrong element fails at that
    // index.
    for (int i = 0; i < 70000; ++i)
        text += "<E N=\"" + std::to_string(i) + "\"/>";
    text += "</R>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocumentText(text.c_str()));
    ASSERT_TRUE(doc.NextElement("R"));
    ASSERT_TRUE(doc.EnterElement());
    int i = 0;
    while (doc.NextElement("E")) {
        ASSERT_EQ(doc.GetAttribute(doc.GetCurrentPosition(), "N"), std::to_string(i));
        ++i;
    }
    EXPECT_EQ(i, 70000);
}

TEST(XmlNavigate, CursorMoves)
{
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    ASSERT_TRUE(doc.SetDocumentText("<A><B/><D/></A>"));
    // Before any NextElement the cursor is at the top, where LeaveElement fails; "a" does not find
    // A because the search is case-sensitive.
    EXPECT_FALSE(doc.LeaveElement());
    EXPECT_FALSE(doc.NextElement("a"));
    ASSERT_TRUE(doc.NextElement("A"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.NextElement(nullptr));
    EXPECT_EQ(doc.GetCurrentName(), "B");
    // An empty name matches any element, just as nullptr does.
    ASSERT_TRUE(doc.NextElement(""));
    EXPECT_EQ(doc.GetCurrentName(), "D");
    // A search that finds nothing leaves the cursor on the element it stood on.
    EXPECT_FALSE(doc.NextElement("B"));
    EXPECT_EQ(doc.GetCurrentName(), "D");
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetCurrentName(), "A");
    // Entering again returns to the child last stood on (D), not to the first child.
    ASSERT_TRUE(doc.EnterElement());  // back on D
    EXPECT_EQ(doc.GetCurrentName(), "D");
    EXPECT_FALSE(doc.NextElement(nullptr));
    doc.SetPosition(0, 0, 0);
    EXPECT_TRUE(doc.NextElement("A"));
    doc.EnterElement();
    EXPECT_TRUE(doc.NextElement("B"));
    EXPECT_TRUE(doc.EnterElement());  // no children
    EXPECT_FALSE(doc.NextElement(nullptr));
    // Inside a childless element the failed search leaves no current element, so the name reads
    // empty.
    EXPECT_EQ(doc.GetCurrentName(), "");
}

TEST(XmlNavigate, CursorSetToRecordsThatAreNotElements)
{
    CXmlDocument doc;
    doc.SetDocumentText("<R><A/></R>");
    doc.NextElement("R");
    doc.EnterElement();
    doc.NextElement("A");
    ASSERT_TRUE(doc.AppendSubDocument("<S/>"));  // takes a scratch record (3) for the fragment
    const std::string before = doc.GetDocumentText();
    // The rows give out-of-range, negative and scratch-record positions. Reads with them must only
    // return; every edit must return false and leave the text unchanged.
    const int32_t bad[][3] = {{99, 0, 0}, {0, 99, 0}, {3, 0, 0}, {0, 3, 0}, {-1, -5, 7}};
    for (const auto& p : bad) {
        doc.SetPosition(p[0], p[1], p[2]);
        doc.NextElement(nullptr);
        doc.EnterElement();
        doc.GetCurrentName();
        doc.GetAttribute(p[1], "X");
        doc.SetPosition(p[0], p[1], p[2]);
        EXPECT_FALSE(doc.AppendElement("N"));
        EXPECT_FALSE(doc.AppendSubDocument("<N/>"));
        EXPECT_FALSE(doc.SetAttribute(p[1], "X", "1"));
        doc.SetPosition(p[0], p[1], p[2]);
        doc.LeaveElement();
    }
    EXPECT_EQ(doc.GetDocumentText(), before);
}

TEST(XmlNavigate, PathLikeNames)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocumentText("<A><B/></A>"));
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"A/B", true}, {"A[2]", true}, {"/A", false},  {"A B", false},
                 {"A=", false}, {"A]", false},  {"A[x]", false}};
    for (const auto& c : cases) {
        // Each search starts at the top, where only A stands, so true means NextElement stopped on
        // A for that string.
        doc.SetPosition(0, 0, 0);
        EXPECT_EQ(doc.NextElement(c.name), c.found) << c.name;
    }
}

TEST(XmlRead, AttributeForms)
{
    CXmlDocument doc;
    // The unquoted Z value runs on through the slash, so E is not self-closed and the parse is not
    // well-formed; its result is not checked.
    doc.SetDocumentText("<R><E X=\"1\" Y='2' Z=3/></R>");  // Z=3/ leaves E open
    doc.NextElement("R");
    doc.EnterElement();
    ASSERT_TRUE(doc.NextElement("E"));
    int32_t e = doc.GetCurrentPosition();
    EXPECT_EQ(doc.GetAttribute(e, "X"), "1");
    EXPECT_EQ(doc.GetAttribute(e, "Y"), "2");
    EXPECT_EQ(doc.GetAttribute(e, "Z"), "3/");
    EXPECT_EQ(doc.GetAttribute(e, "W"), "");
    // A missing attribute, position 0 and a nullptr name all read as empty.
    EXPECT_EQ(doc.GetAttribute(0, "X"), "");
    EXPECT_EQ(doc.GetAttribute(e, nullptr), "");

    // Spaces around "=" are allowed, a flag without a value reads as its own name, and of two A
    // attributes the first wins.
    ASSERT_TRUE(doc.SetDocumentText("<E ID = \"7\" FLAG X=\"1\" A=\"x\" A=\"y\"></E>"));
    doc.NextElement("E");
    e = doc.GetCurrentPosition();
    EXPECT_EQ(doc.GetAttribute(e, "ID"), "7");
    EXPECT_EQ(doc.GetAttribute(e, "FLAG"), "FLAG");
    EXPECT_EQ(doc.GetAttribute(e, "A"), "x");
    EXPECT_EQ(doc.GetAttribute(e, "E"), "");  // the tag name is not an attribute
}

TEST(XmlRead, BoundedCopies)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocumentText("<E V=\"ab\xC3\xA9z\"/>"));
    doc.NextElement("E");
    char field[4];
    memset(field, 'x', sizeof(field));
    // "ab" plus the two-byte character needs 5 bytes with the NUL but the buffer has 4, so the
    // copy stops before that character.
    EXPECT_TRUE(doc.GetAttribute(doc.GetCurrentPosition(), "V", field, sizeof(field)));
    EXPECT_STREQ(field, "ab");  // never half of the two-byte character
    char big[16];
    EXPECT_TRUE(doc.GetAttribute(doc.GetCurrentPosition(), "V", big, sizeof(big)));
    EXPECT_STREQ(big, "ab\xC3\xA9z");
    // A missing attribute returns false and leaves an empty string in the buffer.
    EXPECT_FALSE(doc.GetAttribute(doc.GetCurrentPosition(), "W", big, sizeof(big)));
    EXPECT_STREQ(big, "");
    char name[2];
    // Two bytes hold exactly "E" and its NUL.
    EXPECT_TRUE(doc.GetCurrentName(name, sizeof(name)));
    EXPECT_STREQ(name, "E");
}

TEST(XmlRead, CharacterReferences)
{
    const struct {
        const char* written;
        const char* read;
    } cases[] = {
        {"&lt;a&gt; &amp; &quot;q&quot; &apos;s&apos;", "<a> & \"q\" 's'"},
        {"&#65;&#x41;&#X41;&AMP;", "AAA&"},
        {"&nbsp;", "\xC2\xA0"},
        {"&dagger;&Dagger;&DAGGER;", "\xE2\x80\xA0\xE2\x80\xA1\xE2\x80\xA1"},
        {"&thetasym;", "\xCF\x91"},
        {"&bogus; &amp &#0; &#; &#x;", "&bogus; &amp &#0; &#; &#x;"},
        {"&#65xyz;", "A"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        // no UTF-8 form: a surrogate, a number beyond Unicode
        {"&#xD800;&#xDFFF;&#55357;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#x110000;&#x220000;&#1114112;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"&#xD7FF;&#xE000;&#x10FFFF;", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"&#4294967296;", "&#4294967296;"},  // does not fit 32 bits
        {"&\xC3\xA9;", "&\xC3\xA9;"},
        {"&amp", "&amp"},
    };
    for (const auto& c : cases) {
        // Each reference is read inside an attribute value of a document that must still parse.
        std::string text = std::string("<E V=\"") + c.written + "\"/>";
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetDocumentText(text.c_str())) << c.written;
        doc.NextElement("E");
        EXPECT_EQ(doc.GetAttribute(doc.GetCurrentPosition(), "V"), c.read) << c.written;
    }
}

TEST(XmlEdit, BuildsTheParameterFileLayout)
{
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    // On an empty document AppendElement adds a top-level element. After EnterElement, each append
    // lands after the element appended before it, and every line ends in CRLF.
    ASSERT_TRUE(doc.AppendElement("MESSAGE"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AppendElement("BASIC"));
    ASSERT_TRUE(doc.SetAttributeInt(doc.GetCurrentPosition(), "TYPE", 136));
    ASSERT_TRUE(doc.AppendElement("WEB"));
    ASSERT_TRUE(doc.SetAttributeInt(doc.GetCurrentPosition(), "N", -5));
    // Leaving returns to MESSAGE, which becomes current again.
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetDocumentText(), "<MESSAGE>\r\n<BASIC TYPE=\"136\"/>\r\n<WEB N=\"-5\"/>\r\n</MESSAGE>\r\n");
    EXPECT_EQ(doc.GetCurrentName(), "MESSAGE");
    // The built text parses back to the same tree.
    CXmlDocument reread;
    EXPECT_TRUE(reread.SetDocumentText(doc.GetDocumentText().c_str()));
}

TEST(XmlEdit, AppendElementPlacement)
{
    const struct {
        const char* name;
        const char* text;
        const char* path;  // elements to enter, then the one to stand on ("" = none)
        const char* stand;
        const char* expected;
    } cases[] = {
        {"empty document", "", "", "", "<N/>\r\n"},
        {"after root", "<A/>\r\n", "", "A", "<A/>\r\n<N/>\r\n"},
        {"into empty pair", "<P></P>", "P", "", "<P>\r\n<N/>\r\n</P>"},
        {"into empty tag", "<P x=\"1\" />", "P", "", "<P x=\"1\" >\r\n<N/>\r\n</P>"},
        {"between siblings", "<R><A/>\r\n<B/></R>", "R", "A", "<R><A/>\r\n<N/>\r\n<B/></R>"},
        {"after last child", "<R>\r\n<A/>\r\n</R>", "R", "", "<R>\r\n<A/>\r\n<N/>\r\n</R>"},
        {"text content", "<R>t</R>", "R", "", "<R>t<N/>\r\n</R>"},
        {"into unended", "<R><U></R>", "R/U", "", "<R><U>\r\n<N/>\r\n</U></R>"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.SetDocumentText(c.text);
        std::string path = c.path;
        size_t begin = 0;
        // Splits path at each "/" and enters one element per step.
        while (begin < path.size()) {
            size_t slash = path.find('/', begin);
            std::string step = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
            ASSERT_TRUE(doc.NextElement(step.c_str())) << c.name;
            ASSERT_TRUE(doc.EnterElement()) << c.name;
            begin = slash == std::string::npos ? path.size() : slash + 1;
        }
        if (c.stand[0] != '\0') {
            ASSERT_TRUE(doc.NextElement(c.stand)) << c.name;
        }
        ASSERT_TRUE(doc.AppendElement("N")) << c.name;
        EXPECT_EQ(doc.GetDocumentText(), c.expected) << c.name;
        EXPECT_EQ(doc.GetCurrentName(), "N") << c.name;
        ExpectSameAsReparse(doc, c.name);
    }
}

TEST(XmlEdit, RefusesNamesThatWouldBreakTheText)
{
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    // Each name is refused: empty, with a space, with ">", starting with a digit, or with a slash.
    for (const char* bad : {"", "A B", "A>", "1A", "A/"})
        EXPECT_FALSE(doc.AppendElement(bad)) << bad;
    // 1021 characters, the length whose end tag the parser refuses.
    EXPECT_FALSE(doc.AppendElement(std::string(1021, 'n').c_str()));
    EXPECT_EQ(doc.GetDocumentText(), "");
}

TEST(XmlEdit, SetAttributeForms)
{
    const struct {
        const char* text;
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"<E/>", "A", "1", "<E A=\"1\"/>"},
        {"<E B=\"2\" />", "A", "1", "<E B=\"2\" A=\"1\" />"},
        {"<E X='1' Y=\"3\"/>", "X", "2", "<E X=\"2\" Y=\"3\"/>"},
        {"<E X=1 Y=\"3\"/>", "X", "22", "<E X=\"22\" Y=\"3\"/>"},
        {"<E FLAG></E>", "FLAG", "on", "<E FLAG=\"on\"></E>"},
        {"<E FLAG/>", "FLAG", "on", "<E FLAG=\"on\"/>"},
        {"<E X=></E>", "X", "v", "<E X=\"v\"></E>"},
        {"<E/>", "V", "<&>'\"", "<E V=\"&lt;&amp;&gt;&apos;&quot;\"/>"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        doc.SetDocumentText(c.text);
        ASSERT_TRUE(doc.NextElement("E")) << c.text;
        ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentPosition(), c.name, c.value)) << c.text;
        EXPECT_EQ(doc.GetDocumentText(), c.expected) << c.text;
        EXPECT_EQ(doc.GetAttribute(doc.GetCurrentPosition(), c.name), c.value) << c.text;
    }
    CXmlDocument doc;
    doc.SetDocumentText("<E/>");
    EXPECT_FALSE(doc.SetAttribute(1, "A", "1"));  // no current element yet
    doc.NextElement("E");
    // Positions 0 and 99 are not elements and are refused.
    EXPECT_FALSE(doc.SetAttribute(0, "A", "1"));
    EXPECT_FALSE(doc.SetAttribute(99, "A", "1"));
    // A value of 0x3FFFFF bytes is refused and the text stays as it was.
    std::string huge(0x3FFFFF, 'v');
    EXPECT_FALSE(doc.SetAttribute(doc.GetCurrentPosition(), "A", huge.c_str()));
    EXPECT_EQ(doc.GetDocumentText(), "<E/>");
}

TEST(XmlEdit, PositionsStayValidAfterEdits)
{
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocumentText("<R>\r\n<A V=\"1\"><C V=\"c\"/></A>\r\n<B V=\"2\"/>\r\n</R>\r\n"));
    doc.NextElement("R");
    int32_t r = doc.GetCurrentPosition();
    doc.EnterElement();
    doc.NextElement("A");
    int32_t a = doc.GetCurrentPosition();
    doc.EnterElement();
    doc.NextElement("C");
    int32_t cpos = doc.GetCurrentPosition();
    doc.LeaveElement();
    doc.NextElement("B");
    int32_t b = doc.GetCurrentPosition();

    // SetPosition with R's and A's positions puts the cursor back on A under R, so the fragment
    // lands after A. The longer value, the new attribute and the fragment all shift the text after
    // A, yet the positions taken before still read the right values.
    doc.SetPosition(r, a, 0);
    ASSERT_TRUE(doc.SetAttribute(a, "V", "a much longer value than before"));
    ASSERT_TRUE(doc.SetAttribute(a, "NEW", "x"));
    ASSERT_TRUE(doc.AppendSubDocument("<S V=\"s\"><T/></S>"));
    doc.SetPosition(r, b, 0);
    ASSERT_TRUE(doc.SetAttribute(b, "V", "b"));
    EXPECT_EQ(doc.GetAttribute(b, "V"), "b");
    EXPECT_EQ(doc.GetAttribute(cpos, "V"), "c");
    EXPECT_EQ(doc.GetAttribute(a, "V"), "a much longer value than before");
    doc.SetPosition(0, 0, 0);
    doc.NextElement("R");
    doc.EnterElement();
    std::vector<std::string> names;
    while (doc.NextElement(nullptr))
        names.push_back(doc.GetCurrentName() + "=" + doc.GetAttribute(doc.GetCurrentPosition(), "V"));
    EXPECT_EQ(names, (std::vector<std::string>{"A=a much longer value than before", "S=s", "B=b"}));
    ExpectSameAsReparse(doc, "after edits");
}

TEST(XmlEdit, AppendSubDocument)
{
    CXmlDocument doc;
    doc.SetDocumentText("<R>\r\n<A/>\r\n</R>\r\n");
    doc.NextElement("R");
    doc.EnterElement();
    doc.NextElement("A");
    // Whitespace around the fragment is dropped and a CRLF is added after it; the cursor lands on
    // the fragment's first element.
    EXPECT_TRUE(doc.AppendSubDocument("  \r\n<S X=\"1\"><T/></S>\r\n  "));
    EXPECT_EQ(doc.GetDocumentText(), "<R>\r\n<A/>\r\n<S X=\"1\"><T/></S>\r\n</R>\r\n");
    EXPECT_EQ(doc.GetCurrentName(), "S");
    EXPECT_EQ(doc.GetAttribute(doc.GetCurrentPosition(), "X"), "1");
    EXPECT_EQ(doc.GetResultText(), "");

    // Two top-level elements make the call return false, yet both go in, the cursor is on U, and
    // no entry is recorded.
    EXPECT_FALSE(doc.AppendSubDocument("<U/><V/>"));
    EXPECT_EQ(doc.GetCurrentName(), "U");
    EXPECT_TRUE(doc.NextElement(nullptr));
    EXPECT_EQ(doc.GetCurrentName(), "V");
    EXPECT_EQ(doc.GetResultText(), "");  // the fragment's own parse reported nothing

    // Ill-formed fragment: inserted as given, no line break, entry recorded.
    EXPECT_FALSE(doc.AppendSubDocument("<W><Q></W>"));
    EXPECT_EQ(doc.GetCurrentName(), "W");
    EXPECT_NE(doc.GetResultText().find("unended_start_tag"), std::string::npos);
    EXPECT_NE(doc.GetDocumentText().find("<U/><V/><W><Q></W>\r\n</R>"), std::string::npos) << doc.GetDocumentText();
    ExpectSameAsReparse(doc, "ill-formed fragment");

    // No element at all: the text goes in as is and later elements still read.
    doc.SetDocumentText("<R><A/><B X=\"b\"/></R>");
    doc.NextElement("R");
    doc.EnterElement();
    doc.NextElement("A");
    // Text without any element goes in as is and returns false; B after it still parses.
    EXPECT_FALSE(doc.AppendSubDocument("plain"));
    EXPECT_EQ(doc.GetDocumentText(), "<R><A/>plain<B X=\"b\"/></R>");
    doc.SetPosition(0, 0, 0);
    doc.NextElement("R");
    doc.EnterElement();
    ASSERT_TRUE(doc.NextElement("B"));
    EXPECT_EQ(doc.GetAttribute(doc.GetCurrentPosition(), "X"), "b");
    ExpectSameAsReparse(doc, "text fragment");

    // Into an empty element, then as its last child.
    doc.SetDocumentText(nullptr);
    doc.AppendElement("P");
    doc.EnterElement();
    // In a freshly entered empty element the first fragment becomes the only child, and the second
    // goes after it.
    EXPECT_TRUE(doc.AppendSubDocument("<C N=\"1\"/>"));
    EXPECT_TRUE(doc.AppendSubDocument("<C N=\"2\"/>"));
    EXPECT_EQ(doc.GetDocumentText(), "<P>\r\n<C N=\"1\"/>\r\n<C N=\"2\"/>\r\n</P>\r\n");
    ExpectSameAsReparse(doc, "into empty element");
}

}  // namespace
