#ifndef LIBUSR_LIBWEBS_ORVWEBLISTENER_H
#define LIBUSR_LIBWEBS_ORVWEBLISTENER_H

#include <memory>

#include "orvtypes.h"

struct event;
struct event_base;
struct evconnlistener;
struct evhttp;
struct evhttp_bound_socket;

// The web server's listening socket. libevent's own listener tries a failed
// accept again at once and logs every failure: out of descriptors, that is a
// loop at full CPU and a flood of lines. This one stops accepting for
// kBackoffMs after a failure (the waiting clients stay queued in the kernel)
// and logs the failures at most once every kLogIntervalMs, with their count.
class COrvWebListener
{
public:
    static const long kBackoffMs = 100;
    static const int kBacklog = 128;
    static const u64 kLogIntervalMs = 10000;

    COrvWebListener();
    ~COrvWebListener();

    // Listens on address (IPv4 text) and port (0: one the kernel picks) on
    // the server's loop and hands the socket to the server, which owns it
    // from then on. The bound socket, or NULL.
    struct evhttp_bound_socket* Bind(struct evhttp* server, struct event_base* base, const char* address, u16 port);

    unsigned long GetAcceptErrors() const { return acceptErrors; }

    // libevent's entry points
    void OnAcceptError();
    void OnResume();

    COrvWebListener(const COrvWebListener&) = delete;
    COrvWebListener& operator=(const COrvWebListener&) = delete;

private:
    struct EventDeleter {
        void operator()(struct event* event) const;
    };

    struct evconnlistener* listener;  // owned by the server once bound
    std::unique_ptr<struct event, EventDeleter> resume;
    unsigned long acceptErrors;
    unsigned long unlogged;
    u64 lastLog;
};

#endif
