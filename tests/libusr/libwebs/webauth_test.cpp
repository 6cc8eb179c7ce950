// The web login: the account's hash verifies the Basic credentials, the last
// accepted value is remembered only as long as the account stays.
#include <string>

#include <gtest/gtest.h>

#include "base64.h"
#include "orvpasswd.h"
#include "orvwebauth.h"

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

}  // namespace
