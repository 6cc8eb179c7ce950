/*
 * Holds the one application context, the module list and the message bus, plus the base class
 * every module derives from. A module's SendMessage goes through context->dispatch, which the
 * entry point sets to BroadcastMessage. That call copies the list and offers the message to every
 * other module's OnMessage. Timers are one-shot events on the main loop: StartDelayTask or
 * ArmTimer creates one on first use, and when it fires, DelayTaskCallback calls the module's
 * DelayTaskFunc, which must arm it again to keep ticking. ArmTimer fails while the context has no
 * event base, so g_NewEventBase must run before any module arms a timer.
 */
#include "orvbase.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <event2/event.h>

#include "sdklog.h"

ST_APP_CONTEXT_T g_AppContext;
std::list<COrvbase*> g_ModuleList;

namespace {

// Guards g_ModuleList against the broadcasts that walk it. A broadcast copies
// the list under the lock and then calls the handlers without it (handlers
// send nested messages). A removal waits only for the walks that started
// before it, so a worker that keeps sending cannot starve the shutdown.
std::mutex g_ListLock;
// Notified after each broadcast ends, so that a waiting removal checks its condition again.
std::condition_variable g_WalkDone;
// Each broadcast takes the next ticket. A removal records the latest ticket as its barrier.
// Example: with walks 5 and 6 running, a removal waits until both end, and a walk 7 that starts
// later does not hold it up.
unsigned long long g_WalkSeq = 0;
// Kept ordered, so begin() is always the oldest walk still running.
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

struct event_base* g_NewEventBase()
{
    // The unique_ptr frees the config on every return path, the failing ones included.
    std::unique_ptr<struct event_config, void (*)(struct event_config*)> config(event_config_new(), event_config_free);
    if (config == nullptr) {
        return nullptr;
    }
    // kLoopPassMs 20 gives 20000 µs.
    const struct timeval pass = {0, kLoopPassMs * 1000};
    // With a callback limit of -1 there is no count limit. The 20 ms limit applies only to events
    // of priority 1, so the loop checks for due priority-0 timers between them.
    if (event_config_set_max_dispatch_interval(config.get(), &pass, -1, kTimerPriority + 1) != 0) {
        return nullptr;
    }
    struct event_base* base = event_base_new_with_config(config.get());
    // libevent gives an event with no priority of its own the middle queue, here 1, which runs
    // below the timers at 0.
    if (base != nullptr && event_base_priority_init(base, kLoopPriorities) != 0) {
        event_base_free(base);
        return nullptr;
    }
    return base;
}

// timerEvent stays NULL until the first StartDelayTask.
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
    StopDelayTask();
    // The object is gone after this line, so the caller must not touch the pointer again.
    delete this;
}

void COrvbase::DelayTaskFunc(int /*fd*/, short /*events*/)
{
}

int COrvbase::OnMessage(int /*id*/, void* /*data*/, int* /*arg*/)
{
    // A negative answer means "no answer": BroadcastMessage skips it when it picks its result.
    return -1;
}

int COrvbase::SendMessage(int id, void* data, int* arg)
{
    // With no context or no dispatch function yet, a send does nothing and returns 0.
    if (context == nullptr || context->dispatch == nullptr) {
        return 0;
    }
    return context->dispatch(id, data, arg, this);
}

int COrvbase::StartDelayTask(long seconds, long microseconds)
{
    timerInterval.tv_sec = seconds;
    timerInterval.tv_usec = microseconds;
    return ArmTimer(&timerEvent, DelayTaskCallback, &timerInterval);
}

void COrvbase::StopDelayTask()
{
    StopTimer(&timerEvent);
}

int COrvbase::ArmTimer(struct event** timer, void (*callback)(int, short, void*), const struct timeval* interval)
{
    if (context == nullptr || context->eventBase == nullptr) {
        return -1;
    }
    if (*timer == nullptr) {
        *timer = event_new(context->eventBase, -1, 0, callback, this);
        if (*timer == nullptr) {
            ORV_LOGE("event_new failed");
            return -1;
        }
        event_priority_set(*timer, kTimerPriority);
    }
    // Deleting first replaces any pending timeout with the new interval.
    event_del(*timer);
    return event_add(*timer, interval);
}

void COrvbase::StopTimer(struct event** timer)
{
    if (*timer != nullptr) {
        event_del(*timer);
        // The pointer is reset to NULL so that the next ArmTimer creates a fresh event.
        event_free(*timer);
        *timer = nullptr;
    }
}

bool COrvbase::IsTimerPending(struct event* timer)
{
    return timer != nullptr && event_pending(timer, EV_TIMEOUT, nullptr) != 0;
}

void DelayTaskCallback(int fd, short events, void* arg)
{
    // arg is the module that ArmTimer gave as the event argument, and the call goes to its
    // DelayTaskFunc override.
    static_cast<COrvbase*>(arg)->DelayTaskFunc(fd, events);
}

int BroadcastMessage(int id, void* data, int* arg, COrvbase* sender)
{
    std::vector<COrvbase*> snapshot;
    unsigned long long ticket;
    {
        std::lock_guard<std::mutex> lock(g_ListLock);
        // Handlers run on the copy without the lock held. A nested send from a handler takes its
        // own copy and ticket, so the lock is never taken twice.
        snapshot.assign(g_ModuleList.begin(), g_ModuleList.end());
        ticket = ++g_WalkSeq;
        g_ActiveWalks.insert(ticket);
    }

    int result = 0;
    for (COrvbase* module : snapshot) {
        // The sender never gets its own message. With a NULL sender, as when the entry point
        // dispatches directly, every module gets it.
        if (module == sender) {
            continue;
        }
        int answer = module->OnMessage(id, data, arg);
        // Later modules in list order win. Example: answers -1, 0, 3, -1 give 3, and all answers
        // negative give 0.
        if (answer >= 0) {
            result = answer;
        }
    }

    {
        std::lock_guard<std::mutex> lock(g_ListLock);
        // find then erase removes only this walk's ticket.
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
    // Any walk with a ticket up to this value may hold a copy of the list that still contains the
    // module.
    unsigned long long barrier = g_WalkSeq;
    // Walks that start after the removal have larger tickets and copy the list without the module,
    // so they do not delay the return.
    g_WalkDone.wait(lock, [barrier] { return g_ActiveWalks.empty() || *g_ActiveWalks.begin() > barrier; });
    return module;
}
