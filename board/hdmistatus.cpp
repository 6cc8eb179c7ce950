#include "hdmistatus.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "boardroot.h"

int CHdmiStatus::Parse(const std::string& text, ST_HDMI_STATUS_T* status)
{
    if (status == nullptr)
        return -1;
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
        if (field == nullptr)
            continue;
        std::string value = word.substr(eq + 1);
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX)
            return -1;
        *field = static_cast<int>(number);
    }
    *status = parsed;
    return 0;
}

int CHdmiStatus::Read(const std::string& path, ST_HDMI_STATUS_T* status)
{
    std::ifstream in(path);
    if (!in)
        return -1;
    std::string text;
    std::getline(in, text, '\0');
    return Parse(text, status);
}

std::string CHdmiStatus::ReceiverPath(int receiver)
{
    return CBoardRoot::Map(receiver == 2 ? "/dev/it6801_2" : "/dev/it6801_1");
}
