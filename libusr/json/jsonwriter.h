// Compact and formatted JSON output, and the texts of numbers set by a program.
#ifndef ORV_JSON_JSONWRITER_H
#define ORV_JSON_JSONWRITER_H

#include <cstdint>
#include <string>

#include "jsonnode.h"

// Level of compact output; formatted output counts indentation from 0.
#define JSON_LEVEL_COMPACT 0xFFFFFFFFu

void JsonWriteNode(const CJsonNode& node, uint32_t level, bool omitName, std::string& out);
void JsonWriteComment(const std::string& comment, uint32_t level, std::string& out);
// Escapes when escaped is true: short escapes, a valid UTF-8 sequence as its
// code point (a surrogate pair above U+FFFF), any other byte as \u00XX.
void JsonEscape(const std::string& bytes, bool escaped, std::string& out);
// Whole-ish values as integers, others with six decimals ("%Lf") without
// trailing zeros; a value whose six-decimal text would exceed 62 characters
// as the shortest text that reads back as the same double; NaN and the
// infinities as null.
std::string JsonNumberText(double x);
std::string JsonIntText(int32_t i);

#endif
