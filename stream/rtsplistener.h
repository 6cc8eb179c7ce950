// The listening socket of an RTSP server, accepting on its own: the
// library's accept handler tries a failed accept again at once, so out of
// descriptors its thread would spin at full CPU. This one stops accepting for
// kBackoffMs after a failure for want of descriptors or memory (the waiting
// clients stay queued in the kernel); any other failure concerns one
// connection only, and the next is accepted at once. Failures are logged at
// most once every kLogIntervalMs with their count. The caller makes room
// before each new client is taken, or refuses it, and then takes the socket
// itself (it serves the client's connection).
#ifndef STREAM_RTSPLISTENER_H
#define STREAM_RTSPLISTENER_H

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <functional>

#include "orvtypes.h"

class CRtspListener
{
public:
    static const int kBacklog = 128;
    static const guint kBackoffMs = 100;
    static const u64 kLogIntervalMs = 10000;

    // Takes an accepted socket (one reference lent for the call) of the peer
    // at `ip` and `port`.
    using TakeFunc = std::function<void(GSocket* socket, const char* ip, int port)>;

    // `server` (one reference taken) has its address and service set;
    // `beforeClient` runs on each accepted connection, with its peer's
    // address, before it is taken: false closes it instead. `take` takes
    // it (the server's own accept when none). `failures` (optional) counts
    // the accepts that failed.
    CRtspListener(GstRTSPServer* server, GMainContext* context, std::function<bool(const char*)> beforeClient,
                  std::atomic<u64>* failures = nullptr, TakeFunc take = nullptr);
    ~CRtspListener();

    // Binds and listens, and accepts on the context from then on. False (and
    // the reason) when the socket cannot be made, the port taken say.
    bool Start(GError** error);

    GstRTSPServer* GetServer() const { return server; }
    // The port it listens on, 0 before the start.
    int GetPort() const;
    unsigned long GetAcceptErrors() const { return acceptErrors; }

    CRtspListener(const CRtspListener&) = delete;
    CRtspListener& operator=(const CRtspListener&) = delete;

private:
    static gboolean OnIncoming(GSocket* socket, GIOCondition condition, gpointer data);
    static gboolean OnResume(gpointer data);
    void Attach();
    void Detach(GSource** source);
    void AcceptFailed(int error);

    GstRTSPServer* server;
    GMainContext* context;
    std::function<bool(const char*)> beforeClient;
    TakeFunc take;
    std::atomic<u64>* failures;
    GSocket* socket;
    GSource* watch;
    GSource* resume;
    unsigned long acceptErrors;
    unsigned long unlogged;
    u64 lastLog;
};

#endif
