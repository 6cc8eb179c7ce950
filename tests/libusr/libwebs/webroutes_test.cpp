// The /cgiform/ routes against the real parameter store behind the board
// supervisor, on a simulated board: a listed recorder sees every bus message
// a route sends and whether it went before or after the route's answer; the
// answers are compared whole; the stored records show what was taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>

#include "../../services/boardfixture.h"
#include "../../services/nofreedescriptors.h"
#include "base64.h"
#include "orvaccount.h"
#include "orvkv2.h"
#include "orvmsg.h"
#include "orvparam.h"
#include "orvparamdef.h"
#include "orvpasswd.h"
#include "orvwebs.h"
#include "webclient.h"

namespace {

// The ids the routes send; the supervisor's own tick traffic is left out.
const std::set<int> kRouteIds = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 14, 15, 22,
                                 36, 51, 58, 59, 60, 62, 63, 64, 67, 69, 70, 72, 73};

// A listed module that writes down the route messages it is offered, with
// a "|" where the web module answered the request. Only the messages sent on
// the thread that runs the web server's loop are the routes'; the workers the
// supervisor starts (its network thread asks for the address once as it
// starts) are left out.
class CRecorder : public COrvbase
{
public:
    // web is read for its reply count, which stamps each recorded message with the number of
    // answers sent so far.
    CRecorder(LPST_APP_CONTEXT_T ctx, COrvwebs* webs) : COrvbase(ctx), web(webs) {}
    // The id is recorded only when it is a route id and the sender is the loop thread that Begin
    // stored. The watch callback sees the same messages and is dropped once it returns false.
    // Every message returns 0, whatever is recorded.
    int OnMessage(int id, void* /*data*/, int* /*arg*/) override
    {
        // loopThread is atomic because Begin stores it on the test thread while OnMessage reads it
        // on whatever thread sends.
        if (kRouteIds.count(id) != 0 && std::this_thread::get_id() == loopThread.load()) {
            ids.push_back({id, web->GetReplyCount()});
            if (watch && !watch(id)) {
                watch = nullptr;
            }
        }
        return 0;
    }
    // Call this on the thread that will run the event loop, right before the request. It clears
    // earlier ids and takes the reply count as the baseline.
    void Begin()
    {
        loopThread.store(std::this_thread::get_id());
        ids.clear();
        replies = web->GetReplyCount();
    }
    // Called on the sender's thread with each route message, once the
    // listed modules before this one have taken it, until it returns false.
    void Watch(std::function<bool(int)> call) { watch = std::move(call); }
    // A "|" is written where the reply count changes between recorded messages. Example: the
    // baseline is 5; 8 and 1 arrive at 5; the answer makes it 6; then 2 arrives at 6. The trace is
    // "8 1 | 2". The trailing space is cut off at the end.
    std::string Trace() const
    {
        std::ostringstream out;
        unsigned long seen = replies;
        for (const auto& entry : ids) {
            if (entry.second != seen) {
                out << "| ";
                seen = entry.second;
            }
            out << entry.first << " ";
        }
        // When no message came after an answer, the "|" is still missing. It is added here if the
        // reply count rose, giving "8 |", or just "|" when nothing was sent.
        if (seen == replies && web->GetReplyCount() != replies) {
            out << "| ";
        }
        std::string trace = out.str();
        return trace.empty() ? trace : trace.substr(0, trace.size() - 1);
    }

private:
    COrvwebs* web;
    // The reply count at Begin, which marks "before the answer".
    unsigned long replies = 0;
    // Each recorded id with the reply count when it was offered.
    std::vector<std::pair<int, unsigned long>> ids;
    std::function<bool(int)> watch;
    std::atomic<std::thread::id> loopThread;
};

// The pair is encoded as given, so a test can log in with any text, valid or not.
std::string Login(const std::string& pair)
{
    return "Authorization: Basic " + Base64Encode(pair.data(), static_cast<unsigned>(pair.size())) + "\r\n";
}

class WebRoutesTest : public ::testing::Test
{
protected:
    // The modules are appended in the order store, web server, recorder, so the recorder is
    // offered each message after the store and web module. BroadcastMessage as dispatch hands each
    // message to the listed modules. Port 0 lets the system choose a free port, which GetBoundPort
    // reads back.
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        // libevent needs its thread support so that a client thread can call event_base_loopbreak
        // on this base (see postFaulty).
        evthread_use_pthreads();
        g_ResetAppContext(&ctx);
        ctx.dispatch = BroadcastMessage;
        ctx.eventBase = event_base_new();
        // the supervisor's worker threads stay off: the routes need none
        ctx.exitFlag = 1;
        // The device ID is the simulated file's text up to its first line break. It goes into the
        // context and is used by WithId.
        deviceId = board.Read("/sim/deviceid");
        deviceId.resize(deviceId.find_first_of("\r\n"));
        strcpy(ctx.deviceId, deviceId.c_str());
        kv2 = new COrv_kv2(&ctx);
        g_ModuleListAppend(kv2);
        web = new COrvwebs(&ctx);
        g_ModuleListAppend(web);
        recorder = new CRecorder(&ctx, web);
        g_ModuleListAppend(recorder);
        ASSERT_EQ(web->Start("127.0.0.1", 0), 0);
        // The factory account as a "user:password" pair for Login.
        factory = std::string(g_GetFactoryUser()) + ":" + g_GetFactoryPassword();
    }
    // Modules are released from last to first, and the event base is freed only after all of them.
    void TearDown() override
    {
        while (COrvbase* m = g_ModuleListRemoveLast()) {
            m->Release();
        }
        event_base_free(ctx.eventBase);
    }

    // One request on a fresh connection while the loop runs here; the
    // status line, a blank, and the body. trace gets the recorder's trace.
    std::string Request(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& pair, std::string* trace = nullptr)
    {
        // Connection: close asks the server to close after its one answer.
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: box\r\n" + Login(pair) +
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // Begin runs here because ExchangeOnLoop runs the server's loop on this thread.
        recorder->Begin();
        std::string answer = ExchangeOnLoop(ctx.eventBase, web->GetBoundPort(), head + body);
        if (trace != nullptr) {
            *trace = recorder->Trace();
        }
        // The answer is cut to its status line, "\n\n" and the body, with the headers dropped. For
        // example, "HTTP/1.1 200 OK\r\n...\r\n\r\nsuccess" becomes "HTTP/1.1 200 OK\n\nsuccess",
        // which is kOk + "success". An answer without both separators is returned raw so the
        // comparison shows it.
        size_t end = answer.find("\r\n");
        size_t bodyStart = answer.find("\r\n\r\n");
        if (end == std::string::npos || bodyStart == std::string::npos) {
            return answer;
        }
        return answer.substr(0, end) + "\n\n" + answer.substr(bodyStart + 4);
    }
    // This uses the fixture's login, which each test sets before its first Post.
    std::string Post(const std::string& route, const std::string& body, std::string* trace = nullptr)
    {
        return Request("POST", "/cgiform/" + route, body, login, trace);
    }

    // Reads a record through the same dispatch the routes use, with the channel passed by pointer.
    // The record is zeroed first, so fields nobody fills read as zero.
    template <typename T>
    T Get(int id, int channel = 0)
    {
        T record;
        memset(&record, 0, sizeof(record));
        ctx.dispatch(id, &record, &channel, nullptr);
        return record;
    }
    // Replaces every "@ID@" by the unit's identity.
    std::string WithId(std::string text) const
    {
        for (size_t at; (at = text.find("@ID@")) != std::string::npos;) {
            text.replace(at, 4, deviceId);
        }
        return text;
    }

    CTestBoard board;
    ST_APP_CONTEXT_T ctx;
    std::string deviceId;
    std::string factory;
    std::string login;
    COrv_kv2* kv2 = nullptr;
    COrvwebs* web = nullptr;
    CRecorder* recorder = nullptr;
};

