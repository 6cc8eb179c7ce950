/*
 * Sets up eth0: StartNetwork applies the stored MAC, adds the multicast route and starts one
 * "network" thread. About once a second that thread reads the stored record through GetNetParam
 * and either sets its static address or runs the DHCP client and renews the lease. Addresses are
 * set with socket ioctls through the board wrappers. The DHCP client runs as an external tool
 * whose output is parsed between ORVOK and ORVEND marker lines, and CDhcpBackoff spaces out its
 * retries. The destructor sets stopFlag, which the thread and a running client poll through
 * ShouldStop, then joins the thread.
 */
#include "orvnetworktool.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include "boarddevice.h"
#include "boardtool.h"
#include "orvmsg.h"
#include "sdklog.h"

namespace {

// The only interface configured here; the multicast route command in StartNetwork names eth0 in
// its own text as well.
const char* const kEth = "eth0";
// Passed to the DHCP client with -s; ParseDhcpOutput expects its marker and KEY=value lines in the
// client's output.
const char* const kDhcpScript = "/etc/print_dhcpc.scrip";
// Longest line SplitLines keeps; longer lines are cut to this many characters before any parsing.
const size_t kMaxLine = 511;

// Copies a value into a record text field, cut to the field.
void CopyField(char* field, size_t size, const char* value)
{
    // snprintf always terminates and cuts an over-long value to size - 1 characters, so a record
    // field is never overrun; size must be at least 1.
    snprintf(field, size, "%s", value);
}

void FillAddr(struct sockaddr* sa, const char* text)
{
    struct sockaddr_in* in = reinterpret_cast<struct sockaddr_in*>(sa);
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
}

// The whole request is zeroed so no field of a previous use reaches the kernel; the name is cut to
// IFNAMSIZ - 1 characters.
void NameRequest(struct ifreq* ifr, const char* ifname)
{
    memset(ifr, 0, sizeof(*ifr));
    snprintf(ifr->ifr_name, sizeof(ifr->ifr_name), "%s", ifname);
}

// getline drops the '\n' but keeps a trailing '\r'; an empty output yields no lines.
std::vector<std::string> SplitLines(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > kMaxLine) {
            line.resize(kMaxLine);
        }
        lines.push_back(line);
    }
    return lines;
}

// Wall-clock changes do not move the steady clock, so lease and back-off timing survive a clock
// set; only differences of these values mean anything.
s64 MonotonicSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

COrvnetworktool::COrvnetworktool(LPST_APP_CONTEXT_T ctx) : COrvbase(ctx), stopFlag(0)
{
    ORV_LOGD("Create COrvnetworktool class.");
}

COrvnetworktool::~COrvnetworktool()
{
    // Set before the join so the thread, and a DHCP client it waits on, sees the stop; without it
    // the thread's loop would never end and the join would block.
    stopFlag = 1;
    if (networkThread.joinable()) {
        networkThread.join();
    }
    ORV_LOGD("Destroy COrvnetworktool class.");
}

int COrvnetworktool::StartNetwork(const ST_NET_PARAM_T* record)
{
    char mac[sizeof(record->MAC)];
    // A null record gives an empty MAC, which SetMac refuses with a log; the thread is started
    // anyway.
    CopyField(mac, sizeof(mac), record != nullptr ? record->MAC : "");
    SetMac(mac, kEth);
    // A second call starts no second thread.
    if (!networkThread.joinable()) {
        networkThread = std::thread(&COrvnetworktool::NetworkThreadFunc, this);
    }
    return g_SystemCmd("route add -net 224.0.0.0 netmask 240.0.0.0 dev eth0");
}

