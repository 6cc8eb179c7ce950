// Stored form of JSON text and the lazy, lenient splitting of it into nodes.
// Stripping drops whitespace outside strings and keeps comments as groups
// "#...#" (or drops them); escaped quotes stay as backslash pairs, so every
// search inside the stored form skips backslash pairs within strings.
#ifndef ORV_JSON_JSONPARSER_H
#define ORV_JSON_JSONPARSER_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Byte-by-byte stripper; it can be fed in pieces (the stream reader does).
class CJsonStripper
{
public:
    explicit CJsonStripper(bool keepComments) : m_keep(keepComments) {}
    // Appends the stored form of the bytes to out.
    void Feed(const char* bytes, size_t length, std::string& out);
    // End of input: an open comment still gets its closing group mark.
    void Finish(std::string& out);
    // Output ended at a byte that cannot stand outside a string.
    bool Stopped() const { return m_state == STATE_STOPPED; }

private:
    enum EState {
        STATE_TEXT,
        STATE_STRING,
        STATE_ESCAPE,
        STATE_SLASH,
        STATE_BLOCK,
        STATE_BLOCK_STAR,
        STATE_LINE,
        STATE_STOPPED,
    };
    bool m_keep;
    EState m_state = STATE_TEXT;
};

std::string JsonStrip(const std::string& text, bool keepComments);

// Leading "#...#" groups of text[begin, end) joined with line feeds into
// comment; returns the position after the last group.
size_t JsonTakeComments(const char* text, size_t begin, size_t end, std::string* comment);

// The stored text of a parsed document, shared by every record cut from it.
// It knows the closing bracket of every '[' and '{' outside strings, so
// splitting a container passes over a nested group in one step and costs its
// own children, not its whole text: a deeply nested document expands in
// linear time.
#define JSON_NO_JUMP 0xFFFFFFFFu

struct CJsonSource {
    explicit CJsonSource(std::string stored) : text(std::move(stored)) {}
    // Position of the bracket that closes the one at position (counting its
    // own kind, passing over strings), or JSON_NO_JUMP when none does or a
    // string inside holds a zero byte.
    uint32_t CloseOf(size_t position) const;

    std::string text;

private:
    void FindBrackets() const;

    mutable std::once_flag m_once;
    mutable std::vector<uint32_t> m_open;  // ascending positions
    mutable std::vector<uint32_t> m_close;
};

// Unescapes text[0, length) into out; returns true when a backslash occurred.
bool JsonUnescape(const char* text, size_t length, std::string& out);

#endif
