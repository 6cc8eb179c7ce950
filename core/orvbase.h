#ifndef CORE_ORVBASE_H
#define CORE_ORVBASE_H

#include <pthread.h>
#include <stddef.h>
#include <sys/time.h>

#include <atomic>
#include <list>

#include "orvlockguard.h"
#include "orvtypes.h"
#include "orvutils.h"

struct event_base;
struct event;
class COrvbase;

typedef int (*ORV_DISPATCH_FUNC)(int id, void* data, int* arg, COrvbase* sender);

// The one application context, filled by the entry point before any module
// exists and handed to every module constructor.
typedef struct ST_APP_CONTEXT {
    struct event_base* eventBase;
    ORV_DISPATCH_FUNC dispatch;
    std::atomic<u8> exitFlag;  // polled by every worker thread
    char bootDevice[32];
    char macText[32];
    char deviceId[35];
    s32 language;
} ST_APP_CONTEXT_T, *LPST_APP_CONTEXT_T;

extern ST_APP_CONTEXT_T g_AppContext;

// The main loop runs the modules' timers (the watchdog's keep-alive, the
// reset key, the LEDs, restarts) at a higher priority than every other event,
// the web server's requests among them: a burst of requests queued on the
// loop never holds a timer that is due. The loop works through those events
// for at most kLoopPassMs before it looks at its timers again; one callback
// is never cut short, so a loop stuck in one still stops the keep-alive.
static const int kLoopPriorities = 2;
static const int kTimerPriority = 0;
static const long kLoopPassMs = 20;

// The main loop's event base, so configured; NULL when it cannot be made.
struct event_base* g_NewEventBase();

// Clears every field of a context (the record holds an atomic, so it is not
// memset).
void g_ResetAppContext(LPST_APP_CONTEXT_T context);

// Root of every module: a lock, the context, a one-shot timer on the main
// event loop and the bus.
class COrvbase
{
public:
    explicit COrvbase(LPST_APP_CONTEXT_T context);
    virtual ~COrvbase();

    // Frees the timer event first, then the module: the timer can never fire
    // on a destroyed module.
    virtual void Release() final;
    virtual void DelayTaskFunc(int fd, short events);
    virtual int OnMessage(int id, void* data, int* arg);

    int SendMessage(int id, void* data, int* arg);

    COrvbase(const COrvbase&) = delete;
    COrvbase& operator=(const COrvbase&) = delete;

protected:
    // Creates the timer event on first use and (re)arms it with the interval.
    // Safe from any thread (libevent threading is enabled at start-up).
    int StartDelayTask(long seconds, long microseconds);
    // Stops and frees the module's timer; every destructor of a module with a
    // timer calls it first, so the timer never fires on a half-destroyed module.
    void StopDelayTask();

    // The same for a further timer of the module (timer starts NULL): created
    // on first use with callback and this, then (re)armed with the interval.
    int ArmTimer(struct event** timer, void (*callback)(int, short, void*), const struct timeval* interval);
    static void StopTimer(struct event** timer);
    static bool IsTimerPending(struct event* timer);

    pthread_mutex_t mutex;
    LPST_APP_CONTEXT_T context;
    struct timeval timerInterval;
    struct event* timerEvent;
};

void DelayTaskCallback(int fd, short events, void* arg);

// The bus dispatch function: offers the message to every listed module but the
// sender; the result is the last non-negative answer, 0 when none.
int BroadcastMessage(int id, void* data, int* arg, COrvbase* sender);

// The modules created by the entry point, in creation order. Only the entry
// point changes it, through the two calls below; a broadcast walks a snapshot
// so that it never overlaps a change.
extern std::list<COrvbase*> g_ModuleList;
void g_ModuleListAppend(COrvbase* module);
// Removes the last module and waits until every broadcast that began before
// the removal has finished; returns the module (NULL when the list is empty).
COrvbase* g_ModuleListRemoveLast();

#endif
