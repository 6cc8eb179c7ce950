// The firmware upgrade routes on a web module of their own loop, driven by a
// plain socket client: which uploads start an upgrade (and with what
// request), which are refused and leave no file behind, the stage the pages
// poll, and the one-step claim that lets only one of two uploads start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "orvwebs.h"
#include "orvwebupgrade.h"
#include "webclient.h"
#include "webserverfixture.h"

namespace {

// The ID the fake bus gives for the cached basic information; the progress page puts it in its MSG
// element, as ProgressShowsTheLastStage checks, so it must fit in the ID field that strcpy fills.
const char kBasicId[] = "VKD-0042";

// The bus as the routes see it: the cached basic information, and the
// upgrade requests with whether their file was there when they were sent.
struct FakeBus {
    // The three vectors grow together, one entry per ORV_MSG_START_UPGRADE, so index i of each
    // describes the same upgrade message.
    std::vector<ST_UPGRADE_REQUEST_T> upgrades;
    std::vector<bool> fileThere;
    std::vector<s32> stageWhenSent;
};
// A global because FakeDispatch is a plain function pointer with no user data; SetUp and each loop
// case assign a fresh FakeBus so earlier messages never leak in.
FakeBus g_Bus;

// Answers only two message ids; any other id returns 0 and leaves data untouched.
int FakeDispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    if (id == ORV_MSG_GET_BASIC_INFO_CACHED) {
        strcpy(static_cast<LPST_BASIC_INFO_T>(data)->ID, kBasicId);
    } else if (id == ORV_MSG_START_UPGRADE) {
        const auto* request = static_cast<const ST_UPGRADE_REQUEST_T*>(data);
        // The request is copied into the vector, so the test can read it after the module's own
        // request is gone.
        g_Bus.upgrades.push_back(*request);
        // Checked at the moment of sending: a module that wrote the image only after dispatching
        // would record false here.
        g_Bus.fileThere.push_back(std::filesystem::exists(CBoardRoot::Map(request->filePath)));
        // The stage at send time lets a test tell that the upload claimed the upgrade before it
        // sent the message.
        g_Bus.stageWhenSent.push_back(g_UpgradeStage.load());
    }
    return 0;
}

std::string Login()
{
    // The factory account as user:password, Base64-encoded into an HTTP Basic header; every route
    // here accepts it.
    std::string pair = std::string(g_GetFactoryUser()) + ":" + g_GetFactoryPassword();
    return "Authorization: Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) + "\r\n";
}

// An image of size bytes whose header carries the time stamp.
std::string Image(size_t size, u32 timeStamp)
{
    // Filler bytes everywhere except the four time-stamp bytes, so only the stamp in the header
    // varies between cases.
    std::string image(size, '\x5a');
    // Little-endian, low byte first: 0x66778899 is written as 99 88 77 66. The bound stops short
    // images, such as the empty one, from being written past their end.
    for (size_t i = 0; i < 4 && kUpgradeTimeStampOffset + i < size; i++) {
        image[kUpgradeTimeStampOffset + i] = static_cast<char>(timeStamp >> (8 * i));
    }
    return image;
}

// A browser's upload: the image as the first part, under its file name.
std::string Upload(const std::string& fileName, const std::string& content, const std::string& login)
{
    // One multipart part named file with boundary b; the route stores the image under the part's
    // filename in /var.
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--b--\r\n";
    // Content-Length counts the body alone; Connection: close lets the client read until the
    // server closes.
    return "POST /cgiform/formSetUpgradeParam HTTP/1.1\r\nHost: box\r\n" + login +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class WebUpgradeTest : public WebServerTest
{
protected:
    WebUpgradeTest() : WebServerTest("webupgrade", FakeDispatch) {}

    void SetUp() override
    {
        // Stops here if the base setup failed, so the module is never built without a root or a
        // loop.
        ASSERT_NO_FATAL_FAILURE(WebServerTest::SetUp());
        std::filesystem::create_directories(root + "/var");
        std::filesystem::create_directories(root + "/proc");
        // the largest partition bounds the uploads the hook takes
        std::ofstream(root + "/proc/mtd") << "mtd5: 00100000 00010000 \"APP1\"\n";
        // Both globals outlive a test, so they are reset before the module exists and can send
        // anything.
        g_Bus = FakeBus();
        g_UpgradeStage = kUpgradeStageNone;
        module = new COrvwebs(&context);
        // Port 0 lets the system choose a free port, which Exchange reads back through
        // GetBoundPort.
        ASSERT_EQ(module->Start("127.0.0.1", 0), 0);
    }

    void TearDown() override
    {
        // The module is released before the stage is reset, so the next test, including the claim
        // test, starts from kUpgradeStageNone.
        WebServerTest::TearDown();
        g_UpgradeStage = kUpgradeStageNone;
    }

    // Sends one whole request on a fresh connection while the loop runs
    // here; returns the whole answer.
    std::string Exchange(const std::string& request) { return ExchangeOnLoop(base, module->GetBoundPort(), request); }

    // Everything before the first CRLF, or the whole answer when there is none.
    static std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
    static std::string Body(const std::string& answer)
    {
        // The body follows the first blank line; an answer whose headers never end gives an empty
        // body.
        size_t blank = answer.find("\r\n\r\n");
        return blank == std::string::npos ? std::string() : answer.substr(blank + 4);
    }

    // The files an upload left in /var, temporary ones included.
    std::vector<std::string> VarFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root + "/var")) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string Progress()
    {
        // Logs in with the factory account, so a status other than 200 comes from the progress
        // route, not from the login check.
        std::string answer = Exchange("GET /cgiform/GetUpdateProgress HTTP/1.1\r\nHost: box\r\n" + Login() +
                                      "Connection: close\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
        return Body(answer);
    }
};

