#include "rtspconnection.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "rtspclientlimit.h"
#include "sdklog.h"

namespace {

const char* const ORV_RTSP_CONNECTION_KEY = "orv-rtsp-connection";

// As the library's watch dates its messages.
void AppendDate(GString* text)
{
    char date[100];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    g_string_append_printf(text, "Date: %s\r\n", date);
}

// The payload of a message, from its body or its buffer.
std::string BodyOf(GstRTSPMessage* message)
{
    if (gst_rtsp_message_has_body_buffer(message)) {
        GstBuffer* buffer = nullptr;
        gst_rtsp_message_get_body_buffer(message, &buffer);
        std::string bytes(buffer != nullptr ? gst_buffer_get_size(buffer) : 0, '\0');
        if (!bytes.empty()) {
            gst_buffer_extract(buffer, 0, &bytes[0], bytes.size());
        }
        return bytes;
    }
    guint8* data = nullptr;
    guint size = 0;
    gst_rtsp_message_get_body(message, &data, &size);
    return std::string(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
}

// A message as the peer reads it: an interleaved frame, or a status or
// request line with the headers and the body.
std::string Serialize(GstRTSPMessage* message, int* channel)
{
    *channel = -1;
    if (message->type == GST_RTSP_MESSAGE_DATA) {
        guint8 id = 0;
        gst_rtsp_message_parse_data(message, &id);
        std::string body = BodyOf(message);
        std::string frame = {'$', static_cast<char>(id), static_cast<char>((body.size() >> 8) & 0xff),
                             static_cast<char>(body.size() & 0xff)};
        *channel = id;
        return frame + body;
    }
    GString* text = g_string_new(nullptr);
    switch (message->type) {
    case GST_RTSP_MESSAGE_RESPONSE:
        g_string_append_printf(text, "RTSP/%s %d %s\r\n", gst_rtsp_version_as_text(message->type_data.response.version),
                               message->type_data.response.code, message->type_data.response.reason);
        break;
    case GST_RTSP_MESSAGE_HTTP_RESPONSE:
        g_string_append_printf(text, "HTTP/%s %d %s\r\n", gst_rtsp_version_as_text(message->type_data.response.version),
                               message->type_data.response.code, message->type_data.response.reason);
        break;
    case GST_RTSP_MESSAGE_REQUEST:
        g_string_append_printf(text, "%s %s RTSP/%s\r\n", gst_rtsp_method_as_text(message->type_data.request.method),
                               message->type_data.request.uri,
                               gst_rtsp_version_as_text(message->type_data.request.version));
        break;
    default:
        g_string_free(text, TRUE);
        return std::string();
    }
    gchar* value = nullptr;
    if (gst_rtsp_message_get_header(message, GST_RTSP_HDR_DATE, &value, 0) != GST_RTSP_OK) {
        AppendDate(text);
    }
    gst_rtsp_message_append_headers(message, text);
    const std::string body = BodyOf(message);
    if (!body.empty() && gst_rtsp_message_get_header(message, GST_RTSP_HDR_CONTENT_LENGTH, &value, 0) != GST_RTSP_OK) {
        g_string_append_printf(text, "Content-Length: %u\r\n", static_cast<unsigned>(body.size()));
    }
    g_string_append(text, "\r\n");
    std::string bytes(text->str, text->len);
    g_string_free(text, TRUE);
    return bytes + body;
}

// As the library does when a client's connection goes: the medias of its
// sessions that stream over the connection, or that stop when their viewer
// leaves, are stopped and leave the session.
GstRTSPFilterResult StopSessionMedia(GstRTSPSession*, GstRTSPSessionMedia* sessionMedia, gpointer data)
{
    gboolean* closed = static_cast<gboolean*>(data);
    GstRTSPMedia* media = gst_rtsp_session_media_get_media(sessionMedia);
    bool allUdp = true;
    const guint streams = media != nullptr ? gst_rtsp_media_n_streams(media) : 0;
    for (guint i = 0; i < streams; i++) {
        GstRTSPStreamTransport* transport = gst_rtsp_session_media_get_transport(sessionMedia, i);
        const GstRTSPTransport* rtsp =
            transport != nullptr ? gst_rtsp_stream_transport_get_transport(transport) : nullptr;
        if (rtsp != nullptr && rtsp->lower_transport != GST_RTSP_LOWER_TRANS_UDP &&
            rtsp->lower_transport != GST_RTSP_LOWER_TRANS_UDP_MCAST) {
            allUdp = false;
            break;
        }
    }
    if (!allUdp || media == nullptr || gst_rtsp_media_is_stop_on_disconnect(media)) {
        gst_rtsp_session_media_set_state(sessionMedia, GST_STATE_NULL);
        return GST_RTSP_FILTER_REMOVE;
    }
    *closed = FALSE;
    return GST_RTSP_FILTER_KEEP;
}

GstRTSPFilterResult LeaveSession(GstRTSPClient*, GstRTSPSession* session, gpointer data)
{
    gst_rtsp_session_filter(session, StopSessionMedia, data);
    return *static_cast<gboolean*>(data) ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

}  // namespace

struct CRtspConnection::ST_SOURCE_T {
    GSource source;
    CRtspConnection* owner;
};

CRtspConnection* CRtspConnection::Open(GstRTSPServer* server, GSocket* socket, const char* ip, int port,
                                       GMainContext* context, ST_SET_T* set, size_t maxBody)
{
    GstRTSPServerClass* klass = GST_RTSP_SERVER_GET_CLASS(server);
    GstRTSPClient* client = klass->create_client != nullptr ? klass->create_client(server) : nullptr;
    GstRTSPConnection* connection = nullptr;
    if (client == nullptr || gst_rtsp_connection_create_from_socket(socket, ip, static_cast<guint16>(port), nullptr,
                                                                    &connection) != GST_RTSP_OK) {
        ORV_LOGE("RTSP client %s:%d not taken", ip, port);
        if (client != nullptr) {
            g_object_unref(client);
        }
        g_socket_close(socket, nullptr);
        return nullptr;
    }
    if (!gst_rtsp_client_set_connection(client, connection)) {
        ORV_LOGE("RTSP client %s:%d not taken", ip, port);
        gst_rtsp_connection_free(connection);
        g_object_unref(client);
        g_socket_close(socket, nullptr);
        return nullptr;
    }
    CRtspConnection* self = new CRtspConnection(client, socket, context, set, maxBody);
    g_object_set_data(G_OBJECT(client), ORV_RTSP_CONNECTION_KEY, self);
    gst_rtsp_client_set_send_messages_func(client, SendMessages, self, nullptr);
    // as the library's own accept announces its clients
    g_signal_emit_by_name(server, "client-connected", client);
    return self;
}

CRtspConnection* CRtspConnection::Of(GstRTSPClient* client)
{
    return static_cast<CRtspConnection*>(g_object_get_data(G_OBJECT(client), ORV_RTSP_CONNECTION_KEY));
}

CRtspConnection::CRtspConnection(GstRTSPClient* rtspClient, GSocket* peer, GMainContext* mainContext,
                                 ST_SET_T* connections, size_t maxBody)
    : client(rtspClient),
      socket(G_SOCKET(g_object_ref(peer))),
      context(mainContext),
      set(connections),
      source(nullptr),
      fdTag(nullptr),
      reader(maxBody),
      state(STATE_READING),
      gone(false),
      lingerUntil(0),
      tunnelIn(nullptr),
      tunnelOut(nullptr),
      base64State(0),
      base64Save(0),
      written(0),
      answerBytes(0),
      dataBytes(0),
      progressMs(0),
      heardMs(CRtspClientLimit::NowMs()),
      closeAfterFlush(false)
{
    static GSourceFuncs funcs = {nullptr, nullptr, Dispatch, Finalize, nullptr, nullptr};
    source = g_source_new(&funcs, sizeof(ST_SOURCE_T));
    reinterpret_cast<ST_SOURCE_T*>(source)->owner = this;
    fdTag =
        g_source_add_unix_fd(source, g_socket_get_fd(socket), static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_attach(source, context);
    set->open.insert(this);
}

CRtspConnection::~CRtspConnection()
{
    g_object_unref(socket);
    g_object_unref(client);
}

void CRtspConnection::Finalize(GSource* source)
{
    delete reinterpret_cast<ST_SOURCE_T*>(source)->owner;
}

gboolean CRtspConnection::Dispatch(GSource* source, GSourceFunc, gpointer)
{
    ST_SOURCE_T* own = reinterpret_cast<ST_SOURCE_T*>(source);
    g_source_set_ready_time(source, -1);
    own->owner->OnReady(g_source_query_unix_fd(source, own->owner->fdTag));
    return G_SOURCE_CONTINUE;
}

void CRtspConnection::OnReady(GIOCondition condition)
{
    if (state == STATE_CLOSED) {
        return;
    }
    // closed behind our back (the library's own close): nothing of the
    // socket is read, its descriptor may be another's by now
    if (gone || gst_rtsp_connection_get_read_socket(gst_rtsp_client_get_connection(client)) == nullptr) {
        Close();
        return;
    }
    std::vector<int> sent;
    {
        std::lock_guard<std::mutex> guard(lock);
        sent.swap(sentPending);
        if (!FlushLocked(&sent)) {
            gone = true;
        }
    }
    NotifySent(sent);
    if (!gone && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0) {
        if (Waits().read) {
            if (!ReadOnce()) {
                gone = true;
            }
        } else if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
            // a reset (or hang-up) while nothing is read: the poll reports
            // it on every pass until it is taken, so it is taken here
            gone = true;
        }
    }
    if (!gone) {
        // what waited for its turn, or for the answers before it to leave
        Process();
    }
    if (state == STATE_CLOSED) {
        return;
    }
    if (gone || !Advance()) {
        Close();
        return;
    }
    Watch();
    if (tunnelIn != nullptr) {
        tunnelIn->Watch();  // the POST reads again once the GET's answers left
    }
}

bool CRtspConnection::AnswersWaiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return answerBytes > kMaxPendingAnswers;
}

CRtspConnection::ST_WAIT_T CRtspConnection::Waits()
{
    ST_WAIT_T wait = {false, false, -1};
    {
        std::lock_guard<std::mutex> guard(lock);
        wait.write = !queue.empty();
    }
    switch (state) {
    case STATE_READING:
        // held back while what was read waits for its turn, or its answers
        // for the peer
        wait.read = unread.empty() && !AnswersWaiting();
        break;
    case STATE_TUNNEL_POST:
        // held back with its GET; once the GET takes no requests, what
        // comes is dropped
        wait.read = tunnelOut != nullptr &&
                    (!tunnelOut->TakesRequests() || (tunnelOut->unread.empty() && !tunnelOut->AnswersWaiting()));
        break;
    case STATE_TUNNEL_GET:
    case STATE_REFUSING:
        wait.read = true;  // what comes is dropped; the peer's end is seen
        break;
    case STATE_LINGERING:
        wait.read = true;
        wait.until = lingerUntil;
        break;
    case STATE_ENDED:
    case STATE_FLUSHING:
    case STATE_CLOSED:
        break;
    }
    return wait;
}

bool CRtspConnection::Advance()
{
    bool flushed;
    bool answered;
    bool closeAsked;
    {
        std::lock_guard<std::mutex> guard(lock);
        flushed = queue.empty();
        answered = answerBytes == 0;
        closeAsked = closeAfterFlush;
    }
    if (closeAsked) {
        Refuse();
    }
    if (!TakesRequests()) {
        unread.clear();
    }
    switch (state) {
    case STATE_REFUSING:
        if (flushed) {
            Linger();
        }
        return true;
    case STATE_LINGERING:
        return g_get_monotonic_time() < lingerUntil;
    case STATE_ENDED:
        // a peer that half-closed has its answers: nothing more is to come
        return !answered || !unread.empty();
    case STATE_FLUSHING:
        return !answered;
    case STATE_READING:
    case STATE_TUNNEL_GET:
    case STATE_TUNNEL_POST:
    case STATE_CLOSED:
        break;
    }
    return true;
}

bool CRtspConnection::TakesRequests() const
{
    return state == STATE_READING || state == STATE_TUNNEL_GET || state == STATE_ENDED;
}

void CRtspConnection::Refuse()
{
    switch (state) {
    case STATE_READING:
    case STATE_TUNNEL_GET:
    case STATE_TUNNEL_POST:
        SetState(STATE_REFUSING);
        break;
    case STATE_ENDED:
        SetState(STATE_FLUSHING);
        break;
    case STATE_REFUSING:
    case STATE_FLUSHING:
    case STATE_LINGERING:
    case STATE_CLOSED:
        break;
    }
}

void CRtspConnection::SetState(EN_STATE_T next)
{
    std::lock_guard<std::mutex> guard(lock);
    state = next;
}

bool CRtspConnection::ReadOnce()
{
    char data[kReadBytes];
    GError* error = nullptr;
    const gssize n = g_socket_receive_with_blocking(socket, data, sizeof(data), FALSE, nullptr, &error);
    if (n < 0) {
        const bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
        g_error_free(error);
        return wouldBlock;
    }
    if (n == 0) {
        // the peer's end: nothing more is read in any state
        switch (state) {
        case STATE_LINGERING:
            return false;
        case STATE_REFUSING:
            SetState(STATE_FLUSHING);
            break;
        default:
            SetState(STATE_ENDED);
            break;
        }
        return true;
    }
    heardMs = CRtspClientLimit::NowMs();
    if (state == STATE_TUNNEL_POST) {
        TakeTunnelled(data, static_cast<size_t>(n));
    } else if (state == STATE_READING) {
        unread.append(data, static_cast<size_t>(n));
    }
    // else: after a refusal, or on a tunnel's GET, nothing more is taken
    return true;
}

void CRtspConnection::Process()
{
    size_t at = 0;
    size_t handled = 0;
    while (at < unread.size() && handled < kRequestsPerWake && TakesRequests() && !AnswersWaiting()) {
        at += reader.Take(unread.data() + at, unread.size() - at);
        if (!reader.Ready()) {
            if (reader.Stopped()) {
                break;
            }
            continue;
        }
        CRtspRequestReader::ST_ITEM_T item = reader.Next();
        handled++;
        const EN_STATE_T before = state;
        Handle(item);
        if (state == STATE_TUNNEL_POST) {
            // a POST, just paired: its first coded bytes came with its head
            const std::string coded = unread.substr(at);
            unread.clear();
            TakeTunnelled(coded.data(), coded.size());
            return;
        }
        if (state == STATE_TUNNEL_GET && before != STATE_TUNNEL_GET) {
            // a tunnel's GET, just made: what came with its head is no
            // request, as nothing that comes on its socket later is
            unread.clear();
            reader.Restart();
            return;
        }
    }
    unread.erase(0, at);
    if (!TakesRequests()) {
        unread.clear();
    } else if (!unread.empty() && handled == kRequestsPerWake && !AnswersWaiting()) {
        // the rest at the next wake-up, once the other clients had their turn
        g_source_set_ready_time(source, 0);
    }
}

void CRtspConnection::Handle(CRtspRequestReader::ST_ITEM_T& item)
{
    switch (item.type) {
    case CRtspRequestReader::ITEM_REFUSED:
        Refuse();
        set->refused++;
        Answer(item.status, item.cseq);
        break;
    case CRtspRequestReader::ITEM_DATA: {
        // the library takes the payload with a NUL byte after it
        GstRTSPMessage message = {};
        gst_rtsp_message_init_data(&message, static_cast<guint8>(item.channel));
        item.body.push_back('\0');
        gst_rtsp_message_set_body(&message, reinterpret_cast<const guint8*>(item.body.data()), item.body.size());
        gst_rtsp_client_handle_message(client, &message);
        gst_rtsp_message_unset(&message);
        break;
    }
    case CRtspRequestReader::ITEM_REQUEST:
        if (item.IsHttp() && !cookie.empty()) {
            // inside a tunnel only RTSP is spoken
            Refuse();
            set->refused++;
            Answer(400, item.cseq);
        } else if (item.IsHttp()) {
            HandleHttp(item);
        } else {
            HandleRequest(item);
        }
        break;
    case CRtspRequestReader::ITEM_NONE:
        break;
    }
}

void CRtspConnection::HandleRequest(CRtspRequestReader::ST_ITEM_T& item)
{
    GstRTSPMessage message = {};
    // an unknown method is the library's to answer (501)
    gst_rtsp_message_init_request(&message, gst_rtsp_find_method(item.method.c_str()), item.uri.c_str());
    if (item.version == "RTSP/1.0") {
        message.type_data.request.version = GST_RTSP_VERSION_1_0;
    } else if (item.version == "RTSP/2.0") {
        message.type_data.request.version = GST_RTSP_VERSION_2_0;
    } else {
        message.type_data.request.version = GST_RTSP_VERSION_INVALID;
    }
    for (const auto& header : item.headers) {
        gst_rtsp_message_add_header_by_name(&message, header.first.c_str(), header.second.c_str());
    }
    if (!item.body.empty()) {
        // with the NUL byte after it, as the library reads a body
        item.body.push_back('\0');
        gst_rtsp_message_set_body(&message, reinterpret_cast<const guint8*>(item.body.data()), item.body.size());
    }
    gst_rtsp_client_handle_message(client, &message);
    gst_rtsp_message_unset(&message);
}

void CRtspConnection::HandleHttp(CRtspRequestReader::ST_ITEM_T& item)
{
    const std::string* value = item.Find("x-sessioncookie");
    if (value == nullptr || value->empty()) {
        Refuse();
        Queue("HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n", -1, true);
        return;
    }
    if (item.method == "GET" && set->tunnels.count(*value) == 0) {
        cookie = *value;
        set->tunnels[cookie] = this;
        SetState(STATE_TUNNEL_GET);
        std::string reply =
            "HTTP/1.0 200 OK\r\nServer: GStreamer RTSP Server\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nPragma: no-cache\r\n";
        GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
        if (local != nullptr && G_IS_INET_SOCKET_ADDRESS(local)) {
            gchar* ip = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
            reply += std::string("x-server-ip-address: ") + ip + "\r\n";
            g_free(ip);
        }
        if (local != nullptr) {
            g_object_unref(local);
        }
        Queue(reply + "Content-Type: application/x-rtsp-tunnelled\r\n\r\n", -1, false);
        return;
    }
    // the GET keeps its cookie while it lives: a POST that goes (its
    // Content-Length used up) is followed by a new one
    auto found = set->tunnels.find(*value);
    if (item.method == "POST" && found != set->tunnels.end() && found->second->tunnelIn == nullptr &&
        found->second->state == STATE_TUNNEL_GET) {
        found->second->Pair(this);
        return;
    }
    Refuse();
    Queue("HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n", -1, true);
}

void CRtspConnection::Pair(CRtspConnection* post)
{
    post->tunnelOut = this;
    post->SetState(STATE_TUNNEL_POST);
    tunnelIn = post;
    // what an earlier POST left unfinished is no part of the new one's stream
    reader.Restart();
    unread.clear();
}

void CRtspConnection::TakeTunnelled(const char* data, size_t length)
{
    CRtspConnection* out = tunnelOut;
    if (out == nullptr || !out->TakesRequests() || length == 0) {
        return;  // dropped: the GET takes no requests any more
    }
    std::string decoded((length / 4 + 1) * 3 + 3, '\0');
    const gsize n =
        g_base64_decode_step(data, length, reinterpret_cast<guchar*>(&decoded[0]), &base64State, &base64Save);
    out->unread.append(decoded.data(), n);
    out->Process();
    out->Watch();
}

void CRtspConnection::CloseAfterAnswer()
{
    Refuse();
}

bool CRtspConnection::HoldsSession() const
{
    GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
    const bool holds = sessions != nullptr;
    g_list_free_full(sessions, g_object_unref);
    return holds;
}

void CRtspConnection::Linger()
{
    SetState(STATE_LINGERING);
    unread.clear();
    lingerUntil = g_get_monotonic_time() + static_cast<gint64>(kLingerMs) * 1000;
    g_socket_shutdown(socket, FALSE, TRUE, nullptr);
}

void CRtspConnection::Answer(int status, const std::string& cseq)
{
    GstRTSPMessage message = {};
    gst_rtsp_message_init_response(&message, static_cast<GstRTSPStatusCode>(status),
                                   gst_rtsp_status_as_text(static_cast<GstRTSPStatusCode>(status)), nullptr);
    if (!cseq.empty()) {
        gst_rtsp_message_add_header(&message, GST_RTSP_HDR_CSEQ, cseq.c_str());
    }
    gst_rtsp_message_add_header(&message, GST_RTSP_HDR_CONNECTION, "close");
    int channel = -1;
    Queue(Serialize(&message, &channel), -1, true);
    gst_rtsp_message_unset(&message);
}

void CRtspConnection::Queue(std::string bytes, int channel, bool close)
{
    std::vector<int> sent;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (state == STATE_LINGERING || state == STATE_CLOSED) {
            return;
        }
        if (channel >= 0 && dataBytes + bytes.size() > kMaxPendingData) {
            // a viewer that does not read: its stream goes on without it,
            // as if sent
            sentPending.push_back(channel);
        } else {
            if (queue.empty()) {
                progressMs = CRtspClientLimit::NowMs();
            }
            (channel < 0 ? answerBytes : dataBytes) += bytes.size();
            queue.push_back({std::move(bytes), channel});
        }
        closeAfterFlush = closeAfterFlush || close;
        if (!FlushLocked(&sent)) {
            gone = true;
        }
        sentPending.insert(sentPending.end(), sent.begin(), sent.end());
        // the RTSP thread tells the streams what left, and closes when
        // asked. Still under the lock: Close takes it once no sender can be
        // in here any more, so a sender's last touch of this object is
        // ordered before the object is freed, in a way the thread checker
        // sees too (the library's send lock it does not see).
        g_source_set_ready_time(source, 0);
    }
}

