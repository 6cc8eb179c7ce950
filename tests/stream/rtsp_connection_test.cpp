// A client's connection as the RTSP server serves it: answers sent from
// other threads (as the media's threads send their interleaved packets)
// beside the requests the RTSP thread reads and answers, all reaching the
// peer whole and in the order each thread sent them; and the connection
// closed on the RTSP thread while they send. The answers a peer leaves
// unread stay within the bound, on a connection of its own and through a
// tunnel; a tunnel pairs again when its POST goes; refused and half-closed
// peers read their answers; a viewer's interleaved RTCP reaches its session;
// a peer that resets, in whatever state its connection is, is closed and
// leaves the RTSP thread at rest.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "rtspconnection.h"

// GLib's quark table, made when the library loads, is left behind each time
// it grows (readers may still hold it): the leak checker is told to leave
// out what libraries allocate while they load, and takes whole call stacks
// to see where that was.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

namespace {

const int kThreads = 4;
const int kAnswers = 300;
const size_t kRequests = 50;

// A connected pair on loopback: the server's side as a GSocket, the peer's
// as a descriptor. `buffer` (bytes, 0 for the system's) bounds the socket
// buffers of both ends, so that what the peer leaves unread waits in the
// server's queue rather than in the kernel's.
bool Connect(GSocket** server, int* peer, int buffer = 0)
{
    int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listening, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listening, 1) != 0 ||
        getsockname(listening, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listening);
        return false;
    }
    *peer = socket(AF_INET, SOCK_STREAM, 0);
    if (buffer > 0) {
        setsockopt(*peer, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(*peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    }
    if (connect(*peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(listening);
        return false;
    }
    int fd = accept(listening, nullptr, nullptr);
    close(listening);
    if (fd >= 0 && buffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    }
    *server = fd >= 0 ? g_socket_new_from_fd(fd, nullptr) : nullptr;
    return *server != nullptr;
}

// The RTSP thread: its context, iterated until stopped.
class CRtspThread
{
public:
    CRtspThread() : m_Context(g_main_context_new())
    {
        m_Thread = std::thread([this] {
            g_main_context_push_thread_default(m_Context);
            while (!m_Stop) {
                g_main_context_iteration(m_Context, TRUE);
                m_Wakes++;
            }
            g_main_context_pop_thread_default(m_Context);
        });
    }
    ~CRtspThread()
    {
        m_Stop = true;
        g_main_context_wakeup(m_Context);
        m_Thread.join();
        g_main_context_unref(m_Context);
    }
    GMainContext* Context() const { return m_Context; }
    // How often the thread woke (each pass of its loop) so far.
    unsigned long Wakes() const { return m_Wakes; }
    // Runs `work` on the thread and waits for it. The call is handed over
    // under a lock of our own too: GLib's own locks are futexes the thread
    // checker does not see. It is held until the call is handed over (all
    // GLib allocates for it is in then), and it is static: the thread takes
    // it before it reads anything of the call.
    void Run(std::function<void()> work)
    {
        std::atomic<bool> done{false};
        struct ST_CALL_T {
            std::function<void()>* work;
            std::atomic<bool>* done;
        } call = {&work, &done};
        std::unique_lock<std::mutex> handing(s_Handover);
        g_main_context_invoke(
            m_Context,
            [](gpointer data) -> gboolean {
                {
                    std::lock_guard<std::mutex> lock(s_Handover);
                }
                ST_CALL_T* c = static_cast<ST_CALL_T*>(data);
                (*c->work)();
                c->done->store(true);
                return G_SOURCE_REMOVE;
            },
            &call);
        handing.unlock();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    GMainContext* m_Context;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned long> m_Wakes{0};
    static std::mutex s_Handover;
};

std::mutex CRtspThread::s_Handover;

// The values of a header in each answer of `text`, in order.
std::vector<std::string> HeaderValues(const std::string& text, const std::string& name)
{
    std::vector<std::string> values;
    for (size_t at = text.find(name + ": "); at != std::string::npos; at = text.find(name + ": ", at + 1)) {
        const size_t from = at + name.size() + 2;
        values.push_back(text.substr(from, text.find("\r\n", from) - from));
    }
    return values;
}

// The number of whole answers at the start of `text`: each a head and the
// body its Content-Length gives.
size_t WholeAnswers(const std::string& text)
{
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            return count;
        }
        const std::vector<std::string> length = HeaderValues(text.substr(at, end + 2 - at), "Content-Length");
        const size_t next = end + 4 + (length.empty() ? 0 : std::stoul(length[0]));
        if (next > text.size()) {
            return count;
        }
        at = next;
        count++;
    }
}

// An answer of the library to an OPTIONS request is under this size.
const size_t kOneAnswer = 1024;
// Socket buffers small enough that unread answers wait in the server's queue.
const int kSmallBuffer = 4096;

std::string Options(int cseq)
{
    return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
}

// Requests as a tunnel's POST carries them: base64 coded. Line ends between
// requests are skipped, so one is added until the piece codes without
// padding and the next piece goes on the same stream.
std::string Coded(std::string plain)
{
    while (plain.size() % 3 != 0) {
        plain += "\n";
    }
    gchar* coded = g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size());
    std::string text(coded);
    g_free(coded);
    return text;
}

