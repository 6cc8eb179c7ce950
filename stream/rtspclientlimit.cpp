/*
 * Caps the RTSP clients and medias a GStreamer RTSP server keeps, and makes room by evicting the
 * oldest ones that take no data. Clients are tracked from the server's client-connected signal
 * with their address, connection order and medias; the play, pause, teardown and closed signals
 * keep each media's playing state. MakeRoomForClient and MakeRoomForMedia choose what goes while
 * holding the lock but only queue it. ReleasePending later stops the medias and closes the
 * clients, and drops their references once the client's main context holds no idle source for
 * them. Each client and media key in the map carries one reference, which moves into its release
 * record.
 */
#include "rtspclientlimit.h"

#include <time.h>

#include <algorithm>

#include "sdklog.h"

namespace {

// Session filter callback: data is a two-slot array holding the media sought and, on a match, the
// session media that holds it; every session media is kept.
GstRTSPFilterResult MatchMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data)
{
    void** match = static_cast<void**>(data);
    if (gst_rtsp_session_media_get_media(sessionMedia) == match[0]) {
        match[1] = sessionMedia;
    }
    return GST_RTSP_FILTER_KEEP;
}

// Pool filter callback: removes every session that has a session media for the given media and
// keeps all other sessions.
GstRTSPFilterResult RemoveSessionWithMedia(GstRTSPSessionPool*, GstRTSPSession* session, gpointer media)
{
    void* match[2] = {media, nullptr};
    gst_rtsp_session_filter(session, MatchMedia, match);
    return match[1] != nullptr ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

// Linear search of the viewer list by media pointer; a null media matches nothing, even a viewer
// whose media is null.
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

// At least one of each, also for a cap of one.
size_t HalfOf(size_t cap)
{
    // The per-address share of a cap: 4 gives 2, 5 gives 2 and 1 gives 1, so one address may
    // always hold at least one.
    return std::max<size_t>(1, cap / 2);
}

// Takes the extra reference a release record's stop list owns; null stays null and takes no
// reference.
GstRTSPMedia* RefMedia(GstRTSPMedia* media)
{
    return media != nullptr ? GST_RTSP_MEDIA(g_object_ref(media)) : nullptr;
}

}  // namespace

// A cap of zero turns that limit off. The session pool is referenced here and unreferenced in the
// destructor; the context is only stored.
CRtspClientLimit::CRtspClientLimit(size_t clientCap, size_t mediaCap, GstRTSPSessionPool* sessionPool,
                                   GMainContext* clientContext)
    : maxClients(clientCap),
      maxMedias(mediaCap),
      pool(sessionPool != nullptr ? GST_RTSP_SESSION_POOL(g_object_ref(sessionPool)) : nullptr),
      context(clientContext),
      connections(0),
      closedClients(0),
      refusedClients(0),
      refusedMedias(0)
{
}

CRtspClientLimit::~CRtspClientLimit()
{
    // Runs and queues whatever is still pending, then forces every released record to drop its
    // references, even if its client still has an idle source.
    ReleasePending();
    for (const ST_RELEASE_T& release : released) {
        LetGo(release, true);
    }
    // The clients still tracked are swapped out under the lock; their handlers, client reference
    // and media references are dropped outside it.
    std::map<GstRTSPClient*, ST_CLIENT_T> left;
    {
        std::lock_guard<std::mutex> guard(lock);
        left.swap(clients);
    }
    for (auto& entry : left) {
        g_signal_handlers_disconnect_by_data(entry.first, this);
        g_object_unref(entry.first);
        for (auto& media : entry.second.medias) {
            g_object_unref(media.first);
        }
    }
    if (pool != nullptr) {
        g_object_unref(pool);
    }
}

u64 CRtspClientLimit::NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Monotonic milliseconds: tv_sec 12 and tv_nsec 345678901 give 12345.
    return static_cast<u64>(now.tv_sec) * 1000ULL + static_cast<u64>(now.tv_nsec) / 1000000ULL;
}

