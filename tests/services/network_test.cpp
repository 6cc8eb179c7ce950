// The network module on a simulated board: what lands in the interface and
// the route table, what is refused before anything changes, DHCP with lease
// renewal, link loss, and ending a DHCP client still running at shutdown.

#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "boardfixture.h"
#include "orvbase.h"
#include "orvmsg.h"
#include "orvnetworktool.h"
#include "sdklog.h"

namespace {

// Guards g_Net, which the network thread reads through Dispatch while the test thread rewrites it
// with SetStored.
std::mutex g_NetLock;
ST_NET_PARAM_T g_Net;

// The bus as the network thread sees it: the stored network record.
int Dispatch(int id, void* data, int* /*arg*/, COrvbase* /*sender*/)
{
    // Only the request for the network record is answered. Every other id returns 0 with its data
    // untouched.
    if (id == ORV_MSG_GET_NET_PARAM) {
        std::lock_guard<std::mutex> lock(g_NetLock);
        *static_cast<LPST_NET_PARAM_T>(data) = g_Net;
    }
    return 0;
}

class NetworkTest : public ::testing::Test
{
protected:
    // Every test starts from TYPE 1. The thread test applies that as a static address, while 0
    // leads it to DHCP.
    void SetUp() override
    {
        ASSERT_TRUE(board.ok);
        g_ResetAppContext(&ctx);
        ctx.dispatch = Dispatch;
        SetStored(1, "192.168.1.10", "255.255.255.0", "192.168.1.1", "8.8.8.8");
    }
    static void SetStored(s32 type, const char* ip, const char* mask, const char* gw, const char* sdns)
    {
        std::lock_guard<std::mutex> lock(g_NetLock);
        memset(&g_Net, 0, sizeof(g_Net));
        g_Net.TYPE = type;
        strcpy(g_Net.IP, ip);
        strcpy(g_Net.MASK, mask);
        strcpy(g_Net.GW, gw);
        strcpy(g_Net.MDNS, "8.8.8.8");
        strcpy(g_Net.SDNS, sdns);
    }
    // A substring test on a file of the simulated board.
    bool Has(const std::string& file, const std::string& text) const
    {
        return board.Read(file).find(text) != std::string::npos;
    }

