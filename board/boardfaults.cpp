#include "boardfaults.h"

#include <fstream>
#include <sstream>

#include "boardroot.h"

bool CBoardFaults::Has(const std::string& device, const std::string& request)
{
    std::ifstream in(CBoardRoot::Map("/sim/faults"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev;
        std::string req;
        if ((words >> dev >> req) && dev == device && req == request) {
            return true;
        }
    }
    return false;
}
