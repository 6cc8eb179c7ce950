// The channel RTSP server against real clients (ffprobe, ffmpeg) on a
// simulated board of its own (a network namespace of its own), listening on
// 127.0.0.1 on ports the kernel picks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <event2/event.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvRTSPServer.h"
#include "rtsplistener.h"

namespace {

// Runs this program again inside `simboard run` on a fresh board root,
// unless this is that run (a board root inherited from elsewhere is not).
int ReexecOnBoard()
{
    const char* board = getenv("ORV_BOARD_ROOT");
    const char* own = getenv("ORV_RTSP_TEST_ROOT");
    if (board != nullptr && own != nullptr && std::string(board) == own) {
        return 0;
    }
    const char* source = getenv("ORV_SOURCE_DIR");
    std::string simboard = std::string(source ? source : ORV_TEST_SOURCE_DIR) + "/tools/simboard";
    char root[] = "/tmp/orv-rtsp-board-XXXXXX";
    if (mkdtemp(root) == nullptr) {
        return -1;
    }
    std::string init = simboard + " init " + root + " >/dev/null";
    if (system(init.c_str()) != 0) {
        return -1;
    }
    setenv("ORV_RTSP_TEST_ROOT", root, 1);
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) {
        return -1;
    }
    std::ifstream cmdline("/proc/self/cmdline");
    std::vector<std::string> args;
    for (std::string a; std::getline(cmdline, a, '\0');) {
        args.push_back(a);
    }
    std::vector<char*> argv = {const_cast<char*>(simboard.c_str()), const_cast<char*>("run"), root,
                               const_cast<char*>("--"), self};
    for (size_t i = 1; i < args.size(); i++) {
        argv.push_back(const_cast<char*>(args[i].c_str()));
    }
    argv.push_back(nullptr);
    execv(simboard.c_str(), argv.data());
    return -1;
}
const int g_Reexec = ReexecOnBoard();

std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(pipe);
    if (status != nullptr) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

const int kMuxRate = 1000000;  // bit/s of the clip, constant

// Feeds a constant-rate transport stream into the server in 188-byte writes,
// at the stream's own rate (or faster, as a busier channel), as the channel's
// muxer thread does.
class CProducer
{
public:
    CProducer(const std::string& clip, COrvLive555MediaServer** server, int rate = kMuxRate)
        : m_Server(server), m_Rate(rate)
    {
        std::ifstream in(clip, std::ios::binary);
        m_Ts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_Thread = std::thread([this] { Loop(); });
    }
    ~CProducer()
    {
        m_Stop = true;
        m_Thread.join();
    }
    void Pause(bool pause) { m_Paused = pause; }
    u64 Bytes() const { return m_Bytes; }

private:
    void Loop()
    {
        size_t pos = 0;
        auto start = std::chrono::steady_clock::now();
        u64 sent = 0;
        while (!m_Stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            u64 due = (u64)(elapsed * m_Rate / 8);
            while (sent + 188 <= due && m_Ts.size() >= 188) {
                if (!m_Paused && *m_Server != nullptr) {
                    (*m_Server)->ReceiveTsData(&m_Ts[pos], 188);
                    m_Bytes += 188;
                }
                sent += 188;
                pos += 188;
                if (pos + 188 > m_Ts.size()) {
                    pos = 0;
                }
            }
        }
    }

    COrvLive555MediaServer** m_Server;
    int m_Rate;
    std::vector<u8> m_Ts;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Paused{false};
    std::atomic<u64> m_Bytes{0};
};

