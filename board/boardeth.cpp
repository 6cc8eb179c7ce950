/*
 * Answers interface and routing requests from text files under the board root's /state: one file
 * per interface with key=value words on a single line, and a routes file with one route per line.
 * Ioctl sends route requests to RouteRequest and the rest to InterfaceRequest; each checks its
 * record, holds the exclusive flock on /state/.lock for its read-modify-write, fails with EIO
 * where CBoardFaults lists the interface and request, and rewrites files through a temporary and
 * rename. Changes and link queries go to CBoardJournal.
 */
#include "boardeth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "boardfaults.h"
#include "boardjournal.h"
#include "boardroot.h"

namespace {

// Serialises the state files between the program's threads and the board
// tools (simboard set eth0 takes the same lock).
class CStateLock
{
public:
    // An exclusive flock held for the object's lifetime; if the lock file can't be opened, the
    // request goes on without it.
    CStateLock()
    {
        m_fd = open(CBoardRoot::Map("/state/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0) {
            flock(m_fd, LOCK_EX);
        }
    }
    ~CStateLock()
    {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            close(m_fd);
        }
    }
    CStateLock(const CStateLock&) = delete;
    CStateLock& operator=(const CStateLock&) = delete;

private:
    int m_fd;
};

// key=value words of one interface, in file order.
typedef std::vector<std::pair<std::string, std::string>> KeyValues;

// Accepts 1 to 15 lowercase letters or digits (len == IFNAMSIZ means no terminator within the
// buffer), so a name holds no "/" or "." and can't reach the lock, a temporary or a file outside
// /state; "routes" is refused because that file holds the routes.
bool IsInterfaceName(const char* name)
{
    size_t len = strnlen(name, IFNAMSIZ);
    if (len == 0 || len == IFNAMSIZ) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return strcmp(name, "routes") != 0;
}

std::string StatePath(const std::string& name)
{
    return CBoardRoot::Map("/state/" + name);
}

// Only the first line is read and words without "=" are dropped; a missing file gives false, which
// callers turn into ENODEV, while an empty file gives true and no pairs.
bool ReadState(const std::string& name, KeyValues* out)
{
    std::ifstream in(StatePath(name));
    if (!in) {
        return false;
    }
    std::string line;
    std::getline(in, line);
    std::istringstream words(line);
    std::string word;
    out->clear();
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos) {
            out->emplace_back(word.substr(0, eq), word.substr(eq + 1));
        }
    }
    return true;
}

// An absent key reads as empty, so a file without "up=1" counts as down.
std::string Get(const KeyValues& kv, const std::string& key)
{
    for (const auto& p : kv) {
        if (p.first == key) {
            return p.second;
        }
    }
    return std::string();
}

void Set(KeyValues* kv, const std::string& key, const std::string& value)
{
    for (auto& p : *kv) {
        if (p.first == key) {
            p.second = value;
            return;
        }
    }
    kv->emplace_back(key, value);
}

// Replaces a state file in one step, so a reader never sees half of it.
bool WriteFileAtomic(const std::string& path, const std::string& text)
{
    // The text goes to path.tmp first; a failed write or close leaves the old file as it was.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool WriteState(const std::string& name, const KeyValues& kv)
{
    std::string line;
    for (const auto& p : kv) {
        line += (line.empty() ? "" : " ") + p.first + "=" + p.second;
    }
    return WriteFileAtomic(StatePath(name), line + "\n");
}

std::string AddrText(const struct sockaddr& sa)
{
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(&sa);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return text;
}

uint32_t AddrValue(const struct sockaddr& sa)
{
    return ntohl(reinterpret_cast<const struct sockaddr_in*>(&sa)->sin_addr.s_addr);
}

uint32_t TextValue(const std::string& text)
{
    struct in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return 0;
    }
    return ntohl(a.s_addr);
}

// A net mask is ones followed by zeros.
bool IsContiguousMask(uint32_t mask)
{
    uint32_t inverse = ~mask;
    return (inverse & (inverse + 1)) == 0;
}

// Doubles as the list of requests served, NULL meaning ENOTTY; the name is also the fault key and
// the journal text.
const char* RequestName(unsigned long request)
{
    switch (request) {
    case SIOCGIFFLAGS:
        return "SIOCGIFFLAGS";
    case SIOCSIFFLAGS:
        return "SIOCSIFFLAGS";
    case SIOCSIFHWADDR:
        return "SIOCSIFHWADDR";
    case SIOCSIFADDR:
        return "SIOCSIFADDR";
    case SIOCSIFNETMASK:
        return "SIOCSIFNETMASK";
    case SIOCETHTOOL:
        return "SIOCETHTOOL";
    case SIOCADDRT:
        return "SIOCADDRT";
    case SIOCDELRT:
        return "SIOCDELRT";
    default:
        return nullptr;
    }
}