bool CRtspConnection::FlushLocked(std::vector<int>* sent)
{
    while (!queue.empty()) {
        ST_CHUNK_T& chunk = queue.front();
        if (written < chunk.bytes.size()) {
            GError* error = nullptr;
            const gssize n = g_socket_send_with_blocking(socket, chunk.bytes.data() + written,
                                                         chunk.bytes.size() - written, FALSE, nullptr, &error);
            if (n < 0) {
                const bool wouldBlock = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
                g_error_free(error);
                return wouldBlock;
            }
            written += static_cast<size_t>(n);
            if (n > 0) {
                progressMs = CRtspClientLimit::NowMs();
            }
            if (written < chunk.bytes.size()) {
                return true;
            }
        }
        if (chunk.channel >= 0) {
            sent->push_back(chunk.channel);
            dataBytes -= chunk.bytes.size();
        } else {
            answerBytes -= chunk.bytes.size();
        }
        queue.pop_front();
        written = 0;
    }
    return true;
}

void CRtspConnection::CloseIdle(ST_SET_T* set, u64 now)
{
    std::vector<CRtspConnection*> idle;
    for (CRtspConnection* connection : set->open) {
        // a tunnel's GET is heard through its POST
        const u64 heard =
            std::max(connection->heardMs, connection->tunnelIn != nullptr ? connection->tunnelIn->heardMs : 0);
        if (now < heard + kIdleMs || connection->tunnelOut != nullptr) {
            continue;
        }
        if (!connection->HoldsSession()) {
            idle.push_back(connection);
        }
    }
    for (CRtspConnection* connection : idle) {
        connection->Close();
    }
}