std::string TunnelHead(const char* method, const std::string& cookie)
{
    return std::string(method) + " /live HTTP/1.0\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n";
}

bool SendAll(int fd, const std::string& bytes)
{
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads from `fd` into `in` until `done` says so, the peer's end or `seconds`
// have passed; false unless done.
bool ReadUntil(int fd, std::string* in, const std::function<bool(const std::string&)>& done, int seconds = 30)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done(*in)) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            return done(*in);
        }
        in->append(buf, n);
    }
    return true;
}

// What the peer reads up to the connection's end (or a reset), within
// `seconds`; `ended` tells whether the end came.
std::string ReadToEnd(int fd, bool* ended, int seconds = 30)
{
    std::string in;
    *ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            *ended = true;
            break;
        }
        in.append(buf, n);
    }
    return in;
}

std::vector<std::string> Numbers(int from, int to)
{
    std::vector<std::string> numbers;
    for (int i = from; i <= to; i++) {
        numbers.push_back(std::to_string(i));
    }
    return numbers;
}

// A server's connections on an RTSP thread of their own, as the channel's
// server serves them; closed at the end.
class CServed
{
public:
    CServed() : m_Server(gst_rtsp_server_new()) {}
    ~CServed()
    {
        m_Rtsp.Run([this] {
            while (!m_Set.open.empty()) {
                (*m_Set.open.begin())->Close();
            }
        });
        for (int fd : m_Peers) {
            close(fd);
        }
        g_object_unref(m_Server);
    }
    // A connection of the server and its peer's descriptor; null when none.
    CRtspConnection* Open(int* peer, int buffer = 0)
    {
        GSocket* socket = nullptr;
        if (!Connect(&socket, peer, buffer)) {
            return nullptr;
        }
        m_Peers.push_back(*peer);
        CRtspConnection* connection = nullptr;
        m_Rtsp.Run([&] {
            connection = CRtspConnection::Open(m_Server, socket, "127.0.0.1", 1, m_Rtsp.Context(), &m_Set, 4096);
        });
        g_object_unref(socket);
        return connection;
    }
    // The connections still open (the RTSP thread's view).
    size_t CountOpen()
    {
        size_t count = 0;
        m_Rtsp.Run([&] { count = m_Set.open.size(); });
        return count;
    }
    // The peer resets its end: the server sees its connection reset.
    void Reset(int peer)
    {
        const linger now = {1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
        close(peer);
        m_Peers.erase(std::remove(m_Peers.begin(), m_Peers.end(), peer), m_Peers.end());
    }
    GstRTSPServer* Server() const { return m_Server; }
    CRtspThread& Rtsp() { return m_Rtsp; }

private:
    CRtspThread m_Rtsp;
    GstRTSPServer* m_Server;
    CRtspConnection::ST_SET_T m_Set;
    std::vector<int> m_Peers;
};

}  // namespace

