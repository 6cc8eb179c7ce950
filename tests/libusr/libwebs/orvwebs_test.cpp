// The web module on an event loop of its own, answering a plain socket
// client: the account it takes from the bus (or the factory account it
// stores there), a bind that fails, and the answers to a table of requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "base64.h"
#include "boardroot.h"
#include "orvaccount.h"
#include "orvmsg.h"
#include "orvparamdef.h"
#include "orvpasswd.h"
#include "orvwebs.h"
#include "webclient.h"
#include "webserverfixture.h"

namespace {

// The parameter store's side of the bus: the stored account, and what the
// module stores.
struct FakeStore {
    // The record that every GET_ACCOUNT request is answered with. SetUp zeroes it, and
    // StoreAccount fills it before Start for the tests that need a stored login.
    ST_WEB_ACCOUNT_T stored;
    // Every record the module sends with SET_ACCOUNT, copied by value in the order sent. Tests
    // read its size to tell whether Start stored an account of its own.
    std::vector<ST_WEB_ACCOUNT_T> setCalls;
};
// FakeDispatch receives no test object, so the state it answers from is global. SetUp resets it
// because it outlives each fixture.
FakeStore g_Store;

// Answers only the two account messages; any other id is ignored, and every call returns 0. GET
// copies a whole ST_WEB_ACCOUNT_T over data, so data must have room for one.
int FakeDispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_ACCOUNT) {
        memcpy(data, &g_Store.stored, sizeof(g_Store.stored));
    } else if (id == ORV_MSG_SET_ACCOUNT) {
        g_Store.setCalls.push_back(*static_cast<ST_WEB_ACCOUNT_T*>(data));
    }
    return 0;
}

// Builds one complete header line, CRLF included, so request heads can be built by concatenation.
// pair is user:password; for example "admin:pw" is sent Base64-encoded after "Basic ".
std::string BasicHeader(const std::string& pair)
{
    return "Authorization: Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) + "\r\n";
}

// Runs the module on the fixture's event loop on the test's thread, while a client thread talks to
// it over loopback.
class WebsTest : public WebServerTest
{
protected:
    // Gives the base fixture the module name and the fake bus, so every message the module sends
    // lands in FakeDispatch.
    WebsTest() : WebServerTest("webs", FakeDispatch) {}

    // The module is made here and started by each test.
    void SetUp() override
    {
        // A fatal ASSERT inside a helper only returns from that helper. Wrapping the base SetUp
        // makes its failure end this SetUp too, before any files or the module are made.
        ASSERT_NO_FATAL_FAILURE(WebServerTest::SetUp());
        // The served tree: index.asp holds a template tag that the table expects to be replaced by
        // K7718204ABCD, and page.css is a plain file served as it is.
        std::filesystem::create_directories(root + "/tmp/html");
        std::ofstream(root + "/tmp/html/index.asp") << "id=<%GetDEVID();%>\n";
        std::ofstream(root + "/tmp/html/page.css") << "p{}";
        // Cleared before every test because g_Store is shared by all of them.
        memset(&g_Store.stored, 0, sizeof(g_Store.stored));
        g_Store.setCalls.clear();
        // The module is created but not started, so a test can store an account or occupy the port
        // before calling Start.
        module = new COrvwebs(&context);
    }

    void StoreAccount(const char* user, const char* password)
    {
        strcpy(g_Store.stored.USER, user);
        // Only the hash is stored, which is the form the module reads; hashing must return 0, or
        // the test stops here.
        ASSERT_EQ(g_HashPassword(password, g_Store.stored.PASSWD, sizeof(g_Store.stored.PASSWD)), 0);
    }

