#ifndef LIBUSR_ZLOG_ZLOG_H
#define LIBUSR_ZLOG_ZLOG_H

#include <stdarg.h>
#include <stddef.h>

// The subset of zlog's interface the appliance uses: the default category
// (dzlog) initialised from a configuration file, and one variadic log call.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120
} zlog_level;

// Reads the configuration and selects the category. 0 on success, -1 when
// the file is missing or malformed or the category name is not valid; a
// failed init leaves the previous state (if any) in place.
int dzlog_init(const char* confpath, const char* cname);

// Writes one line to every output whose rule matches the category at this level.
void vdzlog(const char* file, size_t filelen, const char* func, size_t funclen, long line, int level,
            const char* format, va_list args);

void dzlog(const char* file, size_t filelen, const char* func, size_t funclen, long line, int level, const char* format,
           ...) __attribute__((format(printf, 7, 8)));

// Flushes and closes every output. Logging after it is dropped.
void zlog_fini(void);

// The log files of the rules with rotation ("SIZE * COUNT"), which keep to
// SIZE x (COUNT + 1) bytes each: their budget in all, and the bytes their
// files take on the file system now (both 0 before an init). Files without
// rotation have no budget and are not counted.
unsigned long long zlog_file_budget(void);
unsigned long long zlog_file_used(void);

// Removes the rotated copies of every log file, keeping the files being
// written; the bytes freed.
unsigned long long zlog_drop_copies(void);

#ifdef __cplusplus
}
#endif

#endif
