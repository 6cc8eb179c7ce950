#ifndef BOARD_BOARDTOOL_H
#define BOARD_BOARDTOOL_H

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

    // Host path of a tool, or an empty text when the name is not a plain name.
    static std::string ToolPath(const std::string& tool);
};

#endif