// A 200 status line as Request reduces it, with the headers gone.
const char kOk[] = "HTTP/1.1 200 OK\n\n";

struct RouteCase {
    const char* name;
    const char* route;
    const char* body;    // "@ID@" stands for the unit's identity
    const char* answer;  // the body of the answer
    const char* trace;   // bus ids; "|" is the answer
};

// The cases share one store and run in order, so later cases depend on earlier ones. "ports, CMD
// 1" answers RTSPPORT 8555, set two cases before it. "program, unchanged" sends no 7 because port
// 20001 is already stored. "faild" is the spelling the server answers with.
TEST_F(WebRoutesTest, SetRoutesSendTheirMessagesAroundTheAnswer)
{
    login = factory;
    const RouteCase cases[] = {
        {"basic info, only the ID", "SetBasicInfo", "<BASIC ID=\"@ID@\"/>", "success", "8 |"},
        {"basic info, empty ID", "SetBasicInfo", "<BASIC ID=\"\" DEVNAME=\"x\"/>", "faild", "8 |"},
        {"basic info, not XML", "SetBasicInfo", "<BASIC ID=\"@ID@\"", "faild", "8 |"},
        {"basic info, name and language", "SetBasicInfo", "<BASIC ID=\"@ID@\" DEVNAME=\"Hall\" LANGUAGE=\"2\"/>",
         "success", "8 1 5 59 |"},
        {"basic info, language out of range", "SetBasicInfo", "<BASIC ID=\"@ID@\" LANGUAGE=\"7\"/>", "success", "8 |"},
        {"net, only the ID", "SetNetInfo", "<NET ID=\"@ID@\"/>", "success", "8 10 1 11 |"},
        {"net, wrong ID", "SetNetInfo", "<NET ID=\"x\"><ETH DHCP=\"1\"/></NET>", "faild", "8 10 |"},
        {"ports, current ones", "SetAdvancedSetting",
         "<MODULE ID=\"@ID@\" CMD=\"2\"><PROTOCOL HTTPPORT=\"8080\" RTSPPORT=\"8554\"/></MODULE>", "success", "8 69 |"},
        {"ports, new RTSP port", "SetAdvancedSetting",
         "<MODULE ID=\"@ID@\" CMD=\"2\"><PROTOCOL HTTPPORT=\"8080\" RTSPPORT=\"8555\"/></MODULE>", "success",
         "8 69 1 70 |"},
        {"ports, CMD 2 without PROTOCOL", "SetAdvancedSetting", "<MODULE ID=\"@ID@\" CMD=\"2\"/>", "faild", "8 69 |"},
        {"ports, wrong ID", "SetAdvancedSetting", "<MODULE ID=\"x\" CMD=\"1\"/>", "faild", "8 69 |"},
        {"ports, unknown CMD", "SetAdvancedSetting", "<MODULE ID=\"@ID@\" CMD=\"9\"/>", "success", "8 69 |"},
        {"ports, no CMD", "SetAdvancedSetting", "<MODULE ID=\"@ID@\"/>", "success", "8 69 |"},
        {"ports, CMD 1", "SetAdvancedSetting", "<MODULE ID=\"@ID@\" CMD=\"1\"/>",
         "<MODULE ID=\"@ID@\" CMD=\"1\">\r\n<PROTOCOL HTTPPORT=\"8080\" RTSPPORT=\"8555\"/>\r\n</MODULE>\r\n",
         "8 69 |"},
        {"program, wrong ID", "SetProgramInfo", "<CHANNELS ID=\"x\"><CHANNEL CH=\"1\" PORT=\"2\"/></CHANNELS>",
         "The serial Numbers don't match !", "8 1 |"},
        {"program, not XML", "SetProgramInfo", "<CHANNELS", "Not in XML format!", "8 1 |"},
        {"program, no CHANNELS", "SetProgramInfo", "<PROGRAM ID=\"@ID@\"/>", "The key \"PROGRAM\" could not be found!",
         "8 1 |"},
        {"program, CH 3 stops the walk", "SetProgramInfo",
         "<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"3\"/><CHANNEL CH=\"1\" PORT=\"20001\"/></CHANNELS>", "success", "8 1 |"},
        {"program, both channels", "SetProgramInfo",
         "<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" PORT=\"20001\"/><CHANNEL CH=\"2\" PORT=\"20002\"/></CHANNELS>",
         "success", "8 6 6 1 7 7 |"},
        {"program, unchanged", "SetProgramInfo", "<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" PORT=\"20001\"/></CHANNELS>",
         "success", "8 6 1 |"},
        {"encoder, two channels", "formSetVencAdvancedParam",
         "<VENC DEVID=\"@ID@\"><RC CH=\"1\" VBPS=\"2048\"/><RC CH=\"2\" GOP=\"50\"/></VENC>",
         "<VENC DEVID=\"@ID@\" CODE=\"0\"><RC CH=\"1\" VBPS=\"2048\"/><RC CH=\"2\" GOP=\"50\"/></VENC>",
         "73 73 1 72 72 |"},
        {"encoder, CH 0 skipped", "formSetVencAdvancedParam",
         "<VENC DEVID=\"@ID@\"><RC CH=\"0\" VBPS=\"1\"/><RC CH=\"2\" FPS=\"30\"/></VENC>",
         "<VENC DEVID=\"@ID@\" CODE=\"0\"><RC CH=\"0\" VBPS=\"1\"/><RC CH=\"2\" FPS=\"30\"/></VENC>", "73 1 72 |"},
        {"encoder, a rate it cannot take", "formSetVencAdvancedParam",
         "<VENC DEVID=\"@ID@\"><RC CH=\"1\" VBPS=\"0\"/><RC CH=\"2\" FPS=\"25\"/></VENC>",
         "<VENC DEVID=\"@ID@\" CODE=\"-4\"><RC CH=\"1\" VBPS=\"0\"/><RC CH=\"2\" FPS=\"25\"/></VENC>", "73 73 1 72 |"},
        {"encoder, wrong device", "formSetVencAdvancedParam", "<VENC DEVID=\"x\"><RC CH=\"1\" GOP=\"9\"/></VENC>",
         "<VENC DEVID=\"x\" CODE=\"-3\"><RC CH=\"1\" GOP=\"9\"/></VENC>", "1 |"},
        {"encoder, no VENC", "formSetVencAdvancedParam", "<RC CH=\"1\"/>", "<RC CH=\"1\"/>", "1 |"},
        {"encoder, not XML", "formSetVencAdvancedParam", "<VENC DEVID=\"@ID@\"><RC>",
         "<VENC DEVID=\"@ID@\" CODE=\"-1\"><RC>", "1 |"},
        {"encoder read, wrong device", "formGetVencAdvancedParam", "<VENC DEVID=\"x\"/>",
         "<VENC DEVID=\"x\" CODE=\"-3\"/>", "|"},
        {"hardware version, same text", "SetHardwareVersion", "<HADRWARE ID=\"@ID@\" VERSION=\"@HW@\"/>", "success",
         "51 |"},
        {"hardware version, new text", "SetHardwareVersion", "<HADRWARE ID=\"@ID@\" VERSION=\"HDK-9\"/>", "success",
         "51 64 |"},
        {"hardware version, no VERSION", "SetHardwareVersion", "<HADRWARE ID=\"@ID@\"/>", "faild", "51 |"},
        {"reboot, wrong root", "SetReboot", "<FACTORY ID=\"@ID@\"/>", "faild", "8 |"},
        {"reboot", "SetReboot", "<REBOOT ID=\"@ID@\"/>", "success", "8 | 2"},
        {"run time", "RuntimeReset", "", "success", "| 60"},
    };
    // The current hardware text is read first so that "@HW@" resends it unchanged; that case then
    // expects no 64 in its trace.
    const std::string hardVersion = Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).HARDVERSION;
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = WithId(c.body);
        size_t at = body.find("@HW@");
        if (at != std::string::npos) {
            body.replace(at, 4, hardVersion);
        }
        std::string trace;
        EXPECT_EQ(Post(c.route, body, &trace), kOk + WithId(c.answer));
        EXPECT_EQ(trace, c.trace);
    }

    // These are the records left by all the cases. Name and language came from one SetBasicInfo
    // and RTSP 8555 from the port case. VBPS 2048 stays on channel 1 because the later VBPS 0 was
    // refused, while FPS 25 from that same request was taken.
    ST_BASIC_INFO_T basic = Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED);
    EXPECT_STREQ(basic.NAME, "Hall");
    EXPECT_EQ(basic.LANGUAGE, 2);
    EXPECT_STREQ(basic.HARDVERSION, "HDK-9");
    EXPECT_EQ(Get<ST_STREAM_PROTOCOL_T>(ORV_MSG_GET_STREAM_PROTOCOL).RTSPPORT, 8555);
    // CH="2" in a document is channel index 1 here: documents count channels from 1 and Get counts
    // them from 0.
    EXPECT_EQ(Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 1).PORT, 20002);
    ST_VENC_PARAM_T rc1 = Get<ST_VENC_PARAM_T>(ORV_MSG_GET_VENC_PARAM, 0);
    ST_VENC_PARAM_T rc2 = Get<ST_VENC_PARAM_T>(ORV_MSG_GET_VENC_PARAM, 1);
    EXPECT_EQ(rc1.VBPS, 2048) << "the refused element left the record as it was";
    EXPECT_EQ(rc2.GOP, 50);
    EXPECT_EQ(rc2.FPS, 25);
    // The reboot case, whose 2 is sent after its answer, reached the simulated watchdog exactly
    // once.
    EXPECT_EQ(board.CountPrefix("wdt timeout 2"), 1) << "the reboot reached the watchdog";
}

