// A fresh board root for each test, a log that the test can read, and the
// files the store must write on a fresh board, built from the documented
// element and attribute order.
#ifndef TESTS_PARAM_PARAM_FIXTURE_H
#define TESTS_PARAM_PARAM_FIXTURE_H

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvbase.h"
#include "orvparam.h"

extern const char kTestDeviceId[];
extern const char kTestUser[];
extern const char kTestPassword[];

// Lines joined with CR LF, each line ended by one.
std::string CrLf(std::initializer_list<std::string> lines);
std::string GoldenWorkParam();
std::string GoldenCustom();
std::string GoldenUpgrade();
// The file text with the value of PASSWD replaced by "@HASH@"; hash gets
// the value.
std::string MaskPassword(const std::string& text, std::string* hash = nullptr);

class CParamFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a board path.
    std::string Host(const std::string& boardPath) const;
    std::string ReadFile(const std::string& boardPath) const;
    void WriteFile(const std::string& boardPath, const std::string& text) const;
    bool Exists(const std::string& boardPath) const;
    std::string LogText() const;

    std::unique_ptr<COrvparam> NewStore();
    ST_WORK_PARAM_T Block(COrvparam& store);

    std::string m_root;
    ST_APP_CONTEXT_T m_context;
};

#endif
