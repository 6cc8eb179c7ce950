// Grammar check of the stored form: one array or object, lenient about empty
// elements, literal case and number shapes, at most 128 levels deep.
#ifndef ORV_JSON_JSONVALIDATOR_H
#define ORV_JSON_JSONVALIDATOR_H

#include <cstddef>
#include <cstdint>
#include <string>

#define JSON_VALID_DEPTH_MAX 128u

// Fed byte by byte, so text that arrives in pieces is checked once.
class CJsonValidator
{
public:
    // False once the text can no longer become valid.
    bool Feed(const char* bytes, size_t length);
    bool Failed() const { return m_state == STATE_FAILED; }
    // One whole value has been read and nothing followed it.
    bool Complete() const { return m_state == STATE_DONE; }
    void Reset();

private:
    enum EState : uint8_t {
        STATE_ROOT,
        STATE_ARRAY_ITEM,
        STATE_OBJECT_FIRST,
        STATE_OBJECT_NAME,
        STATE_COLON,
        STATE_OBJECT_VALUE,
        STATE_AFTER_VALUE,
        STATE_STRING,
        STATE_ESCAPE,
        STATE_HEX,
        STATE_LITERAL,
        STATE_NUMBER_ZERO,
        STATE_NUMBER,
        STATE_NUMBER_EXPONENT,
        STATE_NUMBER_HEX,
        STATE_DONE,
        STATE_FAILED,
    };
    bool Step(unsigned char c);
    bool StartValue(unsigned char c);
    bool Open(unsigned char c);
    bool Close();
    bool Separator(unsigned char c);

    EState m_state = STATE_ROOT;
    std::string m_open;  // '[' or '{' of every open container
    bool m_name = false;
    uint8_t m_hexLeft = 0;
    const char* m_literal = nullptr;
    bool m_dot = false;
    bool m_exponent = false;
};

bool JsonIsValidStripped(const std::string& stored);
// True while the only failure is reaching the end of the text.
bool JsonIsValidPrefix(const std::string& stored);

#endif