TEST(RtspConnectionTest, AnswersFromEveryThreadReachThePeerWholeAndInOrder)
{
    gst_init(nullptr, nullptr);
    CRtspThread rtsp;
    GstRTSPServer* server = gst_rtsp_server_new();
    GSocket* socket = nullptr;
    int peer = -1;
    ASSERT_TRUE(Connect(&socket, &peer));
    CRtspConnection::ST_SET_T set;
    CRtspConnection* connection = nullptr;
    rtsp.Run([&] { connection = CRtspConnection::Open(server, socket, "127.0.0.1", 1, rtsp.Context(), &set, 4096); });
    ASSERT_NE(nullptr, connection);
    GstRTSPClient* client = GST_RTSP_CLIENT(g_object_ref(connection->GetClient()));

    // the peer asks meanwhile: the RTSP thread reads and answers
    std::string requests;
    for (size_t i = 0; i < kRequests; i++) {
        requests += "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: " + std::to_string(1000 + i) + "\r\n\r\n";
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; t++) {
        senders.emplace_back([client, t] {
            for (int i = 0; i < kAnswers; i++) {
                GstRTSPMessage message = {};
                gst_rtsp_message_init_response(&message, GST_RTSP_STS_OK, "OK", nullptr);
                gst_rtsp_message_add_header_by_name(&message, "X-Sender",
                                                    (std::to_string(t) + " " + std::to_string(i)).c_str());
                gst_rtsp_message_set_body(&message, reinterpret_cast<const guint8*>("v=0\r\n"), 5);
                gst_rtsp_client_send_message(client, nullptr, &message);
                gst_rtsp_message_unset(&message);
            }
        });
    }
    ASSERT_EQ((ssize_t)requests.size(), send(peer, requests.data(), requests.size(), MSG_NOSIGNAL));

    // everything the peer gets, until every answer is in whole: the
    // senders' and the RTSP thread's to the requests
    std::string in;
    const size_t expected = kThreads * kAnswers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (WholeAnswers(in) < expected + kRequests && std::chrono::steady_clock::now() < until) {
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[65536];
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) {
                break;
            }
            in.append(buf, n);
        }
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    std::map<int, int> next;
    for (const std::string& value : HeaderValues(in, "X-Sender")) {
        const int t = std::stoi(value.substr(0, value.find(' ')));
        const int i = std::stoi(value.substr(value.find(' ') + 1));
        EXPECT_EQ(next[t], i) << "sender " << t;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(kAnswers, next[t]) << "sender " << t;
    }
    // each answer whole: its status line, its headers, its body
    EXPECT_EQ(expected, HeaderValues(in, "Content-Length").size());
    std::vector<std::string> cseqs = HeaderValues(in, "CSeq");
    std::vector<std::string> asked;
    for (size_t i = 0; i < kRequests; i++) {
        asked.push_back(std::to_string(1000 + i));
    }
    EXPECT_EQ(asked, cseqs);

    // closed on the RTSP thread while answers are sent from elsewhere
    std::atomic<bool> sending{true};
    std::thread late([client, &sending] {
        while (sending) {
            GstRTSPMessage message = {};
            gst_rtsp_message_init_response(&message, GST_RTSP_STS_OK, "OK", nullptr);
            gst_rtsp_client_send_message(client, nullptr, &message);
            gst_rtsp_message_unset(&message);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int closedSignals = 0;
    g_signal_connect(client, "closed", G_CALLBACK(+[](GstRTSPClient*, gpointer count) { ++*static_cast<int*>(count); }),
                     &closedSignals);
    rtsp.Run([&] { connection->Close(); });
    sending = false;
    late.join();
    EXPECT_EQ(1, closedSignals) << "the library's client is told once that its peer went";
    // the connection is freed with its reference: ours is the last
    EXPECT_EQ(1u, G_OBJECT(client)->ref_count);
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(0, n) << "the peer sees the connection end";
    close(peer);
    g_object_unref(client);
    g_object_unref(socket);
    g_object_unref(server);
}

// A peer that sends requests without reading the answers, on a connection
// of its own or through a tunnel whose GET it never reads: no more than the
// bound and one answer wait for it (the rest of what it sent waits unread),
// and once it reads, every request is answered in order.
TEST(RtspConnectionTest, AnswersWaitingForThePeerStayWithinTheBound)
{
    gst_init(nullptr, nullptr);
    const int kFlood = 4000;
    std::string plain;
    for (int i = 1; i <= kFlood; i++) {
        plain += Options(i);
    }
    const struct {
        const char* name;
        bool tunnel;
    } cases[] = {
        {"a connection's own requests", false},
        {"a tunnel's requests, through its POST", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServed served;
        int out = -1;
        CRtspConnection* way = served.Open(&out, kSmallBuffer);
        ASSERT_NE(nullptr, way);
        int in = out;
        std::string bytes = plain;
        std::string answers;
        if (c.tunnel) {
            ASSERT_TRUE(SendAll(out, TunnelHead("GET", "flood")));
            ASSERT_TRUE(ReadUntil(out, &answers,
                                  [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; }));
            ASSERT_EQ(0u, answers.find("HTTP/1.0 200 OK\r\n")) << answers;
            answers.clear();
            ASSERT_NE(nullptr, served.Open(&in, kSmallBuffer));
            ASSERT_TRUE(SendAll(in, TunnelHead("POST", "flood")));
            bytes = Coded(plain);
        }
        // the peer sends while the server takes it, and reads nothing
        size_t sent = 0;
        size_t most = 0;
        auto moved = std::chrono::steady_clock::now();
        while (sent < bytes.size() && std::chrono::steady_clock::now() - moved < std::chrono::seconds(1)) {
            const ssize_t n = send(in, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += n;
                moved = std::chrono::steady_clock::now();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            most = std::max(most, way->PendingAnswerBytes());
        }
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < settle) {
            most = std::max(most, way->PendingAnswerBytes());
        }
        EXPECT_LT(sent, bytes.size()) << "the server stops taking requests while its answers wait";
        EXPECT_LE(most, CRtspConnection::kMaxPendingAnswers + kOneAnswer);

        // then it reads: the rest of its requests are taken and answered
        std::thread sender([&] {
            while (sent < bytes.size()) {
                pollfd p = {in, POLLOUT, 0};
                if (poll(&p, 1, 30000) <= 0) {
                    return;
                }
                const ssize_t n = send(in, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return;
                }
                sent += std::max<ssize_t>(n, 0);
            }
        });
        const std::string last = "CSeq: " + std::to_string(kFlood) + "\r\n";
        ReadUntil(
            out, &answers,
            [&last](const std::string& text) {
                return text.find(last, text.size() - std::min<size_t>(text.size(), 4096)) != std::string::npos;
            },
            60);
        sender.join();
        EXPECT_EQ(Numbers(1, kFlood), HeaderValues(answers, "CSeq"));
    }
}

// A tunnel whose POST goes (the client closes it when its Content-Length is
// used up) takes a new POST with the same cookie, whose requests are
// answered on the GET. Bytes on the GET's own socket are no requests, and
// an HTTP request that comes through the tunnel is refused.
TEST(RtspConnectionTest, ATunnelTakesANewPostAndNothingElse)
{
    gst_init(nullptr, nullptr);
    CServed served;
    int get = -1;
    ASSERT_NE(nullptr, served.Open(&get));
    std::string answers;
    auto answered = [&](int cseq) {
        const std::string wanted = "CSeq: " + std::to_string(cseq) + "\r\n";
        return ReadUntil(get, &answers,
                         [&](const std::string& text) { return text.find(wanted) != std::string::npos; });
    };
    ASSERT_TRUE(SendAll(get, TunnelHead("GET", "again")));
    int post = -1;
    ASSERT_NE(nullptr, served.Open(&post));
    ASSERT_TRUE(SendAll(post, TunnelHead("POST", "again") + Coded(Options(1))));
    ASSERT_TRUE(answered(1)) << answers;
    EXPECT_EQ(0u, answers.find("HTTP/1.0 200 OK\r\n")) << answers;

    close(post);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (served.CountOpen() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(1u, served.CountOpen()) << "the POST is gone, its GET stays";
    ASSERT_NE(nullptr, served.Open(&post));
    ASSERT_TRUE(SendAll(post, TunnelHead("POST", "again") + Coded(Options(2))));
    EXPECT_TRUE(answered(2)) << answers;

    // on the GET's own socket: neither a request nor a piece of one
    ASSERT_TRUE(SendAll(get, Options(99) + "OPTIONS * RTSP/1.0\r\nCSe"));
    ASSERT_TRUE(SendAll(post, Coded(Options(3))));
    EXPECT_TRUE(answered(3)) << answers;
    ASSERT_TRUE(SendAll(post, Coded(Options(4))));
    EXPECT_TRUE(answered(4)) << answers;
    EXPECT_EQ(std::string::npos, answers.find("CSeq: 99")) << answers;
    char none;
    EXPECT_EQ(-1, recv(post, &none, 1, MSG_DONTWAIT)) << "the new POST is taken: no answer of its own";

    ASSERT_TRUE(SendAll(post, Coded(TunnelHead("GET", "inside"))));
    bool ended = false;
    answers += ReadToEnd(get, &ended);
    EXPECT_NE(std::string::npos, answers.find("RTSP/1.0 400 Bad Request\r\n")) << answers;
    EXPECT_TRUE(ended);
}

// A refused peer reads its answers and the refusal, also while it keeps
// sending and reads late, and is closed by the server within a bounded
// time whatever it sends; a peer that half-closes after its requests gets
// every answer.
TEST(RtspConnectionTest, RefusedAndHalfClosedPeersGetTheirAnswers)
{
    gst_init(nullptr, nullptr);
    std::string requests;
    for (int i = 1; i <= 20; i++) {
        requests += Options(i);
    }
    std::string many;
    for (int i = 1; i <= 100; i++) {
        many += Options(i);
    }
    const struct {
        const char* name;
        std::string bytes;
        int answers;         // OPTIONS answered before the end
        const char* status;  // the refusal, null when none
        bool halfCloses;     // else it keeps sending
    } cases[] = {
        {"a peer that half-closes after its requests", many, 100, nullptr, true},
        {"a head over the bound", requests + "DESCRIBE * RTSP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n", 20,
         "RTSP/1.0 400 Bad Request\r\n", false},
        {"a body over the bound", requests + "SET_PARAMETER * RTSP/1.0\r\nCSeq: 21\r\nContent-Length: 5000\r\n\r\n", 20,
         "RTSP/1.0 413 Request Entity Too Large\r\n", false},
        {"a POST of no tunnel", TunnelHead("POST", "unknown"), 0, "HTTP/1.0 400 Bad Request\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CServed served;
        int peer = -1;
        ASSERT_NE(nullptr, served.Open(&peer, kSmallBuffer));
        std::atomic<bool> refused{false};
        std::thread sender([&] {
            SendAll(peer, c.bytes);
            if (c.halfCloses) {
                shutdown(peer, SHUT_WR);
                return;
            }
            // on and on, until the server ends the connection
            const std::string junk(4096, 'j');
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                pollfd p = {peer, POLLOUT, 0};
                if (poll(&p, 1, 100) > 0 && send(peer, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EWOULDBLOCK) {
                    refused = true;
                    return;
                }
            }
        });
        // the peer reads late: its answers wait in the server
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool ended = false;
        const std::string in = ReadToEnd(peer, &ended);
        sender.join();
        // every OPTIONS answered, in order, before the end
        std::vector<std::string> cseqs = HeaderValues(in, "CSeq");
        cseqs.resize(std::min<size_t>(cseqs.size(), c.answers));
        EXPECT_EQ(static_cast<size_t>(c.answers), HeaderValues(in, "Public").size()) << in.substr(0, 400);
        EXPECT_EQ(Numbers(1, c.answers), cseqs);
        if (c.status != nullptr) {
            EXPECT_NE(std::string::npos, in.find(c.status)) << in.substr(in.size() > 400 ? in.size() - 400 : 0);
            EXPECT_TRUE(refused) << "a refused peer that keeps sending is closed";
        }
        EXPECT_TRUE(ended);
    }
}

namespace {

// The viewer's stream in the interleaved test: a small live picture.
const char* const kViewerLaunch =
    "( videotestsrc is-live=true ! video/x-raw,format=RGB,width=16,height=16,framerate=25/1 ! rtpvrawpay "
    "name=pay0 pt=96 )";
// A viewer's stream that fills a small socket buffer within a second.
const char* const kBusyViewerLaunch =
    "( videotestsrc is-live=true ! video/x-raw,format=RGB,width=64,height=64,framerate=25/1 ! rtpvrawpay "
    "name=pay0 pt=96 )";

// Serves `launch` at rtsp://127.0.0.1:1/test.
void Mount(CServed& served, const char* launch)
{
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(served.Server());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    g_object_unref(mounts);
}

GstRTSPFilterResult KeepMedia(GstRTSPSession*, GstRTSPSessionMedia* media, gpointer found)
{
    *static_cast<GstRTSPMedia**>(found) = gst_rtsp_session_media_get_media(media);
    return GST_RTSP_FILTER_KEEP;
}

// True when the RTP session of the first stream of the client's session has
// heard of `ssrc`. On the RTSP thread.
bool SessionKnows(GstRTSPClient* client, guint ssrc)
{
    GList* sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
    GstRTSPMedia* media = nullptr;
    for (GList* at = sessions; at != nullptr && media == nullptr; at = at->next) {
        gst_rtsp_session_filter(GST_RTSP_SESSION(at->data), KeepMedia, &media);
    }
    GObject* rtp = nullptr;
    if (media != nullptr && gst_rtsp_media_n_streams(media) > 0) {
        rtp = gst_rtsp_stream_get_rtpsession(gst_rtsp_media_get_stream(media, 0));
    }
    GObject* source = nullptr;
    if (rtp != nullptr) {
        g_signal_emit_by_name(rtp, "get-source-by-ssrc", ssrc, &source);
        g_object_unref(rtp);
    }
    g_list_free_full(sessions, g_object_unref);
    if (source != nullptr) {
        g_object_unref(source);
        return true;
    }
    return false;
}

}  // namespace

// A viewer playing over its RTSP connection sends its receiver reports
// interleaved between its requests: they reach its session's RTP session.
TEST(RtspConnectionTest, InterleavedRtcpReachesTheViewersSession)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the media's pipeline hands its work to GLib's thread pool, whose hand-over the thread checker "
                    "cannot see";
#endif
    gst_init(nullptr, nullptr);
    const guint kSsrc = 0x0badcafe;
    CServed served;
    Mount(served, kViewerLaunch);
    int peer = -1;
    CRtspConnection* connection = served.Open(&peer);
    ASSERT_NE(nullptr, connection);
    GstRTSPClient* client = connection->GetClient();

    // the peer reads everything; what is not an interleaved frame is an answer
    std::mutex textLock;
    std::string text;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::string in;
        while (!stop) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[65536];
            const ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) {
                return;
            }
            in.append(buf, n);
            while (!in.empty()) {
                if (in[0] == '$') {
                    const size_t frame =
                        in.size() < 4
                            ? 0
                            : 4 + ((static_cast<size_t>(static_cast<u8>(in[2])) << 8) | static_cast<u8>(in[3]));
                    if (frame == 0 || in.size() < frame) {
                        break;
                    }
                    in.erase(0, frame);
                    continue;
                }
                const size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) {
                    break;
                }
                const std::vector<std::string> length = HeaderValues(in.substr(0, end + 2), "Content-Length");
                const size_t size = end + 4 + (length.empty() ? 0 : std::stoul(length[0]));
                if (in.size() < size) {
                    break;
                }
                std::lock_guard<std::mutex> guard(textLock);
                text += in.substr(0, size);
                in.erase(0, size);
            }
        }
    });
    auto ask = [&](const std::string& request, int cseq) {
        EXPECT_TRUE(SendAll(peer, request));
        const std::string wanted = "CSeq: " + std::to_string(cseq) + "\r\n";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> guard(textLock);
                const size_t at = text.find(wanted);
                if (at != std::string::npos) {
                    return text.substr(text.rfind("RTSP/1.0 ", at));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    };
    const std::string url = "rtsp://127.0.0.1:1/test";
    EXPECT_EQ(
        0u,
        ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", 1).find("RTSP/1.0 200 OK"));
    const std::string setup = ask(
        "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n", 2);
    ASSERT_EQ(0u, setup.find("RTSP/1.0 200 OK")) << setup;
    std::vector<std::string> session = HeaderValues(setup, "Session");
    ASSERT_FALSE(session.empty()) << setup;
    const std::string id = session[0].substr(0, session[0].find(';'));
    EXPECT_EQ(0u,
              ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", 3).find("RTSP/1.0 200 OK"));

    bool known = true;
    served.Rtsp().Run([&] { known = SessionKnows(client, kSsrc); });
    EXPECT_FALSE(known);
    // a receiver report of the viewer's SSRC on the RTCP channel, then a request
    const std::string report = std::string("$\x01\x00\x08\x80\xc9\x00\x01", 8) +
                               std::string{static_cast<char>(kSsrc >> 24), static_cast<char>((kSsrc >> 16) & 0xff),
                                           static_cast<char>((kSsrc >> 8) & 0xff), static_cast<char>(kSsrc & 0xff)};
    EXPECT_EQ(0u, ask(report + "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n", 4).find("RTSP/1.0 200 OK"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!known && std::chrono::steady_clock::now() < until) {
        served.Rtsp().Run([&] { known = SessionKnows(client, kSsrc); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(known) << "the viewer's receiver report reached its session";
    stop = true;
    reader.join();
}

namespace {

// Sends `bytes` over and over without reading, until the server has taken
// nothing for 300 ms while `held` says it holds the peer back; false when
// that does not come within 30 s.
bool SendUntilHeldBack(int fd, const std::string& bytes, const std::function<bool()>& held)
{
    size_t at = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto moved = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            at = (at + static_cast<size_t>(n)) % bytes.size();
            moved = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (std::chrono::steady_clock::now() - moved >= std::chrono::milliseconds(300) && held()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The peer of `served`'s connection asks for the test stream over it and
// plays it; the peer's descriptor, -1 when it does not play.
int PlayOverTcp(CServed& served, CRtspConnection** connection, int buffer)
{
    int peer = -1;
    *connection = served.Open(&peer, buffer);
    if (*connection == nullptr) {
        return -1;
    }
    std::string in;
    // true when the request is answered 200
    auto ask = [&](const std::string& request, int cseq) {
        const std::string wanted = "CSeq: " + std::to_string(cseq) + "\r\n";
        if (!SendAll(peer, request) ||
            !ReadUntil(peer, &in, [&](const std::string& text) { return text.find(wanted) != std::string::npos; })) {
            return false;
        }
        const size_t status = in.rfind("RTSP/1.0 ", in.find(wanted));
        return status != std::string::npos && in.compare(status, 15, "RTSP/1.0 200 OK") == 0;
    };
    const std::string url = "rtsp://127.0.0.1:1/test";
    if (!ask("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n", 1) ||
        !ask("SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
             2)) {
        return -1;
    }
    const std::vector<std::string> session = HeaderValues(in, "Session");
    if (session.empty()) {
        return -1;
    }
    const std::string id = session[0].substr(0, session[0].find(';'));
    return ask("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n", 3) ? peer : -1;
}

// A new connection of `served` whose peer sends `bytes` and reads the head
// of the answer: the peer's descriptor when that answer begins with
// `status`, else -1.
int Answered(CServed& served, const std::string& bytes, const std::string& status)
{
    int peer = -1;
    std::string in;
    if (served.Open(&peer) == nullptr || !SendAll(peer, bytes) ||
        !ReadUntil(peer, &in, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; })) {
        return -1;
    }
    return in.compare(0, status.size(), status) == 0 ? peer : -1;
}

}  // namespace

// A peer that resets its connection, at once or after it half-closed, in
// each state a connection can be in: the connection is gone within a
// second (a tunnel's POST alone: its GET waits for the next), and the RTSP
// thread, which serves every client of the channel, is not woken again and
// again by an event nothing takes.
TEST(RtspConnectionTest, APeerThatResetsLeavesTheThreadAtRest)
{
    gst_init(nullptr, nullptr);
    std::string flood;
    for (int i = 1; i <= 1000; i++) {
        flood += Options(i);
    }
    // Brings a connection of `served` into its state; the descriptor of the
    // peer that resets, or -1.
    using Into = std::function<int(CServed&)>;
    const struct {
        const char* name;
        Into into;
        size_t stays;   // connections left open once the peer is gone
        bool pipeline;  // a viewer's media plays
    } cases[] = {
        {"reading held back by the answer bound",
         [&](CServed& served) {
             int peer = -1;
             CRtspConnection* connection = served.Open(&peer, kSmallBuffer);
             const bool held = connection != nullptr && SendUntilHeldBack(peer, flood, [connection] {
                                   return connection->PendingAnswerBytes() > CRtspConnection::kMaxPendingAnswers;
                               });
             return held ? peer : -1;
         },
         0, false},
        {"a POST held back by its GET's answers",
         [&](CServed& served) {
             int get = -1;
             int post = -1;
             CRtspConnection* way = served.Open(&get, kSmallBuffer);
             if (way == nullptr || !SendAll(get, TunnelHead("GET", "held")) ||
                 served.Open(&post, kSmallBuffer) == nullptr || !SendAll(post, TunnelHead("POST", "held"))) {
                 return -1;
             }
             const bool held = SendUntilHeldBack(
                 post, Coded(flood), [way] { return way->PendingAnswerBytes() > CRtspConnection::kMaxPendingAnswers; });
             return held ? post : -1;
         },
         1, false},
        {"a tunnel's GET with bytes after its head",
         [](CServed& served) { return Answered(served, TunnelHead("GET", "bytes") + "XYZ", "HTTP/1.0 200 OK\r\n"); }, 0,
         false},
        {"lingering after a refusal",
         [](CServed& served) {
             return Answered(served, "DESCRIBE * RTSP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n",
                             "RTSP/1.0 400 Bad Request\r\n");
         },
         0, false},
        {"a viewer that stopped reading",
         [](CServed& served) {
             Mount(served, kBusyViewerLaunch);
             CRtspConnection* connection = nullptr;
             const int peer = PlayOverTcp(served, &connection, kSmallBuffer);
             // it reads nothing more: its media waits on the server
             const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (peer >= 0 && connection->StalledSinceMs() == 0 && std::chrono::steady_clock::now() < until) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             return peer >= 0 && connection->StalledSinceMs() != 0 ? peer : -1;
         },
         0, true},
    };
    for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
        if (c.pipeline) {
            continue;  // GLib's thread pool hands the pipeline's work over unseen
        }
#endif
        for (bool halfCloses : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (halfCloses ? ", half-closed, then reset" : ", reset"));
            CServed served;
            const int peer = c.into(served);
            ASSERT_GE(peer, 0) << "the connection is in its state";
            // what its state left to do is done before the wake-ups are counted
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const unsigned long before = served.Rtsp().Wakes();
            if (halfCloses) {
                shutdown(peer, SHUT_WR);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            served.Reset(peer);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(c.stays, served.CountOpen()) << "the connection is gone";
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // a thread woken by an event nothing takes wakes some 100,000
            // times a second
            EXPECT_LT(served.Rtsp().Wakes() - before, 500u) << "the RTSP thread is at rest";
        }
    }
}