bool CRtspClientLimit::IsTakingData(const ST_RTSP_VIEWER_STATE_T& viewer, u64 now)
{
    const u64 waiting = viewer.waitingSinceMs;
    // A viewer not waiting (0) takes data, and so does one whose wait start lies after now.
    // Otherwise it stops counting once it has waited kIdleMs, for example waiting since 1000 with
    // now at 1000 + kIdleMs.
    return waiting == 0 || now < waiting || now - waiting < kIdleMs;
}

bool CRtspClientLimit::IsLive(const ST_CLIENT_T& client, GstRTSPMedia* media, const ST_RTSP_VIEWER_STATE_T* viewer,
                              u64 now) const
{
    // Live means the client holds the media, the media is marked playing, the client is not
    // stalled, and the media's viewer is taking data.
    auto it = client.medias.find(media);
    return it != client.medias.end() && it->second && !client.stalled && viewer != nullptr &&
           IsTakingData(*viewer, now);
}

bool CRtspClientLimit::HasLive(const ST_CLIENT_T& client, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 now,
                               GstRTSPMedia* except) const
{
    // True when any of the client's medias other than except is live; this keeps a client that
    // plays something else from being closed.
    for (const auto& media : client.medias) {
        if (media.first != except && IsLive(client, media.first, FindViewer(viewers, media.first), now)) {
            return true;
        }
    }
    return false;
}

void CRtspClientLimit::CheckStalls(u64 now)
{
    for (auto& entry : clients) {
        // stallCheck returns a start time in the same milliseconds as now, or 0 for none. A client
        // is stalled once that time lies kIdleMs or more behind now. Without a stallCheck, no
        // client is stalled.
        const u64 since = stallCheck ? stallCheck(entry.first) : 0;
        entry.second.stalled = since != 0 && now >= since && now - since >= kIdleMs;
    }
}

void CRtspClientLimit::Watch(GstRTSPServer* server)
{
    g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected), this);
}

void CRtspClientLimit::OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data)
{
    CRtspClientLimit* self = static_cast<CRtspClientLimit*>(data);
    GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
    const char* ip = connection != nullptr ? gst_rtsp_connection_get_ip(connection) : nullptr;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        // order takes the next connection number, so a lower order means an older connection. A
        // client that is already tracked is left as it is, without a second reference or a second
        // set of handlers.
        ST_CLIENT_T entry = {ip != nullptr ? ip : "", ++self->connections, {}, false};
        if (!self->clients.emplace(client, entry).second) {
            return;
        }
        g_object_ref(client);
    }
    // Handlers are connected outside the lock with self as their data, which lets OnClosed and
    // Release disconnect all of them in one call.
    g_signal_connect(client, "closed", G_CALLBACK(OnClosed), self);
    g_signal_connect(client, "play-request", G_CALLBACK(OnPlay), self);
    g_signal_connect(client, "pause-request", G_CALLBACK(OnPauseOrTeardown), self);
    g_signal_connect(client, "teardown-request", G_CALLBACK(OnPauseOrTeardown), self);
}

// After a PLAY, PAUSE or TEARDOWN was answered with success.
void CRtspClientLimit::OnPlay(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data)
{
    static_cast<CRtspClientLimit*>(data)->SetPlaying(client, ctx, true);
}

void CRtspClientLimit::OnPauseOrTeardown(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data)
{
    static_cast<CRtspClientLimit*>(data)->SetPlaying(client, ctx, false);
}

void CRtspClientLimit::SetPlaying(GstRTSPClient* client, GstRTSPContext* ctx, bool playing)
{
    // The session media's media takes precedence over ctx->media. Only a media that SetMedia
    // already recorded for this client changes, so a request for an unknown media is ignored.
    GstRTSPMedia* media = nullptr;
    if (ctx != nullptr) {
        media = ctx->sessmedia != nullptr ? gst_rtsp_session_media_get_media(ctx->sessmedia) : ctx->media;
    }
    std::lock_guard<std::mutex> guard(lock);
    auto it = clients.find(client);
    if (it == clients.end() || media == nullptr) {
        return;
    }
    auto own = it->second.medias.find(media);
    if (own != it->second.medias.end()) {
        own->second = playing;
    }
}