    // Sends one request on a fresh connection while the loop runs here;
    // returns the whole answer.
    // from: the client's own loopback address (127.0.0.1 when NULL).
    std::string Exchange(const std::string& head, const std::string& body = std::string(), const char* from = nullptr)
    {
        // Appends Connection: close and the blank line that ends the head. The server then closes
        // after one answer, which is what lets ReadToClose return. The body goes after the blank
        // line unchanged.
        return ExchangeOnLoop(base, module->GetBoundPort(), head + "Connection: close\r\n\r\n" + body, from);
    }
};

TEST_F(WebsTest, AnswersTheStoredAccount)
{
    StoreAccount("admin", "pw");
    // Port 0 lets the kernel pick a free port; GetBoundPort reports it, and it is nonzero once the
    // bind succeeded.
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    ASSERT_NE(module->GetBoundPort(), 0);
    // An account was already stored, so Start must not send one of its own.
    EXPECT_TRUE(g_Store.setCalls.empty());

    const std::string login = BasicHeader("admin:pw");
    struct Case {
        std::string request;
        const char* statusLine;
        // An empty bodyPart is found at offset 0 of any answer, so those rows check only the
        // status line.
        const char* bodyPart;  // found in the answer
    };
    // Each row differs from a neighbour in one thing: no login, a password with one letter's case
    // changed, Host with and without a port, HTTP/1.0 without Host (relative Location), a matching
    // or other ID cookie, an Origin, a dot-dot path, an unknown file, a method, or a route.
    const Case cases[] = {
        {"GET /index.asp HTTP/1.1\r\nHost: box\r\n", "HTTP/1.1 401 Unauthorized", "Basic realm=\"Velna\""},
        {"GET /index.asp HTTP/1.1\r\nHost: box\r\n" + BasicHeader("admin:pW"), "HTTP/1.1 401 Unauthorized", ""},
        {"GET /index.asp HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 200 OK", "\r\n\r\nid=K7718204ABCD\n"},
        {"GET / HTTP/1.1\r\nHost: box:8080\r\n" + login, "HTTP/1.1 302 Moved", "Location: http://box:8080/index.asp"},
        {"GET / HTTP/1.0\r\n" + login, "HTTP/1.0 302 Moved", "Location: /index.asp\r\n"},
        {"GET /page.css HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 200 OK", "Content-Type: text/css"},
        {"GET /page.css HTTP/1.1\r\nHost: box\r\nCookie: ID=K7718204ABCD\r\n" + login, "HTTP/1.1 200 OK", "p{}"},
        {"GET /page.css HTTP/1.1\r\nHost: box\r\nCookie: ID=other\r\n" + login, "HTTP/1.1 400 URL is invalid", ""},
        {"GET /page.css HTTP/1.1\r\nHost: box\r\nOrigin: http://other\r\n" + login, "HTTP/1.1 403 Forbidden", ""},
        {"GET /x/../page.css HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 404 Not Found", ""},
        {"GET /missing HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 400 URL is invalid", ""},
        {"DELETE /page.css HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 405 FAILD", "Invalid method"},
        {"POST /page.css HTTP/1.1\r\nHost: box\r\nContent-Length: 1\r\n" + login, "HTTP/1.1 400 URL is invalid", ""},
        {"GET /cgiform/GetModulateParam HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 400 URL is invalid", ""},
        {"GET /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\n", "HTTP/1.1 401 Unauthorized", ""},
        {"GET /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\n" + login, "HTTP/1.1 400 URL is invalid", ""},
    };
    for (const Case& c : cases) {
        // Only the request line goes into the trace, so a failure names its row without dumping
        // the whole head.
        SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
        // rfind at position 0 tests for a POST prefix. Only the POST row declares Content-Length:
        // 1, so only it gets a one-byte body.
        bool post = c.request.rfind("POST", 0) == 0;
        std::string answer = Exchange(c.request, post ? "x" : "");
        // Only the text before the first CRLF is compared. An empty answer gives an empty string
        // here and fails the check.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
        EXPECT_NE(answer.find(c.bodyPart), std::string::npos) << answer;
        // whatever the answer, a browser must not guess another type for it
        EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    }
}

