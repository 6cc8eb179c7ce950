#ifndef BOARD_BOARDETH_H
#define BOARD_BOARDETH_H

#include <string>

#include "boarddevice.h"

struct ifreq;
struct rtentry;

// Stand-in for the interface requests of a datagram socket: the board's
// network interfaces and route table. An interface NAME exists when
// <root>/state/NAME exists; that file holds its state on one line
// ("link=1 up=1 hwaddr=00:60:70:00:00:00 addr=0.0.0.0 netmask=0.0.0.0") and
// <root>/state/routes the route table, a line a route
// ("<dest> <gateway> <genmask> <flags> <iface>", as route -n lists them).
// The records are checked as the kernel checks them: interface name, address
// family, hardware type, mask, route flags, reachable gateway. A fault line
// "<iface> <REQUEST>" in sim/faults makes that request fail with EIO. Every
// change is journalled, e.g. "eth0 SIOCSIFADDR 192.168.1.10".
class CBoardEth : public CBoardDevice
{
public:
    int Ioctl(unsigned long request, void* arg) override;

private:
    int InterfaceRequest(unsigned long request, struct ifreq* ifr);
    int RouteRequest(unsigned long request, struct rtentry* rt);
};

#endif