// A GET without a body is answered 400 and a wrong login 401, and neither sends a bus message. The
// first 28 characters include the blank line and the body's "U", so the 401 answer has a body.
TEST_F(WebRoutesTest, RoutesWithoutADocumentAreRefused)
{
    login = factory;
    for (const char* route : {"SetBasicInfo", "SetNetInfo", "SetAccount", "SetProgramInfo", "SetReboot",
                              "formGetVencAdvancedParam", "AddCustomerInformation", "SetExportParam"}) {
        SCOPED_TRACE(route);
        std::string trace;
        std::string answer = Request("GET", std::string("/cgiform/") + route, "", login, &trace);
        EXPECT_EQ(answer.substr(0, answer.find('\n')), "HTTP/1.1 400 URL is invalid");
        EXPECT_EQ(trace, "");
        EXPECT_EQ(Request("POST", std::string("/cgiform/") + route, "<X/>", "who:me", &trace).substr(0, 28),
                  "HTTP/1.1 401 Unauthorized\n\nU");
        EXPECT_EQ(trace, "");
    }
    std::string trace;
    // RuntimeReset takes no body, so it is checked only with a wrong login.
    EXPECT_EQ(Request("POST", "/cgiform/RuntimeReset", "", "who:me", &trace).substr(0, 25),
              "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(trace, "") << "the run-time counter stays";
}

// The simulated receiver files set channel 1 to 1080p60 and channel 2 to no signal, and
// CheckVideoStatus reads them. The status-text queue is then emptied and one text with XML-special
// characters is pushed, so the answer shows its escaping.
TEST_F(WebRoutesTest, GetRoutesAnswerTheirDocuments)
{
    login = factory;
    // 1080p60 on channel 1, no signal on channel 2, as the supervisor reads them
    board.Write("/dev/it6801_1", "signal=1 interlaced=0 width=1920 height=1080 rate=60 audio=48000");
    board.Write("/dev/it6801_2", "signal=0");
    kv2->CheckVideoStatus();
    char drained[64];
    // POP answers an empty text once the queue is empty, which ends the loop. The queue may hold
    // texts left by the video check.
    do {
        ctx.dispatch(ORV_MSG_POP_STATUS_TEXT, drained, nullptr, nullptr);
    } while (drained[0] != '\0');
    ctx.dispatch(ORV_MSG_PUSH_STATUS_TEXT, const_cast<char*>("Channel0 signal in & <ok>"), nullptr, nullptr);
    std::string trace;
    EXPECT_EQ(Post("SetHardwareVersion", WithId("<HADRWARE ID=\"@ID@\" VERSION=\"HDK-7\"/>")),
              kOk + std::string("success"));
    std::string answer = Request("GET", "/cgiform/GetBasicInfo", "", login, &trace);
    EXPECT_EQ(trace, "8 58 67 36 36 |");
    const ST_BASIC_INFO_T basic = Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED);
    // sizeof(kOk) counts the terminating NUL, so sizeof(kOk) - 1 is the 17 characters of the
    // status line and blank line.
    ASSERT_EQ(answer.substr(0, sizeof(kOk) - 1), kOk);
    std::istringstream lines(answer.substr(sizeof(kOk) - 1));
    std::string first, second, third, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    std::getline(lines, rest);
    // the board's D and K trade places in the shown hardware text
    const std::regex line(WithId("<BASIC ID=\"@ID@\" DEVNAME=\"") + basic.NAME +
                          "\" HARDVERSION=\"HKD-7\" SOFTVERSION=\"[^\"]+\" RUNTIME=\"[0-9]+\" LANGUAGE=\"0\" CUST=\"" +
                          basic.CUST +
                          "\" LOGO=\"[^\"]*\" LOGO_FILE=\"[^\"]*\" TEMP=\"-?[0-9]+\" CPU=\"[0-9]+\\.[0-9]\" "
                          "MSG=\"Channel0 signal in &amp; &lt;ok&gt;\">\r");
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    EXPECT_EQ(second, "<RESOLUTION CH1=\"5\" CH2=\"0\"/>\r");
    EXPECT_EQ(third, "</BASIC>\r");
    // The fourth getline finds nothing past "</BASIC>\r" and sets eof, so the body ends there.
    EXPECT_TRUE(lines.eof());

    // The account answer gives the user name but an empty PASSWORD.
    EXPECT_EQ(Request("GET", "/cgiform/GetAccount", "", login, &trace),
              kOk + WithId("<ACCOUNT ID=\"@ID@\" PASSWORD=\"\" USERNAME=\"") + g_GetFactoryUser() + "\"/>\r\n");
    EXPECT_EQ(trace, "63 8 |");
    EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", login, &trace),
              kOk + WithId("<AUTH PASSWORD=\"\" ID=\"@ID@\"/>\r\n"));
    EXPECT_EQ(trace, "8 |");
    Request("GET", "/cgiform/GetNetInfo", "", login, &trace);
    EXPECT_EQ(trace, "8 10 |");
    Request("GET", "/cgiform/GetProgramInfo", "", login, &trace);
    EXPECT_EQ(trace, "8 6 6 |");
    Request("POST", "/cgiform/formGetVencAdvancedParam", WithId("<VENC DEVID=\"@ID@\"/>"), login, &trace);
    EXPECT_EQ(trace, "73 73 |");
}

