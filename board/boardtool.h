#ifndef BOARD_BOARDTOOL_H
#define BOARD_BOARDTOOL_H

#include <functional>
#include <string>
#include <vector>

// The shell tools the appliance starts (the start-up script, udhcpc, route,
// sync) are stand-ins in <root>/bin. They are started by absolute path with an
// argument vector: no shell ever sees a command text, so nothing in it (an
// address from the web, a name from a file) can change what runs.
class CBoardTool
{
public:
    // Splits a command line on white space; its first word names the tool
    // ("./run.sh" and "/sbin/route" both name <root>/bin/<basename>). Waits
    // for the tool. Returns its exit status, 127 when the tool does not exist,
    // or -1 when it cannot be started. Its output goes to /dev/null.
    static int Run(const char* commandLine);

    // Starts <root>/bin/<tool> with the arguments and waits. When output is
    // given, the tool's standard output is collected into it.
    static int RunArgs(const std::string& tool, const std::vector<std::string>& args, std::string* output);

    // The same for a tool that may still run when the program stops (the DHCP
    // client): stop is asked about every 50 ms while the tool runs; when it
    // answers true the tool and its children are ended (SIGTERM, then SIGKILL
    // 200 ms later) and the result is -1. Output read so far is kept.
    static int RunArgsUntil(const std::string& tool, const std::vector<std::string>& args, std::string* output,
                            const std::function<bool()>& stop);

    // Host path of a tool, or an empty text when the name is not a plain name.
    static std::string ToolPath(const std::string& tool);
};

#endif
