// One RTSP client's connection, read and written by the server itself
// rather than by the library's watch. The library's watch reads header lines
// as long as bytes are waiting and keeps every one, so a peer that streams
// header lines holds the RTSP thread, which serves every client of the
// channel, and grows the program without bound. Here:
//   - each wake-up reads at most kReadBytes, and only once what was read
//     before is handled, so every other client and the feeding of the
//     viewers get their turn between two reads of a peer that never stops
//     sending; at most kRequestsPerWake requests are handled at one
//     wake-up, the rest of the read waits for the next;
//   - what is read is framed by CRtspRequestReader, whose bounds on a
//     request's head and body hold before anything is kept; a request beyond
//     them is answered (400 or 413) and the connection closed;
//   - complete requests and interleaved frames (a viewer's RTCP) go to the
//     library's client (gst_rtsp_client_handle_message), whose answers and
//     interleaved media come back through its send function into a queue of
//     ours, written as the socket takes them; once more than
//     kMaxPendingAnswers bytes of answers wait, no further request is handled
//     nor read until the peer takes them, so no more than the bound and one
//     answer ever wait. The library gives its streams no way to wait for a
//     connection of ours, so a viewer that stops reading loses the media
//     beyond kMaxPendingData bytes, and is seen to stall (StalledSinceMs) to
//     give way to others.
//   - RTSP-over-HTTP: a GET with a session cookie is answered and becomes
//     the tunnel's way out; the POST with the same cookie carries the
//     requests, base64 coded, into the GET's connection, and is read only
//     while the GET's answers are within the bound. When the POST goes (its
//     client opens a new one once its Content-Length is used up), the GET
//     takes a new POST with its cookie. Bytes on the GET's own socket are
//     no requests: they are dropped.
//   - a connection that refuses (400, 413, or 453 for want of room where
//     it holds no session) shuts its sending side once the answer is written, and reads and drops what
//     still comes for up to kLingerMs before it closes: closed with unread
//     input, the socket would send a reset that drops the answer on the way.
//     A peer that half-closes still gets the answers to what it sent.
//   - what a connection waits for, and what ends each of its states, is
//     decided in one place (EN_STATE_T, Waits, Advance). The poll reports a
//     reset or hang-up whether asked or not, on every pass until it is
//     taken: a connection that is not reading takes it at once and closes,
//     so that no event is left that nothing takes.
// Everything but the send function runs on the RTSP thread.
#ifndef STREAM_RTSPCONNECTION_H
#define STREAM_RTSPCONNECTION_H

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvtypes.h"
#include "rtsprequestreader.h"

class CRtspConnection
{
public:
    // Bytes read from a peer at one wake-up at most.
    static const size_t kReadBytes = 16384;
    // Requests (and interleaved frames) handled at one wake-up at most.
    static const size_t kRequestsPerWake = 16;
    // Bytes of answers queued for a peer above which its requests wait.
    static const size_t kMaxPendingAnswers = 65536;
    // How long a refusing connection reads and drops what its peer still
    // sends before it closes.
    static const u64 kLingerMs = 2000;
    // Bytes of interleaved media queued for a peer beyond which more is
    // dropped: about a second of a channel's stream.
    static const size_t kMaxPendingData = 1048576;

    // A connection that holds no session and has sent nothing for this
    // long is closed, as the library closes its idle control connections.
    static const u64 kIdleMs = 60000;

    // The connections of one channel's server (both listeners): for the
    // tunnels to find each other and for the server to close them all.
    struct ST_SET_T {
        std::set<CRtspConnection*> open;
        std::map<std::string, CRtspConnection*> tunnels;  // tunnels' GETs by their cookie
        unsigned long refused = 0;                        // requests refused for their size or form
    };

    // A client of `server` (made by its create_client) for the accepted
    // socket, served on `context` from now on. Null when it could not be
    // made (the socket is closed then).
    static CRtspConnection* Open(GstRTSPServer* server, GSocket* socket, const char* ip, int port,
                                 GMainContext* context, ST_SET_T* set, size_t maxBody);
    // The connection serving `client`, null when none (or closed).
    static CRtspConnection* Of(GstRTSPClient* client);

    // Closes the socket and lets go of the client as the library does when
    // its peer goes: the medias of its sessions stop, "closed" is emitted.
    // The object is freed (now, or once the wake-up under way returns).
    void Close();

    GstRTSPClient* GetClient() const { return client; }
    // The client whose requests this connection carries: a tunnel's POST
    // carries its GET's. Null when none.
    GstRTSPClient* GetTunnelClient() const { return tunnelOut != nullptr ? tunnelOut->client : nullptr; }
    // The answer under way refuses the client: no request is taken any more,
    // and the connection closes (as after any refusal) once it is written.
    void CloseAfterAnswer();
    // True while the client holds a session (a viewer's, or one being set up).
    bool HoldsSession() const;
    // Closes the connections of `set` that hold no session and have been
    // silent for kIdleMs. Once in a while, on the RTSP thread.
    static void CloseIdle(ST_SET_T* set, u64 nowMs);
    // Since when bytes have waited for the peer without any of them taken
    // (monotonic ms), 0 when nothing waits. Any thread.
    u64 StalledSinceMs();
    // Bytes of answers queued for the peer (not its media). Any thread.
    size_t PendingAnswerBytes();

