#ifndef BOARD_BOARDROOT_H
#define BOARD_BOARDROOT_H

#include <string>

// Every absolute path the appliance uses (/mnt/mtd, /tmp/app, /dev, /proc/mtd,
// /etc, /var) lives on the board. On the development PC the board is a folder,
// named by ORV_BOARD_ROOT, and this is the one place that maps a board path to
// a host path. There is no fallback to "/": without a root nothing starts.
class CBoardRoot
{
public:
    // Reads ORV_BOARD_ROOT. Returns 0, or -1 (with a message on stderr) when the
    // variable is missing, empty, relative or not a folder.
    static int Init();

    // Sets the root explicitly (tests). Returns -1 for an unusable folder.
    static int SetRoot(const std::string& root);

    static bool IsReady();
    static const std::string& Root();

    // "/mnt/mtd/x" -> "<root>/mnt/mtd/x". Relative paths are returned unchanged.
    // "/proc/stat" is the host's own (read only) and is not mapped.
    static std::string Map(const char* path);
    static std::string Map(const std::string& path) { return Map(path.c_str()); }
};

#endif
