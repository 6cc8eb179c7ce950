// Prints how long the JSON library takes to parse, expand and read every
// value of a 10 MB document, the same for nlohmann-json on the same text, and
// the time to cut the document out of 1 KiB pieces with the stream reader
// against one parse of the whole text; with both ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "jsonnode.h"
#include "jsonstreamreader.h"

namespace {

std::string MakeDocument(size_t target)
{
    std::string text = "{\n  \"channels\": [\n";
    int id = 0;
    while (text.size() < target) {
        std::string n = std::to_string(id);
        text += id ? ",\n" : "";
        text += "    {\"id\": " + n + ", \"name\": \"Channel \\\"" + n + "\\\" caf\\u00e9\", \"enabled\": true,";
        text += " \"bitrate\": " + std::to_string(4000 + id % 97) + ".5, \"gop\": 50, \"audio\": null,";
        text += " \"pids\": [256, 257, 4096], \"dest\": {\"addr\": \"239.1.1." + std::to_string(id % 250) +
                "\", \"port\": 1234, \"ttl\": 16}}";
        ++id;
    }
    text += "\n  ]\n}\n";
    return text;
}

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

double g_Sink = 0;

// Every value of the tree, read through the handles.
void ReadAll(CJsonNode& root)
{
    std::vector<CJsonNode*> pending(1, &root);
    while (!pending.empty()) {
        CJsonNode* node = pending.back();
        pending.pop_back();
        switch (node->Type()) {
        case JSON_TYPE_STRING:
            g_Sink += node->AsText().size();
            break;
        case JSON_TYPE_NUMBER:
            g_Sink += node->AsFloat();
            break;
        case JSON_TYPE_BOOL:
            g_Sink += node->AsBool();
            break;
        case JSON_TYPE_ARRAY:
        case JSON_TYPE_OBJECT:
            for (JsonIterator it = node->ChildBegin(), end = node->ChildEnd(); it != end; ++it) {
                g_Sink += (*it)->Data()->name.size();
                pending.push_back(*it);
            }
            break;
        default:
            break;
        }
    }
}

void OursParseAndRead(const std::string& text)
{
    CJsonNode root = CJsonNode::Parse(text);
    root.ExpandAll();
    ReadAll(root);
}

void NlohmannRead(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        g_Sink += value.get_ref<const std::string&>().size();
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        g_Sink += value.get<double>();
        break;
    case nlohmann::json::value_t::boolean:
        g_Sink += value.get<bool>();
        break;
    case nlohmann::json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it) {
            g_Sink += it.key().size();
            NlohmannRead(it.value());
        }
        break;
    case nlohmann::json::value_t::array:
        for (const auto& item : value)
            NlohmannRead(item);
        break;
    default:
        break;
    }
}

void OnValue(CJsonNode* node, void*)
{
    node->ExpandAll();
    ReadAll(*node);
}

void OnError(void*)
{
    fprintf(stderr, "stream reader refused the document\n");
}

void StreamInPieces(const std::string& text, size_t piece)
{
    CJsonStreamReader reader(OnValue, OnError, nullptr);
    for (size_t at = 0; at < text.size(); at += piece)
        reader.Push(text.data() + at, std::min(piece, text.size() - at));
}

}  // namespace

int main()
{
    // Both libraries run on a warm heap: freed memory stays with the process,
    // so the figures are the libraries' work and not the page faults of
    // memory handed back to the system between runs (costly on this machine).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const int runs = 5;
    std::string text = MakeDocument(10 * 1024 * 1024);
    double ours = BestSeconds(runs, [&] { OursParseAndRead(text); });
    double theirs = BestSeconds(runs, [&] { NlohmannRead(nlohmann::json::parse(text)); });
    double single = BestSeconds(runs, [&] { g_Sink += CJsonNode::Parse(text).Type(); });
    double stream = BestSeconds(runs, [&] { StreamInPieces(text, 1024); });
    printf("document: %zu bytes\n", text.size());
    printf("CJsonNode parse+expand+read:        %.1f ms\n", ours * 1e3);
    printf("nlohmann-json parse+read:           %.1f ms\n", theirs * 1e3);
    printf("ratio (ours / nlohmann-json):       %.2f (target <= 2.00)\n", ours / theirs);
    printf("stream reader, 1 KiB pieces, with expand+read: %.1f ms\n", stream * 1e3);
    printf("single parse+expand+read:           %.1f ms\n", ours * 1e3);
    printf("ratio (stream / single parse):      %.2f (target <= 3.00)\n", stream / ours);
    printf("(single Parse alone, lazy:          %.1f ms)\n", single * 1e3);
    return g_Sink == 0;
}
