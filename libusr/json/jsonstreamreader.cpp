// Stream reader: a resumable bracket search over the buffer, and a resumable
// strip-and-check of the value that is still incomplete.
#include "jsonstreamreader.h"

#include <cstring>
#include <stdexcept>

#include "jsonnode.h"

CJsonStreamReader::CJsonStreamReader(JsonValueCallback onValue, JsonErrorCallback onError, void* identifier)
    : m_onValue(onValue), m_onError(onError), m_identifier(identifier)
{
}

// Drops all buffered text and lifts a failure. Bumping m_generation lets Push notice that a value
// callback reset the reader. Clearing m_open makes the next Push call StartValue, which resets the
// rest of the cutting state.
void CJsonStreamReader::Reset()
{
    m_buffer.clear();
    m_accepting = true;
    ++m_generation;
    m_start = 0;
    m_open = std::string::npos;
    m_scan = 0;
}

// Pushes stop before the error callback runs, so a Push made from inside that callback is ignored,
// and only Reset lets text in again.
void CJsonStreamReader::Fail()
{
    m_accepting = false;
    if (m_onError)
        m_onError(m_identifier == JSON_STREAM_SELF ? this : m_identifier);
}

// The bracket search resumes just after the opening bracket. The stripper and validator start from
// the bracket itself (m_checked = open), so the validator sees the root bracket.
void CJsonStreamReader::StartValue(size_t open)
{
    m_open = open;
    m_scan = open + 1;
    m_outer = m_buffer[open];
    m_nested = 0;
    m_nestedCount = 0;
    m_inString = false;
    m_escape = false;
    m_mismatch = false;
    m_stripper = CJsonStripper(true);
    m_stripped.clear();
    m_validator.Reset();
    m_checked = open;
}

// String, escape and nesting state persist between calls, so each byte is scanned once however the
// text is split. Inside a nested group only its own kind is counted: in "[{]}]" the inner ']' is
// ignored and the last byte closes the outer value, which is left for the parser to refuse.
size_t CJsonStreamReader::FindClose()
{
    // After a stray closer the value can never close, so later bytes are skipped unscanned.
    if (m_mismatch) {
        m_scan = m_buffer.size();
        return std::string::npos;
    }
    const char outerClose = m_outer == '[' ? ']' : '}';
    const char* text = m_buffer.data();
    size_t n = m_buffer.size();
    for (size_t i = m_scan; i < n; ++i) {
        char c = text[i];
        if (m_inString) {
            // a backslash pair never ends the string
            if (m_escape)
                m_escape = false;
            else if (c == '\\')
                m_escape = true;
            else if (c == '"')
                m_inString = false;
            continue;
        }
        if (c == '"') {
            m_inString = true;
        } else if (m_nested) {
            // a nested group is passed over by counting its own kind only
            if (c == m_nested)
                ++m_nestedCount;
            else if (c == (m_nested == '[' ? ']' : '}') && --m_nestedCount == 0)
                m_nested = 0;
        } else if (c == '[' || c == '{') {
            m_nested = c;
            m_nestedCount = 1;
        } else if (c == outerClose) {
            m_scan = i + 1;
            return i;
        } else if (c == ']' || c == '}') {
            m_mismatch = true;  // cannot complete; the check below refuses it
            break;
        }
    }
    m_scan = n;
    return std::string::npos;
}

// Consumed text is erased only when it is at least 65536 bytes and at least half the buffer, so
// copying stays proportional to text consumed. With 200000 bytes buffered, a start of 120000 is
// erased but one of 70000 waits. m_checked is meaningful only while a value is open.
void CJsonStreamReader::Compact()
{
    if (m_start < 65536 || m_start < m_buffer.size() / 2)
        return;
    m_buffer.erase(0, m_start);
    m_scan -= m_start;
    if (m_open != std::string::npos) {
        m_open -= m_start;
        m_checked -= m_start;
    }
    m_start = 0;
}

void CJsonStreamReader::Push(const char* text, size_t length)
{
    if (!m_accepting)
        return;
    m_buffer.append(text, length);
    int values = 0;
    while (true) {
        // With no value open, text before the next '[' or '{' can never belong to a value and is
        // marked consumed.
        if (m_open == std::string::npos) {
            size_t open = m_buffer.find_first_of("[{", m_scan);
            if (open == std::string::npos) {
                // nothing here can start a value
                m_start = m_scan = m_buffer.size();
                break;
            }
            m_start = open;
            StartValue(open);
        }
        size_t close = FindClose();
        // Only bytes added since the last check are stripped and validated, so an impossible value
        // is refused before it closes.
        if (close == std::string::npos) {
            size_t before = m_stripped.size();
            m_stripper.Feed(m_buffer.data() + m_checked, m_buffer.size() - m_checked, m_stripped);
            m_checked = m_buffer.size();
            if (!m_validator.Feed(m_stripped.data() + before, m_stripped.size() - before)) {
                Fail();
                return;
            }
            break;
        }
        if (++values > JSON_STREAM_VALUES_PER_PUSH) {
            Fail();
            return;
        }
        CJsonNode* node;
        try {
            // The cut runs from the opening through the closing bracket; an invalid_argument from
            // Parse ends the stream.
            node = new CJsonNode(CJsonNode::Parse(m_buffer.substr(m_open, close - m_open + 1)));
        } catch (const std::invalid_argument&) {
            Fail();
            return;
        }
        unsigned generation = m_generation;
        if (m_onValue)
            m_onValue(node, m_identifier == JSON_STREAM_SELF ? this : m_identifier);
        // The node is deleted as soon as the callback returns, so a callback must not keep the
        // pointer.
        delete node;
        // A reset inside the callback cleared the buffer, leaving every position stale.
        if (generation != m_generation)
            return;
        // the closing bracket stays; the next search passes over it
        m_start = close;
        m_scan = close;
        m_open = std::string::npos;
        // the callback may have reset the reader or be done with it
        if (!m_accepting)
            return;
    }
    Compact();
    // Only unconsumed text counts toward JSON_STREAM_BUFFER_MAX, measured after compaction.
    if (m_buffer.size() - m_start > JSON_STREAM_BUFFER_MAX)
        Fail();
}
