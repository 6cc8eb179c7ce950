/*
 * Sets up the zlog log from a configuration file with "sdk" as its default category, and passes
 * each formatted message to zlog with its source file, line and function.
 */
#include "sdklog.h"

#include <stdarg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zlog.h"

namespace {

// Copies the default configuration beside it when the working copy is
// missing; -1 when it cannot.
int CopyDefaultConf(const char* source, const char* target)
{
    // Copies in 128-byte blocks until fread returns 0; a short write stops the copy with -1.
    char* buffer = static_cast<char*>(calloc(1, 128));
    if (buffer == nullptr) {
        printf("%s: calloc file buffer failed", "file_copy");
        return -1;
    }
    FILE* in = fopen(source, "r");
    if (in == nullptr) {
        printf("%s: %s not found\n", "file_copy", source);
        free(buffer);
        return -1;
    }
    FILE* out = fopen(target, "wb");
    if (out == nullptr) {
        printf("%s: open %s failed\n", "file_copy", target);
        fclose(in);
        free(buffer);
        return -1;
    }
    int result = 0;
    size_t n;
    while ((n = fread(buffer, 1, 128, in)) > 0) {
        if (fwrite(buffer, 1, n, out) != n) {
            printf("%s: write file failed\n", "file_copy");
            result = -1;
            break;
        }
    }
    fclose(out);
    fclose(in);
    free(buffer);
    return result;
}

}  // namespace

int SdkLogInit(const char* confPath)
{
    if (confPath == nullptr) {
        // With no path given, the working copy sdklog.conf in the current directory is used; it is
        // created from sdklog.conf.default only when it does not exist yet, so an existing one is
        // never overwritten.
        if (access("sdklog.conf", F_OK) != 0 && CopyDefaultConf("sdklog.conf.default", "sdklog.conf") != 0) {
            return -1;
        }
        confPath = "sdklog.conf";
    }
    int rc = dzlog_init(confPath, "sdk");
    if (rc != 0) {
        puts("init failed");
        return rc;
    }
    return 0;
}

void SdkLogPrint(int level, const char* file, int line, const char* func, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // vdzlog takes the lengths of the file and function names along with the pointers; a null name
    // goes in with length 0.
    vdzlog(file, file != nullptr ? strlen(file) : 0, func, func != nullptr ? strlen(func) : 0, line, level, format,
           args);
    va_end(args);
}