    CTestBoard board;
    ST_APP_CONTEXT_T ctx;
};

// SetStaticAddrInfo returns 1 on success. A null argument leaves that part as it was, as the
// second call shows: only the gateway changes.
TEST_F(NetworkTest, StaticRecordLandsInTheInterfaceAndRoutes)
{
    COrvnetworktool net(&ctx);
    EXPECT_EQ(net.SetStaticAddrInfo("10.1.2.3", "255.255.0.0", "10.1.0.1", nullptr, "8.8.8.8", ""), 1);
    EXPECT_TRUE(Has("/state/eth0", "addr=10.1.2.3 netmask=255.255.0.0"));
    EXPECT_TRUE(Has("/state/routes", "0.0.0.0 10.1.0.1 0.0.0.0 UG eth0"));

    // a new gateway replaces the default route
    EXPECT_EQ(net.SetStaticAddrInfo(nullptr, nullptr, "10.1.0.254", nullptr, nullptr, nullptr), 1);
    // The trailing space matches the old gateway whole, not as the start of a longer address.
    EXPECT_FALSE(Has("/state/routes", "10.1.0.1 "));
    EXPECT_TRUE(Has("/state/routes", "0.0.0.0 10.1.0.254 0.0.0.0 UG eth0"));
}

// Each bad case returns 0, and the journal stays empty. The arguments are therefore checked before
// any request reaches the interface, and the first setup remains.
TEST_F(NetworkTest, BadAddressesChangeNothing)
{
    COrvnetworktool net(&ctx);
    ASSERT_EQ(net.SetStaticAddrInfo("10.1.2.3", "255.255.0.0", "10.1.0.1", nullptr, nullptr, nullptr), 1);
    // Cleared so the journal holds only what the bad cases cause.
    board.ClearJournal();
    struct Case {
        const char* name;
        const char* ip;
        const char* mask;
        const char* gw;
    };
    // An octet above 255, three parts, free text as the mask, and an empty gateway.
    const Case cases[] = {
        {"bad gateway", "10.1.2.4", "255.255.0.0", "10.1.0.300"},
        {"bad address", "10.1.2", "255.255.0.0", "10.1.0.1"},
        {"text as mask", "10.1.2.4", "eth0 down", "10.1.0.1"},
        {"empty gateway", "10.1.2.4", "255.255.0.0", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net.SetStaticAddrInfo(c.ip, c.mask, c.gw, nullptr, nullptr, nullptr), 0) << c.name;
    }
    EXPECT_TRUE(board.Journal().empty()) << "a request reached the interface";
    EXPECT_TRUE(Has("/state/eth0", "addr=10.1.2.3"));
    EXPECT_TRUE(Has("/state/routes", "0.0.0.0 10.1.0.1 0.0.0.0 UG eth0"));
}

// SetMac returns 0 on success and -1 otherwise. An unparsable MAC never touches the interface. A
// driver refusal keeps the old address and still brings eth0 back up.
TEST_F(NetworkTest, MacOnlyWhenItParsesAndTheInterfaceComesBackUp)
{
    COrvnetworktool net(&ctx);
    EXPECT_EQ(net.SetMac("02:11:22:33:44:55", "eth0"), 0);
    EXPECT_TRUE(Has("/state/eth0", "up=1 hwaddr=02:11:22:33:44:55"));

    board.ClearJournal();
    EXPECT_EQ(net.SetMac("", "eth0"), -1);
    EXPECT_EQ(net.SetMac("02:11:22:33:44", "eth0"), -1);
    EXPECT_TRUE(board.Journal().empty()) << "an unusable MAC took the interface down";

    // the driver refuses the address: the interface still comes back up
    board.Write("/sim/faults", "eth0 SIOCSIFHWADDR\n");
    EXPECT_EQ(net.SetMac("02:11:22:33:44:66", "eth0"), -1);
    EXPECT_TRUE(Has("/state/eth0", "up=1 hwaddr=02:11:22:33:44:55"));
    // The last request raises eth0 again after the refused address change.
    EXPECT_EQ(board.Journal().back(), "eth0 SIOCSIFFLAGS up=1");
}

// A refused address request gives 0, and the interface keeps 0.0.0.0.
TEST_F(NetworkTest, FailingAddressRequestReportsFailure)
{
    COrvnetworktool net(&ctx);
    board.Write("/sim/faults", "eth0 SIOCSIFADDR\n");
    EXPECT_EQ(net.SetStaticAddrInfo("10.1.2.3", "255.255.0.0", "10.1.0.1", nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(Has("/state/eth0", "addr=0.0.0.0"));
}

// DHCPAddr returns the lease in seconds and fills r. The simulated server names one DNS server, so
// SDNS is emptied. LeaseAddr renews and returns the lease.
TEST_F(NetworkTest, DhcpRequestAndEndMarker)
{
    COrvnetworktool net(&ctx);
    ST_NET_PARAM_T r = g_Net;
    EXPECT_EQ(net.DHCPAddr("eth0", &r), 86400);
    EXPECT_STREQ(r.IP, "192.168.1.100");
    EXPECT_STREQ(r.MDNS, "192.168.1.1");
    EXPECT_STREQ(r.SDNS, "");
    EXPECT_EQ(net.LeaseAddr("eth0"), 86400);

    // This script prints no ORVEND, so its output is refused.
    board.Write("/etc/print_dhcpc.scrip", "echo ORVOK\necho IP=$ip\necho LEASE=$lease\n");
    EXPECT_EQ(net.DHCPAddr("eth0", &r), -1);
    board.Write("/sim/dhcp.env", "fail=1\n");
    EXPECT_EQ(net.LeaseAddr("eth0"), -1);
}

TEST_F(NetworkTest, ThreadAppliesStaticThenDhcpAndRenewsAtHalfLease)
{
    board.Write("/sim/dhcp.env", "ip=192.168.1.100\nsubnet=255.255.255.0\nrouter=192.168.1.1\ndns=1.1.1.1\nlease=2\n");
    COrvnetworktool net(&ctx);
    ST_NET_PARAM_T start = g_Net;
    net.StartNetwork(&start);
    EXPECT_TRUE(Has("/state/routes", "224.0.0.0 0.0.0.0 240.0.0.0 U eth0"));
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return Has("/state/eth0", "addr=192.168.1.10 "); }, kPatienceMs));

    // only SDNS changes: the whole record is compared, so it is applied again
    int applied = board.Count("eth0 SIOCSIFADDR 192.168.1.10");
    SetStored(1, "192.168.1.10", "255.255.255.0", "192.168.1.1", "9.9.9.9");
    EXPECT_TRUE(
        CTestBoard::WaitFor([&] { return board.Count("eth0 SIOCSIFADDR 192.168.1.10") == applied + 1; }, kPatienceMs));

    SetStored(0, "192.168.1.10", "255.255.255.0", "192.168.1.1", "");
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return Has("/state/eth0", "addr=192.168.1.100 "); }, kPatienceMs));
    // a 2-second lease is renewed after a second, not requested again
    EXPECT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc renew eth0") >= 2; }, kPatienceMs));
    EXPECT_EQ(board.Count("udhcpc request eth0"), 1);
}