bool COrvnetworktool::ParseMac(const char* text, unsigned char bytes[6])
{
    // Example "00:1a:2B:3c:4d:5e": positions 2, 5, 8, 11 and 14 (i % 3 == 2) must be ':' and every
    // other a hex digit of either case.
    if (text == nullptr || strlen(text) != 17) {
        return false;
    }
    for (int i = 0; i < 17; i++) {
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    for (int i = 0; i < 6; i++) {
        // Each pair is parsed alone, so strtoul never runs into a colon; pair 1 of the example is
        // "1a", giving 0x1a.
        char pair[3] = {text[i * 3], text[i * 3 + 1], '\0'};
        bytes[i] = static_cast<unsigned char>(strtoul(pair, nullptr, 16));
    }
    return true;
}

bool COrvnetworktool::IsValidAddr(const char* text)
{
    struct in_addr addr;
    // inet_pton returns 1 only for full dotted-quad text, so "10.0.0" or a trailing blank fails.
    return text != nullptr && inet_pton(AF_INET, text, &addr) == 1;
}

int COrvnetworktool::SetInterfaceUp(int sock, const char* ifname, bool up)
{
    struct ifreq ifr;
    NameRequest(&ifr, ifname);
    // The current flags are read first so that only IFF_UP changes and every other flag is written
    // back as it was.
    if (BoardIoctl(sock, SIOCGIFFLAGS, &ifr) < 0) {
        ORV_LOGE("SIOCGIFFLAGS failed! err = %s", strerror(errno));
        return -1;
    }
    if (up) {
        ifr.ifr_flags |= IFF_UP;
    } else {
        ifr.ifr_flags &= ~IFF_UP;
    }
    if (BoardIoctl(sock, SIOCSIFFLAGS, &ifr) < 0) {
        ORV_LOGE("SIOCSIFFLAGS failed! err = %s", strerror(errno));
        return -1;
    }
    return 0;
}

// The MAC changes only while the interface is down; once it went down it is
// brought up again whatever happened to the address, so a refused MAC never
// leaves the box off the network.
int COrvnetworktool::SetMac(const char* mac, const char* ifname)
{
    unsigned char bytes[6];
    if (!ParseMac(mac, bytes)) {
        ORV_LOGE("MAC [ %.31s ] of [ %s ] is not six hexadecimal bytes, not applied", mac != nullptr ? mac : "",
                 ifname);
        return -1;
    }
    int sock = BoardSocket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        ORV_LOGE("Can not create socket!");
        return -1;
    }
    // When the interface cannot be taken down nothing has changed, so it is not brought up either
    // and -1 is returned.
    int result = SetInterfaceUp(sock, ifname, false);
    if (result == 0) {
        struct ifreq ifr;
        NameRequest(&ifr, ifname);
        ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
        memcpy(ifr.ifr_hwaddr.sa_data, bytes, sizeof(bytes));
        if (BoardIoctl(sock, SIOCSIFHWADDR, &ifr) < 0) {
            ORV_LOGE("SIOCSIFHWADDR failed! err = %s", strerror(errno));
            result = -1;
        }
        if (SetInterfaceUp(sock, ifname, true) != 0) {
            result = -1;
        }
    }
    BoardClose(sock);
    return result;
}

bool COrvnetworktool::IsEthLink()
{
    int sock = BoardSocket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        ORV_LOGE("Can not create socket!");
        return false;
    }
    struct ethtool_value value;
    // data is preset to 0, so a failed ioctl reads as no link.
    value.cmd = ETHTOOL_GLINK;
    value.data = 0;
    struct ifreq ifr;
    NameRequest(&ifr, kEth);
    ifr.ifr_data = reinterpret_cast<char*>(&value);
    if (BoardIoctl(sock, SIOCETHTOOL, &ifr) < 0) {
        ORV_LOGE("SIOCETHTOOL failed! err = %s", strerror(errno));
    }
    BoardClose(sock);
    return value.data == 1;
}

bool COrvnetworktool::ShouldStop() const
{
    // context may be null; the program-wide exitFlag stops the thread as well as this object's own
    // flag.
    return stopFlag != 0 || (context != nullptr && context->exitFlag != 0);
}

// Runs the DHCP client with the command line the board's client takes.
// Returns -1 when it could not be started (or was ended because the program
// stops), else 0 with its output.
int COrvnetworktool::RunDhcpClient(const char* ifname, const char* extra, std::string* output)
{
    char command[128];
    snprintf(command, sizeof(command), "udhcpc -i %s -t 5 %s -s %s -q -n", ifname, extra, kDhcpScript);
    std::istringstream words(command);
    std::vector<std::string> args;
    std::string word;
    // Splitting on blanks drops the extra blank left when extra is empty, so no empty argument
    // reaches the client.
    while (words >> word) {
        args.push_back(word);
    }
    // The first word is the program and the rest its arguments; the predicate lets a stop end the
    // client early.
    std::string tool = args.front();
    args.erase(args.begin());
    int rc = CBoardTool::RunArgsUntil(tool, args, output, [this] { return ShouldStop(); });
    // Only -1 counts as failure; any other code, a non-zero exit included, returns 0 with the
    // output collected, and the parser decides.
    return rc == -1 ? -1 : 0;
}

