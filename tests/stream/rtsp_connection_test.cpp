// A client's connection as the RTSP server serves it: answers sent from
// other threads (as the media's threads send their interleaved packets)
// beside the requests the RTSP thread reads and answers, all reaching the
// peer whole and in the order each thread sent them; and the connection
// closed on the RTSP thread while they send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
// as a descriptor.
bool Connect(GSocket** server, int* peer)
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
    if (connect(*peer, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(listening);
        return false;
    }
    int fd = accept(listening, nullptr, nullptr);
    close(listening);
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
    rtsp.Run([&] { connection->Close(); });
    EXPECT_TRUE(set.open.empty());
    sending = false;
    late.join();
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
