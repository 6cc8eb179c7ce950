// What the network module takes from the DHCP script's output, the client's
// renewal line and the MAC text, and what it refuses.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "orvnetworktool.h"

namespace {

// Builds the record each case starts from. Any field the code under test does not write keeps
// these values, so a case can tell a changed field from one left alone.
ST_NET_PARAM_T Stored()
{
    ST_NET_PARAM_T r;
    // Zeroing first leaves every byte outside the copied strings at zero, so unset text fields
    // read as empty strings.
    memset(&r, 0, sizeof(r));
    r.TYPE = 0;
    strcpy(r.IP, "192.168.1.10");
    strcpy(r.MASK, "255.255.255.0");
    strcpy(r.GW, "192.168.1.1");
    strcpy(r.MDNS, "8.8.8.8");
    strcpy(r.SDNS, "192.168.1.1");
    return r;
}

TEST(DhcpOutput, LeaseDataBetweenTheMarkers)
{
    struct Case {
        const char* name;
        const char* output;
        int lease;
        const char* ip;
        const char* mask;
        const char* gw;
        const char* mdns;
        const char* sdns;
    };
    const Case cases[] = {
        {"full answer", "ORVOK\nIP=10.0.0.5\nMASK=255.0.0.0\nROUTE=10.0.0.1\nDNS=8.8.8.8 8.8.4.4\nLEASE=3600\nORVEND\n",
         3600, "10.0.0.5", "255.0.0.0", "10.0.0.1", "8.8.8.8", "8.8.4.4"},
        {"one DNS server clears the second", "ORVOK\nIP=10.0.0.5\nDNS=9.9.9.9\nLEASE=60\nORVEND\n", 60, "10.0.0.5",
         "255.255.255.0", "192.168.1.1", "9.9.9.9", ""},
        {"lines before ORVOK are ignored", "IP=1.1.1.1\nudhcpc: started\nORVOK\nLEASE=5\nORVEND\n", 5, "192.168.1.10",
         "255.255.255.0", "192.168.1.1", "8.8.8.8", "192.168.1.1"},
        {"no lease line gives 0", "ORVOK\nIP=10.0.0.5\nORVEND\n", 0, "10.0.0.5", "255.255.255.0", "192.168.1.1",
         "8.8.8.8", "192.168.1.1"},
        {"CR LF lines", "ORVOK\r\nDNS=1.1.1.1 1.0.0.1\r\nLEASE=7\r\nORVEND\r\n", 7, "192.168.1.10", "255.255.255.0",
         "192.168.1.1", "1.1.1.1", "1.0.0.1"},
    };
    for (const auto& c : cases) {
        // A fresh record for each case, so no case sees another's writes.
        ST_NET_PARAM_T r = Stored();
        EXPECT_EQ(COrvnetworktool::ParseDhcpOutput(c.output, &r), c.lease) << c.name;
        EXPECT_STREQ(r.IP, c.ip) << c.name;
        EXPECT_STREQ(r.MASK, c.mask) << c.name;
        EXPECT_STREQ(r.GW, c.gw) << c.name;
        EXPECT_STREQ(r.MDNS, c.mdns) << c.name;
        EXPECT_STREQ(r.SDNS, c.sdns) << c.name;
    }
}

TEST(DhcpOutput, RefusedAnswersLeaveTheAddressesAlone)
{
    // Two hundred digits, far more than a dotted address holds.
    const std::string longText(200, '9');
    struct Case {
        const char* name;
        std::string output;
    };
    const Case cases[] = {
        {"no end marker", "ORVOK\nIP=10.0.0.5\nLEASE=60\n"},
        {"no output at all", ""},
        {"address that is no address", "ORVOK\nIP=10.0.0.500\nLEASE=60\nORVEND\n"},
        {"gateway text with a command", "ORVOK\nIP=10.0.0.5\nROUTE=;reboot\nLEASE=60\nORVEND\n"},
        {"overlong address", "ORVOK\nIP=" + longText + "\nLEASE=60\nORVEND\n"},
    };
    for (const auto& c : cases) {
        ST_NET_PARAM_T r = Stored();
        EXPECT_EQ(COrvnetworktool::ParseDhcpOutput(c.output, &r), -1) << c.name;
        EXPECT_STREQ(r.IP, "192.168.1.10") << c.name;
        EXPECT_STREQ(r.GW, "192.168.1.1") << c.name;
    }
}

// CheckDhcpAnswer returns an empty string to apply the answer, otherwise a reason. Only the start
// of the reason is compared, so text after it is free.
TEST(DhcpOutput, OnlyAnAnswerForOneHostOfASubnetIsApplied)
{
    struct Case {
        const char* ip;
        const char* mask;
        const char* gw;
        const char* refused;  // the start of the reason, NULL when applied
    };
    const Case cases[] = {
        {"192.168.1.100", "255.255.255.0", "192.168.1.1", nullptr},
        {"10.1.2.3", "255.0.0.0", "10.255.255.254", nullptr},
        {"172.16.0.9", "255.255.255.252", "172.16.0.10", nullptr},
        {"100.64.0.1", "255.255.255.254", "100.64.0.0", nullptr},  // two-address link: both are hosts
        {"255.255.255.255", "0.0.0.0", "224.0.0.1", "address is not a host address"},
        {"0.0.0.0", "255.255.255.0", "0.0.0.1", "address is not a host address"},
        {"127.0.0.5", "255.0.0.0", "127.0.0.1", "address is not a host address"},
        {"239.0.0.100", "255.255.255.0", "239.0.0.1", "address is not a host address"},
        {"240.0.0.2", "255.255.255.0", "240.0.0.1", "address is not a host address"},
        {"192.168.1.0", "255.255.255.0", "192.168.1.1", "address is not a host address"},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", "address is not a host address"},
        {"192.168.1.100", "0.0.0.0", "192.168.1.1", "mask is not a contiguous subnet mask"},
        {"192.168.1.100", "255.0.255.0", "192.168.1.1", "mask is not a contiguous subnet mask"},
        {"192.168.1.100", "255.255.255.1", "192.168.1.1", "mask is not a contiguous subnet mask"},
        {"192.168.1.100", "255.255.255.0", "224.0.0.1", "router is not another host of the subnet"},
        {"192.168.1.100", "255.255.255.0", "192.168.2.1", "router is not another host of the subnet"},
        {"192.168.1.100", "255.255.255.0", "192.168.1.100", "router is not another host of the subnet"},
        {"192.168.1.100", "255.255.255.0", "192.168.1.255", "router is not another host of the subnet"},
        {"192.168.1.100", "255.255.255.0", "", "answer with a bad address"},
    };
    for (const auto& c : cases) {
        ST_NET_PARAM_T r = Stored();
        // Only the address, mask and gateway vary; the DNS fields keep their stored values.
        strcpy(r.IP, c.ip);
        strcpy(r.MASK, c.mask);
        strcpy(r.GW, c.gw);
        const std::string reason = COrvnetworktool::CheckDhcpAnswer(r);
        if (c.refused == nullptr) {
            EXPECT_EQ(reason, "") << c.ip << " " << c.mask << " " << c.gw;
        } else {
            // compare with a zero offset and the expected length checks that the reason begins
            // with the expected text.
            EXPECT_EQ(reason.compare(0, strlen(c.refused), c.refused), 0)
                << c.ip << " " << c.mask << " " << c.gw << ": " << reason;
        }
    }
}

// The delay starts at 2 s, doubles each failure and stops at 60. Failed returns true when a line
// should be logged. Succeeded returns 9, the failures of the streak: seven in the loop and two
// with "refused". It also makes the next check due and restarts at 2 s.
TEST(DhcpBackoff, DoublesUpToAMinuteAndLogsEachReasonOnce)
{
    CDhcpBackoff backoff;
    // A new backoff is due at once.
    EXPECT_TRUE(backoff.IsDue(0));
    s64 now = 100;
    const int delays[] = {2, 4, 8, 16, 32, 60, 60};
    for (size_t i = 0; i < sizeof(delays) / sizeof(delays[0]); ++i) {
        // Only the first failure of the streak returns true, because the reason stays the same.
        EXPECT_EQ(backoff.Failed(now, "no answer"), i == 0) << i;
        EXPECT_EQ(backoff.Delay(), delays[i]) << i;
        // Due exactly when the delay has passed. The third failure at 106 sets 8 s: not due at
        // 113, due at 114.
        EXPECT_FALSE(backoff.IsDue(now + delays[i] - 1)) << i;
        EXPECT_TRUE(backoff.IsDue(now + delays[i])) << i;
        now += delays[i];
    }
    EXPECT_TRUE(backoff.Failed(now, "refused"));  // a new reason is worth a line
    EXPECT_FALSE(backoff.Failed(now, "refused"));
    EXPECT_EQ(backoff.Succeeded(), 9);
    EXPECT_TRUE(backoff.IsDue(now));
    EXPECT_TRUE(backoff.Failed(now, "refused"));  // a new streak logs again
    EXPECT_EQ(backoff.Delay(), 2);
}

// Each DNS text is cut to its field less one byte for the terminator. The result is 0 because
// there is no LEASE line.
TEST(DhcpOutput, OverlongDnsTextsAreCutToTheirFields)
{
    ST_NET_PARAM_T r = Stored();
    std::string out = "ORVOK\nDNS=" + std::string(100, '1') + " " + std::string(100, '2') + "\nORVEND\n";
    EXPECT_EQ(COrvnetworktool::ParseDhcpOutput(out, &r), 0);
    EXPECT_EQ(strlen(r.MDNS), sizeof(r.MDNS) - 1);
    EXPECT_EQ(strlen(r.SDNS), sizeof(r.SDNS) - 1);
}

// The lease time is read from the "Lease of ... obtained" line wherever it stands in the output.
// Output without such a line, or empty output, gives -1.
TEST(DhcpOutput, RenewalLine)
{
    EXPECT_EQ(COrvnetworktool::ParseLeaseOutput("Lease of 10.0.0.5 obtained, lease time 600\nORVOK\n"), 600);
    EXPECT_EQ(
        COrvnetworktool::ParseLeaseOutput("udhcpc: sending renew\nLease of 10.0.0.5 obtained, lease time 86400\n"),
        86400);
    EXPECT_EQ(COrvnetworktool::ParseLeaseOutput("udhcpc: no lease, failing\n"), -1);
    EXPECT_EQ(COrvnetworktool::ParseLeaseOutput(""), -1);
}

// "0:60:70:00:00:000" is as long as a valid text but has the wrong group widths, so each group is
// checked, not just the length. Dashes and spaces at either end are refused.
TEST(MacText, OnlySixHexadecimalBytes)
{
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"00:60:70:00:00:00", true},  {"AA:bb:0C:1d:2E:3f", true},   {"", false},
        {"00:60:70:00:00", false},    {"00:60:70:00:00:0g", false},  {"0:60:70:00:00:000", false},
        {"00-60-70-00-00-00", false}, {"00:60:70:00:00:00 ", false}, {" 0:60:70:00:00:00", false},
    };
    for (const auto& c : cases) {
        // Zeroed so that a refused parse leaves nothing undefined.
        unsigned char b[6] = {0};
        EXPECT_EQ(COrvnetworktool::ParseMac(c.text, b), c.ok) << "'" << c.text << "'";
    }
    unsigned char b[6];
    ASSERT_TRUE(COrvnetworktool::ParseMac("AA:bb:0C:1d:2E:3f", b));
    // Bytes come out in text order, and hex case does not matter: "AA" gives 0xAA and "3f" gives
    // 0x3F.
    EXPECT_EQ(b[0], 0xAA);
    EXPECT_EQ(b[5], 0x3F);
    // A null text is refused.
    EXPECT_FALSE(COrvnetworktool::ParseMac(nullptr, b));
}

}  // namespace
