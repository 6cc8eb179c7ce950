// Request bodies and hand-edited files reach the parser unfiltered: parse any
// bytes, walk and read every element, edit, insert a fragment and write back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xmldocument.h"
#include "xmlfilecontext.h"
#include "xmltextconverter.h"

// Walks every element depth first. NextElement steps to the next sibling and EnterElement descends
// into the element just found. A failed NextElement is answered by LeaveElement, so the loop ends
// only when LeaveElement fails at the top level, or after 200000 steps, which caps the time spent
// on deep input.
static void WalkAndRead(CXmlDocument& doc, int edits)
{
    static const char* const kNames[] = {"X", "ID", "A", "encoding", "FLAG", ""};
    doc.SetPosition(0, 0, 0);
    int steps = 0;
    while (steps++ < 200000) {
        if (doc.NextElement(nullptr)) {
            int32_t position = doc.GetCurrentPosition();
            std::string name = doc.GetCurrentName();
            // Eight bytes, so the bounded copies of longer names and values are cut short.
            char field[8];
            doc.GetCurrentName(field, sizeof(field));
            for (const char* attr : kNames) {
                doc.GetAttribute(position, attr);
                doc.GetAttribute(position, attr, field, sizeof(field));
            }
            doc.GetAttribute(position, name.c_str());
            // Edits the current element on every fourth step, at most edits times; the value holds
            // all five characters that SetAttribute escapes.
            if (edits > 0 && (steps & 3) == 0) {
                --edits;
                doc.SetAttribute(position, "X", "v<&>'\"");
                doc.SetAttribute(position, name.c_str(), "");
                doc.SetAttributeInt(position, "N", -steps);
            }
            doc.EnterElement();
        } else if (!doc.LeaveElement()) {
            break;
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first NUL splits the input into a document and a fragment.
    const char* bytes = (const char*)data;
    // strnlen stops at size, so input without a NUL is never read past its end, and the fragment
    // then falls back to "<F/>". For "<A/>\0<B/>" (9 bytes) the text is "<A/>" and the fragment is
    // the 4 bytes after the NUL.
    size_t textLength = strnlen(bytes, size);
    std::string text(bytes, textLength);
    std::string fragment = textLength < size ? std::string(bytes + textLength + 1, size - textLength - 1) : "<F/>";

    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.SetDocumentText(text.c_str());
    WalkAndRead(doc, 16);

    // Stands on the first child of the first element when there is one, so the fragment goes in
    // below the root; with no element it goes in at the top level.
    doc.SetPosition(0, 0, 0);
    if (doc.NextElement(nullptr)) {
        doc.EnterElement();
        doc.NextElement(nullptr);
    }
    doc.AppendSubDocument(fragment.c_str());
    doc.AppendElement("N");
    doc.SetAttribute(doc.GetCurrentPosition(), "X", text.c_str());
    doc.LeaveElement();
    doc.AppendSubDocument(fragment.c_str());
    WalkAndRead(doc, 0);

    // The written text must read back without trouble too.
    CXmlDocument again;
    again.SetDocumentText(doc.GetDocumentText().c_str());
    WalkAndRead(again, 0);

    CXmlFileContext::GetDeclaredEncoding(text.data(), text.size() < 1024 ? text.size() : 1024);
    DetectUtf8(bytes, size);
    // Takes only whole 16-bit units, so an odd last byte is dropped; memcpy keeps the reads
    // aligned.
    std::vector<uint16_t> units(size / 2);
    if (!units.empty()) {
        memcpy(units.data(), data, units.size() * 2);
    }
    static const char* const kPairs[][2] = {
        {"UTF-8", "UTF-16"}, {"UTF-16", "UTF-8"}, {"UTF-8", ""}, {"iso-8859-1", "UTF-8"}};
    for (const auto& pair : kPairs) {
        const void* source = strcmp(pair[1], "UTF-16") == 0 ? (const void*)units.data() : (const void*)data;
        size_t length = strcmp(pair[1], "UTF-16") == 0 ? units.size() : size;
        CXmlTextConverter converter(pair[0], pair[1], source, length);
        // The nullptr call returns the length needed. The n*2+1 units leave room whether n counts
        // bytes or units, and the filling call must report the same n.
        int32_t n = converter.Convert(nullptr);
        if (n > 0) {
            std::vector<uint16_t> out((size_t)n * 2 + 1);
            if (converter.Convert(out.data()) != n)
                __builtin_trap();
        }
    }
    return 0;
}