TEST_F(WebUpgradeTest, UploadsStartAnUpgradeOrLeaveNothingBehind)
{
    // "/var/" is 5 characters, so 121 gives a path of 126 characters and 122 one of 127, the first
    // length refused.
    const std::string name121(121, 'n');  // "/var/" + 121: a path of 126 characters
    const std::string name122(122, 'n');  // a path of 127 characters
    struct Case {
        const char* what;
        s32 stageBefore;
        std::string fileName;
        std::string content;
        bool started;
        // The stamp the request must carry, read as signed: the bytes FE FF FF FF of 0xFFFFFFFE
        // give -2.
        s32 timeStamp;  // of the request sent
    };
    // Stages -1, 5 and 6 let an upload start; 0, 1, 2 and 4 refuse it. Images of 280 bytes pass
    // and 279 do not, so the header takes 280 bytes.
    const Case cases[] = {
        {"first upload since start", -1, "app.bin", Image(1000, 0x66778899), true, 0x66778899},
        {"after an upgrade that succeeded", 5, "app.bin", Image(1000, 1754032061), true, 1754032061},
        {"after an upgrade that failed", 6, "app.bin", Image(1000, 1), true, 1},
        {"negative time stamp", -1, "app.bin", Image(300, 0xFFFFFFFE), true, -2},
        {"header alone", -1, "app.bin", Image(280, 7), true, 7},
        {"path of 126 characters", -1, name121, Image(400, 9), true, 9},
        {"path of 127 characters", -1, name122, Image(400, 9), false, 0},
        {"header cut short", -1, "app.bin", Image(279, 9), false, 0},
        {"empty file", -1, "app.bin", "", false, 0},
        {"upgrade erasing", 0, "app.bin", Image(1000, 9), false, 0},
        {"upgrade writing", 1, "app.bin", Image(1000, 9), false, 0},
        {"upgrade checking the image", 2, "app.bin", Image(1000, 9), false, 0},
        {"upgrade just started or summing", 4, "app.bin", Image(1000, 9), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with an empty bus, its own stage and an empty /var, so no earlier
        // upload can satisfy it.
        g_Bus = FakeBus();
        g_UpgradeStage = c.stageBefore;
        std::filesystem::remove_all(root + "/var");
        std::filesystem::create_directories(root + "/var");

        std::string answer = Exchange(Upload(c.fileName, c.content, Login()));
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
        // Refused uploads still answer 200; only the body tells the two outcomes apart.
        EXPECT_EQ(Body(answer), c.started ? "success" : "faild");
        if (!c.started) {
            EXPECT_TRUE(g_Bus.upgrades.empty());
            // A refusal after the claim must give the claim back, leaving the stage as it was.
            EXPECT_EQ(g_UpgradeStage.load(), c.stageBefore) << "a refusal changed the stage";
            // Google Test evaluates the streamed message only on failure, when the list holds at
            // least one name.
            EXPECT_TRUE(VarFiles().empty()) << VarFiles()[0];
            continue;
        }
        // ASSERT rather than EXPECT, since the checks below read upgrades[0].
        ASSERT_EQ(g_Bus.upgrades.size(), 1u);
        const ST_UPGRADE_REQUEST_T& sent = g_Bus.upgrades[0];
        EXPECT_EQ(std::string(sent.filePath), "/var/" + c.fileName);
        EXPECT_EQ(sent.timeStamp, c.timeStamp);
        EXPECT_EQ(sent.progressCallback, &UpgradeProgressCallback);
        EXPECT_EQ(sent.userData, nullptr);
        EXPECT_EQ(sent.reserved, 0u);
        EXPECT_TRUE(g_Bus.fileThere[0]) << "the image must wait in /var for the upgrade module";
        // The stage was already Started when the message went out, so the claim comes before the
        // dispatch.
        EXPECT_EQ(g_Bus.stageWhenSent[0], kUpgradeStageStarted);
        EXPECT_EQ(g_UpgradeStage.load(), kUpgradeStageStarted);
        // The stored bytes must equal the upload exactly, header included, since the upgrade
        // module reads this file.
        std::ifstream stored(root + sent.filePath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, c.content);
    }
}

TEST_F(WebUpgradeTest, RequestsWithoutAnImageStoreNothing)
{
    std::string noFilePart = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--b--\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* statusLine;
        const char* body;  // "" for any
    };
    // Without a valid login the answer is 401; a GET has no body and gets 400; a body with no file
    // part, or a refused file name, gets 200 with the refusal body.
    const Case cases[] = {
        {"wrong password", Upload("app.bin", Image(1000, 1), "Authorization: Basic bWlycDp3cm9uZw==\r\n"),
         "HTTP/1.1 401 Unauthorized", ""},
        {"no login", Upload("app.bin", Image(1000, 1), ""), "HTTP/1.1 401 Unauthorized", ""},
        {"no body",
         "GET /cgiform/formSetUpgradeParam HTTP/1.1\r\nHost: box\r\n" + Login() + "Connection: close\r\n\r\n",
         "HTTP/1.1 400 URL is invalid", ""},
        {"no file part",
         "POST /cgiform/formSetUpgradeParam HTTP/1.1\r\nHost: box\r\n" + Login() +
             "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(noFilePart.size()) +
             "\r\nConnection: close\r\n\r\n" + noFilePart,
         "HTTP/1.1 200 OK", "faild"},
        {"refused file name", Upload("..", Image(1000, 1), Login()), "HTTP/1.1 200 OK", "faild"},
    };
    // Cases are not reset between runs, so each also confirms that the cases before it left no
    // message, stage change or file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = Exchange(c.request);
        EXPECT_EQ(StatusLine(answer), c.statusLine);
        // An empty expected body means the body is not checked.
        if (c.body[0] != '\0') {
            EXPECT_EQ(Body(answer), c.body);
        }
        EXPECT_TRUE(g_Bus.upgrades.empty());
        EXPECT_EQ(g_UpgradeStage.load(), kUpgradeStageNone);
        EXPECT_TRUE(VarFiles().empty());
    }
}

