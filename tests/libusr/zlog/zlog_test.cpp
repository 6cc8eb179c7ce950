// The log back end: the configuration subset it accepts, the lines it writes.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zlog.h"
#include "zlogconf.h"

namespace {

TEST(ZlogConf, AcceptsAndRefuses)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"rotating file",
         "[global]\nstrict init = true\n[formats]\nsimple = \"%m%n\"\n[rules]\n"
         "sdk.DEBUG \"/x/sdk.log\", 1MB * 3 ~ \"/x/sdk.#r.log\"; simple\n",
         true},
        {"stdout with default format", "[rules]\n*.* >stdout\n", true},
        {"comment and blank lines", "# c\n\n[rules]\nsdk.=ERROR >stderr # tail\n", true},
        {"unknown level", "[rules]\nsdk.LOUD >stdout\n", false},
        {"unknown format", "[rules]\nsdk.DEBUG >stdout; nope\n", false},
        {"unknown section", "[others]\n", false},
        {"no output", "[rules]\nsdk.DEBUG\n", false},
        {"bad size", "[rules]\nsdk.DEBUG \"/x\", lots\n", false},
        {"unterminated path", "[rules]\nsdk.DEBUG \"/x\n", false},
        {"text before sections", "sdk.DEBUG >stdout\n", false},
    };
    for (const auto& c : cases) {
        ZlogConf conf;
        std::string error;
        EXPECT_EQ(conf.Parse(c.text, &error) == 0, c.ok) << c.name << ": " << error;
    }
}

TEST(ZlogConf, RuleSelectors)
{
    ZlogConf conf;
    ASSERT_EQ(conf.Parse("[rules]\nsdk.INFO >stdout\nsdk.=DEBUG >stdout\nsdk.!ERROR >stdout\n*.* >stdout\n", nullptr),
              0);
    ASSERT_EQ(conf.rules.size(), 4u);
    EXPECT_FALSE(conf.rules[0].Matches("sdk", 20));
    EXPECT_TRUE(conf.rules[0].Matches("sdk", 100));
    EXPECT_FALSE(conf.rules[0].Matches("other", 100));
    EXPECT_TRUE(conf.rules[1].Matches("sdk", 20));
    EXPECT_FALSE(conf.rules[1].Matches("sdk", 40));
    EXPECT_TRUE(conf.rules[2].Matches("sdk", 80));
    EXPECT_FALSE(conf.rules[2].Matches("sdk", 100));
    EXPECT_TRUE(conf.rules[3].Matches("anything", 20));
}

TEST(ZlogFormat, Conversions)
{
    ZlogEvent ev{"sdk", "dir/main.cpp", 12, "main", 4, 42, 100, "hello"};
    EXPECT_EQ(ZlogFormatEvent("%-6V|%v|%f|%F|%L|%U|%c|%m%n", ev),
              "ERROR |error|main.cpp|dir/main.cpp|42|main|sdk|hello\n");
    std::string t = ZlogFormatEvent("%d(%Y).%ms", ev);
    EXPECT_EQ(t.size(), 8u);
    // an absurd width is capped, not overflowed
    EXPECT_EQ(ZlogFormatEvent("%99999999999V", ev).size(), 1024u);
}

TEST(Zlog, WritesMatchingLinesToItsFile)
{
    char tmpl[] = "/tmp/orv-zlog-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string conf = dir + "/zlog.conf";
    std::ofstream(conf) << "[formats]\nsimple = \"%V %f:%L %U %m%n\"\n[rules]\nsdk.ERROR \"" << dir
                        << "/sdk.log\", 1MB * 2; simple\n";

    EXPECT_EQ(dzlog_init((dir + "/missing.conf").c_str(), "sdk"), -1);
    EXPECT_EQ(dzlog_init(conf.c_str(), "bad name"), -1);
    ASSERT_EQ(dzlog_init(conf.c_str(), "sdk"), 0);
    dzlog("src/a.cpp", 9, "Fn", 2, 7, 20, "hidden %d", 1);
    dzlog("src/a.cpp", 9, "Fn", 2, 8, 100, "shown %s", std::string(2000, 'z').c_str());
    zlog_fini();

    std::ifstream in(dir + "/sdk.log");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "ERROR a.cpp:8 Fn shown " + std::string(2000, 'z') + "\n");
    std::system(("rm -rf " + dir).c_str());
}