// The cases run in order on channel 1 and each starts from the previous result. A PID equal to
// another of the channel's PIDs is ignored, judged against the values the whole element would
// leave. So VIDEOPID a is refused while audio holds a. Sent together with AUDIOPID 8190 it is
// taken, and the two PIDs swap. The last case restores the factory values.
TEST_F(WebRoutesTest, ProgramPidsThatCannotBeMuxedAreIgnored)
{
    login = factory;
    struct PidCase {
        const char* attributes;
        s32 pmt, video, audio;
    };
    const ST_PROGRAM_PARAM_T factoryProgram = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 0);
    const s32 v = factoryProgram.VIDEO, a = factoryProgram.AUDIO, p = factoryProgram.PMT;
    const PidCase cases[] = {
        // 8191 carries the null packets
        {"PMTPID=\"8191\" VIDEOPID=\"8191\"", p, v, a},
        {"AUDIOPID=\"8191\"", p, v, a},
        {"PMTPID=\"31\" VIDEOPID=\"31\" AUDIOPID=\"8192\"", p, v, a},
        {"VIDEOPID=\"8190\"", p, 8190, a},
        {"VIDEOPID=\"4096\"", p, 8190, a},
        {"AUDIOPID=\"4096\" PMTPID=\"4096\"", 4096, 8190, a},
        {"VIDEOPID=\"@A@\"", 4096, 8190, a},
        {"VIDEOPID=\"@A@\" AUDIOPID=\"8191\"", 4096, 8190, a},
        {"VIDEOPID=\"@A@\" AUDIOPID=\"8190\"", 4096, a, 8190},
        {"VIDEOPID=\"@V@\" AUDIOPID=\"@A@\" PMTPID=\"@P@\"", p, v, a},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(c.attributes);
        std::string attributes = c.attributes;
        // Each mark occurs at most once per case and is replaced by the factory PID.
        for (auto [mark, value] : {std::pair<const char*, s32>{"@A@", a}, {"@V@", v}, {"@P@", p}}) {
            size_t at = attributes.find(mark);
            if (at != std::string::npos) {
                attributes.replace(at, 3, std::to_string(value));
            }
        }
        EXPECT_EQ(
            Post("SetProgramInfo", WithId("<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" " + attributes + "/></CHANNELS>")),
            std::string(kOk) + "success");
        // CH="1" is read back from channel index 0.
        const ST_PROGRAM_PARAM_T program = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 0);
        EXPECT_EQ(program.PMT, c.pmt);
        EXPECT_EQ(program.VIDEO, c.video);
        EXPECT_EQ(program.AUDIO, c.audio);
    }
}

// The parameter file as stored, without the run time that the store's own
// second tick rewrites.
std::string StoredSettings(const CTestBoard& board)
{
    // The run time is blanked so that two reads differ only by what a route stored.
    return std::regex_replace(board.Read("/mnt/mtd/workparam_base.xml"), std::regex("RUNTIME=\"[0-9]*\""),
                              "RUNTIME=\"\"");
}

// Values the outputs or the network thread cannot use are ignored like
// values out of range: the answer is the same "success", no record changes
// and the stored file stays as it was.
TEST_F(WebRoutesTest, UnusableValuesAreIgnoredAndNeverStored)
{
    // Each refused value must still get "success" and the same trace as an accepted request
    // without the value. It must also change neither the channel-1 record, the network record nor
    // the stored file.
    login = factory;
    struct RefusedCase {
        const char* route;
        const char* element;  // the CHANNEL's attributes and children, or the ETH's attributes
    };
    const RefusedCase cases[] = {
        {"SetProgramInfo", "IP=\"not-an-address\""},
        {"SetProgramInfo", "IP=\"999.1.1.1\""},
        {"SetProgramInfo", "IP=\"10.0.0.1:5000\""},
        {"SetProgramInfo", "IP=\"1.2.3\""},
        {"SetProgramInfo", "IP=\"01.2.3.4\""},
        {"SetProgramInfo", "IP=\"0.0.0.0\""},
        {"SetProgramInfo", "IP=\"240.0.0.1\""},
        {"SetProgramInfo", "IP=\"255.255.255.255\""},
        {"SetProgramInfo", "IP=\"239.0.0.1 and a text past the field's 31 characters\""},
        {"SetProgramInfo", "PORT=\"70000\""},
        {"SetProgramInfo", "PORT=\"0\""},
        {"SetProgramInfo", "PORT=\"-5\""},
        {"SetProgramInfo", "VIDEOPID=\"9000\""},
        {"SetProgramInfo", "VIDEOPID=\"8191\""},
        {"SetProgramInfo", "AUDIOPID=\"8191\""},
        {"SetProgramInfo", "PROTOCOL=\"5\""},
        {"SetProgramInfo", "PROTOCOL=\"-1\""},
        {"SetProgramInfo", "><SRT IP=\"camera.local\"/"},
        {"SetProgramInfo", "><SRT IP=\"239.0.0.1\"/"},
        {"SetProgramInfo", "><SRT IP=\"192.168.1.300\"/"},
        {"SetProgramInfo", "><SRT PORT=\"65536\"/"},
        {"SetProgramInfo", "><SRT PORT=\"0\"/"},
        {"SetProgramInfo", "><SRT DELAY=\"-1\"/"},
        {"SetProgramInfo", "><SRT DELAY=\"65536\"/"},
        {"SetNetInfo", "IP=\"999.1.1.1\""},
        {"SetNetInfo", "IP=\"not-an-address\""},
        {"SetNetInfo", "IP=\"224.0.0.1\""},
        {"SetNetInfo", "IP=\"0.0.0.0\""},
        {"SetNetInfo", "MASK=\"255.0.255.0\""},
        {"SetNetInfo", "MASK=\"0.0.0.0\""},
        {"SetNetInfo", "MASK=\"255.255.255.256\""},
        {"SetNetInfo", "GATEWAY=\"gateway\""},
        {"SetNetInfo", "FIRSTDNS=\"8.8.8\""},
        {"SetNetInfo", "SECONDDNS=\"1.1.1.1.1\""},
        {"SetNetInfo", "DHCP=\"2\""},
        {"SetNetInfo", "DHCP=\"-1\""},
    };
    // This first save writes a parameter file with channel records, which gives the comparisons a
    // baseline.
    ASSERT_EQ(Post("SetNetInfo", WithId("<NET ID=\"@ID@\"/>")), kOk + std::string("success"));
    ASSERT_NE(StoredSettings(board).find("<CH ID=\"0\""), std::string::npos) << "the settings are stored";
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.element);
        const ST_PROGRAM_PARAM_T program = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 0);
        const ST_NET_PARAM_T net = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
        const std::string stored = StoredSettings(board);
        const bool toProgram = std::string(c.route) == "SetProgramInfo";
        const std::string element(c.element);
        // An element starting with '>' closes the CHANNEL start tag and adds an SRT child, so the
        // CHANNEL needs its own end tag. Example: "><SRT PORT=\"0\"/" gives "<CHANNEL CH=\"1\"
        // ><SRT PORT=\"0\"/></CHANNEL></CHANNELS>".
        std::string body = toProgram ? "<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" " + element +
                                           (element[0] == '>' ? "></CHANNEL></CHANNELS>" : "/></CHANNELS>")
                                     : "<NET ID=\"@ID@\"><ETH " + element + "/></NET>";
        std::string trace;
        EXPECT_EQ(Post(c.route, WithId(body), &trace), kOk + std::string("success"));
        // These are the traces a request with nothing usable produces, as for "program, unchanged"
        // and "net, only the ID" above.
        EXPECT_EQ(trace, toProgram ? "8 6 1 |" : "8 10 1 11 |");
        const ST_PROGRAM_PARAM_T programNow = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 0);
        EXPECT_EQ(memcmp(&programNow, &program, sizeof(program)), 0) << "channel 1's record changed";
        const ST_NET_PARAM_T netNow = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
        EXPECT_EQ(memcmp(&netNow, &net, sizeof(net)), 0) << "the network record changed";
        EXPECT_EQ(StoredSettings(board), stored);
    }

    // the ends of each range are taken
    EXPECT_EQ(Post("SetProgramInfo", WithId("<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" IP=\"224.0.0.1\" PORT=\"65535\" "
                                            "PROTOCOL=\"4\"><SRT IP=\"10.1.2.3\" PORT=\"1\" DELAY=\"65535\"/>"
                                            "</CHANNEL><CHANNEL CH=\"2\" IP=\"223.255.255.254\" PORT=\"1\">"
                                            "<SRT DELAY=\"0\"/></CHANNEL></CHANNELS>")),
              kOk + std::string("success"));
    const ST_PROGRAM_PARAM_T first = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 0);
    const ST_PROGRAM_PARAM_T second = Get<ST_PROGRAM_PARAM_T>(ORV_MSG_GET_PROGRAM_PARAM, 1);
    EXPECT_STREQ(first.IP, "224.0.0.1");
    EXPECT_EQ(first.PORT, 65535);
    EXPECT_EQ(first.PROTOCOL, 4);
    EXPECT_STREQ(first.SRT.IP, "10.1.2.3");
    EXPECT_EQ(first.SRT.PORT, 1);
    EXPECT_EQ(first.SRT.DELAY, 65535);
    EXPECT_STREQ(second.IP, "223.255.255.254");
    EXPECT_EQ(second.PORT, 1);
    EXPECT_EQ(second.SRT.DELAY, 0);
    EXPECT_EQ(Post("SetNetInfo", WithId("<NET ID=\"@ID@\"><ETH DHCP=\"0\" IP=\"10.0.0.9\" MASK=\"255.255.255.255\" "
                                        "GATEWAY=\"10.0.0.1\" FIRSTDNS=\"1.1.1.1\" SECONDDNS=\"9.9.9.9\"/>"
                                        "<ETH MASK=\"128.0.0.0\"/></NET>")),
              kOk + std::string("success"));
    const ST_NET_PARAM_T net = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
    EXPECT_EQ(net.TYPE, 0);
    EXPECT_STREQ(net.IP, "10.0.0.9");
    EXPECT_STREQ(net.MASK, "128.0.0.0");
    EXPECT_STREQ(net.GW, "10.0.0.1");
    EXPECT_STREQ(net.MDNS, "1.1.1.1");
    EXPECT_STREQ(net.SDNS, "9.9.9.9");
}