int COrvnetworktool::ParseDhcpOutput(const std::string& output, LPST_NET_PARAM_T record, std::string* reason)
{
    std::string ignored;
    if (reason == nullptr) {
        reason = &ignored;
    }
    bool started = false;
    // Sizes match the sscanf widths below (31 and 15 characters plus the terminator).
    char ip[32] = "";
    char mask[32] = "";
    char gw[32] = "";
    char lease[16] = "";
    for (const std::string& text : SplitLines(output)) {
        const char* line = text.c_str();
        const char* at = nullptr;
        // Lines before ORVOK are skipped; the marker line itself carries no value.
        if (!started) {
            started = strstr(line, "ORVOK") != nullptr;
        } else if ((at = strstr(line, "IP=")) != nullptr) {
            sscanf(at, "IP=%31s", ip);
        } else if ((at = strstr(line, "MASK=")) != nullptr) {
            sscanf(at, "MASK=%31s", mask);
        } else if ((at = strstr(line, "ROUTE=")) != nullptr) {
            sscanf(at, "ROUTE=%31s", gw);
        } else if ((at = strstr(line, "DNS=")) != nullptr) {
            std::string servers(at + 4);
            while (!servers.empty() && (servers.back() == '\r' || servers.back() == '\n')) {
                servers.pop_back();
            }
            size_t blank = servers.find(' ');
            CopyField(record->MDNS, sizeof(record->MDNS), servers.substr(0, blank).c_str());
            CopyField(record->SDNS, sizeof(record->SDNS),
                      blank == std::string::npos ? "" : servers.substr(blank + 1).c_str());
        } else if ((at = strstr(line, "LEASE=")) != nullptr) {
            sscanf(at, "LEASE=%15s", lease);
        } else if (strstr(line, "ORVEND") != nullptr) {
            // An address that is not an address is never applied.
            if ((ip[0] && !IsValidAddr(ip)) || (mask[0] && !IsValidAddr(mask)) || (gw[0] && !IsValidAddr(gw))) {
                *reason = std::string("answer with a bad address: IP = [ ") + ip + " ] MASK = [ " + mask +
                          " ] GW = [ " + gw + " ]";
                return -1;
            }
            if (ip[0]) {
                CopyField(record->IP, sizeof(record->IP), ip);
            }
            if (mask[0]) {
                CopyField(record->MASK, sizeof(record->MASK), mask);
            }
            if (gw[0]) {
                CopyField(record->GW, sizeof(record->GW), gw);
            }
            // atoi of an empty text is 0, the caller's "no lease time"; "LEASE=3600" returns 3600.
            return atoi(lease);
        }
    }
    *reason = "answer without its end marker";
    return -1;
}

std::string COrvnetworktool::CheckDhcpAnswer(const ST_NET_PARAM_T& answer)
{
    struct in_addr addr;
    struct in_addr mask;
    struct in_addr router;
    // A missing GW text fails here too, before any numeric check.
    if (inet_pton(AF_INET, answer.IP, &addr) != 1 || inet_pton(AF_INET, answer.MASK, &mask) != 1 ||
        inet_pton(AF_INET, answer.GW, &router) != 1) {
        return "answer with a bad address";
    }
    const u32 host = ntohl(addr.s_addr);
    const u32 bits = ntohl(mask.s_addr);
    const u32 gateway = ntohl(router.s_addr);
    const u32 hostPart = ~bits;
    // 0.x, 127.x, multicast and the reserved block with the broadcast address
    // name no single host.
    auto isUnicast = [](u32 a) { return (a >> 24) != 0 && (a >> 24) != 127 && (a >> 24) < 224; };
    // In a subnet of more than two addresses the first and the last are not hosts.
    auto isSubnetHost = [&](u32 a) { return hostPart < 3 || ((a & hostPart) != 0 && (a & hostPart) != hostPart); };
    const std::string values =
        std::string(" (IP = [ ") + answer.IP + " ] MASK = [ " + answer.MASK + " ] GW = [ " + answer.GW + " ])";
    if (!isUnicast(host) || !isSubnetHost(host)) {
        return "address is not a host address" + values;
    }
    if (bits == 0 || (hostPart & (hostPart + 1)) != 0) {
        return "mask is not a contiguous subnet mask" + values;
    }
    if (!isUnicast(gateway) || gateway == host || (gateway & bits) != (host & bits) || !isSubnetHost(gateway)) {
        return "router is not another host of the subnet" + values;
    }
    return std::string();
}

