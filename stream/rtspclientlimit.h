// Bounds what the RTSP clients of one channel's server may hold: their
// connections and the medias (viewer pipelines) made for them. Every
// connection costs a descriptor; every media a few descriptors, threads and
// a bounded queue. Without a bound, connections that send nothing or viewers
// that never read would take every descriptor of the program.
#ifndef STREAM_RTSPCLIENTLIMIT_H
#define STREAM_RTSPCLIENTLIMIT_H

#include <gst/rtsp-server/rtsp-server.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvtypes.h"

// What the limit needs to know of one viewer's media.
struct ST_RTSP_VIEWER_STATE_T {
    GstRTSPMedia* media;  // compared only, never dereferenced
    std::string address;  // the peer it was made for
    u64 createdMs;
    u64 waitingSinceMs;  // since when a chunk waits for its pipeline, 0 when none
};

// The clients of a server (RTSP and tunnel listeners together), each with
// its peer's address, the order it connected in, the medias made for it and
// whether each of them plays (a connection may describe and set up again
// while it plays). A viewer whose pipeline takes data is never closed to make
// room: only these give way, the oldest first:
//   - a connection without such a viewer (a media of a connection that
//     holds one goes alone, the connection stays);
//   - a media that never played (or was paused), or that stopped taking the
//     data it was offered;
//   - a media whose control connection is gone.
// An RTSP-over-HTTP tunnel is one client: its POST, which carries the
// requests of its GET, never gives way on its own; it goes with its GET.
// One address holds at most half of the connections and half of the medias,
// so that one peer alone cannot fill them: a new connection from an address
// that holds its half is refused at once, a new media of such an address
// takes the place of one of its own that gives way. When nothing may give
// way, a new connection is refused at once and a new media with 453 (Not
// Enough Bandwidth).
//
// Everything runs on the RTSP thread, which serves the clients too. What
// gives way is taken out at once and released (sessions removed, media
// stopped, connection closed) by ReleasePending: a new media is admitted
// inside the library's media factory, whose lock the release of another
// media takes too.
class CRtspClientLimit
{
public:
    // A media that has had a chunk waiting this long without taking it has
    // stopped taking data (a TCP viewer that stopped reading, a paused one).
    static const u64 kIdleMs = 3000;

    // `context` is the one the clients are served on.
    CRtspClientLimit(size_t maxClients, size_t maxMedias, GstRTSPSessionPool* pool, GMainContext* context);
    ~CRtspClientLimit();

    // Follows the clients of a server from now on.
    void Watch(GstRTSPServer* server);
    // Makes room for one more connection from `address`: takes out the
    // clients that give way. False when it is to be refused. The medias of
    // the clients taken out are added to `dropped`, for the caller to stop
    // feeding.
    bool MakeRoomForClient(const std::string& address, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 nowMs,
                           std::vector<GstRTSPMedia*>* dropped);
    // Makes room for one more media of `client` (the one whose request makes
    // it): takes out the medias that give way, with their clients. False
    // when the request is to be refused with 453. The medias taken out are
    // added to `dropped`, for the caller to stop feeding.
    bool MakeRoomForMedia(GstRTSPClient* client, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 nowMs,
                          std::vector<GstRTSPMedia*>* dropped);
    // The media just made for `client`, beside those made before.
    void SetMedia(GstRTSPClient* client, GstRTSPMedia* media);
    // Closes a client that gives way (gst_rtsp_client_close when none).
    void SetCloser(std::function<void(GstRTSPClient*)> close) { closer = std::move(close); }
    // Since when a client's connection has had data waiting that it does
    // not take (0 when none): its viewers do not take their data either.
    void SetStallCheck(std::function<u64(GstRTSPClient*)> check) { stallCheck = std::move(check); }
    // The client whose requests a client carries (a tunnel's POST: its
    // GET), null when none.
    void SetTunnelCheck(std::function<GstRTSPClient*(GstRTSPClient*)> check) { tunnelCheck = std::move(check); }
    // The peer address of a client followed, empty when unknown.
    std::string GetAddress(GstRTSPClient* client);
    // Releases what was taken out, and lets go of the clients released
    // before once the library is done with them. Outside the media
    // factory's lock (not inside a request), regularly.
    void ReleasePending();

