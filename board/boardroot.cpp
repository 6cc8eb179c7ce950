/*
 * Holds the board root in one process-wide string that Init or SetRoot fills. Map prefixes that
 * root onto absolute paths; until it is set, IsReady is false and board paths go under
 * /nonexistent-board-root.
 */
#include "boardroot.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
std::string g_Root;
}

int CBoardRoot::Init()
{
    const char* env = std::getenv("ORV_BOARD_ROOT");
    if (env == nullptr || env[0] == '\0') {
        std::fprintf(stderr,
                     "orvapp: ORV_BOARD_ROOT is not set; this program only runs on a simulated board "
                     "(tools/simboard init DIR, then tools/simboard run DIR -- orvapp)\n");
        return -1;
    }
    return SetRoot(env);
}

int CBoardRoot::SetRoot(const std::string& root)
{
    struct stat st;
    if (root.empty() || root[0] != '/' || root == "/" || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "orvapp: ORV_BOARD_ROOT \"%s\" is not an absolute board folder\n", root.c_str());
        return -1;
    }
    g_Root = root;
    // Trailing slashes are stripped so joining stays clean: "/tmp/board//" becomes "/tmp/board",
    // and "/dev/x" then maps to "/tmp/board/dev/x".
    while (g_Root.size() > 1 && g_Root.back() == '/') {
        g_Root.pop_back();
    }
    return 0;
}

bool CBoardRoot::IsReady()
{
    return !g_Root.empty();
}

const std::string& CBoardRoot::Root()
{
    return g_Root;
}

std::string CBoardRoot::Map(const char* path)
{
    if (path == nullptr) {
        return std::string();
    }
    if (path[0] != '/') {
        return path;
    }
    // Only the exact path /proc/stat is left alone; any other /proc path, such as /proc/mtd, is
    // mapped onto the board.
    if (std::strcmp(path, "/proc/stat") == 0) {
        return path;
    }
    if (g_Root.empty()) {
        // Never fall back to the host's own folders: an unmapped board path
        // leads nowhere.
        return std::string("/nonexistent-board-root") + path;
    }
    return g_Root + path;
}
