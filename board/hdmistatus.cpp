/*
 * Turns an HDMI receiver's status file into an ST_HDMI_STATUS_T. Read opens the file, ReadText
 * takes at most kMaxText bytes cut on a word boundary, and Parse fills the fields from its
 * key=value words. CHdmiStatusFile wraps Read with a cache keyed on the file's device, inode, size
 * and modification time, so polls of an unchanged file cost only a stat.
 */
#include "hdmistatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "boardroot.h"

int CHdmiStatus::Parse(const std::string& text, ST_HDMI_STATUS_T* status)
{
    if (status == nullptr)
        return -1;
    // Fields fill a local copy, so *status is left as it was when any word is rejected; a key
    // given twice keeps its last value.
    ST_HDMI_STATUS_T parsed;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return -1;
        std::string key = word.substr(0, eq);
        int* field = key == "signal"       ? &parsed.signal
                     : key == "interlaced" ? &parsed.interlaced
                     : key == "width"      ? &parsed.width
                     : key == "height"     ? &parsed.height
                     : key == "rate"       ? &parsed.rate
                     : key == "audio"      ? &parsed.audio
                     : key == "error"      ? &parsed.error
                                           : nullptr;
        // An unknown key is skipped before its value is looked at, so "foo=x" is accepted.
        if (field == nullptr)
            continue;
        std::string value = word.substr(eq + 1);
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value.c_str(), &end, 10);
        // Rejects "width=", "width=12a" and values beyond int; "+5" and "-1" pass, as strtol takes
        // a sign.
        if (value.empty() || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX)
            return -1;
        *field = static_cast<int>(number);
    }
    *status = parsed;
    return 0;
}

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first kMaxText bytes of the file, cut after the last whole word when
// the file holds more.
int ReadText(int fd, std::string* text)
{
    // One byte beyond kMaxText shows whether the file holds more.
    char buf[CHdmiStatus::kMaxText + 1];
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > CHdmiStatus::kMaxText) {
        got = CHdmiStatus::kMaxText;
        // If byte 4096 is a space, the first 4096 bytes end on a whole word and stay; if it falls
        // inside "width=1280", the cut moves back to the space before "width". With no space at
        // all the text is empty and parses as all zeros.
        if (!IsSpace(buf[got])) {
            while (got > 0 && !IsSpace(buf[got - 1]))
                --got;
        }
    }
    text->assign(buf, got);
    return 0;
}

}  // namespace

int CHdmiStatus::Read(const std::string& path, ST_HDMI_STATUS_T* status)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::string text;
    int ret = ReadText(fd, &text);
    close(fd);
    if (ret != 0)
        return -1;
    return Parse(text, status);
}

int CHdmiStatusFile::Read(ST_HDMI_STATUS_T* status)
{
    if (status == nullptr)
        return -1;
    struct stat st;
    if (stat(m_path.c_str(), &st) != 0) {
        // A missing file forgets the cache, so the file is read in full once it is back.
        m_known = false;
        return -1;
    }
    bool same = m_known && st.st_dev == m_dev && st.st_ino == m_ino && st.st_size == m_size &&
                st.st_mtim.tv_sec == m_mtime.tv_sec && st.st_mtim.tv_nsec == m_mtime.tv_nsec;
    if (!same) {
        m_ret = CHdmiStatus::Read(m_path, &m_status);
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Cached only when the mtime second is at least two before now: at now 100, a file stamped
        // 99 is read again next poll, one stamped 98 is not.
        m_known = st.st_mtim.tv_sec < now.tv_sec - 1;
        m_dev = st.st_dev;
        m_ino = st.st_ino;
        m_size = st.st_size;
        m_mtime = st.st_mtim;
    }
    // A cached failure returns -1 again without touching *status until the file changes.
    if (m_ret == 0)
        *status = m_status;
    return m_ret;
}

std::string CHdmiStatus::ReceiverPath(int receiver)
{
    // Any receiver but 2, 0 included, maps to receiver 1's file.
    return CBoardRoot::Map(receiver == 2 ? "/dev/it6801_2" : "/dev/it6801_1");
}