int Fail(int error)
{
    errno = error;
    return -1;
}

struct ST_ROUTE {
    std::string dest;
    std::string gateway;
    std::string mask;
    std::string flags;
    std::string dev;
};

std::vector<ST_ROUTE> ReadRoutes()
{
    std::vector<ST_ROUTE> routes;
    std::ifstream in(CBoardRoot::Map("/state/routes"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        ST_ROUTE r;
        if (words >> r.dest >> r.gateway >> r.mask >> r.flags >> r.dev) {
            routes.push_back(r);
        }
    }
    return routes;
}

bool WriteRoutes(const std::vector<ST_ROUTE>& routes)
{
    std::string text;
    for (const auto& r : routes) {
        text += r.dest + " " + r.gateway + " " + r.mask + " " + r.flags + " " + r.dev + "\n";
    }
    return WriteFileAtomic(CBoardRoot::Map("/state/routes"), text);
}

}  // namespace

int CBoardEth::Ioctl(unsigned long request, void* arg)
{
    // Unknown requests fail before the NULL check, so a NULL record for them still gives ENOTTY.
    const char* name = RequestName(request);
    if (name == nullptr) {
        return Fail(ENOTTY);
    }
    if (arg == nullptr) {
        return Fail(EFAULT);
    }
    if (request == SIOCADDRT || request == SIOCDELRT) {
        return RouteRequest(request, static_cast<struct rtentry*>(arg));
    }
    return InterfaceRequest(request, static_cast<struct ifreq*>(arg));
}

int CBoardEth::InterfaceRequest(unsigned long request, struct ifreq* ifr)
{
    const char* reqName = RequestName(request);
    // The name is checked before it becomes a file name and before the lock is taken.
    if (!IsInterfaceName(ifr->ifr_name)) {
        return Fail(ENODEV);
    }
    std::string ifname = ifr->ifr_name;
    CStateLock lock;
    KeyValues state;
    if (!ReadState(ifname, &state)) {
        return Fail(ENODEV);
    }
    // A fault fails the request once the interface is known to exist and before any change.
    if (CBoardFaults::Has(ifname, reqName)) {
        CBoardJournal::Write(ifname.c_str(), "%s failed", reqName);
        return Fail(EIO);
    }
    bool up = Get(state, "up") == "1";
    bool link = Get(state, "link") == "1";

    switch (request) {
    case SIOCGIFFLAGS:
        // RUNNING needs both up and link: up=1 with link=0 reports UP without RUNNING. Nothing is
        // written or journaled.
        ifr->ifr_flags = IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP : 0) | (up && link ? IFF_RUNNING : 0);
        return 0;
    case SIOCSIFFLAGS: {
        // Only the IFF_UP bit is taken; other bits of the record are ignored.
        bool newUp = (ifr->ifr_flags & IFF_UP) != 0;
        Set(&state, "up", newUp ? "1" : "0");
        WriteState(ifname, state);
        CBoardJournal::Write(ifname.c_str(), "%s up=%d", reqName, newUp ? 1 : 0);
        return 0;
    }
    case SIOCSIFHWADDR: {
        if (ifr->ifr_hwaddr.sa_family != ARPHRD_ETHER) {
            return Fail(EINVAL);
        }
        // The Ethernet driver takes a new address only while the interface is down.
        if (up) {
            // EBUSY comes before the address is looked at, so an up interface refuses even a valid
            // address.
            return Fail(EBUSY);
        }
        const unsigned char* b = reinterpret_cast<const unsigned char*>(ifr->ifr_hwaddr.sa_data);
        if (b[0] & 1) {
            return Fail(EADDRNOTAVAIL);  // a group address is no station address
        }
        char text[18];
        snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        Set(&state, "hwaddr", text);
        WriteState(ifname, state);
        CBoardJournal::Write(ifname.c_str(), "%s %s", reqName, text);
        return 0;
    }
    case SIOCSIFADDR:
    case SIOCSIFNETMASK: {
        if (ifr->ifr_addr.sa_family != AF_INET) {
            return Fail(EINVAL);
        }
        std::string text = AddrText(ifr->ifr_addr);
        if (request == SIOCSIFNETMASK && !IsContiguousMask(AddrValue(ifr->ifr_addr))) {
            return Fail(EINVAL);
        }
        Set(&state, request == SIOCSIFADDR ? "addr" : "netmask", text);
        WriteState(ifname, state);
        CBoardJournal::Write(ifname.c_str(), "%s %s", reqName, text.c_str());
        return 0;
    }
    case SIOCETHTOOL: {
        struct ethtool_value* value = reinterpret_cast<struct ethtool_value*>(ifr->ifr_data);
        if (value == nullptr) {
            return Fail(EFAULT);
        }
        if (value->cmd != ETHTOOL_GLINK) {
            return Fail(EOPNOTSUPP);
        }
        // Link comes from the state file whether or not the interface is up.
        value->data = link ? 1 : 0;
        CBoardJournal::Write(ifname.c_str(), "%s link=%d", reqName, link ? 1 : 0);
        return 0;
    }
    default:
        return Fail(ENOTTY);
    }
}

