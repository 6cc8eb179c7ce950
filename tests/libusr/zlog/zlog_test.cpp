// The log back end: the configuration subset it accepts, the lines it writes.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
