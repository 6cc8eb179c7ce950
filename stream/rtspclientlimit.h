// Bounds what the RTSP clients of one channel's server may hold: their
// connections and the medias (viewer pipelines) made for them. Every
// connection costs a descriptor; every media a few descriptors, threads and
// a bounded queue. Without a bound, connections that send nothing or viewers
// that never read would take every descriptor of the program.
#ifndef STREAM_RTSPCLIENTLIMIT_H
#define STREAM_RTSPCLIENTLIMIT_H

#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <mutex>
#include <vector>

#include "orvtypes.h"

class ByteStreamLiveSource;

// What the limit needs to know of one viewer's media.
struct ST_RTSP_VIEWER_STATE_T {
    GstRTSPMedia* media;  // compared only, never dereferenced
    u64 createdMs;
    u64 lastTakenMs;  // the last chunk the viewer's pipeline took on, 0 when none
};

// The clients of a server (RTSP and tunnel listeners together), each with
// the moment it connected, its last request and the media made for it.
// Over a limit the client that shows no life for longest gives way: first
// those that hold no media, by their last request; then the viewers whose
// pipeline has taken no data for longest (a viewer that stopped reading), or
// with all of them taking data, the oldest. A newcomer is always let in.
// Client signals arrive on the client threads, the limits are enforced on
// the RTSP thread.
class CRtspClientLimit
{
public:
    // A media shows no life once it has taken no data for this long (a new
    // one counts from its making: the time its viewer needs to start it).
    static const u64 kIdleMs = 3000;

    CRtspClientLimit(size_t maxClients, size_t maxMedias, GstRTSPSessionPool* pool);
    ~CRtspClientLimit();

    // Follows the clients of a server from now on.
    void Watch(GstRTSPServer* server);
    // Makes room for one more connection: closes clients while there are
    // maxClients or more. Returns how many it closed.
    size_t MakeRoomForClient(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 nowMs);
    // The media just made for the current client (from the media's
    // configuration, inside the client's request).
    void SetMedia(GstRTSPMedia* media);
    // Lets go of medias, the longest idle first, while there are more than
    // maxMedias: their sessions are removed and their clients closed. Returns
    // the medias let go; the caller drops them from the source.
    std::vector<GstRTSPMedia*> TrimMedias(const std::vector<ST_RTSP_VIEWER_STATE_T>& viewers, u64 nowMs);

    size_t CountClients();
    unsigned long GetClosedClients() const { return closedClients; }
    unsigned long GetClosedMedias() const { return closedMedias; }

    static u64 NowMs();

    CRtspClientLimit(const CRtspClientLimit&) = delete;
    CRtspClientLimit& operator=(const CRtspClientLimit&) = delete;

private:
    struct ST_CLIENT_T {
        u64 connectedMs;
        u64 lastRequestMs;
        GstRTSPMedia* media;  // the last media made for it, compared only
    };

    static void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer data);
    static void OnRequest(GstRTSPClient* client, GstRTSPContext* ctx, gpointer data);
    static void OnClosed(GstRTSPClient* client, gpointer data);
    // Removes the sessions whose media is the given one and closes the
    // client (a reference the caller owns, or none).
    void Release(GstRTSPClient* client, GstRTSPMedia* media);

    size_t maxClients;
    size_t maxMedias;
    GstRTSPSessionPool* pool;  // one reference
    std::mutex lock;
    // one reference each, taken when the client connects
    std::map<GstRTSPClient*, ST_CLIENT_T> clients;
    unsigned long closedClients;
    unsigned long closedMedias;
};

#endif