// The library has removed the client's sessions by now; the media made for
// it goes with them. (The library itself stops a media that was only
// described when it frees the client.)
void CRtspClientLimit::OnClosed(GstRTSPClient* client, gpointer data)
{
    CRtspClientLimit* self = static_cast<CRtspClientLimit*>(data);
    // The handlers go first, so no further signal from this client reaches the object.
    g_signal_handlers_disconnect_by_data(client, self);
    std::lock_guard<std::mutex> guard(self->lock);
    auto it = self->clients.find(client);
    if (it == self->clients.end()) {
        return;
    }
    // the library is closing the client here: its references go later
    ST_RELEASE_T release = {client, false, {}, {}};
    for (const auto& media : it->second.medias) {
        release.held.push_back(media.first);
        release.stop.push_back(RefMedia(media.first));
    }
    self->pending.push_back(release);
    self->clients.erase(it);
}

void CRtspClientLimit::SetMedia(GstRTSPClient* client, GstRTSPMedia* media)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = clients.find(client);
    // An unknown client, a null media or a media already recorded changes nothing, so each media
    // key holds exactly one reference; a new media starts as not playing.
    if (it == clients.end() || media == nullptr || it->second.medias.count(media) != 0) {
        return;
    }
    it->second.medias[RefMedia(media)] = false;
}

std::string CRtspClientLimit::GetAddress(GstRTSPClient* client)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = clients.find(client);
    // Returns an empty string for a client that is not tracked.
    return it != clients.end() ? it->second.address : std::string();
}

size_t CRtspClientLimit::CountClients()
{
    std::lock_guard<std::mutex> guard(lock);
    return clients.size();
}

void CRtspClientLimit::TakeOut(std::map<GstRTSPClient*, ST_CLIENT_T>::iterator it,
                               const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, std::vector<GstRTSPMedia*>* dropped)
{
    // close is true, so Release closes the client. Every media moves into held, but only the
    // medias still in the viewer list are stopped and reported in dropped. closedClients counts
    // these evictions.
    ST_RELEASE_T release = {it->first, true, {}, {}};
    for (const auto& media : it->second.medias) {
        release.held.push_back(media.first);
        if (FindViewer(viewers, media.first) != nullptr) {
            release.stop.push_back(RefMedia(media.first));
            if (dropped != nullptr) {
                dropped->push_back(media.first);
            }
        }
    }
    pending.push_back(release);
    clients.erase(it);
    closedClients++;
}

bool CRtspClientLimit::IsCarrier(GstRTSPClient* client)
{
    // A client counts as a carrier when tunnelCheck names another tracked client for it; without a
    // tunnelCheck no client is a carrier.
    GstRTSPClient* carried = tunnelCheck ? tunnelCheck(client) : nullptr;
    return carried != nullptr && clients.count(carried) != 0;
}

void CRtspClientLimit::TakeOutWithTunnel(std::map<GstRTSPClient*, ST_CLIENT_T>::iterator it,
                                         const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers,
                                         std::vector<GstRTSPMedia*>* dropped)
{
    GstRTSPClient* way = it->first;
    TakeOut(it, viewers, dropped);
    // The next iterator is taken before TakeOut erases the current entry, since erasing from a
    // std::map invalidates only the erased iterator. Each client for which tunnelCheck names the
    // removed client is taken out too.
    for (auto other = clients.begin(); tunnelCheck && other != clients.end();) {
        auto next = std::next(other);
        if (tunnelCheck(other->first) == way) {
            TakeOut(other, viewers, dropped);
        }
        other = next;
    }
}

