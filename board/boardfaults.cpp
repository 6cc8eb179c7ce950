/*
 * Checks whether sim/faults holds a line that fails a given device request. The file is reopened
 * on every call, so a missing or unreadable file simply means no fault.
 */
#include "boardfaults.h"

#include <fstream>
#include <sstream>

#include "boardroot.h"

bool CBoardFaults::Has(const std::string& device, const std::string& request)
{
    return Has(device, request, std::string());
}

bool CBoardFaults::Has(const std::string& device, const std::string& request, const std::string& argument)
{
    std::ifstream in(CBoardRoot::Map("/sim/faults"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev;
        std::string req;
        if (!(words >> dev >> req) || dev != device || req != request) {
            continue;
        }
        std::string arg;
        // If the line has no third word, it matches any argument; otherwise the word must equal
        // the argument. The one-argument form passes an empty text, so it matches only lines
        // without an argument.
        if (!(words >> arg) || arg == argument) {
            return true;
        }
    }
    return false;
}
