#ifndef LIBUSR_LIBWEBS_ORVWEBAUTH_H
#define LIBUSR_LIBWEBS_ORVWEBAUTH_H

#include <stddef.h>

// The web login account and the check of a request's Basic credentials
// against it. The account holds the user name and the stored hash of the
// password, never the password. Verifying a hash takes milliseconds, so the
// check keeps a keyed digest of the last Authorization value it accepted and
// lets that same value through without verifying again, and one of the last
// value it refused after verifying, which it refuses again unverified; any
// change of the account forgets both. Runs on the main thread only.
class COrvWebAuth
{
public:
    COrvWebAuth();
    ~COrvWebAuth();

    // Takes a new account (user name and password hash, each cut to 63
    // characters) and forgets the accepted credentials.
    void SetAccount(const char* user, const char* passwordHash);

    const char* GetUserName() const { return userName; }
    const char* GetPasswordHash() const { return passwordHash; }

    // True when user and password are the account: the name compared
    // exactly, the password verified against the hash.
    bool CheckAccount(const char* user, const char* password) const;

    // True when the Authorization value carries the account's credentials.
    // verified (when given) tells whether a password was verified against
    // the hash for the answer, which is what a wrong password costs.
    bool Accept(const char* authorization, bool* verified = nullptr);
    // Passwords verified against the hash so far.
    unsigned long GetVerifyCount() const { return verifyCount; }

    COrvWebAuth(const COrvWebAuth&) = delete;
    COrvWebAuth& operator=(const COrvWebAuth&) = delete;

private:
    static const size_t kDigestSize = 32;

    // 0, or -1 when no digest can be made (the value is then verified in full)
    int Digest(const char* authorization, unsigned char* digest) const;
    static bool SameDigest(const unsigned char* a, const unsigned char* b);
    void Forget();

    char userName[64];
    char passwordHash[64];
    bool haveAccepted;
    bool haveRefused;
    mutable unsigned long verifyCount;
    unsigned char digestKey[32];  // fresh for every account: digests tell nothing across runs
    unsigned char acceptedDigest[kDigestSize];
    unsigned char refusedDigest[kDigestSize];
};

#endif