void CRtspClientLimit::Prune(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers)
{
    ST_RELEASE_T release = {nullptr, false, {}, {}};
    for (auto& entry : clients) {
        auto& medias = entry.second.medias;
        for (auto m = medias.begin(); m != medias.end();) {
            // Medias no longer in the viewer list leave the maps. Their references go into one
            // record that neither stops nor closes anything.
            if (FindViewer(viewers, m->first) == nullptr) {
                release.held.push_back(m->first);
                m = medias.erase(m);
            } else {
                ++m;
            }
        }
    }
    if (!release.held.empty()) {
        pending.push_back(release);
    }
}

bool CRtspClientLimit::MakeRoomForClient(const std::string& address, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers,
                                         u64 now, std::vector<GstRTSPMedia*>* dropped)
{
    std::lock_guard<std::mutex> guard(lock);
    if (maxClients == 0) {
        return true;
    }
    size_t fromAddress = 0;
    for (const auto& entry : clients) {
        fromAddress += entry.second.address == address ? 1 : 0;
    }
    // An address that already holds half the cap is refused before anything is evicted: with
    // maxClients 4, a third client from an address that has 2 is refused.
    if (fromAddress >= HalfOf(maxClients)) {
        refusedClients++;
        return false;
    }
    CheckStalls(now);
    // Each pass closes the oldest connection that has no live media and is not a carrier, together
    // with its tunnel partners, until the count falls below the cap. If every client is live or a
    // carrier, the request is refused.
    while (clients.size() >= maxClients) {
        auto best = clients.end();
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            if (HasLive(it->second, viewers, now) || IsCarrier(it->first)) {
                continue;  // a viewer that takes its data stays, a tunnel's POST goes with its GET
            }
            if (best == clients.end() || it->second.order < best->second.order) {
                best = it;
            }
        }
        if (best == clients.end()) {
            refusedClients++;
            return false;
        }
        TakeOutWithTunnel(best, viewers, dropped);
    }
    return true;
}

bool CRtspClientLimit::MakeRoomForMedia(GstRTSPClient* requester, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers,
                                        u64 now, std::vector<GstRTSPMedia*>* dropped)
{
    // left is copied before the lock is taken and shrinks as medias are dropped; it stands for the
    // viewers that would remain.
    std::vector<ST_RTSP_VIEWER_STATE_T> left = viewers;
    std::lock_guard<std::mutex> guard(lock);
    if (maxMedias == 0) {
        return true;
    }
    auto own = clients.find(requester);
    const std::string address = own != clients.end() ? own->second.address : std::string();
    // Pruning first means owners is built only from medias that are still viewed.
    Prune(viewers);
    CheckStalls(now);
    while (true) {
        size_t fromAddress = 0;
        for (const ST_RTSP_VIEWER_STATE_T& viewer : left) {
            fromAddress += viewer.address == address ? 1 : 0;
        }
        // an address that holds its half makes room among its own
        const bool ownOnly = fromAddress >= HalfOf(maxMedias);
        if (!ownOnly && left.size() < maxMedias) {
            return true;
        }
        // the clients' medias: a media that is no client's has lost its
        // control connection
        std::map<GstRTSPMedia*, std::map<GstRTSPClient*, ST_CLIENT_T>::iterator> owners;
        // Rebuilt on every pass, because a take-out in the previous pass erased clients and
        // invalidated the iterators stored here.
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            for (const auto& media : it->second.medias) {
                owners[media.first] = it;
            }
        }
        auto best = left.end();
        for (auto v = left.begin(); v != left.end(); ++v) {
            if (ownOnly && v->address != address) {
                continue;
            }
            auto found = owners.find(v->media);
            if (found != owners.end() && found->second->first == requester) {
                continue;  // never the media of the request under way
            }
            if (found != owners.end() && IsLive(found->second->second, v->media, &*v, now)) {
                continue;  // a viewer that takes its data stays
            }
            // Among the candidates that remain, the viewer created first goes.
            if (best == left.end() || v->createdMs < best->createdMs) {
                best = v;
            }
        }
        if (best == left.end()) {
            refusedMedias++;
            return false;
        }
        GstRTSPMedia* media = best->media;
        auto found = owners.find(media);
        // There are three cases. A media that belongs to no client is only stopped. A media whose
        // client plays another live media is detached from that client, and its map reference
        // moves into held. Otherwise the whole client goes, and its tunnel partners go with it.
        if (found == owners.end()) {
            pending.push_back({nullptr, false, {}, {RefMedia(media)}});
            if (dropped != nullptr) {
                dropped->push_back(media);
            }
        } else if (HasLive(found->second->second, viewers, now, media)) {
            // its connection plays another media: that one stays, with it
            found->second->second.medias.erase(media);
            pending.push_back({nullptr, false, {media}, {RefMedia(media)}});
            if (dropped != nullptr) {
                dropped->push_back(media);
            }
        } else {
            TakeOutWithTunnel(found->second, viewers, dropped);
        }
        // The chosen media and everything dropped with it leave left, so the next pass counts only
        // what remains.
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [dropped, media](const ST_RTSP_VIEWER_STATE_T& viewer) {
                                      return viewer.media == media ||
                                             (dropped != nullptr && std::find(dropped->begin(), dropped->end(),
                                                                              viewer.media) != dropped->end());
                                  }),
                   left.end());
    }
}

