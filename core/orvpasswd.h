#ifndef CORE_ORVPASSWD_H
#define CORE_ORVPASSWD_H

#include <stddef.h>

// The web login password is stored only as a salted SHA-256-crypt hash,
// "$5$" + 16 salt characters + "$" + 43 hash characters: 63 characters, which
// fit the PASSWD field of the web account. Default rounds, so no "rounds="
// field. Neither a password nor a hash is ever logged.

#define ORV_PASSWD_HASH_LENGTH 63

// True when text has the exact form of a stored hash.
bool g_IsPasswordHash(const char* text);

// Hashes password with a fresh random salt into hash (at least 64 bytes).
// Returns 0, or -1 (hash emptied) when the system's crypt cannot.
int g_HashPassword(const char* password, char* hash, size_t size);

// True when password matches the stored hash. A stored value that is not a
// hash never matches.
bool g_CheckPassword(const char* password, const char* hash);

#endif
