#include "orvutils.h"

#include <errno.h>
#include <iconv.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "boardtool.h"
#include "sdklog.h"

int g_SystemCmd(const char* command)
{
    if (command == nullptr) {
        return 1;
    }
    if (strlen(command) > 127) {
        ORV_LOGE("command too long, not run");
        return 1;
    }
    ORV_LOGD("run cmd: %s", command);
    // The board runs the tool by its absolute path with an argument vector and
    // waits for it; no shell sees the text. A tool that fails (or is missing:
    // 127) is reported to the caller, not taken for success.
    int status = CBoardTool::Run(command);
    if (status < 0) {
        puts("popen error!");
        return -1;
    }
    return status;
}

int g_SleepMs(unsigned ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(0, nullptr, nullptr, nullptr, &tv);
}

int g_CopyFile(const char* source, const char* target, int removeSource)
{
    if (source == nullptr || target == nullptr) {
        return -1;
    }
    FILE* in = fopen(source, "rb");
    if (in == nullptr) {
        return -1;
    }
    FILE* out = fopen(target, "wb");
    if (out == nullptr) {
        fclose(in);
        return -1;
    }
    long size = -1;
    if (fseek(in, 0, SEEK_END) == 0) {
        size = ftell(in);
    }
    bool ok = size >= 0 && fseek(in, 0, SEEK_SET) == 0;
    char block[1024];
    long left = ok ? size : 0;
    while (ok && left > 0) {
        size_t want = left >= 1024 ? 1024 : static_cast<size_t>(left);
        if (fread(block, 1, want, in) != want || fwrite(block, 1, want, out) != want) {
            ok = false;
            break;
        }
        left -= static_cast<long>(want);
    }
    if (fflush(out) != 0) {
        ok = false;
    }
    if (fclose(out) != 0) {
        ok = false;
    }
    fclose(in);
    if (!ok) {
        return -1;
    }
    if (removeSource != 0) {
        remove(source);
    }
    return 0;
}

// Every user measures an interval (log rate limits, the age of a status
// text), so the clock must not jump when the device's date is set.
s64 g_GetTimeUs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<s64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int g_ConvertFromUtf8(const char* toCode, char* in, size_t* inLeft, char* out, size_t* outLeft)
{
    iconv_t cd = iconv_open(toCode, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        perror("iconv_open");
        return 0;
    }
    if (iconv(cd, &in, inLeft, &out, outLeft) == static_cast<size_t>(-1)) {
        perror("iconv");
    }
    iconv_close(cd);
    return 0;
}

int g_SemCreate(int key)
{
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
        union semun {
            int val;
            struct semid_ds* buf;
            unsigned short* array;
        } arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) < 0) {
            printf("init sem failed");
            return -1;
        }
        return id;
    }
    if (errno == EEXIST) {
        return semget(key, 1, 0);
    }
    printf("init sem failed");
    return -1;
}
