/*
 * Implements the zlog calls on top of spdlog. dzlog_init parses a configuration into one spdlog
 * logger per rule, and vdzlog formats each message once per matching output and hands the finished
 * line to that output's logger. The built state sits behind a shared_mutex. Init and fini replace
 * or drop it under the exclusive lock, while logging and the file-size queries only read it under
 * the shared lock and may run together. Logging before init or after fini does nothing, and the
 * size queries then return 0.
 */
#include "zlog.h"
#include "zlogconf.h"
#include "zlogfilesink.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace {

// One configured output: its rule, the resolved pattern text and its logger; file is set only for
// a file rule so ForEachFile can reach its size methods.
struct Output {
    ZlogRule rule;
    std::string pattern;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<CZlogFileSink> file;  // for a file output
};

// Everything one init builds, swapped in whole so readers never see a half-built set.
struct ZlogState {
    std::string category;
    std::vector<Output> outputs;
};

std::shared_mutex g_StateLock;
std::unique_ptr<ZlogState> g_State;

// Allows only letters, digits and '_': "app_1" passes, while "app-1" and "" fail.
bool ValidCategory(const char* cname)
{
    if (cname == nullptr || cname[0] == '\0') {
        return false;
    }
    for (const char* p = cname; *p != '\0'; p++) {
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') {
            return false;
        }
    }
    return true;
}

// Builds the sink for the rule's kind and wraps it in a logger named zlog-<index> that passes
// every level and flushes every line, since filtering already happened in ZlogRule::Matches.
std::shared_ptr<spdlog::logger> MakeLogger(const ZlogRule& rule, unsigned perms, int index, Output* out)
{
    spdlog::sink_ptr sink;
    switch (rule.kind) {
    case ZlogRule::Stdout:
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        break;
    case ZlogRule::Stderr:
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        break;
    case ZlogRule::File:
        out->file = std::make_shared<CZlogFileSink>(rule.path, rule.maxSize, rule.maxFiles, perms);
        sink = out->file;
        break;
    }
    // %v alone prints just the text, because the rule's pattern was applied before the call.
    sink->set_pattern("%v");
    auto logger = std::make_shared<spdlog::logger>("zlog-" + std::to_string(index), sink);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

}  // namespace

extern "C" int dzlog_init(const char* confpath, const char* cname)
{
    if (confpath == nullptr || !ValidCategory(cname)) {
        std::fprintf(stderr, "zlog: bad configuration path or category name\n");
        return -1;
    }
    std::ifstream in(confpath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "zlog: cannot open configuration %s\n", confpath);
        return -1;
    }
    std::stringstream text;
    text << in.rdbuf();

    ZlogConf conf;
    std::string error;
    if (conf.Parse(text.str(), &error) != 0) {
        std::fprintf(stderr, "zlog: %s: %s\n", confpath, error.c_str());
        return -1;
    }

    // The new state is fully built before the lock is taken, so any failure returns -1 with the
    // old state untouched.
    auto state = std::make_unique<ZlogState>();
    state->category = cname;
    int index = 0;
    for (const auto& rule : conf.rules) {
        Output out;
        out.rule = rule;
        // A rule without a format name uses the default format.
        const std::string* pattern = rule.format.empty() ? nullptr : conf.FindFormat(rule.format);
        out.pattern = pattern != nullptr ? *pattern : conf.defaultFormat;
        try {
            out.logger = MakeLogger(rule, conf.filePerms, index++, &out);
        } catch (const spdlog::spdlog_ex& ex) {
            std::fprintf(stderr, "zlog: cannot open output %s: %s\n", rule.path.c_str(), ex.what());
            return -1;
        }
        state->outputs.push_back(std::move(out));
    }

    std::unique_lock<std::shared_mutex> lock(g_StateLock);
    g_State = std::move(state);
    return 0;
}

extern "C" void vdzlog(const char* file, size_t filelen, const char* func, size_t funclen, long line, int level,
                       const char* format, va_list args)
{
    std::shared_lock<std::shared_mutex> lock(g_StateLock);
    // A null format is dropped.
    if (!g_State || format == nullptr) {
        return;
    }
    // Checking for a match first skips formatting a message that no output wants.
    bool any = false;
    for (const auto& out : g_State->outputs) {
        if (out.rule.Matches(g_State->category, level)) {
            any = true;
            break;
        }
    }
    if (!any) {
        return;
    }

    // Most messages fit 512 bytes. For a 700-character message vsnprintf returns 700, the text is
    // printed again into a 701-byte string, and that string is then trimmed to 700.
    char small[512];
    va_list copy;
    // The first pass consumes the copy, leaving args unused for the second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    std::string message;
    if (static_cast<size_t>(n) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(n));
    } else {
        message.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&message[0], message.size(), format, args);
        message.resize(static_cast<size_t>(n));
    }

    ZlogEvent ev{g_State->category.c_str(), file, filelen, func, funclen, line, level, message.c_str()};
    for (const auto& out : g_State->outputs) {
        if (!out.rule.Matches(g_State->category, level)) {
            continue;
        }
        std::string text = ZlogFormatEvent(out.pattern, ev);
        // the sink ends every line itself
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // (the sink tells errors from the rest: a line it cannot store)
        const spdlog::level::level_enum kind = level >= ZLOG_LEVEL_ERROR ? spdlog::level::err : spdlog::level::info;
        // ERROR and FATAL (100 and up) go to spdlog as err and all else as info; the zlog level
        // itself is written into the text by the pattern.
        out.logger->log(kind, spdlog::string_view_t(text.data(), text.size()));
    }
}

extern "C" void dzlog(const char* file, size_t filelen, const char* func, size_t funclen, long line, int level,
                      const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vdzlog(file, filelen, func, funclen, line, level, format, args);
    va_end(args);
}

extern "C" void zlog_fini(void)
{
    // The exclusive lock waits for logging calls in progress to finish before the loggers are
    // flushed and freed.
    std::unique_lock<std::shared_mutex> lock(g_StateLock);
    if (g_State) {
        for (auto& out : g_State->outputs) {
            out.logger->flush();
        }
        g_State.reset();
    }
}

namespace {

// Calls visit with every file output, under the state's lock.
template <typename Visit>
void ForEachFile(Visit visit)
{
    std::shared_lock<std::shared_mutex> lock(g_StateLock);
    if (!g_State) {
        return;
    }
    for (const auto& out : g_State->outputs) {
        if (out.file) {
            visit(*out.file);
        }
    }
}

}  // namespace

extern "C" unsigned long long zlog_file_budget(void)
{
    unsigned long long budget = 0;
    // Sums the budgets of all file outputs; a file without rotation adds 0.
    ForEachFile([&](CZlogFileSink& file) { budget += file.Budget(); });
    return budget;
}

extern "C" unsigned long long zlog_file_used(void)
{
    unsigned long long used = 0;
    ForEachFile([&](CZlogFileSink& file) {
        // Only files with a budget are counted, so used and budget cover the same files.
        if (file.Budget() > 0) {
            used += file.Used();
        }
    });
    return used;
}

extern "C" unsigned long long zlog_drop_copies(void)
{
    unsigned long long freed = 0;
    ForEachFile([&](CZlogFileSink& file) { freed += file.DropCopies(); });
    return freed;
}
