#include "rtspclientlimit.h"

#include <time.h>

#include <algorithm>

#include "sdklog.h"

namespace {

// The requests that show a client is there.
const char* const ORV_RTSP_REQUEST_SIGNALS[] = {
    "options-request", "describe-request", "setup-request",         "play-request",
    "pause-request",   "teardown-request", "set-parameter-request", "get-parameter-request",
};

const ST_RTSP_VIEWER_STATE_T* FindViewer(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, GstRTSPMedia* media)
{
    if (media == nullptr) {
        return nullptr;
    }
    for (const ST_RTSP_VIEWER_STATE_T& viewer : viewers) {
        if (viewer.media == media) {
            return &viewer;
        }
    }
    return nullptr;
}

u64 LastSign(const ST_RTSP_VIEWER_STATE_T& viewer)
{
    return std::max(viewer.createdMs, viewer.lastTakenMs);
}

GstRTSPFilterResult MatchMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data)
{
    void** match = static_cast<void**>(data);
    if (gst_rtsp_session_media_get_media(sessionMedia) == match[0]) {
        match[1] = sessionMedia;
    }
    return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult RemoveSessionWithMedia(GstRTSPSessionPool*, GstRTSPSession* session, gpointer media)
{
    void* match[2] = {media, nullptr};
    gst_rtsp_session_filter(session, MatchMedia, match);
    return match[1] != nullptr ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

}  // namespace

CRtspClientLimit::CRtspClientLimit(size_t clientCap, size_t mediaCap, GstRTSPSessionPool* sessionPool)
    : maxClients(clientCap),
      maxMedias(mediaCap),
      pool(sessionPool != nullptr ? GST_RTSP_SESSION_POOL(g_object_ref(sessionPool)) : nullptr),
      closedClients(0),
      closedMedias(0)
{
}

CRtspClientLimit::~CRtspClientLimit()
{
    std::map<GstRTSPClient*, ST_CLIENT_T> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        left.swap(clients);
    }
    for (auto& entry : left) {
        g_signal_handlers_disconnect_by_data(entry.first, this);
        g_object_unref(entry.first);
    }
    if (pool != nullptr) {
        g_object_unref(pool);
    }
}

u64 CRtspClientLimit::NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000ULL + static_cast<u64>(now.tv_nsec) / 1000000ULL;
}

void CRtspClientLimit::Watch(GstRTSPServer* server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), this);
}

void CRtspClientLimit::OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data)
{
    CRtspClientLimit* self = static_cast<CRtspClientLimit*>(data);
    const u64 now = NowMs();
    {
        std::lock_guard<std::mutex> guard(self->lock);
        ST_CLIENT_T entry = {now, now, nullptr};
        if (!self->clients.emplace(client, entry).second) {
            return;
        }
        g_object_ref(client);
    }
    for (const char* name : ORV_RTSP_REQUEST_SIGNALS) {
        g_signal_connect(client, name, G_CALLBACK(OnRequest), self);
    }
    g_signal_connect(client, "closed", G_CALLBACK(OnClosed), self);
}

void CRtspClientLimit::OnRequest(GstRTSPClient* client, GstRTSPContext*, gpointer data)
{
    CRtspClientLimit* self = static_cast<CRtspClientLimit*>(data);
    std::lock_guard<std::mutex> guard(self->lock);
    auto it = self->clients.find(client);
    if (it != self->clients.end()) {
        it->second.lastRequestMs = NowMs();
    }
}

void CRtspClientLimit::OnClosed(GstRTSPClient* client, gpointer data)
{
    CRtspClientLimit* self = static_cast<CRtspClientLimit*>(data);
    g_signal_handlers_disconnect_by_data(client, self);
    {
        std::lock_guard<std::mutex> guard(self->lock);
        auto it = self->clients.find(client);
        if (it == self->clients.end()) {
            return;
        }
        self->clients.erase(it);
    }
    g_object_unref(client);
}