bool CDhcpBackoff::Failed(s64 now, const std::string& reason)
{
    // Delays run 2, 4, 8, 16, 32 and then stay at 60 s (64 is capped); IsDue turns true at m_next.
    m_delay = m_delay == 0 ? kFirstSeconds : std::min(m_delay * 2, kMaxSeconds);
    m_next = now + m_delay;
    ++m_failures;
    // Every failure is counted, but only a reason unlike the previous one is reported for logging,
    // so a server failing the same way logs once per streak.
    if (reason == m_reason) {
        return false;
    }
    m_reason = reason;
    return true;
}

int CDhcpBackoff::Succeeded()
{
    const int failures = m_failures;
    m_delay = 0;
    m_failures = 0;
    // With m_next at 0, IsDue is true at once, so the next request waits for nothing.
    m_next = 0;
    m_reason.clear();
    return failures;
}

int COrvnetworktool::ParseLeaseOutput(const std::string& output)
{
    for (const std::string& text : SplitLines(output)) {
        const char* at = strstr(text.c_str(), "Lease of");
        if (at == nullptr) {
            continue;
        }
        char address[64] = "";
        char seconds[16] = "";
        sscanf(at, "Lease of %63s obtained, lease time %15s", address, seconds);
        return atoi(seconds);
    }
    return -1;
}

int COrvnetworktool::DHCPAddr(const char* ifname, LPST_NET_PARAM_T record, std::string* reason)
{
    std::string ignored;
    if (reason == nullptr) {
        reason = &ignored;
    }
    std::string output;
    // A client that could not run gives 0, not -1; the error is not logged while stopping, so a
    // shutdown ends quietly.
    if (RunDhcpClient(ifname, "", &output) != 0) {
        if (!ShouldStop()) {
            ORV_LOGE("popen error!");
        }
        *reason = "the DHCP client could not be run";
        return 0;
    }
    // Parsing fills a copy, so a refused or half-read answer never reaches the caller's record;
    // keys the answer omits keep the caller's values.
    ST_NET_PARAM_T answer = *record;
    int lease = ParseDhcpOutput(output, &answer, reason);
    if (lease < 0) {
        return -1;
    }
    // An answer is checked as a whole before anything of it is used: one
    // that names no host, or a router outside the subnet, would take the
    // box off its network.
    *reason = CheckDhcpAnswer(answer);
    if (!reason->empty()) {
        return -1;
    }
    // With lease 0 the answer is still copied into the record; the thread's lease >= 1 test keeps
    // it from being set.
    if (lease == 0) {
        *reason = "answer without a lease time";
    }
    *record = answer;
    ORV_LOGD(
        "DHCP On Interface [ %s ] IP = [ %.31s ] MASK = [ %.31s ] GW = [  %.31s ] MDNS = [  %.31s ] SDNS = [  %.31s ] ",
        ifname, record->IP, record->MASK, record->GW, record->MDNS, record->SDNS);
    return lease;
}

int COrvnetworktool::LeaseAddr(const char* ifname)
{
    std::string output;
    // The client runs with "-r" added; a client that could not run returns 0, which the thread
    // treats as a lost lease.
    if (RunDhcpClient(ifname, "-r", &output) != 0) {
        if (!ShouldStop()) {
            ORV_LOGE("popen error!");
        }
        return 0;
    }
    return ParseLeaseOutput(output);
}

