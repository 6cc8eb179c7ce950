// The shared helpers: sleeping, copying, the semaphore, and starting the
// board's tools.

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "boardroot.h"
#include "boardtool.h"
#include "orvbase.h"

namespace {

std::string MakeTempDir()
{
    char tmpl[] = "/tmp/orv-utils-XXXXXX";
    return mkdtemp(tmpl);
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << data;
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A sleep of 0 ms returns without giving the processor up (the thread's count
// of voluntary switches stays, whatever else the machine runs); 150 ms last
// at least that long.
TEST(Utils, SleepMs)
{
    // A period of 0 ms runs the overlay thread's passes back to back: a
    // sleep of 0 ms waits for no timer. Were each to wait even 1 ms, these
    // would take a second, however fast the machine; done at once, they take
    // a few thousand system calls' worth of whatever CPU the thread gets.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(g_SleepMs(0), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "a sleep of 0 ms waited";
    auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(g_SleepMs(150), 0);
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_GE(t2 - t1, std::chrono::milliseconds(150));
}

TEST(Utils, CopyFile)
{
    std::string dir = MakeTempDir();
    struct Case {
        const char* name;
        size_t size;
    };
    for (const Case& c : {Case{"two blocks and a rest", 2050}, Case{"empty", 0}, Case{"one exact block", 1024}}) {
        std::string data;
        for (size_t i = 0; i < c.size; i++) {
            data += static_cast<char>(i * 7);
        }
        WriteFile(dir + "/src", data);
        ASSERT_EQ(g_CopyFile((dir + "/src").c_str(), (dir + "/dst").c_str(), 1), 0) << c.name;
        EXPECT_EQ(ReadFile(dir + "/dst"), data) << c.name;
        EXPECT_NE(access((dir + "/src").c_str(), F_OK), 0) << c.name << ": source removed";
    }

    // a copy that cannot be written whole keeps its source and says so
    WriteFile(dir + "/src", std::string(5000, 'x'));
    EXPECT_EQ(g_CopyFile((dir + "/src").c_str(), "/dev/full", 1), -1);
    EXPECT_EQ(access((dir + "/src").c_str(), F_OK), 0);
    EXPECT_EQ(g_CopyFile((dir + "/missing").c_str(), (dir + "/dst").c_str(), 0), -1);
    std::system(("rm -rf " + dir).c_str());
}

TEST(Utils, SemCreateTwiceKeepsTheFirstValue)
{
    int key = 0x4f520000 | (getpid() & 0xffff);
    int id = g_SemCreate(key);
    ASSERT_GE(id, 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 1);
    struct sembuf down = {0, -1, 0};
    ASSERT_EQ(semop(id, &down, 1), 0);
    EXPECT_EQ(g_SemCreate(key), id);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    semctl(id, 0, IPC_RMID);
}

class ToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = MakeTempDir();
        mkdir((root + "/bin").c_str(), 0755);
        ASSERT_EQ(CBoardRoot::SetRoot(root), 0);
    }
    void TearDown() override { std::system(("rm -rf " + root).c_str()); }
    std::string root;
};

TEST_F(ToolTest, SystemCmdRunsTheBoardToolWithItsArguments)
{
    EXPECT_EQ(g_SystemCmd(nullptr), 1);
    WriteFile(root + "/bin/run.sh", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\n", 0755);
    EXPECT_EQ(g_SystemCmd("./run.sh 8080"), 0);
    EXPECT_EQ(ReadFile(root + "/bin/args"), "8080\n");

    // shell syntax is only text: nothing is expanded or chained
    EXPECT_EQ(g_SystemCmd("./run.sh $(id);touch"), 0);
    EXPECT_EQ(ReadFile(root + "/bin/args"), "$(id);touch\n");

    EXPECT_EQ(CBoardTool::Run("missing-tool"), 127);
    EXPECT_EQ(g_SystemCmd(std::string(200, 'a').c_str()), 1);
}

TEST_F(ToolTest, ToolThatWritesALotIsNotCutShort)
{
    // the appliance ignores SIGPIPE; a tool that writes must still finish
    WriteFile(root + "/bin/chatty", "#!/bin/sh\nhead -c 1000000 /dev/zero\necho done > \"$(dirname \"$0\")/out\"\n",
              0755);
    EXPECT_EQ(CBoardTool::Run("chatty"), 0);
    EXPECT_EQ(ReadFile(root + "/bin/out"), "done\n");

    std::string output;
    WriteFile(root + "/bin/talk", "#!/bin/sh\necho \"lease $1\"\n", 0755);
    EXPECT_EQ(CBoardTool::RunArgs("talk", {"3600"}, &output), 0);
    EXPECT_EQ(output, "lease 3600\n");
}

TEST(Utils, ConvertFromUtf8)
{
    char in[] = "Velna-\xe4\xb8\xad";  // "Velna-" and one CJK character
    char out[32] = {0};
    size_t inLeft = strlen(in);
    size_t outLeft = sizeof(out);
    EXPECT_EQ(g_ConvertFromUtf8("GB2312", in, &inLeft, out, &outLeft), 0);
    EXPECT_EQ(inLeft, 0u);
    EXPECT_EQ(sizeof(out) - outLeft, 8u);
    EXPECT_EQ(std::string(out, 6), "Velna-");
    EXPECT_EQ(static_cast<unsigned char>(out[6]), 0xd6u);
}

}  // namespace