u64 CRtspConnection::StalledSinceMs()
{
    std::lock_guard<std::mutex> guard(lock);
    return queue.empty() ? 0 : progressMs;
}

size_t CRtspConnection::PendingAnswerBytes()
{
    std::lock_guard<std::mutex> guard(lock);
    return answerBytes;
}

void CRtspConnection::NotifySent(const std::vector<int>& channels)
{
    for (int channel : channels) {
        if (state == STATE_CLOSED) {
            return;
        }
        GstRTSPStreamTransport* transport = gst_rtsp_client_get_stream_transport(client, static_cast<guint8>(channel));
        if (transport != nullptr) {
            gst_rtsp_stream_transport_message_sent(transport);
        }
    }
}

void CRtspConnection::Watch()
{
    if (state == STATE_CLOSED) {
        return;
    }
    const ST_WAIT_T wait = Waits();
    int events = G_IO_ERR | G_IO_HUP;
    if (wait.write) {
        events |= G_IO_OUT;
    }
    if (wait.read) {
        events |= G_IO_IN;
    }
    g_source_modify_unix_fd(source, fdTag, static_cast<GIOCondition>(events));
    if (wait.until >= 0) {
        g_source_set_ready_time(source, wait.until);
    }
}

gboolean CRtspConnection::SendMessages(GstRTSPClient* client, GstRTSPMessage* messages, guint count, gboolean close,
                                       gpointer)
{
    // found by its client: the library hands this function the data of the
    // single-message send function instead of its own
    CRtspConnection* self = Of(client);
    if (self == nullptr) {
        return TRUE;
    }
    std::string bytes;
    int channel = -1;
    for (guint i = 0; i < count; i++) {
        int id = -1;
        bytes += Serialize(&messages[i], &id);
        channel = id >= 0 ? id : channel;
    }
    self->Queue(std::move(bytes), channel, close != FALSE);
    return TRUE;
}

