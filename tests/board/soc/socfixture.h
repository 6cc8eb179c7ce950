#ifndef TESTS_SOC_SOCFIXTURE_H
#define TESTS_SOC_SOCFIXTURE_H

#include <gtest/gtest.h>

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

    std::string m_root;
};

#endif