// A folder with a configuration whose one rule writes the message alone to
// sdk.log, rotated at 1 KiB with two copies: a budget of 3 KiB.
class ZlogBudget : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orv-zlog-XXXXXX";
        m_dir = mkdtemp(tmpl);
        m_conf = m_dir + "/zlog.conf";
        std::ofstream(m_conf) << "[formats]\nbare = \"%m%n\"\n[rules]\nsdk.DEBUG \"" << m_dir
                              << "/sdk.log\", 1KB * 2 ~ \"" << m_dir << "/sdk.#r.log\"; bare\n";
    }
    void TearDown() override
    {
        zlog_fini();
        std::system(("rm -rf " + m_dir).c_str());
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(Path(name));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void Log(const std::string& text) { dzlog("a.cpp", 5, "Fn", 2, 1, 20, "%s", text.c_str()); }
    // "line NNNN" padded with dots to 100 bytes with its line end
    static std::string Line(int n)
    {
        char head[16];
        snprintf(head, sizeof(head), "line %04d ", n);
        return std::string(head) + std::string(100 - 1 - strlen(head), '.');
    }
    // The lines of the copies and the file, oldest first.
    std::vector<std::string> AllLines() const
    {
        std::vector<std::string> lines;
        for (const char* name : {"sdk.2.log", "sdk.1.log", "sdk.log"}) {
            std::istringstream in(Read(name));
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string m_dir;
    std::string m_conf;
};

TEST_F(ZlogBudget, RotationKeepsTheNewestLinesWithinTheBudget)
{
    ASSERT_EQ(dzlog_init(m_conf.c_str(), "sdk"), 0);
    EXPECT_EQ(zlog_file_budget(), 3072u);
    for (int n = 0; n < 200; n++) {
        Log(Line(n));
    }
    for (const char* name : {"sdk.log", "sdk.1.log", "sdk.2.log"}) {
        EXPECT_LE(Read(name).size(), 1024u) << name;
    }
    EXPECT_FALSE(std::ifstream(Path("sdk.3.log")).good());
    // 10 lines a file: the newest 21 to 30 lines, one after the other
    std::vector<std::string> lines = AllLines();
    ASSERT_GE(lines.size(), 21u);
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i], Line(static_cast<int>(200 - lines.size() + i))) << i;
    }
    EXPECT_GT(zlog_file_used(), 0u);
    EXPECT_LE(zlog_file_used(), zlog_file_budget() + 3 * 4096u);  // whole blocks

    EXPECT_GT(zlog_drop_copies(), 0u);
    EXPECT_FALSE(std::ifstream(Path("sdk.1.log")).good());
    EXPECT_FALSE(std::ifstream(Path("sdk.2.log")).good());
    Log(Line(200));
    EXPECT_EQ(AllLines().back(), Line(200)) << "the file goes on";
}

// Every thread of the program logs, while the flash's room is asked of the
// log and a factory reset drops its older copy: each line stays whole and
// each file within its size.
TEST_F(ZlogBudget, ThreadsLoggingThroughRotationKeepWholeLines)
{
    ASSERT_EQ(dzlog_init(m_conf.c_str(), "sdk"), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
        writers.emplace_back([t] {
            for (int n = 0; n < 300; n++) {
                Log(Line(t * 1000 + n));
            }
        });
    }
    std::atomic<bool> done(false);
    std::thread flash([&] {
        while (!done.load()) {
            EXPECT_LE(zlog_file_used(), zlog_file_budget() + 3 * 4096u);
            zlog_drop_copies();
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    done.store(true);
    flash.join();
    for (const char* name : {"sdk.log", "sdk.1.log", "sdk.2.log"}) {
        EXPECT_LE(Read(name).size(), 1024u) << name;
    }
    for (const std::string& line : AllLines()) {
        ASSERT_EQ(line.size(), 99u) << line;
        EXPECT_EQ(line, Line(std::stoi(line.substr(5, 4)))) << line;
    }
}

// A log left by a configuration with larger and more files is brought within
// the budget when it is opened, keeping its newest whole lines.
TEST_F(ZlogBudget, LogOfAnOlderConfigurationIsBroughtWithinTheBudget)
{
    std::string old;
    for (int n = 0; n < 50; n++) {
        old += Line(n) + "\n";
    }
    std::ofstream(Path("sdk.log")) << old;
    std::ofstream(Path("sdk.2.log")) << old;
    std::ofstream(Path("sdk.5.log")) << old;
    ASSERT_EQ(dzlog_init(m_conf.c_str(), "sdk"), 0);
    EXPECT_FALSE(std::ifstream(Path("sdk.5.log")).good()) << "a copy past the count stays";
    for (const char* name : {"sdk.log", "sdk.2.log"}) {
        const std::string kept = Read(name);
        EXPECT_LE(kept.size(), 1024u) << name;
        EXPECT_EQ(kept, old.substr(old.size() - kept.size())) << name;
        EXPECT_EQ(kept.substr(0, 5), "line ") << name << ": starts within a line";
    }
    Log(Line(50));
    EXPECT_EQ(AllLines().back(), Line(50));
}

// A full flash or the file-size limit: a line the file cannot take is
// dropped whole (what the file took of it is taken back, so no line is left
// cut), the caller goes on at once, an error is still said whole on standard
// error, and once the file takes writes the next line follows the last whole
// one.
TEST_F(ZlogBudget, LineTheFileCannotTakeIsDroppedWhole)
{
    ASSERT_EQ(dzlog_init(m_conf.c_str(), "sdk"), 0);
    Log(Line(1));
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 150;  // the second line fits in part
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // standard error into a pipe, which the file-size limit does not bound
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    fflush(stderr);
    const int console = dup(STDERR_FILENO);
    dup2(pipeEnds[1], STDERR_FILENO);
    for (int n = 2; n < 5; n++) {
        Log(Line(n));
    }
    dzlog("a.cpp", 5, "Fn", 2, 1, ZLOG_LEVEL_ERROR, "%s", Line(5).c_str());
    fflush(stderr);
    dup2(console, STDERR_FILENO);
    close(console);
    close(pipeEnds[1]);
    std::string said;
    char chunk[512];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof(chunk))) > 0;) {
        said.append(chunk, static_cast<size_t>(n));
    }
    close(pipeEnds[0]);
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    Log(Line(6));
    EXPECT_EQ(Read("sdk.log"), Line(1) + "\n" + Line(6) + "\n");
    EXPECT_NE(said.find(Line(5) + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find(Line(3)), std::string::npos) << "only errors go to standard error: " << said;
}

}  // namespace
