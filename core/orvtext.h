#ifndef CORE_ORVTEXT_H
#define CORE_ORVTEXT_H

#include <stddef.h>

// Bounded copies into the fixed text fields of the records. A field of size n
// holds at most n - 1 bytes and a NUL; a text that does not fit is cut before
// the UTF-8 character that would cross the limit, never inside it, so names
// shown by the web pages and sent in the service tables stay valid UTF-8.

// Copies text (NULL counts as "") into field. Returns the bytes copied.
size_t g_CopyText(char* field, size_t size, const char* text);

template <size_t N>
inline size_t g_CopyText(char (&field)[N], const char* text)
{
    return g_CopyText(field, N, text);
}

// Makes a field that came in whole from another thread or module a valid
// text: unless it already holds a NUL, it is cut as g_CopyText would cut it.
// The bytes after the end are cleared.
void g_TerminateText(char* field, size_t size);

template <size_t N>
inline void g_TerminateText(char (&field)[N])
{
    g_TerminateText(field, N);
}

#endif