// The same nosniff check, applied to malformed or oversized requests instead of the routes' own
// answers.
TEST_F(WebsTest, RefusalsOfTheServerSayNoSniffToo)
{
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    const std::string login = BasicHeader("admin:pw");
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        const char* statusLine;
    };
    // The chunk size 20000 is hex for 131072, the same size as the plain Content-Length row, so
    // both encodings meet the bound with equal documents.
    const Case cases[] = {
        {"body beyond the bound", "POST /page.css HTTP/1.1\r\nHost: box\r\nContent-Length: 200000\r\n" + login,
         std::string(200000, 'x'), "HTTP/1.1 413 Request Entity Too Large"},
        {"bare LF", "GET /page.css HTTP/1.1\nHost: box\r\n" + login, "", "HTTP/1.1 400 Bad Request"},
        {"unknown method", "FOO /page.css HTTP/1.1\r\nHost: box\r\n" + login, "", "HTTP/1.1 501 Not Implemented"},
        {"URI the server cannot read", "GET http://[box/ HTTP/1.1\r\nHost: box\r\n" + login, "",
         "HTTP/1.1 400 Bad Request"},
        {"chunk size that is no number",
         "POST /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n" + login,
         "zz\r\nabc\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunked document beyond the bound",
         "POST /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n" + login,
         "20000\r\n" + std::string(0x20000, 'x') + "\r\n0\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large"},
        {"document beyond the bound",
         "POST /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\nContent-Length: 131072\r\n" + login,
         std::string(131072, 'x'), "HTTP/1.1 413 Request Entity Too Large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string answer = Exchange(c.head, c.body);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
        EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << answer;
    }
}

TEST_F(WebsTest, DocumentBoundIsTheSameChunkedOrNot)
{
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    const std::string head = "POST /cgiform/SetReboot HTTP/1.1\r\nHost: box\r\n" + BasicHeader("admin:pw");
    // Frames size bytes as a single chunk followed by the terminating zero chunk. %zx writes the
    // size in hex; for example, 131071 becomes "1ffff".
    auto chunked = [](size_t size) {
        char length[32];
        snprintf(length, sizeof(length), "%zx\r\n", size);
        return length + std::string(size, 'x') + "\r\n0\r\n\r\n";
    };
    struct Case {
        size_t size;
        const char* statusLine;
    };
    // the largest document a record holds is answered (the route finds no
    // REBOOT in it); one byte more is refused before any route sees it
    const Case cases[] = {
        {131071, "HTTP/1.1 200 OK"},
        {131072, "HTTP/1.1 413 Request Entity Too Large"},
    };
    // Each size is sent once with Content-Length and once chunked, and both must get the same
    // status.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string plain =
            Exchange(head + "Content-Length: " + std::to_string(c.size) + "\r\n", std::string(c.size, 'x'));
        EXPECT_EQ(plain.substr(0, plain.find("\r\n")), c.statusLine);
        std::string coded = Exchange(head + "Transfer-Encoding: chunked\r\n", chunked(c.size));
        EXPECT_EQ(coded.substr(0, coded.find("\r\n")), c.statusLine);
    }
}

TEST_F(WebsTest, WrongPasswordsHoldOffTheirAddressOnly)
{
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    // the guard's clock stands still: the hold lasts however slow this runs
    module->GetLoginGuard().SetClock([] { return 1000000ULL; });
    const std::string get = "GET /page.css HTTP/1.1\r\nHost: box\r\n";
    for (unsigned i = 0; i < COrvWebLoginGuard::kFreeFailures; ++i) {
        std::string answer = Exchange(get + BasicHeader("admin:guess" + std::to_string(i)));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized");
    }
    // held off: refused unchecked, even with the right password
    const COrvWebAuth& auth = module->GetAuth();
    // Taken before the held requests, so that an unchanged count shows those requests never
    // reached password verification.
    const unsigned long verified = auth.GetVerifyCount();
    // guess9 is a wrong value that has not been seen before, and pw is the right one; both must be
    // refused without a verify.
    for (const char* pair : {"admin:guess9", "admin:pw"}) {
        std::string answer = Exchange(get + BasicHeader(pair));
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized") << pair;
    }
    EXPECT_EQ(auth.GetVerifyCount(), verified);
    // the account from another address is let in
    std::string answer = Exchange(get + BasicHeader("admin:pw"), "", "127.0.0.2");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
}

