// The request-body hook under the web module on an event loop of its own,
// driven by raw socket clients: documents and uploads reaching their route,
// bodies in one-byte pieces, the refusals and their order, framing the
// server could read otherwise, pipelining, forged record ids, stalled and
// concurrent uploads; and the head parser on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "base64.h"
#include "boardroot.h"
#include "orvaccount.h"
#include "orvbodyhook.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvpasswd.h"
#include "orvwebs.h"
#include "webclient.h"
#include "webserverfixture.h"

namespace {

ST_WEB_ACCOUNT_T g_Stored;

int FakeDispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_ACCOUNT) {
        memcpy(data, &g_Stored, sizeof(g_Stored));
    }
    return 0;
}

std::string Login(const std::string& pair = "admin:pw")
{
    return "Authorization: Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) + "\r\n";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The route as the handlers of the pages will use it: the document, or the
// record with its file, told back in the answer.
void EchoDocument(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    std::string document;
    if (module->TakeRequestDocument(request, &document) != 0) {
        module->RefuseRoute(request, "EchoDocument");
        return;
    }
    module->ReplyText(request, ("doc=" + document).c_str());
}

void EchoUpload(struct evhttp_request* request, void* arg)
{
    COrvwebs* module = static_cast<COrvwebs*>(arg);
    if (module->CheckValidRequest(request) == 0) {
        return;
    }
    UploadRecordPtr record = module->TakeUploadRecord(request);
    if (record == nullptr) {
        module->RefuseRoute(request, "EchoUpload");
        return;
    }
    std::string reply = std::string("file=") + record->filePath + " bytes=" + std::to_string(record->bytesWritten) +
                        " open=" + (record->file != nullptr ? "1" : "0") + " text=" + record->data.get();
    module->ReplyText(request, reply.c_str());
}

std::string Multipart(const std::string& boundary, const std::string& fileName, const std::string& content)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = Login(),
                 const std::string& type = "text/xml")
{
    return "POST " + path + " HTTP/1.1\r\nHost: box\r\nContent-Type: " + type + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int Connect(u16 port)
{
    int fd = ConnectLoopback(port, 8);
    int one = 1;
    if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

bool SendAll(int fd, const std::string& data, size_t piece = 0)
{
    size_t at = 0;
    while (at < data.size()) {
        size_t n = piece == 0 ? data.size() - at : std::min(piece, data.size() - at);
        ssize_t sent = send(fd, data.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        at += static_cast<size_t>(sent);
    }
    return true;
}

// Reads until the peer closes, the timeout passes, or the answer holds
// `until` count times.
std::string Receive(int fd, const std::string& until = std::string(), int count = 1)
{
    std::string answer;
    char block[4096];
    while (true) {
        if (!until.empty()) {
            int seen = 0;
            for (size_t at = answer.find(until); at != std::string::npos; at = answer.find(until, at + 1)) {
                seen++;
            }
            if (seen >= count) {
                break;
            }
        }
        ssize_t n = recv(fd, block, sizeof(block), 0);
        if (n <= 0) {
            break;
        }
        answer.append(block, static_cast<size_t>(n));
    }
    return answer;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t seen = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        seen++;
    }
    return seen;
}

class BodyHookTest : public WebServerTest
{
protected:
    BodyHookTest() : WebServerTest("bodyhook", FakeDispatch) {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(WebServerTest::SetUp());
        std::filesystem::create_directories(root + "/tmp/html");
        std::filesystem::create_directories(root + "/var");
        std::filesystem::create_directories(root + "/proc");
        std::ofstream(root + "/tmp/html/page.css") << "p{}";
        // a 1 MiB application partition: firmware up to 1 MiB + 280 bytes
        std::ofstream(root + "/proc/mtd") << "dev:    size   erasesize  name\n"
                                             "mtd0: 00040000 00010000 \"boot\"\n"
                                             "mtd4: 00100000 00010000 \"APP0\"\n";
        memset(&g_Stored, 0, sizeof(g_Stored));
        strcpy(g_Stored.USER, "admin");
        ASSERT_EQ(g_HashPassword("pw", g_Stored.PASSWD, sizeof(g_Stored.PASSWD)), 0);
        module = new COrvwebs(&context);
        ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
        port = module->GetBoundPort();
        ASSERT_EQ(module->SetRouteHandler("/cgiform/SetOSD", EchoDocument), 0);
        ASSERT_EQ(module->SetRouteHandler("/cgiform/UploadLogo", EchoUpload), 0);
        ASSERT_EQ(module->SetRouteHandler("/cgiform/formSetUpgradeParam", EchoUpload), 0);
    }

    // Runs the clients on threads of their own while the loop runs here.
    void Run(std::vector<std::function<void()>> clients)
    {
        std::vector<std::thread> threads;
        std::thread all([&] {
            for (auto& client : clients) {
                threads.emplace_back(client);
            }
            for (auto& thread : threads) {
                thread.join();
            }
            event_base_loopbreak(base);
        });
        event_base_dispatch(base);
        all.join();
    }

    // One connection: sends the pieces (each in writes of `piece` bytes)
    // and reads the answers until the connection closes.
    std::string Exchange(const std::vector<std::string>& pieces, size_t piece = 0, const std::string& until = "",
                         int count = 1)
    {
        std::string answer;
        Run({[&] {
            int fd = Connect(port);
            for (const std::string& p : pieces) {
                SendAll(fd, p, piece);
            }
            answer = Receive(fd, until, count);
            close(fd);
        }});
        return answer;
    }

    std::vector<std::string> VarFiles()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/var")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    u16 port = 0;
};

TEST_F(BodyHookTest, DocumentReachesItsRouteAndRecordsAreReleased)
{
    const std::string doc = "<OSD ID=\"x\" CH=\"1\"><MSG INFO=\"a&#10;b\"/></OSD>";
    std::string answer = Exchange({Post("/cgiform/SetOSD", doc, Login() + "Connection: close\r\n")});
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("doc=" + doc), std::string::npos) << answer;

    // a route that takes no record: the record is released once answered
    answer = Exchange({Post("/cgiform/SetExportParam", "<EXPORT/>", Login() + "Connection: close\r\n")});
    EXPECT_NE(answer.find("400 URL is invalid"), std::string::npos) << answer;
    // a percent-encoded path is the same route; a path beside it is not
    answer = Exchange({Post("/cgiform/Set%4FSD?x=1", "<A/>", Login() + "Connection: close\r\n")});
    EXPECT_NE(answer.find("doc=<A/>"), std::string::npos) << answer;
    answer = Exchange({Post("/cgiform/SetOSD/", "<A/>", Login() + "Connection: close\r\n")});
    EXPECT_NE(answer.find("400 URL is invalid"), std::string::npos) << answer;
    EXPECT_EQ(module->GetBodyHook().GetRecordCount(), 0u);
}

TEST_F(BodyHookTest, UploadIsStreamedToItsFile)
{
    // CR LF pairs, lone CRs and a delimiter cut short inside the content
    std::string content = "BM\r\n--xy\rz\r\n-\r\r\n--xyy\r\n";
    for (int i = 0; i < 5000; ++i) {
        content.push_back(static_cast<char>(i * 7));
    }
    const std::string body = Multipart("xyz", "C:\\photos\\../logo.bmp", content);
    const std::string type = "multipart/form-data; boundary=xyz";

    struct Case {
        const char* name;
        size_t piece;
    };
    for (const Case& c : {Case{"whole", 0}, Case{"one byte writes", 1}}) {
        SCOPED_TRACE(c.name);
        std::string answer = Exchange(
            {Post("/cgiform/UploadLogo?fval=formSetUpgradeParam", body, Login() + "Connection: close\r\n", type)},
            c.piece);
        EXPECT_NE(answer.find("file=/var/logo.bmp bytes=" + std::to_string(content.size()) + " open=1"),
                  std::string::npos)
            << answer.substr(0, 400);
        EXPECT_TRUE(ReadFile(root + "/var/logo.bmp") == content);
        struct stat info;
        ASSERT_EQ(stat((root + "/var/logo.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(VarFiles(), std::vector<std::string>{"logo.bmp"});
    EXPECT_EQ(module->GetBodyHook().GetRecordCount(), 0u);
}

TEST_F(BodyHookTest, UploadNamesAndParts)
{
    const std::string type = "multipart/form-data; boundary=\"b0\"";
    struct Case {
        const char* name;
        std::string body;
        const char* expected;  // in the answer
    };
    const Case cases[] = {
        {"directories dropped", Multipart("b0", "../../etc/pic.bmp", "abc"), "file=/var/pic.bmp bytes=3"},
        {"control characters dropped",
         Multipart("b0",
                   "a\x01"
                   "b.bmp",
                   "abc"),
         "file=/var/ab.bmp bytes=3"},
        {"dot-dot refused", Multipart("b0", "..", "abc"), "file= bytes=0"},
        {"empty name refused", Multipart("b0", "", "abc"), "file= bytes=0"},
        {"hook's own names refused", Multipart("b0", ".upload-1", "abc"), "file= bytes=0"},
        {"no file part: text", "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--b0--\r\n",
         "file= bytes=0 open=0 text=--b0\r\nContent-Disposition"},
        {"no closing boundary: no file", "--b0\r\nContent-Disposition: form-data; filename=\"t.bin\"\r\n\r\nabcdef",
         "file= bytes=0 open=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = Exchange({Post("/cgiform/UploadLogo", c.body, Login() + "Connection: close\r\n", type)});
        EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
    // a route of documents writes no file, whatever its query names
    std::string answer = Exchange(
        {Post("/cgiform/SetOSD?UploadLogo", Multipart("b0", "x.bmp", "abc"), Login() + "Connection: close\r\n", type)});
    EXPECT_NE(answer.find("doc=--b0"), std::string::npos) << answer;
    for (const std::string& name : VarFiles()) {
        EXPECT_TRUE(name == "pic.bmp" || name == "ab.bmp") << name;
    }
}

TEST_F(BodyHookTest, RefusalsComeInOrderAndStoreNothing)
{
    const std::string type = "multipart/form-data; boundary=b1";
    const std::string big(2 * 1024 * 1024, 'x');
    const std::string upload = Multipart("b1", "fw.bin", big);
    const std::string other = "Origin: http://evil.example\r\n";
    struct Case {
        const char* name;
        std::string head;
        const char* status;
        size_t answers;  // the origin refusal ends the connection
    };
    const Case cases[] = {
        {"wrong password", Post("/cgiform/formSetUpgradeParam", upload, Login("admin:no"), type), "401 Unauthorized",
         2},
        {"wrong password, too large", Post("/cgiform/SetOSD", big, Login("admin:no")), "401 Unauthorized", 2},
        {"other site, too large", Post("/cgiform/SetOSD", big, Login() + other), "403 Forbidden", 1},
        {"too large document", Post("/cgiform/SetOSD", big), "413 Request Entity Too Large", 2},
        {"firmware beyond the flash", Post("/cgiform/formSetUpgradeParam", upload, Login(), type),
         "413 Request Entity Too Large", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // the body follows in full, then a second request on the connection
        std::string answer =
            Exchange({c.head, "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "Connection: close\r\n\r\n"});
        EXPECT_EQ(Count(answer, "HTTP/1.1 "), c.answers) << answer.substr(0, 600);
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << answer.substr(0, 600);
        EXPECT_EQ(answer.find("p{}") != std::string::npos, c.answers == 2);
    }
    EXPECT_TRUE(VarFiles().empty());
    EXPECT_EQ(module->GetBodyHook().GetRecordCount(), 0u);
}

TEST_F(BodyHookTest, AmbiguousFramingIsRefusedAndClosed)
{
    const std::string login = Login();
    const std::string after = "GET /page.css HTTP/1.1\r\nHost: box\r\n" + login + "\r\n";
    const char* cases[] = {
        "Content-Length: 3\r\nContent-Length: 3\r\n",
        "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
        "Transfer-Encoding: gzip\r\n",
        "Content-Length: +3\r\n",
        "Content-Length : 3\r\n",
        "X-A: 1\r\n folded: 2\r\nContent-Length: 3\r\n",
        "X-A: 1\nContent-Length: 3\r\n",
    };
    for (const char* headers : cases) {
        SCOPED_TRACE(headers);
        std::string answer =
            Exchange({"POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\n" + login + headers + "\r\nabc" + after});
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer;
        EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;  // closed: nothing after it is read
    }
    // a body on a method the server reads none for
    std::string answer = Exchange({"GET /page.css HTTP/1.1\r\nHost: box\r\nContent-Length: 3\r\n" + login + "\r\nabc"});
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << answer;
}

TEST_F(BodyHookTest, PipelinedRequestsAreAnsweredInOrderAndForgedIdsIgnored)
{
    const std::string forged = std::string(kUploadRecordHeader) + ": 0123456789abcdef0123456789abcdef\r\n";
    std::string all = Post("/cgiform/SetOSD", "<A/>") + "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "\r\n" +
                      Post("/cgiform/SetOSD", "<B/>", Login() + forged) +
                      Post("/cgiform/SetOSD", "<C/>", Login() + "Connection: close\r\n");
    for (size_t piece : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(piece);
        std::string answer = Exchange({all}, piece);
        size_t a = answer.find("doc=<A/>"), css = answer.find("p{}"), b = answer.find("doc=<B/>"),
               c = answer.find("doc=<C/>");
        EXPECT_EQ(Count(answer, "HTTP/1.1 "), 4u) << answer;
        ASSERT_NE(c, std::string::npos) << answer;
        EXPECT_TRUE(a < css && css < b && b < c) << answer;
    }
    // a forged id brings no record, with a body or without
    for (const std::string& request :
         {Post("/cgiform/SetOSD", "", Login() + forged + "Connection: close\r\n"),
          "GET /cgiform/UploadLogo HTTP/1.1\r\nHost: box\r\n" + forged + Login() + "Connection: close\r\n\r\n"}) {
        std::string answer = Exchange({request});
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 URL is invalid", 0), 0u) << answer;
    }
    EXPECT_EQ(module->GetBodyHook().GetRecordCount(), 0u);
}

TEST_F(BodyHookTest, ContinueIsAnsweredBeforeTheBody)
{
    const std::string body = "<X/>";
    std::string answer;
    Run({[&] {
        int fd = Connect(port);
        SendAll(fd, "POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\nExpect: 100-continue\r\n" + Login() +
                        "Connection: close\r\nContent-Length: 4\r\n\r\n");
        answer = Receive(fd, "\r\n\r\n");
        SendAll(fd, body);
        answer += Receive(fd);
        close(fd);
    }});
    EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("doc=<X/>"), std::string::npos);
    EXPECT_EQ(Count(answer, "100 Continue"), 1u);

    // refused at once: no interim answer, and the connection ends with it
    answer = Exchange({"POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\nExpect: 100-continue\r\n" + Login("a:b") +
                       "Content-Length: 4\r\n\r\n"});
    EXPECT_EQ(answer.rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << answer;
}

TEST_F(BodyHookTest, ChunkedBodyReachesItsRouteAndEndsTheConnection)
{
    std::string answer =
        Exchange({"POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n" + Login() +
                  "\r\n4\r\n<Z/>\r\n0\r\n\r\n" + "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "\r\n"});
    EXPECT_NE(answer.find("doc=<Z/>"), std::string::npos) << answer;
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << answer;  // the connection ends with it
}

TEST_F(BodyHookTest, StalledAndConcurrentUploads)
{
    const std::string type = "multipart/form-data; boundary=b2";
    const std::string start =
        "--b2\r\nContent-Disposition: form-data; filename=\"s.bin\"\r\n\r\n" + std::string(3000, 's');
    const std::string head = "POST /cgiform/UploadLogo HTTP/1.1\r\nHost: box\r\nContent-Type: " + type + "\r\n" +
                             Login() + "Content-Length: 100000\r\n\r\n";
    std::string third;
    std::vector<std::string> stalled(2);
    std::vector<std::string> during;
    auto stall = [&](int i) {
        return [&, i] {
            int fd = Connect(port);
            SendAll(fd, head + start);
            auto begin = std::chrono::steady_clock::now();
            stalled[i] = Receive(fd);  // the server closes the stalled connection
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            stalled[i] += " after " + std::to_string(seconds);
            EXPECT_GT(seconds, 3.5);
            EXPECT_LT(seconds, 8.0);
            close(fd);
        };
    };
    Run({stall(0), stall(1), [&] {
             // both bodies are being written: their partial files exist (looked
             // for until just before the server ends the stalled ones at 5 s)
             const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
             while (VarFiles().size() < 2 && std::chrono::steady_clock::now() < until) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
             for (const std::string& name : VarFiles()) {
                 during.push_back(name);
             }
             int fd = Connect(port);
             SendAll(fd, Post("/cgiform/formSetUpgradeParam", Multipart("b2", "t.bin", "abc"),
                              Login() + "Connection: close\r\n", type));
             third = Receive(fd);
             close(fd);
         }});
    EXPECT_EQ(third.rfind("HTTP/1.1 503 Service Unavailable", 0), 0u) << third;
    EXPECT_EQ(during.size(), 2u);
    for (const std::string& answer : stalled) {
        EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
    }
    EXPECT_TRUE(VarFiles().empty());
    EXPECT_EQ(module->GetBodyHook().GetRecordCount(), 0u);
    EXPECT_EQ(module->GetBodyHook().GetConnectionCount(), 0u);
}

TEST(BodyHeadTest, ParseHeadTakesOnlyWhatTheServerReadsAlike)
{
    struct Case {
        const char* head;
        int result;
        long long length;
    };
    const Case cases[] = {
        {"POST /a HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0, 12},
        {"POST /a HTTP/1.1\r\nContent-Length:   7  \r\n\r\n", 0, 7},
        {"GET /a HTTP/1.0\r\n\r\n", 0, -1},
        {"POST /a HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nContent-Length:\t5\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", -1, 0},
        {"POST  /a HTTP/1.1\r\n\r\n", -1, 0},
        {"POST /a HTTP/2.0\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nA: b\rc\r\n\r\n", -1, 0},
        {"POST /a HTTP/1.1\r\nNoColon\r\n\r\n", -1, 0},
        {"\r\nPOST /a HTTP/1.1\r\n\r\n", -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        ST_WEB_REQUEST_HEAD_T head;
        EXPECT_EQ(COrvWebFramer::ParseHead(c.head, &head), c.result);
        if (c.result == 0) {
            EXPECT_EQ(head.contentLength, c.length);
        }
    }
    ST_WEB_REQUEST_HEAD_T head;
    std::string text = std::string("POST /a HTTP/1.1\r\n") + kUploadRecordHeader + ": 1\r\nX: 2\r\n\r\n";
    ASSERT_EQ(COrvWebFramer::ParseHead(text, &head), 0);
    EXPECT_EQ(head.Find(kUploadRecordHeader), nullptr);
    EXPECT_STREQ(head.Find("x"), "2");
}

// The server's side of one connection without a server: what the framer
// passes on, and the bodies of known length it hands over.
class RecordingSink : public IWebFramerSink
{
public:
    void PassToServer(const char* data, size_t size) override { passed.append(data, size); }
    bool IsBodyRoute(const std::string&) override { return true; }
    WebBodyVerdict OnRequestHead(const ST_WEB_REQUEST_HEAD_T& head, std::string* key) override
    {
        heads.push_back(head.contentLength);
        *key = "k";
        return WEB_BODY_ACCEPT;
    }
    void OnRequestBody(const std::string&, const char*, size_t) override {}
    WebBodyVerdict OnRequestEnd(const std::string&) override { return WEB_BODY_ACCEPT; }
    void SendContinue() override {}

    std::string passed;
    std::vector<long long> heads;
};

// A chunked body is decoded into memory before the request goes on, so the
// decoder refuses it at the size line that would take it past the server's
// bound: a client sending more, in many chunks or one large one, never has
// more than the bound held for it.
TEST(BodyFramerTest, ChunkedBodyIsRefusedBeforeMoreThanTheBoundIsHeld)
{
    const long long kBound = 4096;
    const struct {
        const char* name;
        size_t chunk;
    } cases[] = {{"chunks of 1000 bytes", 1000}, {"one chunk of twice the bound", 2 * kBound}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        COrvWebFramer framer(&sink, kBound);
        const std::string head = "POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n";
        framer.Feed(head.data(), head.size());
        std::ostringstream hex;
        hex << std::hex << c.chunk << "\r\n";
        const std::string sizeLine = hex.str();
        const std::string data = std::string(c.chunk, 'x') + "\r\n";
        long long fed = 0;  // body bytes the framer took before it refused
        while (!framer.IsClosed() && fed < 4 * kBound) {
            framer.Feed(sizeLine.data(), sizeLine.size());
            if (framer.IsClosed()) {
                break;
            }
            framer.Feed(data.data(), data.size());
            fed += static_cast<long long>(c.chunk);
        }
        if (!framer.IsClosed()) {
            framer.Feed("0\r\n\r\n", 5);
        }
        EXPECT_LE(fed, kBound) << "body bytes taken before the refusal";
        EXPECT_TRUE(framer.IsClosed());
        EXPECT_NE(sink.passed.find(std::string(COrvWebFramer::kRefusalHeader) + ": 413"), std::string::npos)
            << sink.passed;
        EXPECT_TRUE(sink.heads.empty()) << "a body over the bound was handed on";
    }
}

// What the sweep sees waiting in a socket ends a head exactly where feeding
// it to the framer would, and looking changes nothing.
TEST(BodyFramerTest, BytesWaitingEndTheHeadWhereTheFramerWould)
{
    const std::string line = "GET /page.css HTTP/1.1\r\nHost: box\r\n";
    const struct {
        const char* name;
        std::string held;
        std::string waiting;
        bool ends;
    } cases[] = {
        {"the empty line", line, "\r\n", true},
        {"the empty line's last byte", line + "\r", "\n", true},
        {"the empty line and the next request", line, "\r\nGET /", true},
        {"one more header line", line, "X: 1\r\n", false},
        {"half the empty line", line, "\r", false},
        {"the request line alone", "", "GET / HTTP/1.1\r\n", false},
        {"a bare LF, refused", "GET / HTTP/1.1", "\n", true},
        {"beyond the head's bound, refused", line, std::string(COrvWebFramer::kMaxHeadSize, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        COrvWebFramer framer(&sink, 4096);
        framer.Feed(c.held.data(), c.held.size());
        const size_t held = framer.Held();
        EXPECT_EQ(framer.WouldEndHead(c.waiting.data(), c.waiting.size()), c.ends);
        EXPECT_EQ(framer.Held(), held);
        framer.Feed(c.waiting.data(), c.waiting.size());
        EXPECT_EQ(framer.GetHeadCount() > 0 || framer.IsClosed(), c.ends);
    }
}

}  // namespace

// A route that keeps the loop for longer than a head's time and the
// server's timeout, as a burst of requests queued before it does.
static void SlowRoute(struct evhttp_request* request, void* arg)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EchoDocument(request, arg);
}

// A client is judged by what it sent and when, not by when the loop got to
// it: a request sent whole while the loop was busy, on a connection the
// server took before, is answered, not closed as a slow client.
TEST_F(BodyHookTest, RequestSentWholeWhileTheLoopIsBusyIsAnswered)
{
    ASSERT_EQ(module->SetRouteHandler("/cgiform/SetOSD", SlowRoute), 0);
    std::string waited;
    std::string slow;
    Run({[&] {
        int early = Connect(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server takes it
        int busy = Connect(port);
        SendAll(busy, Post("/cgiform/SetOSD", "<OSD/>", Login() + "Connection: close\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the route holds the loop
        SendAll(early, "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "Connection: close\r\n\r\n");
        waited = Receive(early);
        slow = Receive(busy);
        close(early);
        close(busy);
    }});
    EXPECT_NE(slow.find("doc=<OSD/>"), std::string::npos) << slow;
    EXPECT_EQ(waited.find("HTTP/1.1 200"), 0u) << waited;
    EXPECT_NE(waited.find("p{}"), std::string::npos) << waited;
}

// Sends data a few bytes at a time with a pause between, until all is sent
// or the server closes. True when the server closed first.
static bool Trickle(int fd, const std::string& data, size_t piece, int pauseMs)
{
    for (size_t at = 0; at < data.size(); at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        if (send(fd, data.data() + at, std::min(piece, data.size() - at), MSG_NOSIGNAL) <= 0) {
            return true;
        }
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) {
            return true;
        }
    }
    return false;
}

TEST_F(BodyHookTest, HeadMustBeCompleteInTimeHoweverItTrickles)
{
    // 12 s of head at four bytes a second: each byte would restart an idle
    // timeout, but the head's time runs from the connection's start
    const std::string head = "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "X: " + std::string(200, 'x');
    bool closedEarly = false;
    std::string answer;
    Run({[&] {
        int fd = Connect(port);
        closedEarly = Trickle(fd, head.substr(0, 48), 1, 250);
        answer = Receive(fd);
        close(fd);
    }});
    EXPECT_TRUE(closedEarly);
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos) << answer;
    EXPECT_EQ(module->GetBodyHook().GetConnectionCount(), 0u);
}

TEST_F(BodyHookTest, ConnectionLimitClosesTheLongestWaitingFirst)
{
    module->GetBodyHook().SetConnectionLimit(3);
    const std::string get = "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "Connection: close\r\n\r\n";
    std::vector<std::string> waiting(3);
    std::string fresh;
    Run({[&] {
        // three heads begun, the first the oldest; a fourth client comes
        std::vector<int> fds;
        for (int i = 0; i < 3; ++i) {
            fds.push_back(Connect(port));
            SendAll(fds.back(), "GET /page.css HTTP/1.1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        int fd = Connect(port);
        SendAll(fd, get);
        fresh = Receive(fd);
        close(fd);
        // the oldest gave way; the others finish their requests
        for (int i = 0; i < 3; ++i) {
            SendAll(fds[i], "Host: box\r\n" + Login() + "Connection: close\r\n\r\n");
            waiting[i] = Receive(fds[i]);
            close(fds[i]);
        }
    }});
    EXPECT_NE(fresh.find("p{}"), std::string::npos) << fresh;
    EXPECT_EQ(waiting[0], "");
    EXPECT_NE(waiting[1].find("p{}"), std::string::npos) << waiting[1];
    EXPECT_NE(waiting[2].find("p{}"), std::string::npos) << waiting[2];
}

TEST_F(BodyHookTest, ConnectionOverTheLimitWithNoneToGiveWayIsClosed)
{
    module->GetBodyHook().SetConnectionLimit(1);
    std::string busy, refused;
    Run({[&] {
        // one connection taking a body at a good pace holds the only place:
        // its interim answer says the hook has taken its head
        int fd = Connect(port);
        SendAll(fd, "POST /cgiform/SetOSD HTTP/1.1\r\nHost: box\r\n" + Login() +
                        "Connection: close\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n");
        busy = Receive(fd, "\r\n\r\n");
        SendAll(fd, "<A");
        int other = Connect(port);
        SendAll(other, "GET /page.css HTTP/1.1\r\nHost: box\r\n" + Login() + "Connection: close\r\n\r\n");
        refused = Receive(other);
        close(other);
        SendAll(fd, "B=\"1\"/>");
        busy += Receive(fd);
        close(fd);
    }});
    EXPECT_EQ(refused, "");
    EXPECT_EQ(busy.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << busy;
    EXPECT_NE(busy.find("doc=<AB=\"1\"/>"), std::string::npos) << busy;
}

TEST_F(BodyHookTest, SlowUploadsAreClosedAndTheirSlotsFreed)
{
    const std::string type = "multipart/form-data; boundary=b3";
    const std::string head = "POST /cgiform/UploadLogo HTTP/1.1\r\nHost: box\r\nContent-Type: " + type + "\r\n" +
                             Login() +
                             "Content-Length: 100000\r\n\r\n--b3\r\nContent-Disposition: form-data; "
                             "filename=\"slow.bin\"\r\n\r\n";
    bool closedEarly[2] = {false, false};  // one for each client thread
    std::vector<std::string> slow(2);
    std::string third;
    std::atomic<int> ended(0);
    auto trickle = [&](int i) {
        return [&, i] {
            // a byte every 300 ms for up to 15 s: far below the least rate
            int fd = Connect(port);
            SendAll(fd, head);
            closedEarly[i] = Trickle(fd, std::string(50, 's'), 1, 300);
            slow[i] = Receive(fd);
            close(fd);
            ended++;
        };
    };
    Run({trickle(0), trickle(1), [&] {
             // once both have ended, a third upload finds a free slot
             for (int i = 0; i < 250 && ended < 2; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             int fd = Connect(port);
             SendAll(fd, Post("/cgiform/UploadLogo", Multipart("b3", "t.bin", "abc"), Login() + "Connection: close\r\n",
                              type));
             third = Receive(fd);
             close(fd);
         }});
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(closedEarly[i]) << i;
        EXPECT_EQ(slow[i].find("HTTP/1.1"), std::string::npos) << slow[i];
    }
    EXPECT_EQ(third.rfind("HTTP/1.1 200 OK", 0), 0u) << third;
    EXPECT_NE(third.find("file=/var/t.bin bytes=3"), std::string::npos) << third;
}