TEST_F(WebRoutesTest, AccountIsCheckedAndStoredHashed)
{
    login = factory;
    const std::string user = g_GetFactoryUser();
    const std::string password = g_GetFactoryPassword();
    // newElement is inserted as raw attribute text, so a case can leave out USERNAME or PASSWORD.
    auto account = [&](const std::string& oldUser, const std::string& oldPassword, const std::string& newElement) {
        return WithId("<ACCOUNT ID=\"@ID@\"><OLD USERNAME=\"" + oldUser + "\" PASSWORD=\"" + oldPassword + "\"/><NEW " +
                      newElement + "/></ACCOUNT>");
    };
    struct AccountCase {
        const char* name;
        std::string body;
        const char* answer;
        const char* trace;
    };
    const AccountCase refused[] = {
        {"wrong old password", account(user, password + "x", "USERNAME=\"a\" PASSWORD=\"b\""), "faild", "8 |"},
        {"wrong old user", account(user + "x", password, "USERNAME=\"a\" PASSWORD=\"b\""), "faild", "8 |"},
        {"empty new user", account(user, password, "PASSWORD=\"b\""), "faild", "8 |"},
        {"empty new password", account(user, password, "USERNAME=\"a\""), "faild", "8 |"},
        {"colon in new user", account(user, password, "USERNAME=\"ad:min\" PASSWORD=\"pw\""), "faild", "8 |"},
        {"control character in new user", account(user, password, "USERNAME=\"ad&#9;min\" PASSWORD=\"pw\""), "faild",
         "8 |"},
        {"delete character in new user", account(user, password, "USERNAME=\"ad&#127;min\" PASSWORD=\"pw\""), "faild",
         "8 |"},
        {"wrong ID", "<ACCOUNT ID=\"x\"/>", "faild", "8 |"},
    };
    for (const AccountCase& c : refused) {
        SCOPED_TRACE(c.name);
        std::string trace;
        EXPECT_EQ(Post("SetAccount", c.body, &trace), kOk + std::string(c.answer));
        EXPECT_EQ(trace, c.trace);
    }
    std::string trace;
    // "s&amp;cret" is XML for "s&cret", the text that is hashed and used to log in.
    EXPECT_EQ(Post("SetAccount", account(user, password, "USERNAME=\"guard\" PASSWORD=\"s&amp;cret\""), &trace),
              kOk + std::string("success"));
    EXPECT_EQ(trace, "8 63 62 1 |");
    ST_WEB_ACCOUNT_T stored = Get<ST_WEB_ACCOUNT_T>(ORV_MSG_GET_ACCOUNT);
    EXPECT_STREQ(stored.USER, "guard");
    EXPECT_TRUE(g_IsPasswordHash(stored.PASSWD));
    EXPECT_TRUE(g_CheckPassword("s&cret", stored.PASSWD));
    EXPECT_NE(board.Read("/mnt/mtd/workparam_base.xml").find("USER=\"guard\""), std::string::npos) << "saved";

    // Once the new account is stored, the factory login is refused.
    EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", factory).substr(0, 25), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", "guard:s&cret").substr(0, 15), "HTTP/1.1 200 OK");

    // a factory reset brings the factory account back, at once
    login = "guard:s&cret";
    EXPECT_EQ(Post("SetDefault", WithId("<FACTORY ID=\"@ID@\"/>"), &trace), kOk + std::string("success"));
    // The answer comes before the 2 and the 63, which shows the reset was applied before it was
    // answered.
    EXPECT_EQ(trace, "8 3 | 2 63");
    EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", factory).substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", "guard:s&cret").substr(0, 25),
              "HTTP/1.1 401 Unauthorized");
}

// In SetNetInfo, the X element is skipped. The later ETH element sets DHCP 0 and the mask, while
// the IP from the first ETH stays.
TEST_F(WebRoutesTest, NewCustomerRestoresItsDefaultsAndReboots)
{
    login = factory;
    std::string trace;
    EXPECT_EQ(Post("SetNetInfo",
                   WithId("<NET ID=\"@ID@\"><ETH DHCP=\"1\" IP=\"10.0.0.9\"/><X IP=\"1.1.1.1\"/>"
                          "<ETH DHCP=\"0\" MASK=\"255.255.0.0\"/></NET>"),
                   &trace),
              kOk + std::string("success"));
    EXPECT_EQ(trace, "8 10 1 11 |");
    ST_NET_PARAM_T net = Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM);
    EXPECT_EQ(net.TYPE, 0) << "the later ETH element wins";
    EXPECT_STREQ(net.IP, "10.0.0.9");
    EXPECT_STREQ(net.MASK, "255.255.0.0");

    EXPECT_EQ(Post("SetBasicInfo", WithId("<BASIC ID=\"@ID@\" CUST=\"K7716204\"/>"), &trace),
              kOk + std::string("success"));
    EXPECT_EQ(trace, "8 4 3 | 2 63");
    EXPECT_STREQ(Get<ST_BASIC_INFO_T>(ORV_MSG_GET_BASIC_INFO_CACHED).CUST, "K7716204");
    // this customer's pages show the hardware text without its first 8 characters
    EXPECT_EQ(Post("SetHardwareVersion", WithId("<HADRWARE ID=\"@ID@\" VERSION=\"ODK-1234-HW\"/>")),
              kOk + std::string("success"));
    std::string answer = Request("GET", "/cgiform/GetBasicInfo", "", login);
    // "ODK-1234-HW" minus its first 8 characters, "ODK-1234", leaves "-HW".
    EXPECT_NE(answer.find(" HARDVERSION=\"-HW\" "), std::string::npos) << answer;
    EXPECT_STREQ(Get<ST_NET_PARAM_T>(ORV_MSG_GET_NET_PARAM).IP, "192.168.1.10") << "the defaults came back";
}