// Every address is checked before the first request, so a bad text changes
// nothing: in particular the default route is not deleted before the new
// gateway is known to be an address.
int COrvnetworktool::SetStaticAddrInfo(const char* ip, const char* mask, const char* gw, const char* mac,
                                       const char* mdns, const char* sdns)
{
    // The copies turn null into empty and cut each text to 31 characters for FillAddr and the log,
    // while the caller's pointers still tell skipped values from given ones.
    char ipText[32] = "";
    char maskText[32] = "";
    char gwText[32] = "";
    char mdnsText[32] = "";
    char sdnsText[32] = "";
    CopyField(ipText, sizeof(ipText), ip != nullptr ? ip : "");
    CopyField(maskText, sizeof(maskText), mask != nullptr ? mask : "");
    CopyField(gwText, sizeof(gwText), gw != nullptr ? gw : "");
    CopyField(mdnsText, sizeof(mdnsText), mdns != nullptr ? mdns : "");
    CopyField(sdnsText, sizeof(sdnsText), sdns != nullptr ? sdns : "");

    bool ok = true;
    unsigned char macBytes[6];
    // A null MAC leaves hardware address and interface state alone; the thread always passes null.
    if (mac != nullptr && !ParseMac(mac, macBytes)) {
        ORV_LOGE("MAC [ %.31s ] is not six hexadecimal bytes", mac);
        ok = false;
    }
    const char* names[] = {"IP", "MASK", "GW"};
    const char* given[] = {ip, mask, gw};
    const char* texts[] = {ipText, maskText, gwText};
    for (int i = 0; i < 3; i++) {
        if (given[i] != nullptr && !IsValidAddr(texts[i])) {
            ORV_LOGE("%s [ %s ] is not an address, nothing applied", names[i], texts[i]);
            ok = false;
        }
    }

    int sock = -1;
    if (ok) {
        sock = BoardSocket(AF_INET, SOCK_DGRAM, 0);
        ok = sock >= 0;
    }
    bool wentDown = false;
    if (ok && mac != nullptr) {
        ok = SetInterfaceUp(sock, kEth, false) == 0;
        // wentDown records that the interface really went down, so it is brought up at the end
        // even if a later step fails.
        wentDown = ok;
        if (ok) {
            struct ifreq ifr;
            NameRequest(&ifr, kEth);
            ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
            memcpy(ifr.ifr_hwaddr.sa_data, macBytes, sizeof(macBytes));
            if (BoardIoctl(sock, SIOCSIFHWADDR, &ifr) < 0) {
                ORV_LOGE("SIOCSIFHWADDR failed! err = %s", strerror(errno));
                ok = false;
            }
        }
    }
    // Address, then mask, then route, each only while all earlier steps succeeded: the kernel
    // refuses a gateway that no address on the interface reaches.
    if (ok && ip != nullptr) {
        struct ifreq ifr;
        NameRequest(&ifr, kEth);
        FillAddr(&ifr.ifr_addr, ipText);
        if (BoardIoctl(sock, SIOCSIFADDR, &ifr) < 0) {
            ORV_LOGE("SIOCSIFADDR failed! err = %s", strerror(errno));
            ok = false;
        }
    }
    if (ok && mask != nullptr) {
        struct ifreq ifr;
        NameRequest(&ifr, kEth);
        FillAddr(&ifr.ifr_netmask, maskText);
        if (BoardIoctl(sock, SIOCSIFNETMASK, &ifr) < 0) {
            ORV_LOGE("SIOCSIFNETMASK failed! err = %s", strerror(errno));
            ok = false;
        }
    }
    if (ok && gw != nullptr) {
        char dev[IFNAMSIZ];
        // rt_dev points at this buffer, which lives until SIOCADDRT has read it.
        snprintf(dev, sizeof(dev), "%s", kEth);
        struct rtentry rt;
        memset(&rt, 0, sizeof(rt));
        FillAddr(&rt.rt_dst, "0.0.0.0");
        FillAddr(&rt.rt_genmask, "0.0.0.0");
        if (BoardIoctl(sock, SIOCDELRT, &rt) < 0) {
            ORV_LOGE("SIOCDELRT failed! err = %s", strerror(errno));
        }
        FillAddr(&rt.rt_gateway, gwText);
        rt.rt_flags = RTF_UP | RTF_GATEWAY;
        rt.rt_dev = dev;
        if (BoardIoctl(sock, SIOCADDRT, &rt) < 0) {
            ORV_LOGE("SIOCADDRT failed! err = %s", strerror(errno));
            ok = false;
        }
    }
    if (wentDown && SetInterfaceUp(sock, kEth, true) != 0) {
        ok = false;
    }
    ORV_LOGD("Static [ IP = [ %s ] MASK = [ %s ] GW = [ %s ] MDNS = [ %s ] SDNS = [ %s ] ", ipText, maskText, gwText,
             mdnsText, sdnsText);
    if (sock >= 0) {
        BoardClose(sock);
    }
    // 1 for success and 0 for failure, unlike SetMac's 0 and -1.
    return ok ? 1 : 0;
}