int CBoardEth::RouteRequest(unsigned long request, struct rtentry* rt)
{
    const char* reqName = RequestName(request);
    if (rt->rt_dst.sa_family != AF_INET || rt->rt_genmask.sa_family != AF_INET) {
        return Fail(EAFNOSUPPORT);
    }
    // rt_dev may be NULL, leaving an empty device name; otherwise at most IFNAMSIZ characters are
    // copied. These checks run before the lock is taken.
    char dev[IFNAMSIZ + 1] = "";
    if (rt->rt_dev != nullptr) {
        snprintf(dev, sizeof(dev), "%s", rt->rt_dev);
    }
    uint32_t dest = AddrValue(rt->rt_dst);
    uint32_t mask = AddrValue(rt->rt_genmask);
    if (!IsContiguousMask(mask) || (dest & ~mask) != 0) {
        return Fail(EINVAL);
    }
    std::string destText = AddrText(rt->rt_dst);
    std::string maskText = AddrText(rt->rt_genmask);

    CStateLock lock;
    std::vector<ST_ROUTE> routes = ReadRoutes();
    if (request == SIOCDELRT) {
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            // Routes match by their text forms; an empty device matches any device and only the
            // first match is removed. Deleting checks neither faults nor whether the interface is
            // up, and is journaled under "route" when no device was named.
            if (it->dest == destText && it->mask == maskText && (dev[0] == '\0' || it->dev == dev)) {
                routes.erase(it);
                WriteRoutes(routes);
                CBoardJournal::Write(dev[0] ? dev : "route", "%s %s/%s", reqName, destText.c_str(), maskText.c_str());
                return 0;
            }
        }
        return Fail(ESRCH);
    }

    // SIOCADDRT: a device route or a gateway route on an interface that is up.
    if ((rt->rt_flags & RTF_UP) == 0) {
        return Fail(EINVAL);
    }
    KeyValues state;
    // An empty or unknown device fails here, so every added route names an interface with a state
    // file.
    if (!IsInterfaceName(dev) || !ReadState(dev, &state)) {
        return Fail(ENODEV);
    }
    if (CBoardFaults::Has(dev, reqName)) {
        CBoardJournal::Write(dev, "%s failed", reqName);
        return Fail(EIO);
    }
    if (Get(state, "up") != "1") {
        return Fail(ENETDOWN);
    }
    std::string gwText = "0.0.0.0";
    std::string flags = "U";
    if (rt->rt_flags & RTF_GATEWAY) {
        if (rt->rt_gateway.sa_family != AF_INET || AddrValue(rt->rt_gateway) == 0) {
            return Fail(EINVAL);
        }
        // The gateway must be on the interface's own subnet.
        uint32_t gw = AddrValue(rt->rt_gateway);
        uint32_t ifAddr = TextValue(Get(state, "addr"));
        uint32_t ifMask = TextValue(Get(state, "netmask"));
        if (ifAddr == 0 || (gw & ifMask) != (ifAddr & ifMask)) {
            return Fail(ENETUNREACH);
        }
        gwText = AddrText(rt->rt_gateway);
        flags = "UG";
    }
    // Same destination, mask and device is a duplicate whatever the gateway; this runs after the
    // gateway checks.
    for (const auto& r : routes) {
        if (r.dest == destText && r.mask == maskText && r.dev == dev) {
            return Fail(EEXIST);
        }
    }
    // New routes go at the end; the lock taken above keeps another thread's change from being lost
    // between the read and this write.
    routes.push_back({destText, gwText, maskText, flags, dev});
    WriteRoutes(routes);
    CBoardJournal::Write(dev, "%s %s/%s gw %s %s", reqName, destText.c_str(), maskText.c_str(), gwText.c_str(),
                         flags.c_str());
    return 0;
}