// How a save is made to fail as a route runs: a flood of connections has
// taken every descriptor, or the flash is full (here: a file-size limit that
// the parameter file is over and the smaller files, the customer list and an
// uploaded logo, are not).
enum SaveFault {
    // The values are used as bits in Case.faults, so each must stay a distinct power of two.
    kNoDescriptor = 1,
    kFullFlash = 2
};
// The soft RLIMIT_FSIZE in bytes while the flash is "full".
const rlim_t kFullFlashBytes = 1024;

// A 24-bit bottom-up BMP of 2 x 2 pixels of one grey, its header as the
// unit writes it, so that a logo upload stores it unchanged.
std::string TinyBmp(unsigned char grey)
{
    const unsigned char header[54] = {'B', 'M', 70, 0, 0,  0, 0, 0, 0,    0,    54, 0, 0,    0,   40,
                                      0,   0,   0,  2, 0,  0, 0, 2, 0,    0,    0,  1, 0,    24,  0,
                                      0,   0,   0,  0, 16, 0, 0, 0, 0xC4, 0x0E, 0,  0, 0xC4, 0x0E};
    std::string bmp(reinterpret_cast<const char*>(header), sizeof(header));
    // Each row is 2 pixels of 3 bytes, 6 bytes padded with 2 NULs to 8, since BMP rows are
    // multiples of 4 bytes. Two rows after the 54-byte header make 70 bytes.
    const std::string row = std::string(6, static_cast<char>(grey)) + std::string(2, '\0');
    return bmp + row + row;
}

// On Linux /proc/self/task holds one entry per thread of this process.
size_t ThreadCount()
{
    size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++count;
    }
    return count;
}

// The records a route may change, as the store answers them, without the
// live readings (run time, temperature, load).
std::string StoredRecords(const std::function<void(int, void*, int)>& get)
{
    ST_BASIC_INFO_T basic;
    memset(&basic, 0, sizeof(basic));
    get(ORV_MSG_GET_BASIC_INFO_CACHED, &basic, 0);
    basic.RUNTIME = 0;
    basic.TEMP = 0;
    basic.CPU = 0;
    std::string records(reinterpret_cast<const char*>(&basic), sizeof(basic));
    auto add = [&](int id, size_t size, int channel) {
        std::string record(size, '\0');
        get(id, &record[0], channel);
        records += record;
    };
    add(ORV_MSG_GET_NET_PARAM, sizeof(ST_NET_PARAM_T), 0);
    add(ORV_MSG_GET_ACCOUNT, sizeof(ST_WEB_ACCOUNT_T), 0);
    add(ORV_MSG_GET_STREAM_PROTOCOL, sizeof(ST_STREAM_PROTOCOL_T), 0);
    // Each channel adds its program, OSD message and OSD logo records.
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        add(ORV_MSG_GET_PROGRAM_PARAM, sizeof(ST_PROGRAM_PARAM_T), channel);
        add(ORV_MSG_GET_OSD_MSG_PARAM, sizeof(ST_OSD_PARAM_T), channel);
        add(ORV_MSG_GET_OSD_LOGO_PARAM, sizeof(ST_OSD_PARAM_T), channel);
    }
    return records;
}

