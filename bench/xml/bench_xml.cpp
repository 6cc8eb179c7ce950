// Prints how long CXmlDocument takes to parse and walk a parameter-style
// document of about 100 KB, the same for pugixml on the same text, their
// ratio, and the time for 300 KB of unended nested elements.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <pugixml.hpp>

#include "xmldocument.h"

namespace {

// Appends whole channel blocks until the text reaches target, so the result ends a little past it;
// ids count up from 0, every block carries ID attributes and an entity reference, and the DSTADDR
// last octet is id % 250, 0 to 249.
std::string MakeDocument(size_t target)
{
    std::string text = "<MESSAGE>\r\n";
    int id = 0;
    while (text.size() < target) {
        text += "<CHANNEL ID=\"" + std::to_string(id) + "\">\r\n";
        text += "<PROGRAM PROTOCOL=\"1\" DSTADDR=\"239.1.1." + std::to_string(id % 250) +
                "\" DSTPORT=\"1234\" TSID=\"1\" ONID=\"1\" SERVICENAME=\"Service &amp; " + std::to_string(id) +
                "\" PMTPID=\"4096\" VIDEOPID=\"256\" AUDIOPID=\"257\"/>\r\n";
        text += "<VENC CODEC=\"0\" FRAMERATE=\"25\" BITRATE=\"4000\" GOP=\"50\" RCMODE=\"1\"/>\r\n";
        text += "<OSD ID=\"" + std::to_string(id) + "\" ENABLE=\"1\" X=\"16\" Y=\"16\" TEXT=\"Channel\"/>\r\n";
        text += "</CHANNEL>\r\n";
        ++id;
    }
    text += "</MESSAGE>\r\n";
    return text;
}

// Keeps the fastest of runs calls, so a run slowed by other load does not count; 1e9 seconds
// starts above any real time.
template <typename F>
double BestSeconds(int runs, F&& body)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count());
    }
    return best;
}

// Both walks add name and ID lengths here, and main's exit status is 1 when the sum stays 0, so
// the walked results are used.
size_t g_Sink = 0;

// EnterElement follows each element NextElement finds and LeaveElement follows when it finds none;
// the walk ends when LeaveElement returns false.
void OurParseAndWalk(const std::string& text)
{
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.SetDocumentText(text.c_str());
    while (true) {
        if (doc.NextElement(nullptr)) {
            g_Sink += doc.GetCurrentName().size();
            g_Sink += doc.GetAttribute(doc.GetCurrentPosition(), "ID").size();
            doc.EnterElement();
        } else if (!doc.LeaveElement()) {
            break;
        }
    }
}

void PugiParseAndWalk(const std::string& text)
{
    pugi::xml_document doc;
    doc.load_buffer(text.data(), text.size());
    pugi::xml_node node = doc.first_child();
    // Preorder walk without recursion: step to the first child if any, otherwise climb until a
    // node has a next sibling. Climbing past the top element reaches the document node, which has
    // none, and its null parent ends the loop. Only element nodes are counted.
    while (node) {
        if (node.type() == pugi::node_element) {
            g_Sink += std::string(node.name()).size();
            g_Sink += std::string(node.attribute("ID").value()).size();
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling())
            node = node.parent();
        if (node)
            node = node.next_sibling();
    }
}

}  // namespace

int main()
{
    const int runs = 50;
    std::string text = MakeDocument(100 * 1024);
    double ours = BestSeconds(runs, [&] { OurParseAndWalk(text); });
    double pugi = BestSeconds(runs, [&] { PugiParseAndWalk(text); });
    printf("document: %zu bytes\n", text.size());
    printf("CXmlDocument parse+walk: %.1f us\n", ours * 1e6);
    printf("pugixml      parse+walk: %.1f us\n", pugi * 1e6);
    printf("ratio (ours / pugixml):  %.2f (target <= 2.00)\n", ours / pugi);

    // 300 * 1024 = 307200, a multiple of 3, so the text holds exactly 102400 "<a>" tags, each
    // opened inside the last and none closed.
    std::string unended;
    while (unended.size() < 300 * 1024)
        unended += "<a>";
    double deep = BestSeconds(3, [&] { OurParseAndWalk(unended); });
    printf("unended nesting: %zu bytes, %zu elements, parse+walk %.1f ms\n", unended.size(), unended.size() / 3,
           deep * 1e3);
    return g_Sink == 0;
}