void CRtspClientLimit::ReleasePending()
{
    // pending is swapped out under the lock. The gst calls in Release then run without the lock,
    // which OnClosed and SetPlaying also take.
    std::vector<ST_RELEASE_T> now;
    {
        std::lock_guard<std::mutex> guard(lock);
        now.swap(pending);
    }
    // those released at an earlier call first: a close the library queued
    // for them from another thread is in the context by now
    released.erase(std::remove_if(released.begin(), released.end(),
                                  [this](const ST_RELEASE_T& release) { return LetGo(release, false); }),
                   released.end());
    // Each newly pending record is carried out now, but it keeps its references in released until
    // a later call finds its client without a queued idle source.
    for (const ST_RELEASE_T& release : now) {
        Release(release);
        released.push_back(release);
    }
}

void CRtspClientLimit::Release(const ST_RELEASE_T& release)
{
    // Each media to stop first loses the pool's sessions that use it, and is then unprepared.
    for (GstRTSPMedia* media : release.stop) {
        if (pool != nullptr) {
            gst_rtsp_session_pool_filter(pool, RemoveSessionWithMedia, media);
        }
        // also a media that was only described, which its client holds
        // until the library frees the client
        gst_rtsp_media_unprepare(media);
    }
    if (release.client != nullptr) {
        g_signal_handlers_disconnect_by_data(release.client, this);
        if (release.close) {
            // When closer is set, it is used instead of gst_rtsp_client_close. A record with close
            // false, such as those from OnClosed, only disconnects.
            if (closer) {
                closer(release.client);
            } else {
                gst_rtsp_client_close(release.client);
            }
        }
    }
}

bool CRtspClientLimit::LetGo(const ST_RELEASE_T& release, bool force)
{
    // Unless forced, a record whose client still has an idle source in the context with that
    // client as data is kept, and false tells ReleasePending to hold it. Records without a client,
    // or without a context, go at once. Each client, held and stop reference is dropped once.
    if (!force && release.client != nullptr && context != nullptr &&
        g_main_context_find_source_by_funcs_user_data(context, &g_idle_funcs, release.client) != nullptr) {
        return false;
    }
    if (release.client != nullptr) {
        g_object_unref(release.client);
    }
    for (GstRTSPMedia* media : release.held) {
        g_object_unref(media);
    }
    for (GstRTSPMedia* media : release.stop) {
        g_object_unref(media);
    }
    return true;
}