// A save that fails leaves the unit as it was, and its answer says so: the
// stored records, the files, the logos and banners, and what the running box
// does (no set message reaches the muxers, the overlays or the network
// thread, no reboot). The same request once the fault is gone is saved
// before it is answered "success", and applied at once. An account is taken
// only once it is saved: the store's own later save writes the old one.
TEST_F(WebRoutesTest, SettingNotSavedIsNotAnsweredSuccess)
{
    login = factory;
    // Past RLIMIT_FSIZE a write raises SIGXFSZ, which would end the process. Ignored, the write
    // fails instead. The previous action is restored at the end.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    // Each line in headers must end with "\r\n". The login is read when the lambda runs, so it
    // follows the fixture's current value.
    auto request = [&](const std::string& method, const std::string& path, const std::string& body,
                       const std::string& headers) {
        return method + " " + path + " HTTP/1.1\r\nHost: box\r\n" + Login(login) + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // the answer to the request, sent while the fault holds; trace gets the
    // bus messages offered meanwhile
    auto postFaulty = [&](SaveFault fault, const std::string& path, const std::string& body, const std::string& headers,
                          std::string* trace) {
        const std::string set = request("POST", path, body, headers + "Connection: close\r\n");
        // The supervisor's workers, started with the exit flag set, end at
        // once; a thread's end may need a descriptor (a sanitizer's checks),
        // so they are gone first.
        EXPECT_TRUE(CTestBoard::WaitFor([] { return ThreadCount() == 1; }, kPatienceMs)) << ThreadCount();
        bool faulty = false;
        std::unique_ptr<CNoFreeDescriptors> flood;
        struct rlimit saved = {};
        // The limit is saved before a full-flash fault lowers it and is restored right after the
        // exchange.
        getrlimit(RLIMIT_FSIZE, &saved);
        if (fault == kNoDescriptor) {
            // From the route's first message until its save has been
            // answered, on the server's thread: the connection is in, and
            // nothing else of the process runs meanwhile.
            recorder->Watch([&](int id) {
                if (!flood) {
                    flood = std::make_unique<CNoFreeDescriptors>();
                    faulty = flood->ok;
                    return true;
                }
                if (id == ORV_MSG_SAVE_PARAM || id == ORV_MSG_SET_DEFAULT || id == ORV_MSG_SET_CUSTOMER ||
                    id == ORV_MSG_SAVE_HW_VERSION) {
                    flood.reset();
                    return false;
                }
                return true;
            });
        } else {
            // Only the soft limit drops, to 1024 bytes, so restoring saved later is allowed.
            struct rlimit full = saved;
            full.rlim_cur = kFullFlashBytes;
            faulty = setrlimit(RLIMIT_FSIZE, &full) == 0;
        }
        std::string answer;
        // The client connects, sends, reads until the server closes and then breaks the loop. This
        // runs on a second thread because the server's loop runs on this one. MSG_NOSIGNAL keeps a
        // closed peer from raising SIGPIPE.
        std::thread client([&] {
            int fd = ConnectLoopback(web->GetBoundPort());
            if (fd >= 0) {
                send(fd, set.data(), set.size(), MSG_NOSIGNAL);
                answer = ReadToClose(fd);
                close(fd);
            }
            event_base_loopbreak(ctx.eventBase);
        });
        recorder->Begin();
        event_base_dispatch(ctx.eventBase);
        client.join();
        setrlimit(RLIMIT_FSIZE, &saved);
        recorder->Watch(nullptr);
        // flood is still set only when no save message came, so the fault never met a save.
        EXPECT_EQ(flood, nullptr) << "the route never saved";
        flood.reset();
        *trace = recorder->Trace();
        EXPECT_TRUE(faulty);
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? answer : answer.substr(at + 4);
    };
    // The same exchange without a fault, returning only the answer's body.
    auto postNow = [&](const std::string& path, const std::string& body, const std::string& headers,
                       std::string* trace) {
        recorder->Begin();
        std::string answer = ExchangeOnLoop(ctx.eventBase, web->GetBoundPort(),
                                            request("POST", path, body, headers + "Connection: close\r\n"));
        *trace = recorder->Trace();
        const size_t at = answer.find("\r\n\r\n");
        return at == std::string::npos ? answer : answer.substr(at + 4);
    };
    const std::string params = "/mnt/mtd/workparam_base.xml";
    const std::string custom = "/mnt/mtd/custom1.xml";
    const std::string version = "/mnt/mtd/upgrade.xml";
    const std::string logo = "/mnt/mtd/osd/logo/ch0.bmp";
    const std::string banner = "/mnt/mtd/osd/msg/0/msg.bmp";
    // A logo and a banner exist from the start, so the factory-settings case has files to remove.
    std::filesystem::create_directories(board.Path("/mnt/mtd/osd/logo"));
    std::filesystem::create_directories(board.Path("/mnt/mtd/osd/msg/0"));
    board.Write(logo, TinyBmp(0x11));
    board.Write(banner, "BM");
    // These are all the files a route may write, with the run time masked, joined for one
    // comparison.
    auto files = [&] {
        return StoredSettings(board) + board.Read(custom) + board.Read(version) + board.Read(logo) + board.Read(banner);
    };
    auto records = [&] {
        return StoredRecords([&](int id, void* data, int channel) { ctx.dispatch(id, data, &channel, nullptr); });
    };
    // what the running box acts on: the muxers, encoders, overlays and the
    // network thread take these, and the watchdog the reboot
    const std::set<int> live = {ORV_MSG_REBOOT_SYSTEM,     ORV_MSG_SET_PROGRAM_PARAM,  ORV_MSG_SET_NET_PARAM,
                                ORV_MSG_SET_OSD_MSG_PARAM, ORV_MSG_SET_OSD_LOGO_PARAM, ORV_MSG_PAUSE_OSD,
                                ORV_MSG_SET_VENC_PARAM};
    // Keeps the live ids of a trace, each followed by a space. That is why each expected "applied"
    // text ends with a space, such as "22 14 15 ".
    auto liveIn = [&](const std::string& trace) {
        std::string sent;
        std::istringstream ids(trace);
        for (std::string id; ids >> id;) {
            if (id != "|" && live.count(std::stoi(id)) != 0) {
                sent += id + " ";
            }
        }
        return sent;
    };
    // The LOGO document for channel 1 travels URL-encoded in the fval query, and the picture
    // travels in the multipart body.
    const std::string logoQuery = "/cgiform/UploadLogo?fval=%3CLOGO%20ID%3D%22" + deviceId + "%22%20CH%3D%221%22%2F%3E";
    const std::string multipart = "Content-Type: multipart/form-data; boundary=b7\r\n";
    auto upload = [](const std::string& picture) {
        return "--b7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logo.bmp\"\r\nContent-Type: "
               "application/octet-stream\r\n\r\n" +
               picture + "\r\n--b7--\r\n";
    };
    struct Case {
        const char* name;
        int faults;  // SaveFault bits
        std::string path;
        std::string body;
        std::string headers;
        // The answer expected while the save fails.
        std::string failed;  // the answer while the save fails
        std::string done;    // the answer once it can be saved
        // True once the setting is in the files; checked after each faulty request and again right
        // after the successful one.
        std::function<bool()> taken;
        const char* applied;  // the live messages of the successful request
    };
    const Case cases[] = {
        {"device name", kNoDescriptor | kFullFlash, "/cgiform/SetBasicInfo",
         WithId("<BASIC ID=\"@ID@\" DEVNAME=\"Flooded\"/>"), "", "faild", "success",
         [&] { return board.Read(params).find("NAME=\"Flooded\"") != std::string::npos; }, ""},
        {"service name", kNoDescriptor | kFullFlash, "/cgiform/SetProgramInfo",
         WithId("<CHANNELS ID=\"@ID@\"><CHANNEL CH=\"1\" SERVICENAME=\"Flood-1\"/></CHANNELS>"), "", "faild", "success",
         [&] { return board.Read(params).find("SERVICENAME=\"Flood-1\"") != std::string::npos; }, "7 "},
        {"encoder", kNoDescriptor | kFullFlash, "/cgiform/formSetVencAdvancedParam",
         WithId("<VENC DEVID=\"@ID@\"><RC CH=\"1\" GOP=\"33\"/></VENC>"), "",
         WithId("<VENC DEVID=\"@ID@\" CODE=\"-5\"><RC CH=\"1\" GOP=\"33\"/></VENC>"),
         WithId("<VENC DEVID=\"@ID@\" CODE=\"0\"><RC CH=\"1\" GOP=\"33\"/></VENC>"),
         [&] { return board.Read(params).find("GOP=\"33\"") != std::string::npos; }, "72 "},
        {"hardware version", kNoDescriptor, "/cgiform/SetHardwareVersion",
         WithId("<HADRWARE ID=\"@ID@\" VERSION=\"HW-FLOOD\"/>"), "", "faild", "success",
         [&] { return board.Read(version).find("SILK=\"HW-FLOOD\"") != std::string::npos; }, ""},
        {"RTSP port", kNoDescriptor | kFullFlash, "/cgiform/SetAdvancedSetting",
         WithId("<MODULE ID=\"@ID@\" CMD=\"2\"><PROTOCOL HTTPPORT=\"8080\" RTSPPORT=\"8600\"/></MODULE>"), "", "faild",
         "success", [&] { return board.Read(params).find("RTSPPORT=\"8600\"") != std::string::npos; }, ""},
        {"address", kNoDescriptor | kFullFlash, "/cgiform/SetNetInfo",
         WithId("<NET ID=\"@ID@\"><ETH DHCP=\"1\" IP=\"10.0.0.77\"/></NET>"), "", "faild", "success",
         [&] { return board.Read(params).find("IP=\"10.0.0.77\"") != std::string::npos; }, "11 "},
        {"banner", kNoDescriptor | kFullFlash, "/cgiform/SetOSD",
         WithId("<OSD ID=\"@ID@\" CH=\"1\"><MSG ENABLE=\"1\" INFO=\"Flood\"/><LOGO X=\"200\"/></OSD>"), "", "faild",
         "success", [&] { return board.Read(params).find("INFO=\"Flood\"") != std::string::npos; }, "22 14 15 "},
        {"logo", kFullFlash, logoQuery, upload(TinyBmp(0x77)), multipart, "faild", "0",
         [&] { return board.Read(logo) == TinyBmp(0x77); }, "15 "},
        {"customer", kNoDescriptor | kFullFlash, "/cgiform/SetBasicInfo",
         WithId("<BASIC ID=\"@ID@\" CUST=\"K7716204\"/>"), "", "faild", "success",
         [&] {
             return board.Read(custom).find("CUST=\"K7716204\">") != std::string::npos &&
                    board.Read(params).find("NAME=\"NX-47\"") != std::string::npos;
         },
         "2 "},
        {"factory settings", kNoDescriptor | kFullFlash, "/cgiform/SetDefault", WithId("<FACTORY ID=\"@ID@\"/>"), "",
         "faild", "success",
         [&] { return !std::filesystem::exists(board.Path(logo)) && !std::filesystem::exists(board.Path(banner)); },
         "2 "},
    };
    // For each fault a case lists, the request must answer c.failed and send no live message, and
    // files and records must stay unchanged. The same request without a fault must then be saved
    // before its answer and send exactly c.applied.
    for (const Case& c : cases) {
        // a reset before this case took them with it
        if (!std::filesystem::exists(board.Path(logo))) {
            std::filesystem::create_directories(board.Path("/mnt/mtd/osd/logo"));
            board.Write(logo, TinyBmp(0x11));
        }
        if (!std::filesystem::exists(board.Path(banner))) {
            std::filesystem::create_directories(board.Path("/mnt/mtd/osd/msg/0"));
            board.Write(banner, "BM");
        }
        // No descriptor is tried before full flash. The hardware-version case uses only the first
        // and the logo case only the second.
        for (SaveFault fault : {kNoDescriptor, kFullFlash}) {
            if ((c.faults & fault) == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + (fault == kNoDescriptor ? ", no descriptor" : ", full flash"));
            const std::string filesBefore = files();
            const std::string recordsBefore = records();
            std::string trace;
            EXPECT_EQ(postFaulty(fault, c.path, c.body, c.headers, &trace), c.failed);
            EXPECT_EQ(liveIn(trace), "") << trace;
            EXPECT_EQ(files(), filesBefore);
            EXPECT_TRUE(records() == recordsBefore) << "a stored record changed";
            EXPECT_FALSE(c.taken());
        }
        SCOPED_TRACE(std::string(c.name) + ", saved");
        std::string trace;
        EXPECT_EQ(postNow(c.path, c.body, c.headers, &trace), c.done);
        EXPECT_TRUE(c.taken()) << "not saved before the answer";
        EXPECT_EQ(liveIn(trace), c.applied) << trace;
    }

    // the account of the login: the old one stays, and the store's own later
    // save writes it, not the one refused
    login = factory;
    const std::string account =
        WithId("<ACCOUNT ID=\"@ID@\"><OLD USERNAME=\"" + std::string(g_GetFactoryUser()) + "\" PASSWORD=\"" +
               g_GetFactoryPassword() + "\"/><NEW USERNAME=\"flood\" PASSWORD=\"pw\"/></ACCOUNT>");
    for (SaveFault fault : {kNoDescriptor, kFullFlash}) {
        SCOPED_TRACE(fault == kNoDescriptor ? "account, no descriptor" : "account, full flash");
        // every save writes a new file and renames it over the old one
        auto inode = [&] {
            struct stat info;
            return stat(board.Path(params).c_str(), &info) == 0 ? info.st_ino : 0;
        };
        const ino_t before = inode();
        std::string trace;
        EXPECT_EQ(postFaulty(fault, "/cgiform/SetAccount", account, "", &trace), "faild");
        EXPECT_STREQ(Get<ST_WEB_ACCOUNT_T>(ORV_MSG_GET_ACCOUNT).USER, g_GetFactoryUser());
        EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", factory).substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_EQ(Request("GET", "/cgiform/GetAdminPassword", "", "flood:pw").substr(0, 25),
                  "HTTP/1.1 401 Unauthorized");
        // the store saves again at growing intervals while its saves fail
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(kPatienceMs + COrvparam::kSaveRetryMostTicks * 1000);
        while (inode() == before && std::chrono::steady_clock::now() < end) {
            // The loop runs here one pass at a time, so the store's timers fire on this thread.
            event_base_loop(ctx.eventBase, EVLOOP_ONCE);
        }
        EXPECT_NE(inode(), before) << "the store did not save again";
        // The later save wrote the factory user, not the refused "flood".
        EXPECT_EQ(board.Read(params).find("USER=\"flood\""), std::string::npos);
        EXPECT_NE(board.Read(params).find(std::string("USER=\"") + g_GetFactoryUser() + "\""), std::string::npos);
    }
    sigaction(SIGXFSZ, &previous, nullptr);
}

