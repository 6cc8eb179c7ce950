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
        std::string value = word.substr(eq + 1);
        char* end = nullptr;
        errno = 0;
        long number = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || number < INT_MIN || number > INT_MAX)
            return -1;
        int v = static_cast<int>(number);
        if (key == "signal")
            parsed.signal = v;
        else if (key == "interlaced")
            parsed.interlaced = v;
        else if (key == "width")
            parsed.width = v;
        else if (key == "height")
            parsed.height = v;
        else if (key == "rate")
            parsed.rate = v;
        else if (key == "audio")
            parsed.audio = v;
        else if (key == "error")
            parsed.error = v;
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
