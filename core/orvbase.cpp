#include "orvbase.h"

#include <errno.h>
#include <iconv.h>
#include <sys/ipc.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <event2/event.h>

#include "boardtool.h"
#include "sdklog.h"

ST_APP_CONTEXT_T g_AppContext;
std::list<COrvbase*> g_ModuleList;

namespace {

// Guards g_ModuleList against the broadcasts that walk it. A broadcast copies
// the list under the lock and then calls the handlers without it (handlers
// send nested messages). A removal waits only for the walks that started
// before it, so a worker that keeps sending cannot starve the shutdown.
std::mutex g_ListLock;
std::condition_variable g_WalkDone;
unsigned long long g_WalkSeq = 0;
std::multiset<unsigned long long> g_ActiveWalks;

}  // namespace

void g_ResetAppContext(LPST_APP_CONTEXT_T context)
{
    context->eventBase = nullptr;
    context->dispatch = nullptr;
    context->exitFlag.store(0);
    memset(context->bootDevice, 0, sizeof(context->bootDevice));
    memset(context->macText, 0, sizeof(context->macText));
    memset(context->deviceId, 0, sizeof(context->deviceId));
    context->language = 0;
}

COrvbase::COrvbase(LPST_APP_CONTEXT_T ctx) : context(ctx), timerInterval{0, 0}, timerEvent(nullptr)
{
    pthread_mutex_init(&mutex, nullptr);
}

COrvbase::~COrvbase()
{
    pthread_mutex_destroy(&mutex);
}

void COrvbase::Release()
{
    if (timerEvent != nullptr) {
        event_del(timerEvent);
        event_free(timerEvent);
        timerEvent = nullptr;
    }
    delete this;
}

void COrvbase::DelayTaskFunc(int /*fd*/, short /*events*/)
{
}

int COrvbase::OnMessage(int /*id*/, void* /*data*/, int* /*arg*/)
{
    return -1;
}

int COrvbase::SendMessage(int id, void* data, int* arg)
{
    if (context == nullptr || context->dispatch == nullptr) {
        return 0;
    }
    return context->dispatch(id, data, arg, this);
}

int COrvbase::StartDelayTask(long seconds, long microseconds)
{
    if (context == nullptr || context->eventBase == nullptr) {
        return -1;
    }
    if (timerEvent == nullptr) {
        timerEvent = event_new(context->eventBase, -1, 0, DelayTaskCallback, this);
        if (timerEvent == nullptr) {
            ORV_LOGE("event_new failed");
            return -1;
        }
    }
    timerInterval.tv_sec = seconds;
    timerInterval.tv_usec = microseconds;
    event_del(timerEvent);
    return event_add(timerEvent, &timerInterval);
}

void DelayTaskCallback(int fd, short events, void* arg)
{
    static_cast<COrvbase*>(arg)->DelayTaskFunc(fd, events);
}

int BroadcastMessage(int id, void* data, int* arg, COrvbase* sender)
{
    std::vector<COrvbase*> snapshot;
    unsigned long long ticket;
    {
        std::lock_guard<std::mutex> lock(g_ListLock);
        snapshot.assign(g_ModuleList.begin(), g_ModuleList.end());
        ticket = ++g_WalkSeq;
        g_ActiveWalks.insert(ticket);
    }

    int result = 0;
    for (COrvbase* module : snapshot) {
        if (module == sender) {
            continue;
        }
        int answer = module->OnMessage(id, data, arg);
        if (answer >= 0) {
            result = answer;
        }
    }

    {
        std::lock_guard<std::mutex> lock(g_ListLock);
        g_ActiveWalks.erase(g_ActiveWalks.find(ticket));
    }
    g_WalkDone.notify_all();
    return result;
}

void g_ModuleListAppend(COrvbase* module)
{
    std::lock_guard<std::mutex> lock(g_ListLock);
    g_ModuleList.push_back(module);
}

COrvbase* g_ModuleListRemoveLast()
{
    std::unique_lock<std::mutex> lock(g_ListLock);
    if (g_ModuleList.empty()) {
        return nullptr;
    }
    COrvbase* module = g_ModuleList.back();
    g_ModuleList.pop_back();
    unsigned long long barrier = g_WalkSeq;
    g_WalkDone.wait(lock, [barrier] { return g_ActiveWalks.empty() || *g_ActiveWalks.begin() > barrier; });
    return module;
}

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
    // waits for it; no shell sees the text.
    if (CBoardTool::Run(command) < 0) {
        puts("popen error!");
    }
    return 0;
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

s64 g_GetTimeUs()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<s64>(tv.tv_sec) * 1000000 + tv.tv_usec;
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
