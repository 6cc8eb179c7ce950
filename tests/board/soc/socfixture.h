#ifndef TESTS_SOC_SOCFIXTURE_H
#define TESTS_SOC_SOCFIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boardroot.h"
#include "boardsoc.h"

// A fresh board folder and a powered-on SoC for every test.
class SocTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orv-soc-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        std::filesystem::create_directories(m_root + "/dev");
        std::filesystem::create_directories(m_root + "/state");
        ASSERT_EQ(CBoardRoot::SetRoot(m_root), 0);
        BoardSocReset();
    }

    void TearDown() override
    {
        BoardSocReset();
        std::filesystem::remove_all(m_root);
    }

    void WriteFile(const std::string& rel, const std::string& text)
    {
        std::string tmp = m_root + rel + ".tmp";
        {
            std::ofstream out(tmp);
            out << text;
        }
        std::filesystem::rename(tmp, m_root + rel);
    }

    // Journal entries of the calls whose name starts with prefix, names only.
    static std::vector<std::string> Calls(const std::string& prefix = "HI_MPI_")
    {
        std::vector<std::string> out;
        for (const std::string& e : BoardSocJournal()) {
            if (e.compare(0, prefix.size(), prefix) == 0)
                out.push_back(e.substr(0, e.find(' ')));
        }
        return out;
    }

    // What the journal told of a unit's channel that delivered late, in lines
    // like "venc 0 late 3 worst 76 ms": the lines, the units they count, the
    // worst lateness (ms).
    struct ST_LATE_T {
        int lines = 0;
        unsigned long long units = 0;
        unsigned long long worstMs = 0;
    };
    ST_LATE_T LateLines(const std::string& unit, int chn) const
    {
        ST_LATE_T late;
        std::ifstream journal(m_root + "/log/board.log");
        std::string line;
        const std::string format = "%*s " + unit + " " + std::to_string(chn) + " late %llu worst %llu ms";
        while (std::getline(journal, line)) {
            unsigned long long n = 0, worst = 0;
            if (sscanf(line.c_str(), format.c_str(), &n, &worst) == 2) {
                ++late.lines;
                late.units += n;
                late.worstMs = std::max(late.worstMs, worst);
            }
        }
        return late;
    }

    std::string m_root;
};

#endif