// A bare RTSP viewer on a socket of its own, so the test sees exactly what
// the server sends: the session description, and the transport bytes that
// reach it over UDP or interleaved in the RTSP connection.
class CRawViewer
{
public:
    ~CRawViewer()
    {
        m_Stop = true;
        if (m_Thread.joinable()) {
            m_Thread.join();
        }
        for (int fd : {m_Control, m_Post, m_Rtp, m_Rtcp}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // `receiveBuffer` (bytes, 0 for the system's) keeps a viewer that does not
    // read from hiding behind a large socket buffer for long. `from` is the
    // source address (any of 127/8: several peers of the server).
    bool Connect(int port, int receiveBuffer = 0, const char* from = nullptr)
    {
        m_Control = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(m_Control, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        if (from != nullptr) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            if (bind(m_Control, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                return false;
            }
        }
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_Control >= 0 && connect(m_Control, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }

    // An RTSP-over-HTTP tunnel from `from` on the server's port: the GET,
    // whose answer is read, and the POST, which carries the requests from
    // then on (base64 coded); their answers come on the GET.
    bool Tunnel(int port, const char* from)
    {
        if (!Connect(port, 0, from)) {
            return false;
        }
        const std::string head = " /live/channel-1 HTTP/1.0\r\nx-sessioncookie: " + std::string(from) +
                                 "\r\nAccept: application/x-rtsp-tunnelled\r\n";
        const std::string get = "GET" + head + "\r\n";
        if (send(m_Control, get.data(), get.size(), MSG_NOSIGNAL) != (ssize_t)get.size()) {
            return false;
        }
        std::string in;
        while (in.find("\r\n\r\n") == std::string::npos) {
            if (!ReadSome(&in)) {
                return false;
            }
        }
        if (in.compare(0, 15, "HTTP/1.0 200 OK") != 0) {
            return false;
        }
        const int control = m_Control;
        m_Control = -1;
        const bool connected = Connect(port, 0, from);
        m_Post = m_Control;
        m_Control = control;
        const std::string post = "POST" + head + "Content-Length: 32767\r\n\r\n";
        return connected && send(m_Post, post.data(), post.size(), MSG_NOSIGNAL) == (ssize_t)post.size();
    }

    // Sends one request and returns the response (headers and body); empty
    // when none came within 10 s. What came behind the response in the same
    // read (the first interleaved packets, right behind a PLAY's answer) is
    // kept for the reader.
    std::string Request(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_CSeq) + "\r\n" + headers +
                              (m_Session.empty() ? "" : "Session: " + m_Session + "\r\n") + "\r\n";
        return Exchange(request);
    }

    // Sends bytes as they are and returns the response to them, as Request.
    std::string Exchange(const std::string& request)
    {
        if (!Send(request)) {
            return "";
        }
        std::string in;
        size_t end = std::string::npos;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadSome(&in)) {
                return "";
            }
        }
        size_t length = 0;
        size_t at = in.find("Content-Length:");
        if (at != std::string::npos && at < end) {
            length = strtoul(in.c_str() + at + 15, nullptr, 10);
        }
        while (in.size() < end + 4 + length) {
            if (!ReadSome(&in)) {
                return "";
            }
        }
        at = in.find("Session:");
        if (at != std::string::npos && at < end) {
            size_t from = in.find_first_not_of(' ', at + 8);
            m_Session = in.substr(from, in.find_first_of(";\r", from) - from);
        }
        m_Behind = in.substr(end + 4 + length);
        return in.substr(0, end + 4 + length);
    }

    // DESCRIBE, SETUP over the transport ("udp" or "tcp") and PLAY; then the
    // payload bytes are counted, or, for a viewer that does not read, left in
    // the connection.
    bool Play(const std::string& url, const std::string& transport, bool reads = true)
    {
        std::string sdp = Request("DESCRIBE", url, "Accept: application/sdp\r\n");
        size_t at = sdp.find("a=control:", sdp.find("m=video"));
        if (at == std::string::npos) {
            return false;
        }
        std::string control = sdp.substr(at + 10, sdp.find('\r', at) - at - 10);
        std::string track = control.compare(0, 7, "rtsp://") == 0 ? control : url + "/" + control;
        std::string layout = "RTP/AVP/TCP;unicast;interleaved=0-1";
        if (transport == "udp") {
            int port = OpenUdpPair();
            if (port <= 0) {
                return false;
            }
            layout = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
        }
        if (Request("SETUP", track, "Transport: " + layout + "\r\n").find(" 200 ") == std::string::npos ||
            Request("PLAY", url, "Range: npt=0-\r\n").find(" 200 ") == std::string::npos) {
            return false;
        }
        if (reads) {
            m_Thread = std::thread([this, transport] { transport == "udp" ? CountUdp() : CountInterleaved(); });
        }
        return true;
    }

    // Sends a request on a connection whose reader takes what comes (its
    // answer is skipped among the packets).
    bool SendOnly(const std::string& method, const std::string& url, const std::string& headers = "")
    {
        std::string request =
            method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++m_CSeq) + "\r\n" + headers + "\r\n";
        return Send(request);
    }