    CRtspConnection(const CRtspConnection&) = delete;
    CRtspConnection& operator=(const CRtspConnection&) = delete;

private:
    // A connection is in one state at a time; each says what it waits for
    // (Waits) and what ends it (Advance, and the peer's end in ReadOnce).
    // In every state a reset of the peer closes the connection, with what
    // the peer left unread.
    enum EN_STATE_T {
        // Takes its own requests from its socket while those read are
        // handled and their answers are within the bound; else it is held
        // back and reads nothing until the peer takes its answers. Ends with
        // the peer's end (ENDED), a refusal (REFUSING), or a tunnel's head
        // (TUNNEL_GET, TUNNEL_POST); or closes when idle.
        STATE_READING,
        // A tunnel's GET: its requests come through its POST, its answers go
        // out here. Its socket is read only to see its end: what comes on it
        // is dropped. Ends as READING does.
        STATE_TUNNEL_GET,
        // A tunnel's POST: carries its GET's requests, read while its GET
        // takes them, else held back with it. Ends with the peer's end
        // (ENDED, which closes it at once: its GET takes the next POST), or
        // with its GET.
        STATE_TUNNEL_POST,
        // The peer sends nothing more: nothing is read, what it sent is
        // handled and answered, then the connection closes.
        STATE_ENDED,
        // No request is taken any more: the answers are written while what
        // comes is dropped, then LINGERING (FLUSHING at the peer's end).
        STATE_REFUSING,
        // No request is taken and nothing is read: the connection closes
        // once its answers are written.
        STATE_FLUSHING,
        // The sending side is shut: what comes is dropped until the peer's
        // end or kLingerMs, then the connection closes.
        STATE_LINGERING,
        STATE_CLOSED,
    };
    // What a connection waits for in its state.
    struct ST_WAIT_T {
        bool read;     // the socket's input (else only a reset or hang-up)
        bool write;    // room for what waits for the peer
        gint64 until;  // monotonic us of its deadline, -1 for none
    };
    struct ST_SOURCE_T;
    struct ST_CHUNK_T {
        std::string bytes;
        int channel;  // the interleaved channel of data, -1 for an answer
    };

    CRtspConnection(GstRTSPClient* client, GSocket* socket, GMainContext* context, ST_SET_T* set, size_t maxBody);
    ~CRtspConnection();

    static gboolean Dispatch(GSource* source, GSourceFunc, gpointer);
    static void Finalize(GSource* source);
    static gboolean SendMessages(GstRTSPClient* client, GstRTSPMessage* messages, guint count, gboolean close,
                                 gpointer data);

    void OnReady(GIOCondition condition);
    // What the connection waits for now, by its state.
    ST_WAIT_T Waits();
    // Ends the state when what ends it has come, once a wake-up's reads,
    // requests and writes are done. False when the connection is to close.
    bool Advance();
    // True in the states that take requests.
    bool TakesRequests() const;
    // No request is taken any more; the connection closes once its answers
    // are written.
    void Refuse();
    // With the lock held where other threads look (the send function).
    void SetState(EN_STATE_T next);
    // Reads once; false when the peer is gone.
    bool ReadOnce();
    // Frames and handles what `unread` holds of this connection's requests
    // (read here, or decoded from the tunnel's POST), within the bounds.
    void Process();
    // True while more answers wait than the bound.
    bool AnswersWaiting();
    // Shuts the sending side and drops the peer's input until it ends or
    // kLingerMs have passed.
    void Linger();
    // Makes `post` the way in of this tunnel's GET.
    void Pair(CRtspConnection* post);
    void Handle(CRtspRequestReader::ST_ITEM_T& item);
    void HandleRequest(CRtspRequestReader::ST_ITEM_T& item);
    void HandleHttp(CRtspRequestReader::ST_ITEM_T& item);
    // Bytes that follow the head of the tunnel's POST, base64 coded.
    void TakeTunnelled(const char* data, size_t length);
    void Answer(int status, const std::string& cseq);
    void Queue(std::string bytes, int channel, bool close);
    // Writes what the socket takes; the channels whose data left are added
    // to `sent`. False when the peer is gone. With the lock held.
    bool FlushLocked(std::vector<int>* sent);
    void NotifySent(const std::vector<int>& channels);
    void Watch();
    void Unlink();

    GstRTSPClient* client;  // one reference
    GSocket* socket;        // one reference
    GMainContext* context;
    ST_SET_T* set;
    GSource* source;
    gpointer fdTag;
    CRtspRequestReader reader;
    EN_STATE_T state;            // written on the RTSP thread, with the lock held
    std::atomic<bool> gone;      // the peer is gone: close at the next wake-up
    std::string unread;          // requests read, not handled yet
    gint64 lingerUntil;          // monotonic us
    CRtspConnection* tunnelIn;   // GET side: the POST that carries its requests
    CRtspConnection* tunnelOut;  // POST side: the GET its requests go to
    std::string cookie;          // a tunnel's GET: its cookie, for its POSTs, for its whole life
    gint base64State;
    guint base64Save;

    std::mutex lock;  // the queue below, also taken by the send function
    std::deque<ST_CHUNK_T> queue;
    size_t written;  // of the first chunk
    size_t answerBytes;
    size_t dataBytes;
    u64 progressMs;                // when the queue last moved (or began to wait)
    u64 heardMs;                   // when the peer last sent something (RTSP thread)
    bool closeAfterFlush;          // the library asked to close once its answer is written
    std::vector<int> sentPending;  // channels whose data left, to be told
};

#endif
