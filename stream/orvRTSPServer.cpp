#include "orvRTSPServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <event2/event.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/sdp/gstsdpmessage.h>

#include "bytestreamlivesource.h"
#include "rtspclientlimit.h"
#include "rtspconnection.h"
#include "rtsplistener.h"
#include "sdklog.h"

namespace {

// The RTSP thread wakes this often to feed its clients and to notice the
// exit flag, like a scheduler step.
const guint ORV_RTSP_STEP_MS = 10;
// Clients silent for this long lose their session.
const guint ORV_RTSP_RECLAIM_SECONDS = 65;
// The session pool is swept for such sessions once a second.
const guint ORV_RTSP_SWEEP_STEPS = 1000 / ORV_RTSP_STEP_MS;
// Connections and medias refused, and clients closed to make room, are
// logged at most this often.
const u64 ORV_RTSP_LIMIT_LOG_MS = 10000;
const int ORV_RTSP_TUNNEL_PORTS[] = {81, 8000, 8080};

// A live MPEG-TS source, cut into RTP packets of payload type 33 (MP2T).
const char* const ORV_RTSP_LAUNCH = "( appsrc name=src ! rtpmp2tpay name=pay0 pt=33 mtu=1400 )";

// The session-level name of the description players show as the title; its
// information line is the stream name.
const char* const ORV_RTSP_SESSION_DESCRIPTION = "Session streamed by \"COrvLive555MediaServer\"";

std::once_flag g_GstInitOnce;

template <typename T>
struct GObjectDeleter {
    void operator()(T* object) const
    {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GSourceDeleter {
    void operator()(GSource* source) const
    {
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDeleter>;

struct GMainContextDeleter {
    void operator()(GMainContext* context) const
    {
        if (context != nullptr) {
            g_main_context_unref(context);
        }
    }
};

struct GMainLoopDeleter {
    void operator()(GMainLoop* loop) const
    {
        if (loop != nullptr) {
            g_main_loop_unref(loop);
        }
    }
};

// Everything the RTSP thread owns while it serves; released in reverse
// order of creation when the thread leaves its loop.
struct ST_RTSP_SERVING_T {
    s32 channel;
    std::atomic<u8>* exitFlag;
    GMainLoop* loop;
    GstRTSPSessionPool* pool;
    // The one reader of the ring, feeding every viewer's media.
    std::unique_ptr<ByteStreamLiveSource> source;
    // The bound on the clients of both listeners and on their medias.
    std::unique_ptr<CRtspClientLimit> limit;
    // The clients' connections, read and written on this thread.
    CRtspConnection::ST_SET_T connections;
    guint steps;
    u64 lastLimitLog;
    unsigned long loggedRefusals;
};

// A client of the channel's server, whose session description carries the
// channel's session name and stream name.
struct OrvRtspClient {
    GstRTSPClient parent;
    char streamName[32];
    // the answer to the request under way, when its media was refused
    gint refusal;
};
struct OrvRtspClientClass {
    GstRTSPClientClass parentClass;
};
G_DEFINE_TYPE(OrvRtspClient, orv_rtsp_client, GST_TYPE_RTSP_CLIENT)

GstSDPMessage* OrvRtspClientCreateSdp(GstRTSPClient* client, GstRTSPMedia* media)
{
    GstSDPMessage* sdp = GST_RTSP_CLIENT_CLASS(orv_rtsp_client_parent_class)->create_sdp(client, media);
    if (sdp != nullptr) {
        gst_sdp_message_set_session_name(sdp, ORV_RTSP_SESSION_DESCRIPTION);
        gst_sdp_message_set_information(sdp, reinterpret_cast<OrvRtspClient*>(client)->streamName);
    }
    return sdp;
}

// The library answers a media it could not make with 400: one refused for
// want of room is answered 453 (Not Enough Bandwidth) instead. A connection
// that holds no session closes once the answer is written, its place free
// for others; one that holds a session (a viewer that asks again while it
// plays) keeps it: its close would stop its own stream.
GstRTSPStatusCode OrvRtspClientAdjustErrorCode(GstRTSPClient* client, GstRTSPContext*, GstRTSPStatusCode code)
{
    OrvRtspClient* own = reinterpret_cast<OrvRtspClient*>(client);
    const gint refusal = own->refusal;
    own->refusal = 0;
    if (refusal == 0 || code != GST_RTSP_STS_BAD_REQUEST) {
        return code;
    }
    CRtspConnection* connection = CRtspConnection::Of(client);
    if (connection != nullptr && !connection->HoldsSession()) {
        connection->CloseAfterAnswer();
    }
    return static_cast<GstRTSPStatusCode>(refusal);
}

void orv_rtsp_client_class_init(OrvRtspClientClass* klass)
{
    klass->parentClass.create_sdp = OrvRtspClientCreateSdp;
    klass->parentClass.adjust_error_code = OrvRtspClientAdjustErrorCode;
}

void orv_rtsp_client_init(OrvRtspClient* client)
{
    client->streamName[0] = '\0';
    client->refusal = 0;
}

// The channel's listener: it makes its clients of the type above, set up as
// the library sets up its own (sessions, mount points, access, threads).
struct OrvRtspServer {
    GstRTSPServer parent;
    char streamName[32];
};
struct OrvRtspServerClass {
    GstRTSPServerClass parentClass;
};
G_DEFINE_TYPE(OrvRtspServer, orv_rtsp_server, GST_TYPE_RTSP_SERVER)

GstRTSPClient* OrvRtspServerCreateClient(GstRTSPServer* server)
{
    OrvRtspClient* own = static_cast<OrvRtspClient*>(g_object_new(orv_rtsp_client_get_type(), nullptr));
    GstRTSPClient* client = &own->parent;
    snprintf(own->streamName, sizeof(own->streamName), "%s", reinterpret_cast<OrvRtspServer*>(server)->streamName);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
    gst_rtsp_client_set_session_pool(client, pool);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_client_set_mount_points(client, mounts);
    GstRTSPAuth* auth = gst_rtsp_server_get_auth(server);
    gst_rtsp_client_set_auth(client, auth);
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_client_set_thread_pool(client, threads);
    gst_rtsp_client_set_content_length_limit(client, ORV_RTSP_MAX_REQUEST_BODY);
    for (gpointer held : {(gpointer)pool, (gpointer)mounts, (gpointer)auth, (gpointer)threads}) {
        if (held != nullptr) {
            g_object_unref(held);
        }
    }
    return client;
}

void orv_rtsp_server_class_init(OrvRtspServerClass* klass)
{
    klass->parentClass.create_client = OrvRtspServerCreateClient;
}

void orv_rtsp_server_init(OrvRtspServer* server)
{
    server->streamName[0] = '\0';
}

GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

GstRTSPFilterResult RemoveSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer)
{
    return GST_RTSP_FILTER_REMOVE;
}

void OnNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer)
{
    gst_rtsp_session_set_timeout(session, ORV_RTSP_RECLAIM_SECONDS);
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer)
{
    g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), nullptr);
}

// The channel's media factory: a new viewer's media is made only when there
// is room for it, and the one reader of the ring feeds it from then on.
struct OrvRtspMediaFactory {
    GstRTSPMediaFactory parent;
    ST_RTSP_SERVING_T* serving;
};
struct OrvRtspMediaFactoryClass {
    GstRTSPMediaFactoryClass parentClass;
};
G_DEFINE_TYPE(OrvRtspMediaFactory, orv_rtsp_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

// Runs inside the request (DESCRIBE, or SETUP without one) that needs a new
// media, before anything of it is made, on the RTSP thread. Without room the
// request is answered 453 and nothing is made.
GstRTSPMedia* OrvRtspMediaFactoryConstruct(GstRTSPMediaFactory* factory, const GstRTSPUrl* url)
{
    ST_RTSP_SERVING_T* serving = reinterpret_cast<OrvRtspMediaFactory*>(factory)->serving;
    GstRTSPContext* ctx = gst_rtsp_context_get_current();
    GstRTSPClient* client = ctx != nullptr ? ctx->client : nullptr;
    if (!serving->source) {
        ORV_LOGE("no live source for the RTSP media");
        return nullptr;
    }
    std::vector<GstRTSPMedia*> dropped;
    const bool room = serving->limit->MakeRoomForMedia(client, serving->source->GetViewerStates(),
                                                       CRtspClientLimit::NowMs(), &dropped);
    for (GstRTSPMedia* media : dropped) {
        serving->source->Drop(media);
    }
    if (!room) {
        if (client != nullptr && G_TYPE_CHECK_INSTANCE_TYPE(client, orv_rtsp_client_get_type())) {
            reinterpret_cast<OrvRtspClient*>(client)->refusal = GST_RTSP_STS_NOT_ENOUGH_BANDWIDTH;
        }
        return nullptr;
    }
    GstRTSPMedia* media = GST_RTSP_MEDIA_FACTORY_CLASS(orv_rtsp_media_factory_parent_class)->construct(factory, url);
    if (media == nullptr) {
        return nullptr;
    }
    if (!serving->source->AddMedia(media, serving->limit->GetAddress(client))) {
        ORV_LOGE("no live source for the RTSP media");
    } else if (client != nullptr) {
        serving->limit->SetMedia(client, media);
    }
    return media;
}

void orv_rtsp_media_factory_class_init(OrvRtspMediaFactoryClass* klass)
{
    klass->parentClass.construct = OrvRtspMediaFactoryConstruct;
}

void orv_rtsp_media_factory_init(OrvRtspMediaFactory* factory)
{
    factory->serving = nullptr;
}

// A new connection: room is made for it, or it is refused.
bool MakeRoomForClient(ST_RTSP_SERVING_T* serving, const char* address)
{
    std::vector<ST_RTSP_VIEWER_STATE_T> viewers;
    if (serving->source) {
        viewers = serving->source->GetViewerStates();
    }
    std::vector<GstRTSPMedia*> dropped;
    const bool room = serving->limit->MakeRoomForClient(address, viewers, CRtspClientLimit::NowMs(), &dropped);
    for (GstRTSPMedia* media : dropped) {
        serving->source->Drop(media);
    }
    serving->limit->ReleasePending();
    return room;
}

// What the limit refused and closed, once in a while when it changed.
void LogLimit(ST_RTSP_SERVING_T* serving)
{
    const CRtspClientLimit& limit = *serving->limit;
    const unsigned long total =
        limit.GetRefusedClients() + limit.GetRefusedMedias() + limit.GetClosedClients() + serving->connections.refused;
    const u64 now = CRtspClientLimit::NowMs();
    if (total == serving->loggedRefusals || now - serving->lastLimitLog < ORV_RTSP_LIMIT_LOG_MS) {
        return;
    }
    ORV_LOGD(
        "RTSP ch%d: %lu connections and %lu medias refused, %lu clients closed to make room, %lu requests "
        "refused for their size or form",
        serving->channel, limit.GetRefusedClients(), limit.GetRefusedMedias(), limit.GetClosedClients(),
        serving->connections.refused);
    serving->loggedRefusals = total;
    serving->lastLimitLog = now;
}

gboolean OnStep(gpointer data)
{
    ST_RTSP_SERVING_T* serving = static_cast<ST_RTSP_SERVING_T*>(data);
    if (serving->exitFlag->load() != 0) {
        g_main_loop_quit(serving->loop);
        return G_SOURCE_CONTINUE;
    }
    // what gave way to a new media goes now, outside the factory's lock its
    // admission held
    serving->limit->ReleasePending();
    if (serving->source) {
        serving->source->RemoveEnded();
    }
    if (++serving->steps >= ORV_RTSP_SWEEP_STEPS) {
        serving->steps = 0;
        gst_rtsp_session_pool_cleanup(serving->pool);
        CRtspConnection::CloseIdle(&serving->connections, CRtspClientLimit::NowMs());
        LogLimit(serving);
    }
    return G_SOURCE_CONTINUE;
}

// The addresses a client can reach: the first IPv4 and IPv6 address of an
// interface that is up, a loopback one only when there is nothing else.
void FindHostAddresses(std::string& ipv4, std::string& ipv6)
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    std::string loop4, loop6;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || !(ifa->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {0};
        bool loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof(text));
            std::string& target = loopback ? loop4 : ipv4;
            if (target.empty()) {
                target = text;
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const struct in6_addr* a6 = &reinterpret_cast<struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
            if (IN6_IS_ADDR_LINKLOCAL(a6)) {
                continue;
            }
            inet_ntop(AF_INET6, a6, text, sizeof(text));
            std::string& target = loopback ? loop6 : ipv6;
            if (target.empty()) {
                target = text;
            }
        }
    }
    freeifaddrs(list);
    if (ipv4.empty() && ipv6.empty()) {
        ipv4 = loop4;
        ipv6 = loop6;
    }
}