TEST_F(WebUpgradeTest, ProgressShowsTheLastStage)
{
    const std::string prefix = std::string("<MSG ID=\"") + kBasicId + "\" PROGRESS=\"";
    // Before any upload the page reports kUpgradeStageNone, shown as -1.
    EXPECT_EQ(Progress(), prefix + "-1\"/>\r\n");

    ASSERT_EQ(Body(Exchange(Upload("app.bin", Image(1000, 1), Login()))), "success");
    // A started upload shows 4, the Started stage.
    EXPECT_EQ(Progress(), prefix + "4\"/>\r\n");

    // the upgrade thread's reports, as the module makes them
    for (int stage : {2, 0, 1, 4, 6}) {
        // Each report sets the stage the page reads; the order 2, 0, 1, 4, 6 shows the page gives
        // the latest report, not the highest.
        UpgradeProgressCallback(stage, 0.5, nullptr, nullptr);
        EXPECT_EQ(Progress(), prefix + std::to_string(stage) + "\"/>\r\n");
    }
    // a failed upgrade lets the next upload in
    EXPECT_EQ(Body(Exchange(Upload("app2.bin", Image(1000, 1), Login()))), "success");
    // The last report, 6, is a failure stage, which lets the second upload start.
    EXPECT_EQ(g_Bus.upgrades.size(), 2u);
}

TEST(WebUpgradeClaim, OnlyOneOfUploadsArrivingTogetherStarts)
{
    const int kThreads = 8;
    for (s32 idle : {kUpgradeStageNone, kUpgradeStageSuccess, kUpgradeStageFailure}) {
        // Fifty rounds per idle stage give the eight threads many interleavings in which to claim
        // twice.
        for (int round = 0; round < 50; round++) {
            g_UpgradeStage = idle;
            std::atomic<bool> go(false);
            std::atomic<int> winners(0);
            std::atomic<int> wrongPrevious(0);
            std::vector<std::thread> uploads;
            for (int i = 0; i < kThreads; i++) {
                uploads.emplace_back([&] {
                    // Every thread spins until go, so the claims are made as close together as the
                    // scheduler allows.
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    s32 previous = 0;
                    if (WebClaimUpgrade(&previous)) {
                        winners++;
                        // The winner must see the idle stage it replaced, not Started.
                        wrongPrevious += previous != idle ? 1 : 0;
                    }
                });
            }
            go = true;
            for (std::thread& t : uploads) {
                t.join();
            }
            // ASSERT ends the loops at the first round with no winner or with several.
            ASSERT_EQ(winners.load(), 1) << "round " << round << " from " << idle;
            EXPECT_EQ(wrongPrevious.load(), 0);
            EXPECT_EQ(g_UpgradeStage.load(), kUpgradeStageStarted);

            // a refused upload gives the claim back
            WebReleaseUpgrade(idle);
            EXPECT_EQ(g_UpgradeStage.load(), idle);
        }
    }
    // This test has no fixture, so it resets the global stage itself for the tests after it.
    g_UpgradeStage = kUpgradeStageNone;
}

}  // namespace
