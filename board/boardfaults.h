#ifndef BOARD_BOARDFAULTS_H
#define BOARD_BOARDFAULTS_H

#include <string>

// Faults injected into the board by the tests: <root>/sim/faults holds lines
// "<device> <request> [args]", e.g. "eth0 SIOCSIFADDR". The file is read at
// every request, so a test can add or remove a fault while the program runs.
class CBoardFaults
{
public:
    // True when a line names this device and request.
    static bool Has(const std::string& device, const std::string& request);

    // The same for a request with an argument: a line without one matches
    // every such request, "mtd5 write 131072" only the one at that argument.
    static bool Has(const std::string& device, const std::string& request, const std::string& argument);
};

#endif