GstRTSPServer* NewServer(const char* streamName, int port, const char* address, GstRTSPMountPoints* mounts,
                         GstRTSPSessionPool* pool)
{
    OrvRtspServer* own = static_cast<OrvRtspServer*>(g_object_new(orv_rtsp_server_get_type(), nullptr));
    snprintf(own->streamName, sizeof(own->streamName), "%s", streamName);
    GstRTSPServer* server = &own->parent;
    std::string service = std::to_string(port);
    gst_rtsp_server_set_service(server, service.c_str());
    gst_rtsp_server_set_address(server, address);
    if (mounts != nullptr) {
        gst_rtsp_server_set_mount_points(server, mounts);
    }
    if (pool != nullptr) {
        gst_rtsp_server_set_session_pool(server, pool);
    }
    // Clients are served on the RTSP thread by connections of ours
    // (CRtspConnection), never on a client thread of the library's: no
    // client thread is to be made for them.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, 0);
    g_object_unref(threads);
    g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), nullptr);
    return server;
}

// A listener on the port for IPv6 and IPv4 clients, or for IPv4 clients
// alone on a host without IPv6 (or on the one address given). Null (and the
// reason) when the port is taken.
std::unique_ptr<CRtspListener> Listen(const char* streamName, const std::string& only, int port,
                                      GstRTSPMountPoints* mounts, GstRTSPSessionPool* pool, GMainContext* context,
                                      ST_RTSP_SERVING_T* serving, std::atomic<u64>* acceptErrors, std::string* reason)
{
    std::vector<std::string> addresses = {"::", "0.0.0.0"};
    if (!only.empty()) {
        addresses = {only};
    }
    for (const std::string& address : addresses) {
        GObjectPtr<GstRTSPServer> server(NewServer(streamName, port, address.c_str(), mounts, pool));
        serving->limit->Watch(server.get());
        GstRTSPServer* owner = server.get();
        std::unique_ptr<CRtspListener> listener(new CRtspListener(
            owner, context, [serving](const char* peer) { return MakeRoomForClient(serving, peer); }, acceptErrors,
            [owner, context, serving](GSocket* socket, const char* ip, int port) {
                CRtspConnection::Open(owner, socket, ip, port, context, &serving->connections,
                                      ORV_RTSP_MAX_REQUEST_BODY);
            }));
        GError* error = nullptr;
        if (listener->Start(&error)) {
            return listener;
        }
        if (reason != nullptr) {
            *reason = (error != nullptr) ? error->message : "unknown error";
        }
        g_clear_error(&error);
    }
    return nullptr;
}

}  // namespace