void CRtspConnection::Unlink()
{
    set->open.erase(this);
    auto own = set->tunnels.find(cookie);
    if (!cookie.empty() && own != set->tunnels.end() && own->second == this) {
        set->tunnels.erase(own);
    }
    if (tunnelOut != nullptr) {
        // a POST: its GET, still registered, takes the next one
        tunnelOut->tunnelIn = nullptr;
        tunnelOut = nullptr;
    }
    if (tunnelIn != nullptr) {
        CRtspConnection* in = tunnelIn;
        tunnelIn = nullptr;
        in->tunnelOut = nullptr;
        in->gone = true;  // the tunnel's requests have nowhere to go
        g_source_set_ready_time(in->source, 0);
    }
}

void CRtspConnection::Close()
{
    if (state == STATE_CLOSED) {
        return;
    }
    SetState(STATE_CLOSED);
    Unlink();
    // from here on no stream sends through this connection
    gst_rtsp_client_set_send_messages_func(client, nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        queue.clear();
        sentPending.clear();
    }
    g_object_set_data(G_OBJECT(client), ORV_RTSP_CONNECTION_KEY, nullptr);
    g_source_destroy(source);
    gst_rtsp_client_close(client);
    g_socket_close(socket, nullptr);
    gboolean closed = TRUE;
    gst_rtsp_client_session_filter(client, LeaveSession, &closed);
    if (closed) {
        g_signal_emit_by_name(client, "closed");
    }
    // frees this, now or once the wake-up under way returns
    g_source_unref(source);
}
