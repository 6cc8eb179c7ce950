#ifndef LIBUSR_JSON_BASE64_H
#define LIBUSR_JSON_BASE64_H

#include <string>

// Base64 with the standard alphabet and "=" padding, no line breaks. The web
// login builds its expected Authorization value with it, and the JSON nodes
// keep raw bytes as Base64 text. No state: safe from any thread.

// The Base64 text of length bytes (bytes may be NULL when length is 0).
std::string Base64Encode(const void* bytes, unsigned length);

// The bytes of text, or the empty string when text is not exactly a padded
// Base64 text (length a non-zero multiple of 4, alphabet characters only, "="
// only as the last one or two characters).
std::string Base64Decode(const std::string& text);

// Base64Encode into a malloc block with its terminator; never NULL. The
// caller frees it.
char* Base64EncodeAlloc(const void* bytes, unsigned length);

// Base64Decode into a malloc block of exactly the decoded length (no
// terminator), or NULL when nothing was decoded (refused or empty text). The
// length goes through length when it is given. The caller frees the block.
unsigned char* Base64DecodeAlloc(const char* text, unsigned* length);

#endif