COrvLive555MediaServer::COrvLive555MediaServer(LPST_APP_CONTEXT_T ctx, s32 ch, s32 basePort)
    : COrvbase(ctx),
      channel(ch),
      rtspBasePort(basePort),
      exitFlag(0),
      thread(),
      threadStarted(false),
      tunnelPorts(std::begin(ORV_RTSP_TUNNEL_PORTS), std::end(ORV_RTSP_TUNNEL_PORTS)),
      listenPort(-1),
      boundPort(0),
      tunnelPort(0),
      acceptErrors(0),
      servingState(0),
      bytesServed(0)
{
    ORV_LOGD("Create COrvLive555MediaServer ch = %d", channel);
    buffer.reset(new CCycleBuffer(ORV_RTSP_RING_SIZE));
    StartDelayTask(1, 100000);
}

COrvLive555MediaServer::~COrvLive555MediaServer()
{
    // A start timer that has not fired must never fire on a freed server.
    StopDelayTask();
    if (threadStarted) {
        exitFlag.store(1);
        pthread_join(thread, nullptr);
        threadStarted = false;
    }
    buffer.reset();
    ORV_LOGD("Destroy COrvLive555MediaServer ch = %d", channel);
}

void COrvLive555MediaServer::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    if (threadStarted) {
        return;
    }
    int ret = pthread_create(&thread, nullptr, RtspThreadEntry, this);
    if (ret != 0) {
        ORV_LOGE("RTSP thread of ch%d not started %#x", channel, ret);
        return;
    }
    threadStarted = true;
}

