// Cuts complete JSON values out of text that arrives in pieces and hands each
// one, parsed, to a callback. The reader keeps its place between pushes, so a
// value that arrives in many small pieces is scanned, stripped and checked
// once, not once per piece.
#ifndef ORV_JSON_JSONSTREAMREADER_H
#define ORV_JSON_JSONSTREAMREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "jsonparser.h"
#include "jsonvalidator.h"

class CJsonNode;

typedef void (*JsonValueCallback)(CJsonNode* node, void* identifier);
typedef void (*JsonErrorCallback)(void* identifier);

// Identifier value that makes the reader pass itself to the callbacks.
#define JSON_STREAM_SELF ((void*)~(uintptr_t)0)
// Text the reader holds for a value that is not complete yet, at most.
#define JSON_STREAM_BUFFER_MAX 0x2000000u
// Complete values delivered by one push, at most.
#define JSON_STREAM_VALUES_PER_PUSH 128

class CJsonStreamReader
{
public:
    CJsonStreamReader(JsonValueCallback onValue, JsonErrorCallback onError, void* identifier);

    // Appends text and delivers every value it completes. After an error
    // (text that can no longer become valid, a complete value that does not
    // parse, more than 128 values in one push, or more pending text than the
    // buffer allows) the error callback runs once and pushes are ignored
    // until Reset.
    void Push(const char* text, size_t length);
    void Push(const std::string& text) { Push(text.data(), text.size()); }
    void Reset();
    bool Accepting() const { return m_accepting; }

private:
    void Fail();
    void StartValue(size_t open);
    // Position of the closing bracket of the value being cut, or npos.
    size_t FindClose();
    void Compact();

    std::string m_buffer;
    JsonValueCallback m_onValue;
    JsonErrorCallback m_onError;
    void* m_identifier;
    bool m_accepting = true;
    unsigned m_generation = 0;  // counts resets, which a callback may make

    size_t m_start = 0;                 // text before it is consumed
    size_t m_open = std::string::npos;  // opening bracket of the value being cut
    size_t m_scan = 0;                  // where the bracket search resumes
    char m_outer = 0;
    char m_nested = 0;
    size_t m_nestedCount = 0;
    bool m_inString = false;
    bool m_escape = false;
    bool m_mismatch = false;

    // Stored form of the incomplete value, checked as it grows.
    CJsonStripper m_stripper{true};
    std::string m_stripped;
    CJsonValidator m_validator;
    size_t m_checked = 0;
};

#endif
