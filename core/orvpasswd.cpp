#include "orvpasswd.h"

#include <crypt.h>
#include <string.h>

#include <memory>

namespace {

const char kHashPrefix[] = "$5$";
const size_t kSaltLength = 16;

bool IsCryptChar(char c)
{
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// crypt_data is tens of kilobytes: kept off the stack of the web and
// supervisor threads.
std::unique_ptr<struct crypt_data> NewCryptData()
{
    std::unique_ptr<struct crypt_data> data(new struct crypt_data);
    memset(data.get(), 0, sizeof(*data));
    return data;
}

}  // namespace

bool g_IsPasswordHash(const char* text)
{
    if (text == nullptr || strnlen(text, ORV_PASSWD_HASH_LENGTH + 1) != ORV_PASSWD_HASH_LENGTH ||
        strncmp(text, kHashPrefix, sizeof(kHashPrefix) - 1) != 0) {
        return false;
    }
    const size_t saltEnd = sizeof(kHashPrefix) - 1 + kSaltLength;
    for (size_t i = sizeof(kHashPrefix) - 1; i < ORV_PASSWD_HASH_LENGTH; ++i) {
        if (i == saltEnd ? text[i] != '$' : !IsCryptChar(text[i])) {
            return false;
        }
    }
    return true;
}

int g_HashPassword(const char* password, char* hash, size_t size)
{
    if (hash == nullptr || size <= ORV_PASSWD_HASH_LENGTH) {
        return -1;
    }
    hash[0] = '\0';
    if (password == nullptr) {
        return -1;
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // count 0: the method's default rounds; no random bytes given: the
    // library takes them from the system.
    if (crypt_gensalt_rn(kHashPrefix, 0, nullptr, 0, setting, sizeof(setting)) == nullptr) {
        return -1;
    }
    std::unique_ptr<struct crypt_data> data = NewCryptData();
    const char* result = crypt_r(password, setting, data.get());
    if (result == nullptr || !g_IsPasswordHash(result)) {
        return -1;
    }
    memcpy(hash, result, ORV_PASSWD_HASH_LENGTH + 1);
    memset(data.get(), 0, sizeof(*data));
    return 0;
}

bool g_CheckPassword(const char* password, const char* hash)
{
    if (password == nullptr || !g_IsPasswordHash(hash)) {
        return false;
    }
    std::unique_ptr<struct crypt_data> data = NewCryptData();
    const char* result = crypt_r(password, hash, data.get());
    if (result == nullptr || strnlen(result, ORV_PASSWD_HASH_LENGTH + 1) != ORV_PASSWD_HASH_LENGTH) {
        return false;
    }
    // Compared in full whatever the first difference, so the time taken does
    // not tell how much of a guess was right.
    unsigned char diff = 0;
    for (size_t i = 0; i < ORV_PASSWD_HASH_LENGTH; ++i) {
        diff |= static_cast<unsigned char>(result[i] ^ hash[i]);
    }
    memset(data.get(), 0, sizeof(*data));
    return diff == 0;
}
