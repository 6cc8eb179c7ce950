#include "orvtext.h"

#include <string.h>

namespace {

// Largest length <= limit that ends on a character boundary of text, whose
// length is at least limit + 1: a UTF-8 continuation byte at the cut point
// means the character began before it, so the cut moves back to its lead byte.
size_t CharBoundary(const char* text, size_t limit)
{
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    return n;
}

}  // namespace

size_t g_CopyText(char* field, size_t size, const char* text)
{
    if (field == nullptr || size == 0) {
        return 0;
    }
    if (text == nullptr) {
        text = "";
    }
    size_t length = strnlen(text, size);
    if (length >= size) {
        length = CharBoundary(text, size - 1);
    }
    memmove(field, text, length);
    field[length] = '\0';
    return length;
}

void g_TerminateText(char* field, size_t size)
{
    if (field == nullptr || size == 0) {
        return;
    }
    const char* end = static_cast<const char*>(memchr(field, '\0', size));
    size_t length = end != nullptr ? static_cast<size_t>(end - field) : CharBoundary(field, size - 1);
    memset(field + length, 0, size - length);
}
