// A fresh simulated board for one test: laid out by tools/simboard init in a
// temporary folder, set as the board root, removed afterwards.
#ifndef TESTS_SERVICES_BOARDFIXTURE_H
#define TESTS_SERVICES_BOARDFIXTURE_H

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boardroot.h"

// How long a test waits for what the code under test does by itself (a thread's
// next turn, a timer): generous, so that a busy machine only makes it slower.
const int kPatienceMs = 30000;

class CTestBoard
{
public:
    CTestBoard()
    {
        char dir[] = "/tmp/orv-board-XXXXXX";
        root = mkdtemp(dir) != nullptr ? dir : "";
        const std::string& tpl = Template();
        std::error_code ec;
        if (!root.empty() && !tpl.empty()) {
            std::filesystem::copy(
                tpl, root, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
        }
        ok = !root.empty() && !tpl.empty() && !ec && CBoardRoot::SetRoot(root) == 0;
    }
    ~CTestBoard()
    {
        if (!root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }
    // One board laid out by simboard per test program; each test gets a copy.
    static const std::string& Template()
    {
        static struct Tpl {
            std::string dir;
            Tpl()
            {
                char d[] = "/tmp/orv-board-tpl-XXXXXX";
                if (mkdtemp(d) == nullptr) {
                    return;
                }
                const char* src = getenv("ORV_SOURCE_DIR");
                std::string cmd = std::string(src != nullptr ? src : ".") + "/tools/simboard init " + d + " >/dev/null";
                if (system(cmd.c_str()) == 0) {
                    dir = d;
                } else {
                    std::error_code ec;
                    std::filesystem::remove_all(d, ec);
                }
            }
            ~Tpl()
            {
                if (!dir.empty()) {
                    std::error_code ec;
                    std::filesystem::remove_all(dir, ec);
                }
            }
        } tpl;
        return tpl.dir;
    }
    std::string Path(const std::string& rel) const { return root + rel; }
    std::string Read(const std::string& rel) const
    {
        std::ifstream in(Path(rel));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string& rel, const std::string& text) const
    {
        std::string tmp = Path(rel) + ".new";
        {
            std::ofstream out(tmp);
            out << text;
        }
        std::filesystem::rename(tmp, Path(rel));
    }
    // Journal lines without their time stamps.
    std::vector<std::string> Journal() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Read("/log/board.log"));
        std::string line;
        while (std::getline(in, line)) {
            size_t blank = line.find(' ');
            lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return lines;
    }
    int Count(const std::string& entry) const
    {
        int n = 0;
        for (const auto& l : Journal()) {
            n += l == entry ? 1 : 0;
        }
        return n;
    }
    int CountPrefix(const std::string& prefix) const
    {
        int n = 0;
        for (const auto& l : Journal()) {
            n += l.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    void ClearJournal() const { std::ofstream(Path("/log/board.log"), std::ios::trunc); }
    // Polls until the condition holds or the time is up.
    static bool WaitFor(const std::function<bool()>& cond, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (cond()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return cond();
    }
    // Whether a thread of this process carries the name it gave itself.
    static bool ThreadRuns(const std::string& name)
    {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name) {
                return true;
            }
        }
        return false;
    }

    std::string root;
    bool ok = false;
};

#endif
