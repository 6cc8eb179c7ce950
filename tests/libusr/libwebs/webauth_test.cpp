// The web login: the account's hash verifies the Basic credentials, the last
// accepted value is remembered only as long as the account stays; the guard
// holds off an address whose passwords keep failing.
#include <string>

#include <gtest/gtest.h>

#include "base64.h"
#include "orvpasswd.h"
#include "orvwebauth.h"
#include "orvwebloginguard.h"

namespace {

std::string BasicValue(const std::string& pair)
{
    return "Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size()));
}

std::string Hash(const char* password)
{
    char hash[64];
    EXPECT_EQ(g_HashPassword(password, hash, sizeof(hash)), 0);
    return hash;
}

TEST(WebAuthTest, AcceptsOnlyTheAccount)
{
    COrvWebAuth auth;
    EXPECT_FALSE(auth.Accept(BasicValue(":").c_str()));  // no account yet

    auth.SetAccount("admin", Hash("s3cret").c_str());
    EXPECT_STREQ(auth.GetUserName(), "admin");
    EXPECT_FALSE(auth.Accept(nullptr));
    EXPECT_TRUE(auth.Accept(BasicValue("admin:s3cret").c_str()));
    // the remembered value stands only for itself
    EXPECT_TRUE(auth.Accept(BasicValue("admin:s3cret").c_str()));
    EXPECT_FALSE(auth.Accept(BasicValue("admin:s3cret ").c_str()));
    EXPECT_FALSE(auth.Accept(BasicValue("Admin:s3cret").c_str()));
    EXPECT_FALSE(auth.Accept(BasicValue("admin:S3cret").c_str()));
    EXPECT_FALSE(auth.Accept(("basic " + BasicValue("admin:s3cret").substr(6)).c_str()));
    EXPECT_TRUE(auth.Accept(BasicValue("admin:s3cret").c_str()));

    EXPECT_TRUE(auth.CheckAccount("admin", "s3cret"));
    EXPECT_FALSE(auth.CheckAccount("admin", "wrong"));
    EXPECT_FALSE(auth.CheckAccount("adm", "s3cret"));
}

TEST(WebAuthTest, AccountChangeForgetsTheAcceptedCredentials)
{
    COrvWebAuth auth;
    auth.SetAccount("admin", Hash("old").c_str());
    ASSERT_TRUE(auth.Accept(BasicValue("admin:old").c_str()));

    auth.SetAccount("admin", Hash("new").c_str());
    EXPECT_FALSE(auth.Accept(BasicValue("admin:old").c_str()));
    EXPECT_TRUE(auth.Accept(BasicValue("admin:new").c_str()));

    // a stored value that is no hash lets nobody in, not even its own text
    auth.SetAccount("admin", "new");
    EXPECT_FALSE(auth.Accept(BasicValue("admin:new").c_str()));

    // an empty user name is a name like any other
    auth.SetAccount("", Hash("pw").c_str());
    EXPECT_TRUE(auth.Accept(BasicValue(":pw").c_str()));
    EXPECT_FALSE(auth.Accept(BasicValue("admin:pw").c_str()));
}

TEST(WebAuthTest, OnlyAVerifiedPasswordCostsAHash)
{
    COrvWebAuth auth;
    auth.SetAccount("admin", Hash("s3cret").c_str());
    struct Case {
        const char* name;
        std::string value;
        bool verified;
    };
    const Case cases[] = {
        {"wrong password", BasicValue("admin:wrong"), true},
        {"the same wrong value again", BasicValue("admin:wrong"), false},
        {"another wrong password", BasicValue("admin:wrong2"), true},
        {"wrong user", BasicValue("root:wrong"), false},
        {"not Basic", "Bearer x", false},
        {"right password", BasicValue("admin:s3cret"), true},
        {"right password again", BasicValue("admin:s3cret"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned long before = auth.GetVerifyCount();
        bool verified = !c.verified;
        auth.Accept(c.value.c_str(), &verified);
        EXPECT_EQ(verified, c.verified);
        EXPECT_EQ(auth.GetVerifyCount() - before, c.verified ? 1u : 0u);
    }
}

TEST(WebLoginGuardTest, HoldsOffAnAddressWithAGrowingDelay)
{
    u64 now = 1000000;
    COrvWebLoginGuard guard;
    guard.SetClock([&] { return now; });
    for (unsigned i = 1; i < COrvWebLoginGuard::kFreeFailures; ++i) {
        guard.OnFailure("10.0.0.1");
        EXPECT_FALSE(guard.IsHeld("10.0.0.1")) << i;
    }
    // the fifth failure holds it 1 s, each further one twice as long, to 60 s
    const u64 holds[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (u64 hold : holds) {
        SCOPED_TRACE(hold);
        guard.OnFailure("10.0.0.1");
        EXPECT_TRUE(guard.IsHeld("10.0.0.1"));
        EXPECT_FALSE(guard.IsHeld("10.0.0.2"));  // another address is not held up
        now += hold - 1;
        EXPECT_TRUE(guard.IsHeld("10.0.0.1"));
        now += 1;
        EXPECT_FALSE(guard.IsHeld("10.0.0.1"));
    }
    // a login that succeeds clears the address
    guard.OnSuccess("10.0.0.1");
    guard.OnFailure("10.0.0.1");
    EXPECT_FALSE(guard.IsHeld("10.0.0.1"));
}

TEST(WebLoginGuardTest, TableIsBounded)
{
    u64 now = 1000000;
    COrvWebLoginGuard guard;
    guard.SetClock([&] { return now; });
    for (size_t i = 0; i < COrvWebLoginGuard::kMaxAddresses + 50; ++i) {
        now++;
        guard.OnFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    EXPECT_EQ(guard.GetAddressCount(), COrvWebLoginGuard::kMaxAddresses);
    // a minute after its last failure an address starts afresh
    for (unsigned i = 0; i < COrvWebLoginGuard::kFreeFailures; ++i) {
        guard.OnFailure("10.0.0.9");
    }
    ASSERT_TRUE(guard.IsHeld("10.0.0.9"));
    now += COrvWebLoginGuard::kMaxDelayMs + 2000;
    guard.OnFailure("10.0.0.9");
    EXPECT_FALSE(guard.IsHeld("10.0.0.9"));
}

}  // namespace
