/*
 * Binds an IPv4 listening socket for a libevent HTTP server. When accepting fails, it disables the
 * listener for a backoff period, logs at a limited rate, and re-enables the listener from a timer.
 * A map local to this file links each evconnlistener to its COrvWebListener, because the
 * listener's single callback argument belongs to the HTTP server. Bind adds the map entry and the
 * destructor removes it. Bind must succeed before OnAcceptError or OnResume can run, since Bind
 * creates both the listener and the resume timer.
 */
#include "orvweblistener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <map>

#include <event2/event.h>
#include <event2/http.h>
#include <event2/listener.h>

#include "sdklog.h"

namespace {

// Monotonic milliseconds, so changes to the wall clock do not stretch or shorten the log interval.
// For example, 5 s plus 250000000 ns gives 5250.
u64 NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000ULL + static_cast<u64>(now.tv_nsec) / 1000000ULL;
}

// The listeners by their libevent listener: the error callback's argument is
// the server's (the HTTP server takes the listener's one argument).
std::map<struct evconnlistener*, COrvWebListener*>& Listeners()
{
    // A function-local static, built on first use.
    static std::map<struct evconnlistener*, COrvWebListener*> listeners;
    return listeners;
}

// An error from a listener that is not in the map, for instance one already erased by a
// destructor, is ignored.
void AcceptErrorCallback(struct evconnlistener* listener, void* /*server*/)
{
    auto it = Listeners().find(listener);
    if (it != Listeners().end()) {
        it->second->OnAcceptError();
    }
}

void ResumeCallback(evutil_socket_t /*fd*/, short /*events*/, void* arg)
{
    static_cast<COrvWebListener*>(arg)->OnResume();
}

}  // namespace

// Frees the resume timer when the unique_ptr is reset or destroyed; event_free also removes a
// timer that is still pending.
void COrvWebListener::EventDeleter::operator()(struct event* event) const
{
    event_free(event);
}

COrvWebListener::COrvWebListener() : listener(nullptr), acceptErrors(0), unlogged(0), lastLog(0)
{
}

COrvWebListener::~COrvWebListener()
{
    // The map entry is erased first so that the error callback cannot reach this object after it
    // is destroyed.
    if (listener != nullptr) {
        Listeners().erase(listener);
    }
    resume.reset();
}

struct evhttp_bound_socket* COrvWebListener::Bind(struct evhttp* server, struct event_base* base, const char* address,
                                                  u16 port)
{
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The address must be dotted IPv4 text; anything else fails before any resource is created.
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        ORV_LOGE("web server address %s unusable", address);
        return nullptr;
    }
    // The timer is created here but is armed only by OnAcceptError.
    resume.reset(evtimer_new(base, ResumeCallback, this));
    if (resume == nullptr) {
        return nullptr;
    }
    // no callback yet: the listener waits disabled until the server takes it
    listener = evconnlistener_new_bind(base, nullptr, nullptr,
                                       LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, kBacklog,
                                       reinterpret_cast<struct sockaddr*>(&local), sizeof(local));
    if (listener == nullptr) {
        return nullptr;
    }
    struct evhttp_bound_socket* bound = evhttp_bind_listener(server, listener);
    if (bound == nullptr) {
        // Freeing the listener also closes its socket, because of LEV_OPT_CLOSE_ON_FREE.
        evconnlistener_free(listener);
        listener = nullptr;
        return nullptr;
    }
    // The listener is registered only once the server has taken it. The error callback keeps the
    // server's argument, which is why AcceptErrorCallback looks the object up in the map.
    Listeners()[listener] = this;
    evconnlistener_set_error_cb(listener, AcceptErrorCallback);
    return bound;
}

void COrvWebListener::OnAcceptError()
{
    // The socket error is read first, before the logging calls can change it.
    const int error = EVUTIL_SOCKET_ERROR();
    acceptErrors++;
    unlogged++;
    const u64 now = NowMs();
    // A lastLog of 0 means nothing has been logged yet, so the first error is logged at once. For
    // example, errors at t, then t+1 ms, then one interval after t: the first logs "1 times", the
    // second is only counted, and the third logs "2 times".
    if (lastLog == 0 || now - lastLog >= kLogIntervalMs) {
        ORV_LOGE("web connections not accepted: %s (%lu times)", strerror(error), unlogged);
        unlogged = 0;
        lastLog = now;
    }
    // Out of descriptors (or memory) the same accept fails again at once:
    // wait for connections to end before trying again.
    evconnlistener_disable(listener);
    // kBackoffMs is converted to microseconds and placed in tv_usec.
    struct timeval delay = {0, kBackoffMs * 1000};
    evtimer_add(resume.get(), &delay);
}

void COrvWebListener::OnResume()
{
    // Runs only if the listener still exists; if it fails again, OnAcceptError disables it once
    // more.
    if (listener != nullptr) {
        evconnlistener_enable(listener);
    }
}