// GET returns the customer file unchanged. A fragment that is not whole CUSTOMER elements under
// the root gets "failed", spelled unlike the routes' "faild", and the file stays as it was.
TEST_F(WebRoutesTest, CustomerListTakesOnlyWholeCustomerElements)
{
    login = factory;
    const std::string before = board.Read("/mnt/mtd/custom1.xml");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(Request("GET", "/cgiform/GetCustomerList", "", login), kOk + before);
    for (const char* fragment : {"<CUSTOMER CUST=\"A\"", "<OTHER/>", "text", "<CUSTOMER/></CUSTOMERS><CUSTOMERS>"}) {
        SCOPED_TRACE(fragment);
        EXPECT_EQ(Post("AddCustomerInformation", fragment), kOk + std::string("failed"));
        EXPECT_EQ(board.Read("/mnt/mtd/custom1.xml"), before);
    }
    EXPECT_EQ(Post("AddCustomerInformation", "<CUSTOMER CUST=\"Z1\" LOGO=\"Z\"/>\r\n<CUSTOMER CUST=\"Z2\"/>"),
              kOk + std::string("success"));
    const std::string after = board.Read("/mnt/mtd/custom1.xml");
    size_t end = after.rfind("</CUSTOMERS>");
    ASSERT_NE(end, std::string::npos);
    // The two new entries with their CRLFs take 32 + 23 = 55 characters before "</CUSTOMERS>".
    EXPECT_EQ(after.substr(end - 55),
              "<CUSTOMER CUST=\"Z1\" LOGO=\"Z\"/>\r\n<CUSTOMER CUST=\"Z2\"/>\r\n</CUSTOMERS>\r\n");

    // With an unclosed root, GET answers an empty body and additions are refused.
    board.Write("/mnt/mtd/custom1.xml", "<CUSTOMERS");
    EXPECT_EQ(Request("GET", "/cgiform/GetCustomerList", "", login), kOk);
    EXPECT_EQ(Post("AddCustomerInformation", "<CUSTOMER CUST=\"Z3\"/>"), kOk + std::string("failed"));
}

// An entry keeps what a lookup reads (CUST, LOGO, DEVICENAME, NAME,
// LANGUAGE): other attributes and any markup inside it are not stored. The
// file shares the parameter partition: past 64 KB an entry is refused and the
// file stays as it was.
TEST_F(WebRoutesTest, CustomerListKeepsWhatIsReadAndStaysBounded)
{
    // The kept attributes are written in the order CUST, DEVICENAME, NAME, LANGUAGE whatever the
    // input order. The entity stays escaped, and the child markup and text are dropped, leaving an
    // empty element.
    login = factory;
    EXPECT_EQ(Post("AddCustomerInformation",
                   "<CUSTOMER CUST=\"Z4\" EXTRA=\"x\" NAME=\"Zed &amp; Co\" LANGUAGE=\"1\" DEVICENAME=\"D\">"
                   "<SCRIPT>alert(1)</SCRIPT>text</CUSTOMER>"),
              kOk + std::string("success"));
    const std::string after = board.Read("/mnt/mtd/custom1.xml");
    EXPECT_NE(
        after.find("<CUSTOMER CUST=\"Z4\" DEVICENAME=\"D\" NAME=\"Zed &amp; Co\" LANGUAGE=\"1\"/>\r\n</CUSTOMERS>"),
        std::string::npos)
        << after;
    EXPECT_EQ(after.find("SCRIPT"), std::string::npos) << after;
    EXPECT_EQ(after.find("EXTRA"), std::string::npos) << after;

    // Each entry is 27 + 6000 + 3 = 6030 characters, 6032 with CRLF. Ten entries add 60,320 bytes
    // and eleven 66,352, more than 65,536. So at most 10 fit, and at least 9 whenever the file
    // starts small enough.
    const std::string entry = "<CUSTOMER CUST=\"BIG\" NAME=\"" + std::string(6000, 'n') + "\"/>";
    std::string last = after;
    int stored = 0;
    for (int i = 0; i < 20; i++) {
        std::string answer = Post("AddCustomerInformation", entry);
        std::string now = board.Read("/mnt/mtd/custom1.xml");
        // A refusal ends the loop once the unchanged file is confirmed.
        if (answer == kOk + std::string("failed")) {
            EXPECT_EQ(now, last) << "a refused entry leaves the file as it was";
            break;
        }
        ASSERT_EQ(answer, kOk + std::string("success"));
        stored++;
        last = now;
    }
    EXPECT_GE(stored, 9);
    EXPECT_LE(stored, 10) << "the customer file grows without bound";
    EXPECT_LE(last.size(), 64u * 1024u);
}

}  // namespace