// The answer of a broken server: no host address, no mask, a multicast router.
TEST_F(NetworkTest, RefusedAnswerIsLoggedOnceAndAskedAgainLessOften)
{
    // %V puts the level in each line, so the failure line can be matched with its "ERROR".
    const std::string conf = board.Path("/sdklog.test.conf");
    std::ofstream(conf) << "[formats]\nplain = \"%V %m%n\"\n[rules]\nsdk.DEBUG \"" << board.Path("/sdk.log")
                        << "\"; plain\n";
    ASSERT_EQ(SdkLogInit(conf.c_str()), 0);
    // An answer that CheckDhcpAnswer refuses as not a host address.
    board.Write("/sim/dhcp.env", "ip=255.255.255.255\nsubnet=0.0.0.0\nrouter=224.0.0.1\nlease=60\n");
    SetStored(0, "192.168.1.10", "255.255.255.0", "192.168.1.1", "");
    COrvnetworktool net(&ctx);
    ST_NET_PARAM_T start = g_Net;
    net.StartNetwork(&start);
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc request eth0") == 1; }, kPatienceMs));
    // asked again 2 s and then 4 s later: not once a second
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    // The first retry comes after 2 s, and the next 4 s after that, so at most two requests fit in
    // 4.5 s.
    EXPECT_LE(board.Count("udhcpc request eth0"), 2);
    EXPECT_FALSE(Has("/state/routes", "224.0.0.1"));
    EXPECT_FALSE(Has("/state/eth0", "addr=255.255.255.255"));
    const std::string log = board.Read("/sdk.log");
    const std::string line = "ERROR DHCP on [ eth0 ] failed! address is not a host address";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Found once: the backoff logs a reason only at the first failure of its streak.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;

    // a good answer is taken at the next request
    board.Write("/sim/dhcp.env", "ip=192.168.1.100\nsubnet=255.255.255.0\nrouter=192.168.1.1\nlease=60\n");
    // The good answer is taken at the next request the backoff allows.
    EXPECT_TRUE(CTestBoard::WaitFor([&] { return Has("/state/eth0", "addr=192.168.1.100 "); }, kPatienceMs));
}

// While the link is down, every journal line is a link check: nothing is configured.
TEST_F(NetworkTest, LinkDownStopsConfigurationUntilItReturns)
{
    SetStored(0, "192.168.1.10", "255.255.255.0", "192.168.1.1", "");
    COrvnetworktool net(&ctx);
    ST_NET_PARAM_T start = g_Net;
    net.StartNetwork(&start);
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc request eth0") == 1; }, kPatienceMs));

    ASSERT_EQ(system(("ORV_BOARD_ROOT=" + board.root + " " + std::string(getenv("ORV_SOURCE_DIR")) +
                      "/tools/simboard set eth0 link=0")
                         .c_str()),
              0);
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("eth0 SIOCETHTOOL link=0") >= 1; }, kPatienceMs));
    // Cleared so the loop below sees only what happens with the link down. The request count after
    // the link returns then counts a new full request only.
    board.ClearJournal();
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("eth0 SIOCETHTOOL link=0") >= 2; }, kPatienceMs));
    for (const auto& line : board.Journal()) {
        EXPECT_EQ(line, "eth0 SIOCETHTOOL link=0") << "configured without a link";
    }

    // the lease was forgotten with the link: a full request follows its return
    ASSERT_EQ(system(("ORV_BOARD_ROOT=" + board.root + " " + std::string(getenv("ORV_SOURCE_DIR")) +
                      "/tools/simboard set eth0 link=1")
                         .c_str()),
              0);
    EXPECT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc request eth0") == 1; }, kPatienceMs));
}

// delay=30 makes the client answer after 30 s, so deleting the module while it waits shows whether
// the client is ended.
TEST_F(NetworkTest, ShutdownEndsADhcpClientStillRunning)
{
    board.Write("/sim/dhcp.env", "ip=192.168.1.100\nsubnet=255.255.255.0\nrouter=192.168.1.1\nlease=60\ndelay=30\n");
    SetStored(0, "192.168.1.10", "255.255.255.0", "192.168.1.1", "");
    // On the heap so the time of the delete alone can be measured.
    auto* net = new COrvnetworktool(&ctx);
    ST_NET_PARAM_T start = g_Net;
    net->StartNetwork(&start);
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.Count("udhcpc request eth0") == 1; }, kPatienceMs));
    auto t0 = std::chrono::steady_clock::now();
    delete net;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // the client would answer after 30 s: ended, not waited for (10 s leave a
    // busy machine room and still tell the two apart)
    EXPECT_LT(ms, 10000);
    // The late answer was never applied.
    EXPECT_FALSE(Has("/state/eth0", "addr=192.168.1.100"));
}

TEST_F(NetworkTest, StopFlagEndsTheThread)
{
    COrvnetworktool net(&ctx);
    ST_NET_PARAM_T start = g_Net;
    net.StartNetwork(&start);
    // The first link check shows the thread is in its loop before it is told to stop.
    ASSERT_TRUE(CTestBoard::WaitFor([&] { return board.CountPrefix("eth0 SIOCETHTOOL") >= 1; }, kPatienceMs));
    net.SetStopFlag();
    // it ends at its next turn, however late a busy machine runs that turn
    EXPECT_TRUE(CTestBoard::WaitFor([] { return !CTestBoard::ThreadRuns("network"); }, kPatienceMs));
    int checks = board.CountPrefix("eth0 SIOCETHTOOL");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // No link check follows in the next 1.3 s, so the thread has stopped.
    EXPECT_EQ(board.CountPrefix("eth0 SIOCETHTOOL"), checks);
}

}  // namespace