void CRtspClientLimit::SetMedia(GstRTSPMedia* media)
{
    GstRTSPContext* ctx = gst_rtsp_context_get_current();
    if (ctx == nullptr || ctx->client == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    auto it = clients.find(ctx->client);
    if (it != clients.end()) {
        it->second.media = media;
    }
}

size_t CRtspClientLimit::CountClients()
{
    std::lock_guard<std::mutex> guard(lock);
    return clients.size();
}

size_t CRtspClientLimit::MakeRoomForClient(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 now)
{
    size_t closed = 0;
    while (true) {
        GstRTSPClient* victim = nullptr;
        GstRTSPMedia* victimMedia = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (maxClients == 0 || clients.size() < maxClients) {
                break;
            }
            // first the client without a viewer that asked nothing for
            // longest; then the viewer idle for longest; then the oldest
            auto best = clients.end();
            int bestRank = 0;
            u64 bestKey = 0;
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                const ST_RTSP_VIEWER_STATE_T* viewer = FindViewer(viewers, it->second.media);
                int rank;
                u64 key;  // smaller goes first
                if (viewer == nullptr) {
                    rank = 0;
                    key = it->second.lastRequestMs;
                } else {
                    const u64 sign = std::max(LastSign(*viewer), it->second.lastRequestMs);
                    const bool idle = now >= sign && now - sign >= kIdleMs;
                    rank = idle ? 1 : 2;
                    key = idle ? sign : it->second.connectedMs;
                }
                if (best == clients.end() || rank < bestRank || (rank == bestRank && key < bestKey)) {
                    best = it;
                    bestRank = rank;
                    bestKey = key;
                }
            }
            victim = best->first;  // the reference moves to us
            victimMedia = FindViewer(viewers, best->second.media) != nullptr ? best->second.media : nullptr;
            clients.erase(best);
            closedClients++;
        }
        g_signal_handlers_disconnect_by_data(victim, this);
        Release(victim, victimMedia);
        closed++;
    }
    return closed;
}

std::vector<GstRTSPMedia*> CRtspClientLimit::TrimMedias(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 now)
{
    std::vector<GstRTSPMedia*> trimmed;
    if (maxMedias == 0 || viewers.size() <= maxMedias) {
        return trimmed;
    }
    std::vector<const ST_RTSP_VIEWER_STATE_T*> order;
    for (const ST_RTSP_VIEWER_STATE_T& viewer : viewers) {
        order.push_back(&viewer);
    }
    // the idle ones, longest idle first, then the others, oldest first
    auto idle = [now](const ST_RTSP_VIEWER_STATE_T* v) { return now >= LastSign(*v) && now - LastSign(*v) >= kIdleMs; };
    std::stable_sort(order.begin(), order.end(), [&](const ST_RTSP_VIEWER_STATE_T* a, const ST_RTSP_VIEWER_STATE_T* b) {
        const bool ia = idle(a), ib = idle(b);
        if (ia != ib) {
            return ia;
        }
        return ia ? LastSign(*a) < LastSign(*b) : a->createdMs < b->createdMs;
    });
    order.resize(viewers.size() - maxMedias);
    for (const ST_RTSP_VIEWER_STATE_T* viewer : order) {
        GstRTSPClient* owner = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (it->second.media == viewer->media) {
                    owner = it->first;  // the reference moves to us
                    clients.erase(it);
                    closedClients++;
                    break;
                }
            }
            closedMedias++;
        }
        if (owner != nullptr) {
            g_signal_handlers_disconnect_by_data(owner, this);
        }
        Release(owner, viewer->media);
        trimmed.push_back(viewer->media);
    }
    return trimmed;
}

void CRtspClientLimit::Release(GstRTSPClient* client, GstRTSPMedia* media)
{
    if (media != nullptr && pool != nullptr) {
        gst_rtsp_session_pool_filter(pool, RemoveSessionWithMedia, media);
    }
    if (client != nullptr) {
        gst_rtsp_client_close(client);
        g_object_unref(client);
    }
}
