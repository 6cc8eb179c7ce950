#include "rtsplistener.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "rtspclientlimit.h"
#include "sdklog.h"

namespace {

// The failures of accept(2) that the next accept meets again until
// descriptors or memory come free. The others (a connection aborted or
// refused by a filter, a protocol error) concern the one connection only.
bool IsOutOfResources(int error)
{
    switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

}  // namespace

CRtspListener::CRtspListener(GstRTSPServer* rtspServer, GMainContext* mainContext,
                             std::function<bool(const char*)> before, std::atomic<u64>* failed, TakeFunc taker)
    : server(GST_RTSP_SERVER(g_object_ref(rtspServer))),
      context(mainContext),
      beforeClient(std::move(before)),
      take(std::move(taker)),
      failures(failed),
      socket(nullptr),
      watch(nullptr),
      resume(nullptr),
      acceptErrors(0),
      unlogged(0),
      lastLog(0)
{
}

CRtspListener::~CRtspListener()
{
    Detach(&resume);
    Detach(&watch);
    if (socket != nullptr) {
        g_socket_close(socket, nullptr);
        g_object_unref(socket);
    }
    g_object_unref(server);
}

bool CRtspListener::Start(GError** error)
{
    // the library's default of 5 drops connections that come together
    gst_rtsp_server_set_backlog(server, kBacklog);
    socket = gst_rtsp_server_create_socket(server, nullptr, error);
    if (socket == nullptr) {
        return false;
    }
    g_socket_set_blocking(socket, FALSE);
    Attach();
    return true;
}

int CRtspListener::GetPort() const
{
    if (socket == nullptr) {
        return 0;
    }
    GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
    if (local == nullptr) {
        return 0;
    }
    int port = G_IS_INET_SOCKET_ADDRESS(local) ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : 0;
    g_object_unref(local);
    return port;
}

void CRtspListener::Attach()
{
    watch = g_socket_create_source(socket, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
    g_source_set_callback(watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(OnIncoming)), this,
                          nullptr);
    g_source_attach(watch, context);
}

void CRtspListener::Detach(GSource** source)
{
    if (*source != nullptr) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
    }
}

gboolean CRtspListener::OnIncoming(GSocket* listening, GIOCondition, gpointer data)
{
    CRtspListener* self = static_cast<CRtspListener*>(data);
    // accept(2) itself, for its errno: the library's accept folds the causes
    // into fewer error codes
    int fd = accept4(g_socket_get_fd(listening), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            self->AcceptFailed(error);
        }
        return G_SOURCE_CONTINUE;
    }
    GSocket* client = g_socket_new_from_fd(fd, nullptr);
    if (client == nullptr) {
        close(fd);
        return G_SOURCE_CONTINUE;
    }
    gchar* ip = nullptr;
    gint port = 0;
    GSocketAddress* remote = g_socket_get_remote_address(client, nullptr);
    if (remote != nullptr && G_IS_INET_SOCKET_ADDRESS(remote)) {
        GInetSocketAddress* inet = G_INET_SOCKET_ADDRESS(remote);
        ip = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
        port = g_inet_socket_address_get_port(inet);
    }
    if (remote != nullptr) {
        g_object_unref(remote);
    }
    if (ip == nullptr || (self->beforeClient && !self->beforeClient(ip))) {
        // gone before it was taken, or no room for it
        g_socket_close(client, nullptr);
        g_object_unref(client);
        g_free(ip);
        return G_SOURCE_CONTINUE;
    }
    // A viewer over TCP acknowledges late (delayed ACK): with Nagle's rule
    // each RTP packet after the first would wait for that acknowledgement,
    // and the stream would reach it in bursts 40 ms apart.
    g_socket_set_option(client, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
    if (self->take) {
        self->take(client, ip, port);
        g_object_unref(client);
    } else if (!gst_rtsp_server_transfer_connection(self->server, client, ip, port, nullptr)) {
        // the server takes the socket, also when it fails
        ORV_LOGE("RTSP client %s:%d not taken", ip, port);
    }
    g_free(ip);
    return G_SOURCE_CONTINUE;
}

void CRtspListener::AcceptFailed(int error)
{
    acceptErrors++;
    unlogged++;
    if (failures != nullptr) {
        failures->fetch_add(1);
    }
    const u64 now = CRtspClientLimit::NowMs();
    if (lastLog == 0 || now - lastLog >= kLogIntervalMs) {
        ORV_LOGE("RTSP connections not accepted: %s (%lu times)", strerror(error), unlogged);
        unlogged = 0;
        lastLog = now;
    }
    if (!IsOutOfResources(error)) {
        return;  // the next connection is accepted at once
    }
    // Out of descriptors (or memory) the same accept fails again at once:
    // wait for connections to end before trying again.
    Detach(&watch);
    if (resume == nullptr) {
        resume = g_timeout_source_new(kBackoffMs);
        g_source_set_callback(resume, OnResume, this, nullptr);
        g_source_attach(resume, context);
    }
}

gboolean CRtspListener::OnResume(gpointer data)
{
    CRtspListener* self = static_cast<CRtspListener*>(data);
    // the source is released here, after this call returns
    g_source_unref(self->resume);
    self->resume = nullptr;
    if (self->watch == nullptr) {
        self->Attach();
    }
    return G_SOURCE_REMOVE;
}