// The port of a socket address, or 0.
u16 PortOf(const struct sockaddr_in& address)
{
    // Only an IPv4 address is read; any other family gives 0, which matches no bound port.
    return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

// This process's socket whose local port is local and whose peer's port is
// peer, or -1: the server's side of a connection of the test's own client.
int FindServerSocket(u16 local, u16 peer)
{
    DIR* fds = opendir("/proc/self/fd");
    int found = -1;
    // When opendir failed, the condition yields null and the loop ends at once, leaving found at
    // -1.
    while (struct dirent* entry = fds != nullptr ? readdir(fds) : nullptr) {
        int fd = atoi(entry->d_name);
        struct stat info;
        struct sockaddr_in mine, theirs;
        socklen_t a = sizeof(mine), b = sizeof(theirs);
        // Skips the dot entries, anything that is not a socket, and sockets with no peer.
        // getpeername fails on a listening socket, so the listener never matches.
        if (entry->d_name[0] == '.' || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&mine), &a) != 0 ||
            getpeername(fd, reinterpret_cast<struct sockaddr*>(&theirs), &b) != 0) {
            continue;
        }
        // Both ends of the connection are in this process. The client's own socket has the two
        // ports the other way round, so only the server's accepted socket matches. The last match
        // wins.
        if (PortOf(mine) == local && PortOf(theirs) == peer) {
            found = fd;
        }
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return found;
}

TEST_F(WebsTest, AnswersLeaveWithoutWaitingForTheClientsAcks)
{
    // A page leaves in several writes; with Nagle on, each later one would
    // wait for the client's delayed ACK of the one before.
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    u16 port = module->GetBoundPort();
    int noDelay = -1;
    std::string answer;
    // The client runs on a thread because the server's loop must run on this one until the client
    // breaks it.
    std::thread client([&] {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            // No Connection: close is sent, so the server keeps the connection open and its socket
            // can still be found afterwards.
            std::string request = "GET /page.css HTTP/1.1\r\nHost: box\r\n" + BasicHeader("admin:pw") + "\r\n";
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char block[4096];
            ssize_t n;
            // Reads until the body has arrived rather than until close, since the server will not
            // close this connection.
            while (answer.find("p{}") == std::string::npos && (n = recv(fd, block, sizeof(block), 0)) > 0) {
                answer.append(block, static_cast<size_t>(n));
            }
            // the connection stays open: its server side can be looked at
            struct sockaddr_in mine;
            socklen_t length = sizeof(mine);
            getsockname(fd, reinterpret_cast<struct sockaddr*>(&mine), &length);
            int server = FindServerSocket(port, PortOf(mine));
            socklen_t size = sizeof(noDelay);
            if (server >= 0) {
                // noDelay stays -1 when the server's socket is not found, which fails the final
                // check.
                getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
            }
            close(fd);
        }
        // Ends the dispatch on the main thread once the client has finished, so join can return.
        event_base_loopbreak(base);
    });
    event_base_dispatch(base);
    client.join();
    EXPECT_NE(answer.find("p{}"), std::string::npos) << answer;
    EXPECT_EQ(noDelay, 1);
}

