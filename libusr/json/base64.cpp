/*
 * Converts bytes to and from standard Base64 text with "=" padding. Encoding walks the input three
 * bytes at a time, turning each 24-bit group into four alphabet characters, then pads a tail of
 * one or two bytes. Decoding first checks the whole text with IsPaddedText, so the table lookups
 * in Value only see alphabet characters. It then reverses the same bit layout, handling the last
 * group apart because only that group may hold padding. The Alloc variants copy these std::string
 * results into malloc blocks for C-style callers.
 */
#include "base64.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Indexed by a 6-bit value from 0 to 63; the encoder either shifts a byte right by 2 or masks with
// 0x3F, so every index stays in that range.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kPad = '=';

// Values of the characters '+' to 'z', indexed by (character - '+'). The
// places of characters outside the alphabet hold 0xFF and are never read:
// a text is checked before it is decoded.
const unsigned char kDecodeTable[80] = {
    62,   0xFF, 0xFF, 0xFF, 63, 52, 53, 54, 55,   56,   57,   58,   59,   60,   61, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0,    1,    2,  3,  4,  5,  6,    7,    8,    9,    10,   11,   12, 13,   14,   15,   16,   17,
    18,   19,   20,   21,   22, 23, 24, 25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 26, 27,   28,   29,   30,   31,
    32,   33,   34,   35,   36, 37, 38, 39, 40,   41,   42,   43,   44,   45,   46, 47,   48,   49,   50,   51,
};

bool IsAlphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

unsigned Value(char c)
{
    return kDecodeTable[static_cast<unsigned char>(c) - '+'];
}

// Alphabet characters only, except one or two "=" that end the text.
bool IsPaddedText(const std::string& text)
{
    size_t n = text.size();
    if (n == 0 || n % 4 != 0) {
        return false;
    }
    size_t i = 0;
    // Scans the longest run of alphabet characters; the first other character, if there is one,
    // must be padding.
    while (i < n && IsAlphabet(static_cast<unsigned char>(text[i]))) {
        i++;
    }
    if (i == n) {
        return true;
    }
    if (text[i] != kPad) {
        return false;
    }
    // For example, "TQ==" stops at i = 2 with a pad at position 3, so it passes; "TQ=A" and "T==="
    // are refused.
    return i == n - 1 || (i == n - 2 && text[n - 1] == kPad);
}

}  // namespace

std::string Base64Encode(const void* bytes, unsigned length)
{
    std::string text;
    if (length == 0) {
        return text;
    }
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    // Four characters for each started group of three bytes: 5 bytes reserve 4 * 2 = 8.
    text.reserve(4 * ((static_cast<size_t>(length) + 2) / 3));
    unsigned i = 0;
    // length - i counts the unread bytes and never wraps, because i stops at or below length. For
    // example, "Man" (0x4D 0x61 0x6E) gives indices 19, 22, 5 and 46, which spell "TWFu".
    for (; length - i >= 3; i += 3) {
        unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 << 4) & 0x3F) | (b1 >> 4)];
        text += kAlphabet[((b1 << 2) & 0x3F) | (b2 >> 6)];
        text += kAlphabet[b2 & 0x3F];
    }
    // A one-byte tail gives two characters and "==", so "M" becomes "TQ=="; a two-byte tail gives
    // three characters and "=", so "Ma" becomes "TWE=".
    if (length - i == 1) {
        unsigned b0 = in[i];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[(b0 << 4) & 0x3F];
        text += kPad;
        text += kPad;
    } else if (length - i == 2) {
        unsigned b0 = in[i], b1 = in[i + 1];
        text += kAlphabet[b0 >> 2];
        text += kAlphabet[((b0 << 4) & 0x3F) | (b1 >> 4)];
        text += kAlphabet[(b1 << 2) & 0x3F];
        text += kPad;
    }
    return text;
}

std::string Base64Decode(const std::string& text)
{
    std::string bytes;
    if (!IsPaddedText(text)) {
        return bytes;
    }
    size_t n = text.size();
    bytes.reserve(n * 3 / 4);
    // The test i + 4 < n stops before the last group, which is decoded below; for n = 8 only i = 0
    // runs here.
    for (size_t i = 0; i + 4 < n; i += 4) {
        unsigned w = Value(text[i]), x = Value(text[i + 1]), y = Value(text[i + 2]), z = Value(text[i + 3]);
        // & 0xFF drops the bits of w and x that were shifted above the byte.
        bytes += static_cast<char>(((w << 2) | (x >> 4)) & 0xFF);
        bytes += static_cast<char>(((x << 4) | (y >> 2)) & 0xFF);
        bytes += static_cast<char>(((y << 6) | z) & 0xFF);
    }
    // The last group: "=" stands only in its last two places, which the
    // check above made sure of; the first two are always characters.
    const char* last = text.data() + n - 4;
    unsigned w = Value(last[0]), x = Value(last[1]);
    bytes += static_cast<char>(((w << 2) | (x >> 4)) & 0xFF);
    if (last[2] != kPad) {
        unsigned y = Value(last[2]);
        bytes += static_cast<char>(((x << 4) | (y >> 2)) & 0xFF);
        if (last[3] != kPad) {
            unsigned z = Value(last[3]);
            bytes += static_cast<char>(((y << 6) | z) & 0xFF);
        }
    }
    return bytes;
}

char* Base64EncodeAlloc(const void* bytes, unsigned length)
{
    std::string text = Base64Encode(bytes, length);
    char* block = static_cast<char*>(malloc(text.size() + 1));
    // size() + 1 also copies the terminator that c_str() provides.
    memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

unsigned char* Base64DecodeAlloc(const char* text, unsigned* length)
{
    std::string bytes = Base64Decode(std::string(text));
    // The length is written before the empty check, so a refused text reports 0 together with the
    // NULL result.
    if (length != nullptr) {
        *length = static_cast<unsigned>(bytes.size());
    }
    if (bytes.empty()) {
        return nullptr;
    }
    unsigned char* block = static_cast<unsigned char*>(malloc(bytes.size()));
    memcpy(block, bytes.data(), bytes.size());
    return block;
}
