// Every descriptor the process may open is in use while one of these lives,
// as when a flood of connections has taken them all: any open, socket or dup
// fails with EMFILE. The limit is lowered to the descriptors in use and the
// holes below it are filled; both are undone at the end.
#ifndef TESTS_SERVICES_NOFREEDESCRIPTORS_H
#define TESTS_SERVICES_NOFREEDESCRIPTORS_H

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

class CNoFreeDescriptors
{
public:
    CNoFreeDescriptors()
    {
        m_source = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (m_source < 0 || getrlimit(RLIMIT_NOFILE, &m_saved) != 0) {
            return;
        }
        int highest = m_source;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        struct rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) {
            return;
        }
        m_lowered = true;
        for (int fd; (fd = fcntl(m_source, F_DUPFD_CLOEXEC, 0)) >= 0;) {
            m_taken.push_back(fd);
        }
        ok = errno == EMFILE;
    }
    ~CNoFreeDescriptors() { Release(); }
    CNoFreeDescriptors(const CNoFreeDescriptors&) = delete;
    CNoFreeDescriptors& operator=(const CNoFreeDescriptors&) = delete;

    // Descriptors free again (before the end of the scope).
    void Release()
    {
        for (int fd : m_taken) {
            close(fd);
        }
        m_taken.clear();
        if (m_lowered) {
            setrlimit(RLIMIT_NOFILE, &m_saved);
            m_lowered = false;
        }
        if (m_source >= 0) {
            close(m_source);
            m_source = -1;
        }
    }

    bool ok = false;

private:
    int m_source = -1;
    bool m_lowered = false;
    struct rlimit m_saved = {};
    std::vector<int> m_taken;
};

#endif