    size_t CountClients();
    unsigned long GetClosedClients() const { return closedClients; }
    unsigned long GetRefusedClients() const { return refusedClients; }
    unsigned long GetRefusedMedias() const { return refusedMedias; }

    static u64 NowMs();
    // True while the media's pipeline takes the data it is offered.
    static bool IsTakingData(const ST_RTSP_VIEWER_STATE_T& viewer, u64 nowMs);

    CRtspClientLimit(const CRtspClientLimit&) = delete;
    CRtspClientLimit& operator=(const CRtspClientLimit&) = delete;

private:
    struct ST_CLIENT_T {
        std::string address;
        u64 order;  // connection order: smaller is older
        // the medias made for it, one reference each, and whether each was
        // played and not paused since
        std::map<GstRTSPMedia*, bool> medias;
        bool stalled;  // its connection does not take what it is sent
    };
    // A client taken out of the map or closed, or medias alone, to be
    // released: the client's reference (none for medias alone), whether it
    // is still to be closed, the media references it held, and the medias
    // that stop with their sessions (one reference each).
    struct ST_RELEASE_T {
        GstRTSPClient* client;
        bool close;
        std::vector<GstRTSPMedia*> held;
        std::vector<GstRTSPMedia*> stop;
    };

    static void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer data);
    static void OnClosed(GstRTSPClient* client, gpointer data);
    static void OnPlay(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
    static void OnPauseOrTeardown(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
    void SetPlaying(GstRTSPClient* client, GstRTSPContext* ctx, bool playing);
    // A viewer that plays and takes its data: it never gives way.
    bool IsLive(const ST_CLIENT_T& client, GstRTSPMedia* media, const ST_RTSP_VIEWER_STATE_T* viewer, u64 nowMs) const;
    // True when one of the client's medias is such a viewer (but `except`).
    bool HasLive(const ST_CLIENT_T& client, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 nowMs,
                 GstRTSPMedia* except = nullptr) const;
    // Notes which clients' connections stall, with the lock held.
    void CheckStalls(u64 nowMs);
    // Takes the client out to be closed, with the lock held; its medias
    // among `viewers` stop and are added to `dropped`.
    void TakeOut(std::map<GstRTSPClient*, ST_CLIENT_T>::iterator it, const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers,
                 std::vector<GstRTSPMedia*>* dropped);
    // Takes the client out with the POST that carries its requests, when
    // it is a tunnel's GET. With the lock held.
    void TakeOutWithTunnel(std::map<GstRTSPClient*, ST_CLIENT_T>::iterator it,
                           const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, std::vector<GstRTSPMedia*>* dropped);
    // True for a tunnel's POST whose GET is followed: it goes with it only.
    bool IsCarrier(GstRTSPClient* client);
    // Lets go of the medias of clients that no viewer holds any more (they
    // ended), with the lock held.
    void Prune(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers);
    // Without the lock, outside the library's calls: removes the sessions of
    // the media and stops it, closes the client when asked. Its references
    // are dropped later (LetGo).
    void Release(const ST_RELEASE_T& release);
    // Drops the references of a released client once no call the library
    // queued for it is left: the library queues the close of a client whose
    // send failed without a reference of its own, and frees a client with
    // its lock held when its close drops the last reference.
    bool LetGo(const ST_RELEASE_T& release, bool force);

    size_t maxClients;
    size_t maxMedias;
    GstRTSPSessionPool* pool;  // one reference
    GMainContext* context;
    std::function<void(GstRTSPClient*)> closer;
    std::function<u64(GstRTSPClient*)> stallCheck;
    std::function<GstRTSPClient*(GstRTSPClient*)> tunnelCheck;
    std::mutex lock;
    // one reference each, taken when the client connects
    std::map<GstRTSPClient*, ST_CLIENT_T> clients;
    std::vector<ST_RELEASE_T> pending;
    std::vector<ST_RELEASE_T> released;  // RTSP thread only
    u64 connections;
    unsigned long closedClients;
    unsigned long refusedClients;
    unsigned long refusedMedias;
};

#endif