// The record as stored. A message nobody answers (the supervisor not yet
// listed) leaves TYPE 2, for which the thread does nothing.
void COrvnetworktool::GetNetParam(LPST_NET_PARAM_T record)
{
    // Zeroing first means a field the answer leaves unwritten reads as empty text.
    memset(record, 0, sizeof(*record));
    record->TYPE = 2;
    SendMessage(ORV_MSG_GET_NET_PARAM, record, nullptr);
    // the record's texts are used as C texts below
    record->IP[sizeof(record->IP) - 1] = '\0';
    record->MASK[sizeof(record->MASK) - 1] = '\0';
    record->GW[sizeof(record->GW) - 1] = '\0';
    record->MAC[sizeof(record->MAC) - 1] = '\0';
    record->MDNS[sizeof(record->MDNS) - 1] = '\0';
    record->SDNS[sizeof(record->SDNS) - 1] = '\0';
}

// About once a second, never before the previous turn ended. A DHCP lease is
// renewed at half its time, while the exit and link checks still run every
// turn; a dropped link or a change of addressing mode forgets the lease.
void COrvnetworktool::NetworkThreadFunc()
{
    ORV_LOGD("Start network thread!");
    prctl(PR_SET_NAME, "network");

    // applied holds the last record set on the interface with success.
    ST_NET_PARAM_T applied;
    memset(&applied, 0, sizeof(applied));
    applied.TYPE = 2;
    ST_NET_PARAM_T current;
    GetNetParam(&current);
    // Reading the record before the loop keeps the first turn from counting as a change of TYPE.
    s32 lastType = current.TYPE;
    time_t second = time(nullptr);
    // lease < 1 means no lease is held: -1 none or lost, 0 an answer without a time. leaseStart is
    // the monotonic second it was obtained or last renewed.
    int lease = -1;
    s64 leaseStart = 0;
    CDhcpBackoff backoff;

    for (;;) {
        if (ShouldStop()) {
            ORV_LOGD("Exit network thread!");
            return;
        }
        // time() counts whole seconds, so this waits in 100 ms steps for the next second; every
        // turn ends by setting second, so turns start at most once per second while stop is
        // checked every 100 ms.
        if (time(nullptr) == second) {
            usleep(100000);
            continue;
        }
        if (!IsEthLink()) {
            lease = -1;
            backoff.Succeeded();  // a returning link asks at once
            second = time(nullptr);
            continue;
        }
        GetNetParam(&current);
        if (current.TYPE != lastType) {
            lease = -1;
            lastType = current.TYPE;
            backoff.Succeeded();  // a new addressing mode asks at once
        }
        if (current.TYPE == 1) {
            // Set only when g_IsSameNetParam finds the record changed, and recorded only on
            // success, so a failing set is retried every turn.
            if (!g_IsSameNetParam(current, applied) &&
                SetStaticAddrInfo(current.IP, current.MASK, current.GW, nullptr, current.MDNS, current.SDNS) == 1) {
                applied = current;
            }
            lease = -1;
        } else if (current.TYPE == 0) {
            // A full request runs only while no lease is held and the back-off allows it; one not
            // yet due ends the turn.
            if (lease < 1) {
                if (!backoff.IsDue(MonotonicSeconds())) {
                    second = time(nullptr);
                    continue;
                }
                std::string reason;
                // On success DHCPAddr has written the answer into current, which is then set like
                // a static record; a failed set counts as a DHCP failure.
                lease = DHCPAddr(kEth, &current, &reason);
                if (lease >= 1 &&
                    SetStaticAddrInfo(current.IP, current.MASK, current.GW, nullptr, current.MDNS, current.SDNS) != 1) {
                    reason = "the answer could not be set on the interface";
                    lease = -1;
                }
                if (lease < 1) {
                    // A failure while stopping is neither counted nor logged.
                    if (!ShouldStop() && backoff.Failed(MonotonicSeconds(), reason)) {
                        ORV_LOGE("DHCP on [ %s ] failed! %s; asked again after %d s, at most every %d s", kEth,
                                 reason.c_str(), backoff.Delay(), CDhcpBackoff::kMaxSeconds);
                    }
                } else {
                    const int failures = backoff.Succeeded();
                    if (failures > 0) {
                        ORV_LOGD("DHCP on [ %s ] answered after %d failed requests", kEth, failures);
                    }
                    applied = current;
                    leaseStart = MonotonicSeconds();
                }
            } else if (MonotonicSeconds() - leaseStart >= lease / 2) {
                int renewed = LeaseAddr(kEth);
                if (renewed < 0 && !ShouldStop()) {
                    ORV_LOGE("Lease on [ %s ] failed!", kEth);
                }
                lease = renewed;
                leaseStart = MonotonicSeconds();
            }
        }
        second = time(nullptr);
    }
}