    u64 Bytes() const { return m_Bytes; }
    // The answers a viewer that reads has skipped among its packets.
    int Answers() const { return m_Answers; }
    // True once the server closed the connection (either of a tunnel's): a
    // viewer that reads saw its end; for the others what the connection
    // holds unread is read (and dropped) on the way, a bounded amount.
    bool ClosedByServer()
    {
        char none;
        const ssize_t post = m_Post >= 0 ? recv(m_Post, &none, 1, MSG_DONTWAIT) : -1;
        if (post == 0 || (post < 0 && m_Post >= 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return true;
        }
        if (m_Thread.joinable()) {
            return m_Ended;
        }
        char buf[65536];
        for (int i = 0; i < 256; i++) {
            ssize_t n = recv(m_Control, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                return errno != EAGAIN && errno != EWOULDBLOCK;
            }
        }
        return false;
    }
    // The transport packets a TCP viewer received, in order.
    std::vector<u8> Received()
    {
        std::lock_guard<std::mutex> lock(m_KeptLock);
        return m_Kept;
    }
    // The status codes of the answers a viewer that reads has skipped.
    std::vector<std::string> Statuses()
    {
        std::lock_guard<std::mutex> lock(m_KeptLock);
        return m_Statuses;
    }

private:
    // Requests go on the connection, or base64 coded on a tunnel's POST.
    bool Send(const std::string& request)
    {
        if (m_Post < 0) {
            return send(m_Control, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size();
        }
        // line ends between requests are skipped: one is added until the
        // request codes without padding, and the next goes on the same stream
        std::string plain = request;
        while (plain.size() % 3 != 0) {
            plain += "\n";
        }
        static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string coded;
        for (size_t i = 0; i < plain.size(); i += 3) {
            const unsigned bits = ((u8)plain[i] << 16) | ((u8)plain[i + 1] << 8) | (u8)plain[i + 2];
            for (int shift = 18; shift >= 0; shift -= 6) {
                coded += kDigits[(bits >> shift) & 0x3f];
            }
        }
        return send(m_Post, coded.data(), coded.size(), MSG_NOSIGNAL) == (ssize_t)coded.size();
    }

    bool ReadSome(std::string* in)
    {
        pollfd p = {m_Control, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, 10000) <= 0) {
            return false;
        }
        ssize_t n = recv(m_Control, buf, sizeof(buf), 0);
        if (n <= 0) {
            return false;
        }
        in->append(buf, n);
        return true;
    }

    // An even RTP port and the RTCP port above it, both on loopback.
    int OpenUdpPair()
    {
        for (int attempt = 0; attempt < 50; attempt++) {
            int rtp = socket(AF_INET, SOCK_DGRAM, 0);
            int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(addr);
            if (bind(rtp, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                getsockname(rtp, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && ntohs(addr.sin_port) % 2 == 0) {
                addr.sin_port = htons(ntohs(addr.sin_port) + 1);
                if (bind(rtcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
                    int size = 4 << 20;
                    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
                    m_Rtp = rtp;
                    m_Rtcp = rtcp;
                    return ntohs(addr.sin_port) - 1;
                }
            }
            close(rtp);
            close(rtcp);
        }
        return -1;
    }

    // RTP payload: the datagram after its 12-byte header and CSRC list.
    static size_t Payload(const u8* rtp, size_t length)
    {
        if (length < 12) {
            return 0;
        }
        size_t header = 12 + 4 * (rtp[0] & 0x0f);
        return length > header ? length - header : 0;
    }

    void CountUdp()
    {
        std::vector<u8> datagram(65536);
        while (!m_Stop) {
            pollfd p = {m_Rtp, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = recv(m_Rtp, datagram.data(), datagram.size(), 0);
            if (n > 0) {
                m_Bytes += Payload(datagram.data(), n);
            }
        }
    }

    // Interleaved frames: '$', channel, 16-bit length, packet; channel 0
    // carries RTP. Anything else in between is an RTSP message.
    void CountInterleaved()
    {
        std::string in;
        in.swap(m_Behind);
        in.erase(0, TakeFrames(in));
        while (!m_Stop) {
            pollfd p = {m_Control, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = recv(m_Control, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_Ended = true;
                return;
            }
            in.append(buf, n);
            in.erase(0, TakeFrames(in));
        }
    }
    // Keeps the transport packets of the whole frames at the start of in;
    // returns how far they reach.
    size_t TakeFrames(const std::string& in)
    {
        size_t pos = 0;
        while (pos < in.size()) {
            if (in[pos] != '$') {
                // an answer, with its body (a session description)
                size_t end = in.find("\r\n\r\n", pos);
                if (end == std::string::npos) {
                    break;
                }
                size_t length = 0;
                size_t at = in.find("Content-Length:", pos);
                if (at != std::string::npos && at < end) {
                    length = strtoul(in.c_str() + at + 15, nullptr, 10);
                }
                if (in.size() < end + 4 + length) {
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(m_KeptLock);
                    m_Statuses.push_back(in.substr(pos + 9, 3));
                }
                pos = end + 4 + length;
                m_Answers++;
                continue;
            }
            if (in.size() - pos < 4) {
                break;
            }
            size_t length = ((u8)in[pos + 2] << 8) | (u8)in[pos + 3];
            if (in.size() - pos < 4 + length) {
                break;
            }
            if (in[pos + 1] == 0) {
                const u8* rtp = reinterpret_cast<const u8*>(in.data() + pos + 4);
                size_t payload = Payload(rtp, length);
                std::lock_guard<std::mutex> lock(m_KeptLock);
                m_Kept.insert(m_Kept.end(), rtp + length - payload, rtp + length);
                m_Bytes += payload;
            }
            pos += 4 + length;
        }
        return pos;
    }

    int m_Control = -1;
    int m_Post = -1;       // a tunnel's POST
    std::string m_Behind;  // read behind the last response, not yet taken
    int m_Rtp = -1;
    int m_Rtcp = -1;
    int m_CSeq = 0;
    std::string m_Session;
    std::thread m_Thread;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Ended{false};
    std::atomic<u64> m_Bytes{0};
    std::atomic<int> m_Answers{0};
    std::mutex m_KeptLock;
    std::vector<u8> m_Kept;
    std::vector<std::string> m_Statuses;
};

class RtspServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, g_Reexec);
        ASSERT_NE(nullptr, getenv("ORV_BOARD_ROOT"));
        s_Dir = std::string(getenv("ORV_BOARD_ROOT")) + "/tmp";
        s_Clip = s_Dir + "/clip.ts";
        std::string cmd =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
            "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 8 -pix_fmt yuv420p "
            "-c:v libx264 -preset ultrafast -g 25 -b:v 500k -c:a aac -b:a 64k "
            "-muxrate " +
            std::to_string(kMuxRate) + " -f mpegts " + s_Clip;
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    static void TearDownTestSuite()
    {
        const char* root = getenv("ORV_RTSP_TEST_ROOT");
        if (root != nullptr && std::string(root) == getenv("ORV_BOARD_ROOT")) {
            std::string cmd = std::string("rm -rf ") + root;
            (void)system(cmd.c_str());
        }
    }

    void SetUp() override
    {
        m_Base = event_base_new();
        g_ResetAppContext(&m_Context);
        m_Context.eventBase = m_Base;
    }

    void TearDown() override
    {
        StopServer();
        event_base_free(m_Base);
    }

    // Creates the channel's server and runs the main loop until it serves:
    // on `address` (empty: IPv6 and IPv4, as the device listens) and `port`
    // (0: one the kernel picks; -1: RTSPPORT + channel), its tunnel on a port
    // the kernel picks unless `tunnelPorts` are given.
    void StartServer(s32 channel, const std::string& address = "127.0.0.1", s32 port = 0, s32 basePort = 8554,
                     const std::vector<s32>& tunnelPorts = {0})
    {
        m_Server = new COrvLive555MediaServer(&m_Context, channel, basePort);
        m_Server->SetListen(address, port);
        m_Server->SetTunnelPorts(tunnelPorts);
        for (int i = 0; i < 1000 && m_Server->GetServingState() == 0; i++) {
            event_base_loop(m_Base, EVLOOP_NONBLOCK);
            usleep(10000);
        }
        ASSERT_EQ(1, m_Server->GetServingState());
        m_Port = m_Server->GetPort();
        m_Url = Url(m_Port, channel);
    }

    static std::string Url(int port, s32 channel = 0, const std::string& host = "127.0.0.1")
    {
        return "rtsp://" + host + ":" + std::to_string(port) + "/live/channel-" + std::to_string(channel + 1);
    }

    // `count` ports of 127.0.0.1 free a moment ago, one after the other when
    // `consecutive`.
    static std::vector<s32> FreePorts(size_t count, bool consecutive = false)
    {
        for (int attempt = 0; attempt < 100; attempt++) {
            std::vector<int> held;
            std::vector<s32> ports;
            sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            while (ports.size() < count) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                addr.sin_port = htons(consecutive && !ports.empty() ? ports.back() + 1 : 0);
                socklen_t len = sizeof(addr);
                if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                    if (fd >= 0) {
                        close(fd);
                    }
                    break;
                }
                held.push_back(fd);
                ports.push_back(ntohs(addr.sin_port));
            }
            for (int fd : held) {
                close(fd);
            }
            if (ports.size() == count) {
                return ports;
            }
        }
        return {};
    }

    void StopServer()
    {
        COrvLive555MediaServer* server = m_Server;
        m_Server = nullptr;
        if (server != nullptr) {
            usleep(1000);  // the producer may be inside ReceiveTsData
            server->Release();
        }
    }

    static std::string Probe(const std::string& url, const std::string& transport)
    {
        auto start = std::chrono::steady_clock::now();
        std::string out = RunCommand("timeout 30 ffprobe -v error -analyzeduration 1000000 -rtsp_transport " +
                                     transport + " -show_entries stream=codec_name -of csv=p=0 " + url + " 2>&1");
        fprintf(stderr, "probe %s %.1f s\n", transport.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return out;
    }

    static std::string s_Dir;
    static std::string s_Clip;
    ST_APP_CONTEXT_T m_Context;
    event_base* m_Base = nullptr;
    COrvLive555MediaServer* m_Server = nullptr;
    int m_Port = 0;
    std::string m_Url;
};

std::string RtspServerTest::s_Dir;
std::string RtspServerTest::s_Clip;

// Listening as the device does, on IPv6 and IPv4 (a port the kernel picks,
// inside this test's own network namespace).
TEST_F(RtspServerTest, ServesOverUdpTcpAndHttpTunnel)
{
    StartServer(0, "");
    CProducer producer(s_Clip, &m_Server);
    ASSERT_GT(m_Server->GetTunnelPort(), 0);
    for (const char* transport : {"udp", "tcp"}) {
        std::string out = Probe(m_Url, transport);
        EXPECT_NE(std::string::npos, out.find("h264")) << transport << ": " << out;
        EXPECT_NE(std::string::npos, out.find("aac")) << transport << ": " << out;
    }
    std::string out = Probe(Url(m_Server->GetTunnelPort()), "http");
    EXPECT_NE(std::string::npos, out.find("h264")) << "http: " << out;
    // the announced IPv6 address is served too
    out = Probe(Url(m_Port, 0, "[::1]"), "tcp");
    EXPECT_NE(std::string::npos, out.find("h264")) << "IPv6: " << out;
}

TEST_F(RtspServerTest, SecondChannelUsesNextPortAndNextTunnelPort)
{
    const std::vector<s32> base = FreePorts(2, true);
    const std::vector<s32> tunnels = FreePorts(2);
    ASSERT_EQ(2u, base.size());
    ASSERT_EQ(2u, tunnels.size());
    COrvLive555MediaServer* first = nullptr;
    {
        StartServer(0, "127.0.0.1", -1, base[0], tunnels);
        EXPECT_EQ(base[0], m_Port);
        EXPECT_EQ(tunnels[0], m_Server->GetTunnelPort());
        first = m_Server;
        m_Server = nullptr;
    }
    StartServer(1, "127.0.0.1", -1, base[0], tunnels);
    CProducer producer(s_Clip, &m_Server);
    EXPECT_EQ(base[1], m_Port);
    EXPECT_EQ(tunnels[1], m_Server->GetTunnelPort());
    std::string out = Probe(Url(base[1], 1), "tcp");
    EXPECT_NE(std::string::npos, out.find("h264")) << out;
    first->Release();
}

// Two clients at once get the whole stream each from the one shared reader,
// and a two-second stall of the producer ends neither of them.
TEST_F(RtspServerTest, TwoClientsShareOneSourceAndSurviveAPause)
{
    StartServer(0);
    CProducer producer(s_Clip, &m_Server);
    std::vector<std::string> files = {s_Dir + "/a.ts", s_Dir + "/b.ts"};
    std::vector<std::thread> clients;
    std::vector<int> status(files.size(), -1);
    for (size_t i = 0; i < files.size(); i++) {
        clients.emplace_back([&, i] {
            RunCommand("timeout -s INT 9 ffmpeg -nostdin -v error -rtsp_transport tcp -i " + m_Url +
                           " -c copy -f mpegts -y " + files[i] + " 2>&1",
                       &status[i]);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    producer.Pause(true);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    producer.Pause(false);
    for (std::thread& t : clients) {
        t.join();
    }
    for (size_t i = 0; i < files.size(); i++) {
        // the client ran until it was stopped, not until its stream ended
        EXPECT_EQ(124, status[i]) << files[i];  // timeout stopped it
        std::string frames = RunCommand(
            "ffprobe -v error -select_streams v -count_packets -show_entries "
            "stream=nb_read_packets -of csv=p=0 " +
            files[i]);
        // 4 s to 7 s of stream (100 to 175 frames) reach a client in 9 s,
        // depending on its start-up and on what the ring held; a second
        // reader of the ring would leave each client about half of that
        EXPECT_GE(atoi(frames.c_str()), 85) << files[i];
    }
}

// The session description names the session and the stream, as players show
// them for a title.
TEST_F(RtspServerTest, SessionDescriptionNamesTheSessionAndTheStream)
{
    StartServer(0);
    CProducer producer(s_Clip, &m_Server);
    CRawViewer viewer;
    ASSERT_TRUE(viewer.Connect(m_Port));
    std::string reply = viewer.Request("DESCRIBE", m_Url, "Accept: application/sdp\r\n");
    EXPECT_NE(std::string::npos, reply.find("\r\ns=Session streamed by \"COrvLive555MediaServer\"\r\n")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\r\ni=live/channel-1\r\n")) << reply;
}

// Requests are answered within their bounds and refused beyond them: a head
// over 8 KiB (or 100 lines) gets 400, a body over 4 KiB gets 413, and the
// connection is closed; a long real request is taken as it is, and
// interleaved frames between requests (a viewer's RTCP) leave the requests
// framed (that they reach a viewer's session is shown where one plays, in
// the connection's own test).
TEST_F(RtspServerTest, RequestsAreTakenWithinTheirBoundsAndRefusedBeyond)
{
    StartServer(0);
    CProducer producer(s_Clip, &m_Server);
    const std::string head = "DESCRIBE " + m_Url + " RTSP/1.0\r\nCSeq: 7\r\nAccept: application/sdp\r\n";
    std::string longHeaders;
    for (int i = 0; i < 40; i++) {
        longHeaders += "X-Long-" + std::to_string(100 + i) + ": " + std::string(86, 'l') + "\r\n";
    }
    // an RTCP receiver report on channel 1, as a TCP viewer sends it
    const std::string rtcp =
        std::string("$\x01\x00\x20", 4) + std::string("\x81\xc9\x00\x07", 4) + std::string(28, '\0');
    struct {
        const char* name;
        std::string bytes;
        const char* status;
        bool closed;
    } cases[] = {
        {"a DESCRIBE with 40 extra headers of 100 bytes", head + longHeaders + "\r\n", "200", false},
        {"interleaved frames before a request", rtcp + rtcp + "OPTIONS " + m_Url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n",
         "200", false},
        {"a head over 8 KiB", head + "X-Pad: " + std::string(8192, 'p') + "\r\n\r\n", "400", true},
        {"header lines without end", head + longHeaders + longHeaders + longHeaders, "400", true},
        {"a body over 4 KiB", "SET_PARAMETER " + m_Url + " RTSP/1.0\r\nCSeq: 7\r\nContent-Length: 4097\r\n\r\n", "413",
         true},
        {"an unknown method: the library's answer, the connection kept",
         "FLY " + m_Url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n", "400", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRawViewer client;
        ASSERT_TRUE(client.Connect(m_Port));
        const std::string reply = client.Exchange(c.bytes);
        EXPECT_EQ(c.status, reply.size() > 12 ? reply.substr(9, 3) : "none") << reply;
        EXPECT_NE(std::string::npos, reply.find("CSeq: 7\r\n")) << reply;
        bool closed = client.ClosedByServer();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c.closed ? 5 : 0);
        while (c.closed && !closed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            closed = client.ClosedByServer();
        }
        EXPECT_EQ(c.closed, closed);
    }
}

// Every viewer of a channel gets the whole stream whatever the other viewers
// do: UDP and TCP viewers side by side, and beside a TCP viewer that stopped
// reading, each receive (nearly) every byte the channel sends.
TEST_F(RtspServerTest, EveryViewerGetsTheWholeStreamWhateverTheOthersDo)
{
    struct {
        const char* name;
        std::vector<std::string> viewers;  // transports of the viewers that read
        bool stalledViewer;                // a TCP viewer that never reads came first
    } cases[] = {
        {"a UDP and a TCP viewer", {"udp", "tcp"}, false},
        {"a UDP viewer beside a TCP viewer that never reads", {"udp"}, true},
        {"UDP and TCP viewers beside a TCP viewer that never reads", {"udp", "tcp"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(0);
        {
            // a busy channel: 4.5 Mbit/s, about 430 RTP packets a second
            CProducer producer(s_Clip, &m_Server, 4500000);
            CRawViewer stalled;
            if (c.stalledViewer) {
                ASSERT_TRUE(stalled.Connect(m_Port, 4096));
                ASSERT_TRUE(stalled.Play(m_Url, "tcp", false));
                // long enough for its connection to fill up
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
            std::vector<std::unique_ptr<CRawViewer>> viewers;
            for (const std::string& transport : c.viewers) {
                viewers.emplace_back(new CRawViewer);
                ASSERT_TRUE(viewers.back()->Connect(m_Port));
                ASSERT_TRUE(viewers.back()->Play(m_Url, transport)) << transport;
            }
            // past the start, where what the ring held arrives at once
            std::this_thread::sleep_for(std::chrono::seconds(2));
            u64 sent = producer.Bytes();
            std::vector<u64> received;
            for (const auto& v : viewers) {
                received.push_back(v->Bytes());
            }
            std::this_thread::sleep_for(std::chrono::seconds(6));
            // what is on its way still counts: bytes lost count, not lag; the
            // viewers are read until their counts stand still for 2 s, however
            // late a busy machine lets the last bytes through
            producer.Pause(true);
            sent = producer.Bytes() - sent;
            std::vector<u64> last(viewers.size(), 0);
            auto still = std::chrono::steady_clock::now();
            const auto until = still + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until &&
                   std::chrono::steady_clock::now() - still < std::chrono::seconds(2)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                for (size_t i = 0; i < viewers.size(); i++) {
                    if (viewers[i]->Bytes() != last[i]) {
                        last[i] = viewers[i]->Bytes();
                        still = std::chrono::steady_clock::now();
                    }
                }
            }
            for (size_t i = 0; i < viewers.size(); i++) {
                received[i] = viewers[i]->Bytes() - received[i];
                fprintf(stderr, "%s: %s viewer %llu of %llu bytes\n", c.name, c.viewers[i].c_str(),
                        (unsigned long long)received[i], (unsigned long long)sent);
                EXPECT_GE(received[i], sent * 95 / 100) << c.viewers[i];
            }
        }
        StopServer();
    }
}

// A viewer that joins gets what the ring held while nobody watched (up to a
// whole ring, at once) and what comes while its session starts, without a
// gap: every packet of a PID follows the one before it.
TEST_F(RtspServerTest, JoiningViewerGetsTheRingsBacklogWithoutAGap)
{
    StartServer(0);
    const int kPackets = ORV_RTSP_RING_SIZE / 188 - 100;
    for (int i = 0; i < kPackets; i++) {
        u8 packet[188] = {0x47, 0x01, 0x00, static_cast<u8>(0x10 | (i & 15))};
        packet[4] = static_cast<u8>(i >> 8);
        packet[5] = static_cast<u8>(i);
        m_Server->ReceiveTsData(packet, sizeof(packet));
    }
    CRawViewer viewer;
    ASSERT_TRUE(viewer.Connect(m_Port));
    ASSERT_TRUE(viewer.Play(m_Url, "tcp"));
    const int whole = kPackets / 7 * 7;  // the ring is read in chunks of 7 packets
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (viewer.Bytes() < static_cast<u64>(whole) * 188 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<u8> ts = viewer.Received();
    ASSERT_EQ(0u, ts.size() % 188);
    int gaps = 0;
    int first = -1, last = -1;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const int n = (ts[at + 4] << 8) | ts[at + 5];
        if (first < 0) {
            first = n;
        } else if (n != last + 1) {
            gaps++;
            fprintf(stderr, "packet %d after %d\n", n, last);
        }
        last = n;
    }
    EXPECT_EQ(0, gaps);
    EXPECT_EQ(0, first) << "the viewer starts with the oldest packet the ring held";
    EXPECT_EQ(whole - 1, last);
}

// What a client of the bound tests does: connects and sends nothing (or
// OPTIONS once all are in), DESCRIBEs and stays, PLAYs over TCP and never
// reads, or PLAYs over TCP and reads.
enum class Does {
    Nothing,
    Options,
    Describe,
    Stall,
    View,
    // a viewer that reads, then describes and sets up again (without its
    // session) on its connection, as a player that looks again may
    ViewAgain,
    // a viewer over TCP through an RTSP-over-HTTP tunnel: a GET and a POST
    TunnelView
};

struct ST_CLIENT_PLAN_T {
    const char* from;  // source address
    Does does;
    int count;
};

// More clients than the server takes, from several addresses. Only what
// does not play gives way, the oldest first, one address holds at most half,
// a tunnel is one client, and a newcomer is refused when nothing may give
// way (a DESCRIBE refused with 453 closes its connection, unless it holds a
// session: a viewer that asks again plays on): each case says which clients
// the server closes and what each newcomer gets.
TEST_F(RtspServerTest, ClientsOverTheBoundGiveWayToANewViewer)
{
    const int half = ORV_RTSP_MAX_CLIENTS / 2;
    const int mediaHalf = ORV_RTSP_MAX_MEDIAS / 2;
    struct ST_NEWCOMER_T {
        const char* from;
        Does does;
        const char* gets;  // the status of its DESCRIBE, or "open"/"closed" for a connection
    };
    struct {
        const char* name;
        std::vector<ST_CLIENT_PLAN_T> clients;
        std::vector<ST_NEWCOMER_T> newcomers;
        std::vector<int> closed;  // clients in order of connection
        bool stalls;              // the newcomers wait for the stalled viewers to be seen as such
    } cases[] = {
        {"connections without a session, the oldest first, a request keeping none",
         {{"127.0.0.10", Does::Options, 1},
          {"127.0.0.10", Does::Nothing, half - 1},
          {"127.0.0.11", Does::Nothing, ORV_RTSP_MAX_CLIENTS - half}},
         {{"127.0.0.12", Does::Nothing, "open"}, {"127.0.0.12", Does::Nothing, "open"}},
         {0, 1},
         false},
        {"one address holds at most half of the connections",
         {{"127.0.0.20", Does::Nothing, half}},
         {{"127.0.0.20", Does::Nothing, "closed"}, {"127.0.0.21", Does::Nothing, "open"}},
         {},
         false},
        {"pipelines that never played give way, the oldest first, a viewer never",
         {{"127.0.0.30", Does::View, 1},
          {"127.0.0.31", Does::Describe, mediaHalf + 1},
          {"127.0.0.32", Does::Describe, ORV_RTSP_MAX_MEDIAS - 1 - mediaHalf}},
         {{"127.0.0.33", Does::Describe, "200"}},
         {1, 2},
         false},
        {"with every pipeline playing a newcomer is refused",
         {{"127.0.0.40", Does::View, mediaHalf}, {"127.0.0.41", Does::View, ORV_RTSP_MAX_MEDIAS - mediaHalf}},
         {{"127.0.0.42", Does::Describe, "453"},
          {"127.0.0.40", Does::Describe, "453"},
          {"127.0.0.42", Does::Describe, "453"},
          {"127.0.0.41", Does::Describe, "453"},
          {"127.0.0.40", Does::Describe, "453"}},
         {},
         false},
        {"with every pipeline playing a viewer that describes and sets up again is refused and plays on",
         {{"127.0.0.80", Does::View, mediaHalf},
          {"127.0.0.81", Does::View, ORV_RTSP_MAX_MEDIAS - 1 - mediaHalf},
          {"127.0.0.82", Does::ViewAgain, 1}},
         {{"127.0.0.83", Does::Describe, "453"}},
         {},
         false},
        {"a viewer that describes and sets up again on its connection still plays: the new media goes alone",
         {{"127.0.0.60", Does::ViewAgain, 1},
          {"127.0.0.61", Does::Describe, mediaHalf},
          {"127.0.0.62", Does::Describe, ORV_RTSP_MAX_MEDIAS - 2 - mediaHalf}},
         {{"127.0.0.63", Does::Describe, "200"}},
         {},
         false},
        {"a tunnel's POST never gives way on its own while its GET plays",
         {{"127.0.0.70", Does::TunnelView, 1},
          {"127.0.0.71", Does::Nothing, half},
          {"127.0.0.72", Does::Nothing, ORV_RTSP_MAX_CLIENTS - 2 - half}},
         {{"127.0.0.73", Does::Nothing, "open"}},
         {1},
         false},
        {"viewers that stopped reading give way, the oldest first",
         {{"127.0.0.50", Does::Stall, mediaHalf}, {"127.0.0.51", Does::View, ORV_RTSP_MAX_MEDIAS - mediaHalf}},
         {{"127.0.0.52", Does::Describe, "200"}},
         {0},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(0);
        {
            CProducer producer(s_Clip, &m_Server, 4500000);
            std::vector<std::unique_ptr<CRawViewer>> clients;
            std::vector<Does> does;
            for (const ST_CLIENT_PLAN_T& plan : c.clients) {
                for (int i = 0; i < plan.count; i++) {
                    const size_t n = clients.size();
                    clients.emplace_back(new CRawViewer);
                    does.push_back(plan.does);
                    ASSERT_TRUE(plan.does == Does::TunnelView ||
                                clients.back()->Connect(m_Port, plan.does == Does::Stall ? 4096 : 0, plan.from))
                        << n;
                    if (plan.does == Does::Describe) {
                        std::string reply = clients.back()->Request("DESCRIBE", m_Url, "Accept: application/sdp\r\n");
                        ASSERT_NE(std::string::npos, reply.find(" 200 ")) << n << ": " << reply;
                    } else if (plan.does == Does::Stall || plan.does == Does::View) {
                        ASSERT_TRUE(clients.back()->Play(m_Url, "tcp", plan.does == Does::View)) << n;
                    } else if (plan.does == Does::TunnelView) {
                        clients.back().reset(new CRawViewer);
                        ASSERT_TRUE(clients.back()->Tunnel(m_Port, plan.from)) << n;
                        ASSERT_TRUE(clients.back()->Play(m_Url, "tcp")) << n;
                    } else if (plan.does == Does::ViewAgain) {
                        ASSERT_TRUE(clients.back()->Play(m_Url, "tcp")) << n;
                        ASSERT_TRUE(clients.back()->SendOnly("DESCRIBE", m_Url, "Accept: application/sdp\r\n")) << n;
                        ASSERT_TRUE(clients.back()->SendOnly("SETUP", m_Url + "/stream=0",
                                                             "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"))
                            << n;
                        // both answered before the next client comes
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    }
                }
            }
            // on a clock of milliseconds, the request comes after every connection
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (size_t n = 0; n < clients.size(); n++) {
                if (does[n] == Does::Options) {
                    ASSERT_NE(std::string::npos, clients[n]->Request("OPTIONS", m_Url).find(" 200 ")) << n;
                }
            }
            std::vector<std::unique_ptr<CRawViewer>> newcomers;
            for (const ST_NEWCOMER_T& newcomer : c.newcomers) {
                newcomers.emplace_back(new CRawViewer);
                CRawViewer* client = newcomers.back().get();
                ASSERT_TRUE(client->Connect(m_Port, 0, newcomer.from));
                std::string gets;
                if (newcomer.does == Does::Describe) {
                    // viewers that stopped reading are seen as such once their
                    // data has waited for a while: until then nothing gives way
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(c.stalls ? 30 : 0);
                    while (true) {
                        std::string reply = client->Request("DESCRIBE", m_Url, "Accept: application/sdp\r\n");
                        gets = reply.size() > 12 ? reply.substr(9, 3) : "closed";
                        if (gets == "453") {
                            // refused: the server closes the connection once its answer is read
                            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                            bool gone = client->ClosedByServer();
                            while (!gone && std::chrono::steady_clock::now() < end) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                gone = client->ClosedByServer();
                            }
                            EXPECT_TRUE(gone) << newcomer.from;
                            // and the peer closes its end, as one does once refused: the
                            // server lets the connection go before the next one comes
                            newcomers.back().reset(new CRawViewer);
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        }
                        if (gets != "453" || std::chrono::steady_clock::now() >= until) {
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(250));
                        newcomers.back().reset(new CRawViewer);
                        client = newcomers.back().get();
                        ASSERT_TRUE(client->Connect(m_Port, 0, newcomer.from));
                    }
                } else {
                    // a connection refused at once is closed before it answers
                    std::string reply = client->Request("OPTIONS", m_Url);
                    gets = reply.find(" 200 ") != std::string::npos ? "open" : "closed";
                }
                EXPECT_EQ(newcomer.gets, gets) << newcomer.from;
            }
            // what gives way to a new pipeline goes at the server's next step,
            // and before a new connection is taken
            if (c.newcomers.back().does == Does::Describe) {
                CRawViewer sync;
                ASSERT_TRUE(sync.Connect(m_Port, 0, "127.0.0.99"));
                EXPECT_NE(std::string::npos, sync.Request("OPTIONS", m_Url).find(" 200 "));
            }
            std::vector<int> closed;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (size_t n = 0; n < clients.size(); n++) {
                const bool expected = std::find(c.closed.begin(), c.closed.end(), (int)n) != c.closed.end();
                // the connection's end reaches the client at once on loopback;
                // a closed one that was expected is waited for a little
                bool gone = clients[n]->ClosedByServer();
                while (expected && !gone && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    gone = clients[n]->ClosedByServer();
                }
                if (gone) {
                    closed.push_back((int)n);
                }
            }
            EXPECT_EQ(c.closed, closed);
            // and the viewers that were not closed still get the stream, and
            // a tunnel's keep-alive is still answered
            for (size_t n = 0; n < clients.size(); n++) {
                if ((does[n] == Does::View || does[n] == Does::ViewAgain || does[n] == Does::TunnelView) &&
                    std::find(closed.begin(), closed.end(), (int)n) == closed.end()) {
                    const u64 before = clients[n]->Bytes();
                    const int answers = clients[n]->Answers();
                    if (does[n] == Does::TunnelView) {
                        EXPECT_TRUE(clients[n]->SendOnly("GET_PARAMETER", m_Url)) << n;
                    }
                    const auto wait = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while ((clients[n]->Bytes() == before ||
                            (does[n] == Does::TunnelView && clients[n]->Answers() == answers)) &&
                           std::chrono::steady_clock::now() < wait) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    EXPECT_GT(clients[n]->Bytes(), before) << "viewer " << n << " no longer gets the stream";
                    if (does[n] == Does::TunnelView) {
                        EXPECT_GT(clients[n]->Answers(), answers) << "tunnel " << n << " lost its control";
                    }
                }
            }
            const bool full = std::any_of(c.newcomers.begin(), c.newcomers.end(),
                                          [](const ST_NEWCOMER_T& n) { return std::string(n.gets) == "453"; });
            // a viewer that asked again got its answers: a new media, or none
            for (size_t n = 0; n < clients.size(); n++) {
                if (does[n] == Does::ViewAgain) {
                    const std::vector<std::string> again(2, full ? "453" : "200");
                    EXPECT_EQ(again, clients[n]->Statuses()) << n;
                }
            }
            if (!full) {
                std::string out = Probe(m_Url, "tcp");
                EXPECT_NE(std::string::npos, out.find("h264")) << out;
            }
        }
        StopServer();
    }
}

// The CPU time of the threads of this process named `name`, read through
// descriptors opened beforehand (none may be left when it is read).
class CThreadClock
{
public:
    explicit CThreadClock(const std::string& name)
    {
        DIR* dir = opendir("/proc/self/task");
        for (struct dirent* entry = dir ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
            std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::ifstream comm(task + "/comm");
            std::string threadName;
            if (entry->d_name[0] != '.' && std::getline(comm, threadName) && threadName == name) {
                m_Stats.push_back(open((task + "/stat").c_str(), O_RDONLY));
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
    }
    ~CThreadClock()
    {
        for (int fd : m_Stats) {
            close(fd);
        }
    }
    size_t Threads() const { return m_Stats.size(); }
    double Seconds() const
    {
        unsigned long long ticks = 0;
        for (int fd : m_Stats) {
            char line[1024] = {0};
            ssize_t n = pread(fd, line, sizeof(line) - 1, 0);
            const char* end = n > 0 ? strrchr(line, ')') : nullptr;
            if (end == nullptr) {
                continue;
            }
            unsigned long long user = 0, kernel = 0;
            if (sscanf(end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &kernel) == 2) {
                ticks += user + kernel;
            }
        }
        return (double)ticks / sysconf(_SC_CLK_TCK);
    }

private:
    std::vector<int> m_Stats;
};

// With no descriptor left for a new connection the server's accept fails:
// its thread waits for descriptors to come free instead of trying again at
// once (a failed accept at most every back-off, and no CPU to speak of), and
// serves new viewers again once they have.
TEST_F(RtspServerTest, AcceptWithoutDescriptorsNeitherSpinsNorStops)
{
    StartServer(0);
    CProducer producer(s_Clip, &m_Server);
    const CThreadClock rtspThread("live/channel-1");
    ASSERT_GE(rtspThread.Threads(), 1u);
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit tight = saved;
    tight.rlim_cur = 200;
    const u64 failedBefore = m_Server->GetAcceptErrors();
    const auto tightened = std::chrono::steady_clock::now();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    // every descriptor taken, then connections waiting in the listen queue
    std::vector<int> held;
    for (int fd = socket(AF_INET, SOCK_STREAM, 0); fd >= 0 && held.size() < 1000;
         fd = socket(AF_INET, SOCK_STREAM, 0)) {
        held.push_back(fd);
    }
    EXPECT_GE(held.size(), 4u);
    for (size_t i = 0; i < 4 && i < held.size(); i++) {
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_Port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fcntl(held[i], F_SETFL, O_NONBLOCK);
        connect(held[i], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = rtspThread.Seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = rtspThread.Seconds() - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : held) {
        close(fd);
    }
    // accepts fail until the held descriptors are closed and the server's
    // next try takes the waiting connections
    const u64 failed = m_Server->GetAcceptErrors() - failedBefore;
    const double tight_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - tightened).count();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    fprintf(stderr, "RTSP thread: %.2f s of CPU in %.2f s without descriptors; %llu accepts failed in %.2f s\n", used,
            wall, (unsigned long long)failed, tight_s);
    EXPECT_GT(failed, 0u) << "no accept failed: the server was never short of descriptors";
    // a thread that tries again at once fails as often as it gets the CPU
    EXPECT_LE(failed, tight_s * 1000 / CRtspListener::kBackoffMs + 2);
    EXPECT_LT(used, wall * 0.25);
    std::string out = Probe(m_Url, "tcp");
    EXPECT_NE(std::string::npos, out.find("h264")) << out;
}

TEST_F(RtspServerTest, RestartedServerServesAgain)
{
    StartServer(0);
    CProducer producer(s_Clip, &m_Server);
    EXPECT_NE(std::string::npos, Probe(m_Url, "tcp").find("h264"));
    StopServer();
    StartServer(0);
    EXPECT_NE(std::string::npos, Probe(m_Url, "udp").find("h264"));
}

// Deleted before its start timer fires, the server never starts a thread.
TEST_F(RtspServerTest, DeletedBeforeStartNeverServes)
{
    const std::vector<s32> port = FreePorts(1);
    ASSERT_EQ(1u, port.size());
    m_Server = new COrvLive555MediaServer(&m_Context, 0, 8554);
    m_Server->SetListen("127.0.0.1", port[0]);
    StopServer();
    for (int i = 0; i < 150; i++) {
        event_base_loop(m_Base, EVLOOP_NONBLOCK);
        usleep(10000);
    }
    std::string out = RunCommand("timeout 5 ffprobe -v error -rtsp_transport tcp " + Url(port[0]) + " 2>&1");
    EXPECT_NE(std::string::npos, out.find("refused")) << out;
}

// With its port taken the server does not serve, and the channel's bytes
// still go to the ring without harm.
TEST_F(RtspServerTest, PortTakenLeavesTheOutputRunning)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
    ASSERT_EQ(0, listen(fd, 1));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    m_Server = new COrvLive555MediaServer(&m_Context, 0, 8554);
    m_Server->SetListen("127.0.0.1", ntohs(addr.sin_port));
    for (int i = 0; i < 1000 && m_Server->GetServingState() == 0; i++) {
        event_base_loop(m_Base, EVLOOP_NONBLOCK);
        usleep(10000);
    }
    EXPECT_EQ(-1, m_Server->GetServingState());
    std::vector<u8> packet(188, 0x47);
    for (int i = 0; i < 5000; i++) {
        m_Server->ReceiveTsData(packet.data(), (s32)packet.size());
    }
    StopServer();
    close(fd);
}

}  // namespace