TEST_F(WebsTest, AcceptFailuresBackOffAndTheWaitingClientsAreServedAfter)
{
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    module->GetBodyHook().SetConnectionLimit(0);  // the descriptors run out first
    u16 port = module->GetBoundPort();
    // The sockets are made before the limit is lowered, since each one needs a descriptor.
    const int kClients = 3;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        fds.push_back(socket(AF_INET, SOCK_STREAM, 0));
    }
    // no descriptor left for the server to accept with
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    size_t open = 0;
    // Counts the open descriptors; the directory listing's own descriptor is among them while it
    // is open.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        open++;
    }
    struct rlimit tight = saved;
    // rlim_cur then equals the number of descriptors open after the listing closes, so the next
    // descriptor the process asks for fails, accept included. The kernel still completes each
    // connect into the listen backlog.
    tight.rlim_cur = open - 1;  // the listing's own descriptor is closed again
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd : fds) {
        struct sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    }
    // The loop runs for one second with the tight limit, and the listener counts each failed
    // accept.
    struct timeval second = {1, 0};
    event_base_loopexit(base, &second);
    event_base_dispatch(base);
    const unsigned long errors = module->GetListener().GetAcceptErrors();
    // The limit is restored before the checks, so the serving phase has descriptors again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // a pause after each failure, not a loop at full speed
    EXPECT_GE(errors, 1u);
    // At most 20 failures in that second means the failed accepts were not retried at full speed.
    EXPECT_LE(errors, 20u);

    // descriptors again: the clients that waited in the kernel are served
    std::vector<std::string> answers(kClients);
    // The clients are served one after another. Each has a 5 s receive timeout, so a client that
    // is never accepted ends the read instead of hanging.
    std::thread clients([&] {
        for (int i = 0; i < kClients; ++i) {
            struct timeval timeout = {5, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            std::string request =
                "GET /page.css HTTP/1.1\r\nHost: box\r\nConnection: close\r\n" + BasicHeader("admin:pw") + "\r\n";
            send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
            answers[i] = ReadToClose(fds[i]);
            close(fds[i]);
        }
        event_base_loopbreak(base);
    });
    event_base_dispatch(base);
    clients.join();
    for (const std::string& answer : answers) {
        EXPECT_NE(answer.find("p{}"), std::string::npos) << answer;
    }
}

TEST_F(WebsTest, StoresTheFactoryAccountAsItsHash)
{
    // No account was stored before Start.
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    // Exactly one record is stored, and it is checked below.
    ASSERT_EQ(g_Store.setCalls.size(), 1u);
    const ST_WEB_ACCOUNT_T& stored = g_Store.setCalls[0];
    EXPECT_STREQ(stored.USER, g_GetFactoryUser());
    // PASSWD holds a hash that verifies the factory password, not the password text.
    EXPECT_TRUE(g_IsPasswordHash(stored.PASSWD));
    EXPECT_TRUE(g_CheckPassword(g_GetFactoryPassword(), stored.PASSWD));

    std::string pair = std::string(g_GetFactoryUser()) + ":" + g_GetFactoryPassword();
    // The factory pair then logs in through the server like any stored account.
    std::string answer = Exchange("GET /page.css HTTP/1.1\r\nHost: box\r\n" + BasicHeader(pair));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(WebsTest, FailedBindIsReported)
{
    // Binding to port 0 makes the kernel pick a free port. getsockname reads it back into address,
    // and the socket keeps listening on it so that the module's bind to the same port fails.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<struct sockaddr*>(&address), &length), 0);

    StoreAccount("admin", "pw");
    // Start reports the failed bind as -1 and leaves the bound port at 0.
    EXPECT_EQ(module->Start("127.0.0.1", ntohs(address.sin_port)), -1);
    EXPECT_EQ(module->GetBoundPort(), 0);
    // started once: the timer's start does not try again
    module->DelayTaskFunc(-1, 0);
    EXPECT_EQ(module->GetBoundPort(), 0);
    // The port is released only after the module's attempts are over.
    close(taken);
}

}  // namespace
