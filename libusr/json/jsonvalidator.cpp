// The validator as a byte-driven automaton with an explicit stack of open
// containers.
#include "jsonvalidator.h"

namespace {

bool IsDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool IsHex(unsigned char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char Lower(unsigned char c)
{
    // Folds only ASCII capitals, so literal matching ignores case for plain letters alone.
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

}  // namespace

// Assigning a default-constructed validator returns every field, the container stack included, to
// the root state.
void CJsonValidator::Reset()
{
    *this = CJsonValidator();
}

// Stops at the first refused byte and stays failed, so later Feeds return false at once.
bool CJsonValidator::Feed(const char* bytes, size_t length)
{
    for (size_t i = 0; i < length && m_state != STATE_FAILED; ++i) {
        if (!Step((unsigned char)bytes[i]))
            m_state = STATE_FAILED;
    }
    return m_state != STATE_FAILED;
}

bool CJsonValidator::Open(unsigned char c)
{
    // The root counts toward JSON_VALID_DEPTH_MAX, so m_open never holds more than 128 brackets.
    if (m_open.size() >= JSON_VALID_DEPTH_MAX)
        return false;
    m_open += (char)c;
    m_state = c == '[' ? STATE_ARRAY_ITEM : STATE_OBJECT_FIRST;
    return true;
}

// Reached only from states inside a container, so m_open is not empty. Closing the root gives
// STATE_DONE, where any further byte fails.
bool CJsonValidator::Close()
{
    m_open.pop_back();
    m_state = m_open.empty() ? STATE_DONE : STATE_AFTER_VALUE;
    return true;
}

// After a value: the list goes on or ends.
bool CJsonValidator::Separator(unsigned char c)
{
    // The root state accepts nothing but a bracket, so every value sits inside a container and
    // back() has one to read.
    bool array = m_open.back() == '[';
    if (c == ',') {
        m_state = array ? STATE_ARRAY_ITEM : STATE_OBJECT_NAME;
        return true;
    }
    if (c == (array ? ']' : '}'))
        return Close();
    return false;
}

// Chooses the state from a value's first byte. With whitespace gone, a number ends at the byte
// after it, which Separator must accept. Literals match ignoring case, so "TRUE" passes, with
// m_literal walking the rest of the word.
bool CJsonValidator::StartValue(unsigned char c)
{
    m_dot = false;
    m_exponent = false;
    switch (c) {
    case '"':
        m_name = false;
        m_state = STATE_STRING;
        return true;
    case '[':
    case '{':
        return Open(c);
    case '0':
        m_state = STATE_NUMBER_ZERO;
        return true;
    // A leading dot counts as the number's dot: ".5" passes but ".5.1" fails at the second dot.
    case '.':
        m_dot = true;
        m_state = STATE_NUMBER;
        return true;
    case '+':
    case '-':
        m_state = STATE_NUMBER;
        return true;
    default:
        break;
    }
    if (IsDigit(c)) {
        m_state = STATE_NUMBER;
        return true;
    }
    switch (Lower(c)) {
    case 't':
        m_literal = "rue";
        break;
    case 'f':
        m_literal = "alse";
        break;
    case 'n':
        m_literal = "ull";
        break;
    default:
        return false;
    }
    m_state = STATE_LITERAL;
    return true;
}

bool CJsonValidator::Step(unsigned char c)
{
    switch (m_state) {
    case STATE_ROOT:
        return (c == '[' || c == '{') && Open(c);
    // An extra comma stands for an empty element, so "[1,,2]" and "[1,]" both pass.
    case STATE_ARRAY_ITEM:
        if (c == ',')
            return true;  // an empty element
        if (c == ']')
            return Close();
        return StartValue(c);
    case STATE_OBJECT_FIRST:
        if (c == '}')
            return Close();
        if (c != '"')
            return false;
        m_name = true;
        m_state = STATE_STRING;
        return true;
    case STATE_OBJECT_NAME:
        // whatever byte follows the comma opens the next name
        m_name = true;
        m_state = STATE_STRING;
        return true;
    case STATE_COLON:
        if (c != ':')
            return false;
        m_state = STATE_OBJECT_VALUE;
        return true;
    // A member may lack its value, as in {"a":}.
    case STATE_OBJECT_VALUE:
        if (c == ',' || c == '}')
            return Separator(c);  // an empty member value
        return StartValue(c);
    case STATE_AFTER_VALUE:
        return Separator(c);
    // Any byte other than a backslash or quote stays in the string, control bytes included. m_name
    // decides whether a colon or a separator follows.
    case STATE_STRING:
        if (c == '\\')
            m_state = STATE_ESCAPE;
        else if (c == '"')
            m_state = m_name ? STATE_COLON : STATE_AFTER_VALUE;
        return true;
    case STATE_ESCAPE:
        switch (c) {
        case '"':
        case '/':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            m_state = STATE_STRING;
            return true;
        case 'u':
        case 'x':
            m_hexLeft = c == 'u' ? 4 : 2;
            m_state = STATE_HEX;
            return true;
        default:
            return false;
        }
    case STATE_HEX:
        if (!IsHex(c))
            return false;
        if (--m_hexLeft == 0)
            m_state = STATE_STRING;
        return true;
    case STATE_LITERAL:
        // After "t" and "r", m_literal points at "ue"; the word ends when its terminator is
        // reached.
        if (Lower(c) != (unsigned char)*m_literal)
            return false;
        if (*++m_literal == '\0')
            m_state = STATE_AFTER_VALUE;
        return true;
    // "0x" opens a hex number. A digit, dot or exponent re-runs the byte as an ordinary number, so
    // "012" and "0.5" pass; any other byte must end the value.
    case STATE_NUMBER_ZERO:
        if (c == 'x') {
            m_state = STATE_NUMBER_HEX;
            return true;
        }
        if (c == '.' || c == 'E' || c == 'e' || IsDigit(c)) {
            m_state = STATE_NUMBER;
            return Step(c);
        }
        return Separator(c);
    // m_dot and m_exponent refuse a dot after an exponent and a second exponent: "1.5e3" passes
    // while "1e3.5" and "1e2e3" fail there.
    case STATE_NUMBER:
        if (IsDigit(c))
            return true;
        if (c == '.' && !m_dot && !m_exponent) {
            m_dot = true;
            return true;
        }
        if ((c == 'E' || c == 'e') && !m_exponent) {
            m_exponent = true;
            m_state = STATE_NUMBER_EXPONENT;
            return true;
        }
        return Separator(c);
    case STATE_NUMBER_EXPONENT:
        if (c != '+' && c != '-' && !IsDigit(c))
            return false;
        m_state = STATE_NUMBER;
        return true;
    case STATE_NUMBER_HEX:
        if (IsHex(c))
            return true;
        return Separator(c);
    case STATE_DONE:
    case STATE_FAILED:
        return false;
    }
    return false;
}

// A whole document passes only with no refused byte and the root closed with nothing after it.
bool JsonIsValidStripped(const std::string& stored)
{
    CJsonValidator validator;
    return validator.Feed(stored.data(), stored.size()) && validator.Complete();
}

bool JsonIsValidPrefix(const std::string& stored)
{
    CJsonValidator validator;
    return validator.Feed(stored.data(), stored.size());
}
