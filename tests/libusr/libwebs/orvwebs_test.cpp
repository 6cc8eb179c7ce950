// The web module on an event loop of its own, answering a plain socket
// client: the account it takes from the bus (or the factory account it
// stores there), a bind that fails, and the answers to a table of requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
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

namespace {

// The parameter store's side of the bus: the stored account, and what the
// module stores.
struct FakeStore {
    ST_WEB_ACCOUNT_T stored;
    std::vector<ST_WEB_ACCOUNT_T> setCalls;
};
FakeStore g_Store;

int FakeDispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_ACCOUNT) {
        memcpy(data, &g_Store.stored, sizeof(g_Store.stored));
    } else if (id == ORV_MSG_SET_ACCOUNT) {
        g_Store.setCalls.push_back(*static_cast<ST_WEB_ACCOUNT_T*>(data));
    }
    return 0;
}

std::string BasicHeader(const std::string& pair)
{
    return "Authorization: Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) + "\r\n";
}

class WebsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orv-webs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        std::filesystem::create_directories(root + "/tmp/html");
        std::ofstream(root + "/tmp/html/index.asp") << "id=<%GetDEVID();%>\n";
        std::ofstream(root + "/tmp/html/page.css") << "p{}";
        ASSERT_EQ(CBoardRoot::SetRoot(root), 0);

        evthread_use_pthreads();
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        g_ResetAppContext(&context);
        context.eventBase = base;
        context.dispatch = FakeDispatch;
        strcpy(context.deviceId, "K7718204ABCD");
        memset(&g_Store.stored, 0, sizeof(g_Store.stored));
        g_Store.setCalls.clear();
        module = new COrvwebs(&context);
    }

    void TearDown() override
    {
        if (module != nullptr) {
            module->Release();
        }
        if (base != nullptr) {
            event_base_free(base);
        }
        std::filesystem::remove_all(root);
    }

    void StoreAccount(const char* user, const char* password)
    {
        strcpy(g_Store.stored.USER, user);
        ASSERT_EQ(g_HashPassword(password, g_Store.stored.PASSWD, sizeof(g_Store.stored.PASSWD)), 0);
    }

    // Sends one request on a fresh connection while the loop runs here;
    // returns the whole answer.
    std::string Exchange(const std::string& head, const std::string& body = std::string())
    {
        std::string answer;
        u16 port = module->GetBoundPort();
        std::thread client([&] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct timeval timeout = {5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            struct sockaddr_in address;
            memset(&address, 0, sizeof(address));
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
                std::string request = head + "Connection: close\r\n\r\n" + body;
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
                    char block[4096];
                    ssize_t n;
                    while ((n = recv(fd, block, sizeof(block), 0)) > 0) {
                        answer.append(block, static_cast<size_t>(n));
                    }
                }
            }
            close(fd);
            event_base_loopbreak(base);
        });
        event_base_dispatch(base);
        client.join();
        return answer;
    }

    std::string root;
    struct event_base* base = nullptr;
    ST_APP_CONTEXT_T context;
    COrvwebs* module = nullptr;
};

TEST_F(WebsTest, AnswersTheStoredAccount)
{
    StoreAccount("admin", "pw");
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    ASSERT_NE(module->GetBoundPort(), 0);
    EXPECT_TRUE(g_Store.setCalls.empty());

    const std::string login = BasicHeader("admin:pw");
    struct Case {
        std::string request;
        const char* statusLine;
        const char* bodyPart;  // found in the answer
    };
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
        SCOPED_TRACE(c.request.substr(0, c.request.find("\r\n")));
        bool post = c.request.rfind("POST", 0) == 0;
        std::string answer = Exchange(c.request, post ? "x" : "");
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine);
        EXPECT_NE(answer.find(c.bodyPart), std::string::npos) << answer;
    }
}

TEST_F(WebsTest, StoresTheFactoryAccountAsItsHash)
{
    ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    ASSERT_EQ(g_Store.setCalls.size(), 1u);
    const ST_WEB_ACCOUNT_T& stored = g_Store.setCalls[0];
    EXPECT_STREQ(stored.USER, g_GetFactoryUser());
    EXPECT_TRUE(g_IsPasswordHash(stored.PASSWD));
    EXPECT_TRUE(g_CheckPassword(g_GetFactoryPassword(), stored.PASSWD));

    std::string pair = std::string(g_GetFactoryUser()) + ":" + g_GetFactoryPassword();
    std::string answer = Exchange("GET /page.css HTTP/1.1\r\nHost: box\r\n" + BasicHeader(pair));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(WebsTest, FailedBindIsReported)
{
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
    EXPECT_EQ(module->Start("127.0.0.1", ntohs(address.sin_port)), -1);
    EXPECT_EQ(module->GetBoundPort(), 0);
    // started once: the timer's start does not try again
    module->DelayTaskFunc(-1, 0);
    EXPECT_EQ(module->GetBoundPort(), 0);
    close(taken);
}

}  // namespace
