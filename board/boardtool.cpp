/*
 * Runs the tools under <root>/bin with posix_spawn and an argument vector. stdin and stderr go to
 * /dev/null, and stdout is either discarded or piped back. With a stop callback, both the output
 * loop and the wait poll it, and EndTool ends the tool's process group. Results are the exit
 * status, 128 plus the signal, 127 for a missing tool, or -1.
 */
#include "boardtool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "boardroot.h"

extern char** environ;

std::string CBoardTool::ToolPath(const std::string& tool)
{
    std::string name = tool;
    // Only the last path component counts, so "../x/route" maps to <root>/bin/route. A trailing
    // slash, "." or ".." give an empty path.
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    if (name.empty() || name == "." || name == "..") {
        return std::string();
    }
    return CBoardRoot::Map("/bin/" + name);
}

int CBoardTool::Run(const char* commandLine)
{
    if (commandLine == nullptr) {
        return -1;
    }
    std::istringstream in(commandLine);
    std::vector<std::string> words;
    std::string word;
    // Splitting ignores quotes, so no argument can contain a space.
    while (in >> word) {
        words.push_back(word);
    }
    if (words.empty()) {
        return -1;
    }
    std::string tool = words.front();
    words.erase(words.begin());
    return RunArgs(tool, words, nullptr);
}

int CBoardTool::RunArgs(const std::string& tool, const std::vector<std::string>& args, std::string* output)
{
    return RunArgsUntil(tool, args, output, nullptr);
}

namespace {

// Ends a tool's whole process group: the tool first, politely, then for good.
void EndTool(pid_t pid)
{
    // The negative pid signals the group created by setpgroup 0. The tool gets up to 20 checks 10
    // ms apart before SIGKILL, and the group is killed in either case to catch any children left
    // behind.
    kill(-pid, SIGTERM);
    for (int i = 0; i < 20; i++) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
            kill(-pid, SIGKILL);  // children it may have left
            return;
        }
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int CBoardTool::RunArgsUntil(const std::string& tool, const std::vector<std::string>& args, std::string* output,
                             const std::function<bool()>& stop)
{
    std::string path = ToolPath(tool);
    if (path.empty() || !CBoardRoot::IsReady()) {
        return -1;
    }
    // A tool that exists but is not executable also gives 127. This check runs before any pipe is
    // made.
    if (access(path.c_str(), X_OK) != 0) {
        return 127;
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) {
        return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    // The appliance ignores SIGPIPE and SIGXFSZ; a tool gets them back at their default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Its own process group, so that a stopped tool takes its children along.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (output != nullptr) {
        // The parent closes its write end at once; otherwise read would never see end of file.
        close(pipeFds[1]);
    }
    if (rc != 0) {
        if (output != nullptr) {
            close(pipeFds[0]);
        }
        return -1;
    }

    if (output != nullptr) {
        output->clear();
        char buf[1024];
        for (;;) {
            if (stop && stop()) {
                close(pipeFds[0]);
                EndTool(pid);
                return -1;
            }
            struct pollfd pfd = {pipeFds[0], POLLIN, 0};
            // The 50 ms timeout keeps stop being asked even while the tool writes nothing.
            int ready = poll(&pfd, 1, 50);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                continue;
            }
            if (ready < 0) {
                break;
            }
            ssize_t n = read(pipeFds[0], buf, sizeof(buf));
            if (n > 0) {
                output->append(buf, static_cast<size_t>(n));
                // Past 1 MiB, reading stops and the read end is closed. A tool still writing then
                // meets SIGPIPE at its default action.
                if (output->size() > (1u << 20)) {
                    break;  // a stand-in never says this much
                }
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipeFds[0]);
    }

    // Polling waitpid with WNOHANG every 20 ms lets stop still end a tool whose output has closed.
    // For example, a tool killed by signal 9 returns 137.
    if (stop) {
        for (;;) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            }
            if (done < 0 && errno != EINTR) {
                return -1;
            }
            if (stop()) {
                EndTool(pid);
                return -1;
            }
            usleep(20000);
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
