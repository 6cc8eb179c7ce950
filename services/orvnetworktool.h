#ifndef SERVICES_ORVNETWORKTOOL_H
#define SERVICES_ORVNETWORKTOOL_H

#include <stddef.h>

#include <atomic>
#include <string>
#include <thread>

#include "orvbase.h"
#include "orvparamdef.h"

// Configures the Ethernet interface: its MAC once at start-up, the multicast
// route, and, on the "network" thread about once a second, the stored network
// record: a static address or one obtained from the DHCP client, whose lease
// it renews.
// When the network thread asks the DHCP server again after a refused or
// failed answer: 2 s after the first failure, the delay doubling up to 60 s,
// so a broken server is neither flooded nor the log filled once a second.
class CDhcpBackoff
{
public:
    static constexpr int kFirstSeconds = 2;
    static constexpr int kMaxSeconds = 60;

    bool IsDue(s64 now) const { return now >= m_next; }
    // Counts a failure at now; true when its reason is new to this streak,
    // that is when it is to be logged.
    bool Failed(s64 now, const std::string& reason);
    // Ends a streak; returns the number of failures it held.
    int Succeeded();
    int Delay() const { return m_delay; }

private:
    int m_delay = 0;
    int m_failures = 0;
    s64 m_next = 0;
    std::string m_reason;
};

class COrvnetworktool : public COrvbase
{
public:
    explicit COrvnetworktool(LPST_APP_CONTEXT_T context);
    // Stops the network thread (ending a DHCP client still running) and waits for it.
    ~COrvnetworktool() override;

    int StartNetwork(const ST_NET_PARAM_T* record);

    int SetMac(const char* mac, const char* ifname);
    bool IsEthLink();
    // The lease seconds of an answer that can be applied; its addresses then
    // fill the record. 0 or -1 (with why, in reason) leaves the record alone.
    int DHCPAddr(const char* ifname, LPST_NET_PARAM_T record, std::string* reason = nullptr);
    int LeaseAddr(const char* ifname);
    int SetStaticAddrInfo(const char* ip, const char* mask, const char* gw, const char* mac, const char* mdns,
                          const char* sdns);

    // Set by the supervisor on a reboot request: the thread ends at its next turn.
    void SetStopFlag() { stopFlag = 1; }

    // The lease data between the script's markers: fills IP, MASK, GW, MDNS and
    // SDNS of the record (a value the output does not give keeps its previous
    // text) and returns the lease seconds, 0 when none was given, or -1 when
    // the end marker is missing or an address is not a dotted IPv4 address
    // (reason, when given, says which).
    static int ParseDhcpOutput(const std::string& output, LPST_NET_PARAM_T record, std::string* reason = nullptr);
    // Empty when the record's addresses can be applied: a host address, a
    // contiguous mask and a router that is another host of the same subnet;
    // else why not.
    static std::string CheckDhcpAnswer(const ST_NET_PARAM_T& answer);
    // The lease seconds of the client's "Lease of ..." line, -1 without one.
    static int ParseLeaseOutput(const std::string& output);
    // Six two-digit hexadecimal bytes separated by colons.
    static bool ParseMac(const char* text, unsigned char bytes[6]);
    static bool IsValidAddr(const char* text);

private:
    void NetworkThreadFunc();
    void GetNetParam(LPST_NET_PARAM_T record);
    bool ShouldStop() const;
    int RunDhcpClient(const char* ifname, const char* extra, std::string* output);
    int SetInterfaceUp(int sock, const char* ifname, bool up);

    std::atomic<u8> stopFlag;
    std::thread networkThread;
};

#endif
