/*
 * Checks HTTP Basic authorization values against one stored account (a user name and a password
 * hash). It caches a keyed SHA-256 digest of the last accepted value and of the last refused
 * value, so a repeated value is answered without checking the password again. SetAccount replaces
 * the account, draws a new random key and clears both cached digests. Accept digests the value,
 * looks in the cache, and otherwise parses the credentials and checks them through CheckAccount,
 * whose counter tells Accept whether a password check really ran. Forget clears the cache and is
 * also run by the destructor.
 */
#include "orvwebauth.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <string>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

#include "orvpasswd.h"
#include "orvtext.h"
#include "orvwebrequest.h"

namespace {

// Frees the context from av_sha_alloc through av_free when the unique_ptr in Digest goes out of
// scope, which includes the early return when init fails.
struct ShaDeleter {
    void operator()(struct AVSHA* sha) const { av_free(sha); }
};

// Overwrites each character in place and keeps the length, so the plain password is zeroed before
// the string gives up its buffer.
void Wipe(std::string* text)
{
    std::fill(text->begin(), text->end(), '\0');
}

}  // namespace

// Both cache flags start false, so the zeroed digest arrays are not compared until a real digest
// has been stored in them.
COrvWebAuth::COrvWebAuth() : haveAccepted(false), haveRefused(false), verifyCount(0)
{
    memset(userName, 0, sizeof(userName));
    memset(passwordHash, 0, sizeof(passwordHash));
    memset(digestKey, 0, sizeof(digestKey));
    memset(acceptedDigest, 0, sizeof(acceptedDigest));
    memset(refusedDigest, 0, sizeof(refusedDigest));
}

COrvWebAuth::~COrvWebAuth()
{
    Forget();
}

void COrvWebAuth::SetAccount(const char* user, const char* hash)
{
    // Digests cached for the old account must not answer for the new one, so the cache is cleared
    // before the account changes.
    Forget();
    memset(userName, 0, sizeof(userName));
    memset(passwordHash, 0, sizeof(passwordHash));
    // A null user or hash is stored as empty text.
    g_CopyText(userName, sizeof(userName), user != nullptr ? user : "");
    g_CopyText(passwordHash, sizeof(passwordHash), hash != nullptr ? hash : "");
    // Without random bytes the digest key stays zero: the digest then still
    // stands for the whole value, only without a key.
    if (getrandom(digestKey, sizeof(digestKey), 0) != static_cast<ssize_t>(sizeof(digestKey))) {
        // A short read may have filled only part of the key; it is cleared so that a partly random
        // key is never used.
        memset(digestKey, 0, sizeof(digestKey));
    }
}

// The user name must match exactly before the password is looked at. verifyCount (changed here
// although the method is const) goes up only when g_CheckPassword is reached, and this is how
// Accept tells a wrong password from an unknown user.
bool COrvWebAuth::CheckAccount(const char* user, const char* password) const
{
    if (user == nullptr || strcmp(user, userName) != 0) {
        return false;
    }
    verifyCount++;
    return g_CheckPassword(password, passwordHash);
}

// Returns whether the value is accepted. When verified is given, it says whether this call ran a
// password check. For example, the same good value sent twice gives true and verified true the
// first time, then true from the cache with verified false.
bool COrvWebAuth::Accept(const char* authorization, bool* verified)
{
    if (verified != nullptr) {
        *verified = false;
    }
    if (authorization == nullptr) {
        return false;
    }
    unsigned char digest[kDigestSize];
    // When digesting fails, neither cache is read or written, and every call goes through the full
    // parse and check.
    bool haveDigest = Digest(authorization, digest) == 0;
    if (haveDigest && haveAccepted && SameDigest(digest, acceptedDigest)) {
        return true;
    }
    // the value just refused, once more: the body hook and then the route
    // check each request, and a client may repeat itself
    if (haveDigest && haveRefused && SameDigest(digest, refusedDigest)) {
        return false;
    }
    std::string user, password;
    if (WebParseBasicCredentials(authorization, &user, &password) != 0) {
        return false;
    }
    // If the counter is unchanged after the call, the user name did not match or the check was
    // never reached.
    const unsigned long before = verifyCount;
    bool ok = CheckAccount(user.c_str(), password.c_str());
    Wipe(&password);
    if (verified != nullptr) {
        *verified = verifyCount != before;
    }
    if (ok && haveDigest) {
        memcpy(acceptedDigest, digest, kDigestSize);
        haveAccepted = true;
    } else if (!ok && haveDigest && verifyCount != before) {
        memcpy(refusedDigest, digest, kDigestSize);
        haveRefused = true;
    }
    return ok;
}

// Returns 0 after writing SHA-256 of the key followed by the header text into digest, which must
// hold kDigestSize bytes. Returns -1 when the context cannot be made or initialised.
int COrvWebAuth::Digest(const char* authorization, unsigned char* digest) const
{
    std::unique_ptr<struct AVSHA, ShaDeleter> sha(av_sha_alloc());
    if (sha == nullptr || av_sha_init(sha.get(), 256) != 0) {
        return -1;
    }
    av_sha_update(sha.get(), digestKey, sizeof(digestKey));
    av_sha_update(sha.get(), reinterpret_cast<const uint8_t*>(authorization), strlen(authorization));
    av_sha_final(sha.get(), digest);
    return 0;
}

// ORs the XOR of every byte pair, so the loop runs over all kDigestSize bytes instead of stopping
// at the first difference. The result is true only when every byte matches.
bool COrvWebAuth::SameDigest(const unsigned char* a, const unsigned char* b)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < kDigestSize; ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Clears only the cached results; the account and the key stay as they are.
void COrvWebAuth::Forget()
{
    haveAccepted = false;
    haveRefused = false;
    memset(acceptedDigest, 0, sizeof(acceptedDigest));
    memset(refusedDigest, 0, sizeof(refusedDigest));
}