int COrvLive555MediaServer::OnMessage(int /*id*/, void* /*data*/, int* /*arg*/)
{
    return 0;
}

void COrvLive555MediaServer::SetListen(const std::string& address, s32 port)
{
    listenAddress = address;
    listenPort = port;
}

void COrvLive555MediaServer::ReceiveTsData(const u8* data, s32 length)
{
    if (!buffer) {
        return;
    }
    if (buffer->Write(data, length) < length) {
        // full (or nothing to store): a client that is behind by a whole
        // ring restarts from fresh data, on a chunk's first packet
        buffer->Reset();
    }
}

void* RtspThreadEntry(void* arg)
{
    static_cast<COrvLive555MediaServer*>(arg)->RtspThreadFunc();
    return nullptr;
}

void COrvLive555MediaServer::RtspThreadFunc()
{
    ORV_LOGD("Start RtspThreadFunc (%d) thread[%ld] ! \r\n", channel, (long)syscall(SYS_gettid));
    char name[32];
    snprintf(name, sizeof(name), "live/channel-%d", channel + 1);
    pthread_setname_np(pthread_self(), name);
    std::call_once(g_GstInitOnce, [] { gst_init(nullptr, nullptr); });

    std::unique_ptr<GMainContext, GMainContextDeleter> mainContext(g_main_context_new());
    g_main_context_push_thread_default(mainContext.get());
    std::unique_ptr<GMainLoop, GMainLoopDeleter> loop(g_main_loop_new(mainContext.get(), FALSE));

    const int port = listenPort >= 0 ? listenPort : rtspBasePort + channel;
    GObjectPtr<GstRTSPMountPoints> mounts(gst_rtsp_mount_points_new());
    GObjectPtr<GstRTSPSessionPool> pool(gst_rtsp_session_pool_new());

    ST_RTSP_SERVING_T serving;
    serving.channel = channel;
    serving.exitFlag = &exitFlag;
    serving.loop = loop.get();
    serving.pool = pool.get();
    serving.limit.reset(new CRtspClientLimit(ORV_RTSP_MAX_CLIENTS, ORV_RTSP_MAX_MEDIAS, pool.get(), mainContext.get()));
    serving.limit->SetCloser([](GstRTSPClient* client) {
        CRtspConnection* connection = CRtspConnection::Of(client);
        if (connection != nullptr) {
            connection->Close();
        } else {
            gst_rtsp_client_close(client);
        }
    });
    serving.limit->SetStallCheck([](GstRTSPClient* client) {
        CRtspConnection* connection = CRtspConnection::Of(client);
        return connection != nullptr ? connection->StalledSinceMs() : 0;
    });
    serving.limit->SetTunnelCheck([](GstRTSPClient* client) {
        CRtspConnection* connection = CRtspConnection::Of(client);
        return connection != nullptr ? connection->GetTunnelClient() : nullptr;
    });
    serving.steps = 0;
    serving.lastLimitLog = 0;
    serving.loggedRefusals = 0;

    std::string reason;
    std::unique_ptr<CRtspListener> listener(Listen(name, listenAddress, port, mounts.get(), pool.get(),
                                                   mainContext.get(), &serving, &acceptErrors, &reason));
    if (!listener) {
        fprintf(stderr, "Failed to create RTSP server: %s\n", reason.c_str());
        servingState.store(-1);
        serving.limit.reset();
        g_main_context_pop_thread_default(mainContext.get());
        ORV_LOGD("exit RtspThreadFunc (%d) Thread!\n", channel);
        return;
    }

    // Every viewer gets a media of its own, fed by the one reader of the
    // ring: in a media shared by several viewers all of its transports move
    // at the pace of the slowest (UDP and TCP viewers hold each other back,
    // and a TCP viewer that stops reading stops the UDP viewers).
    serving.source.reset(ByteStreamLiveSource::createNew(&buffer, ORV_RTSP_CHUNK_SIZE, 0, &bytesServed));
    std::string path = std::string("/") + name;
    OrvRtspMediaFactory* ownFactory =
        static_cast<OrvRtspMediaFactory*>(g_object_new(orv_rtsp_media_factory_get_type(), nullptr));
    ownFactory->serving = &serving;
    GObjectPtr<GstRTSPMediaFactory> factory(&ownFactory->parent);
    gst_rtsp_media_factory_set_launch(factory.get(), ORV_RTSP_LAUNCH);
    gst_rtsp_media_factory_set_shared(factory.get(), FALSE);
    gst_rtsp_media_factory_set_protocols(factory.get(),
                                         (GstRTSPLowerTrans)(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    gst_rtsp_mount_points_add_factory(mounts.get(), path.c_str(), GST_RTSP_MEDIA_FACTORY(g_object_ref(factory.get())));

    fprintf(stderr, "\n\"%s\" stream, from the file \"%s\"\n", name, name);
    std::string ipv4, ipv6;
    FindHostAddresses(ipv4, ipv6);
    boundPort.store(listener->GetPort());
    const int shown = boundPort.load();
    gchar* bound = gst_rtsp_server_get_address(listener->GetServer());
    if (bound != nullptr && strcmp(bound, "::") != 0) {
        ipv6.clear();  // a host without IPv6: the listener is IPv4 only
    }
    g_free(bound);
    fprintf(stderr, "Play this stream using the URL ");
    if (!ipv4.empty()) {
        fprintf(stderr, "\"rtsp://%s:%d%s\"", ipv4.c_str(), shown, path.c_str());
        if (!ipv6.empty()) {
            fprintf(stderr, " or ");
        }
    }
    if (!ipv6.empty()) {
        fprintf(stderr, "\"rtsp://[%s]:%d%s\"", ipv6.c_str(), shown, path.c_str());
    }
    fprintf(stderr, "\n");

    // RTSP-over-HTTP: a second listener on the first free tunnelling port,
    // sharing the mount points and the sessions of the RTSP port.
    std::unique_ptr<CRtspListener> tunnel;
    for (s32 candidate : tunnelPorts) {
        tunnel = Listen(name, listenAddress, candidate, mounts.get(), pool.get(), mainContext.get(), &serving,
                        &acceptErrors, nullptr);
        if (tunnel) {
            tunnelPort.store(tunnel->GetPort());
            break;
        }
    }
    if (tunnel) {
        fprintf(stderr, "\n(We use port %d for optional RTSP-over-HTTP tunneling.)\n", tunnelPort.load());
    } else {
        fprintf(stderr, "\n(RTSP-over-HTTP tunneling is not available.)\n");
    }

    GSourcePtr step(g_timeout_source_new(ORV_RTSP_STEP_MS));
    g_source_set_callback(step.get(), OnStep, &serving, nullptr);
    g_source_attach(step.get(), mainContext.get());
    servingState.store(1);

    g_main_loop_run(loop.get());

    // Stop accepting, drop every client and session, then the media.
    step.reset();
    GObjectPtr<GstRTSPServer> server(GST_RTSP_SERVER(g_object_ref(listener->GetServer())));
    GObjectPtr<GstRTSPServer> tunnelServer(tunnel ? GST_RTSP_SERVER(g_object_ref(tunnel->GetServer())) : nullptr);
    tunnel.reset();
    listener.reset();
    while (!serving.connections.open.empty()) {
        (*serving.connections.open.begin())->Close();
    }
    if (tunnelServer) {
        gst_rtsp_server_client_filter(tunnelServer.get(), RemoveClient, nullptr);
    }
    gst_rtsp_server_client_filter(server.get(), RemoveClient, nullptr);
    gst_rtsp_session_pool_filter(pool.get(), RemoveSession, nullptr);
    gst_rtsp_mount_points_remove_factory(mounts.get(), path.c_str());
    serving.source.reset();
    printf("Destroy MPEG2TransportLiveServerMediaSubsession\n");
    // let the closed clients finish their clean-up on this context
    while (g_main_context_iteration(mainContext.get(), FALSE)) {
    }
    tunnelServer.reset();
    factory.reset();
    pool.reset();
    mounts.reset();
    server.reset();
    while (g_main_context_iteration(mainContext.get(), FALSE)) {
    }
    serving.limit.reset();
    g_main_context_pop_thread_default(mainContext.get());
    servingState.store(0);
    ORV_LOGD("exit RtspThreadFunc (%d) Thread!\n", channel);
}
