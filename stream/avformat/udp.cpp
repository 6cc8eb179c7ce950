/*
 * Provides a UDP byte sink for a channel's muxer. Open takes options from the dictionary and then
 * from the URL query, opens and configures an IPv4 datagram socket, and wraps the object in an
 * AVIOContext whose write callback leads to Write. Write acts on the send mode: it hands bytes to
 * the callback, sends one datagram per write, or regroups the stream into 1316-byte datagrams. In
 * regroup mode, bytes that do not yet fill a datagram wait in m_Regroup, and leftCount holds their
 * number between calls. On destruction, the AVIO buffer is flushed first so its bytes reach Write.
 * The regroup rest is sent next, and only then are the AVIO context and the socket released.
 */
#include "udp.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/time.h>
}

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The av_opt functions read and write each field at this byte offset inside UdpContext.
#define OFFSET(x) offsetof(UdpContext, x)
#define E AV_OPT_FLAG_ENCODING_PARAM
#define D AV_OPT_FLAG_DECODING_PARAM

// The byte callback is not an option: a function address never travels as an
// integer through a dictionary. It is given to Open as a typed pointer.
static const AVOption g_UdpOptions[] = {
    {"buffer_size",
     "System data size (in bytes)",
     OFFSET(bufferSize),
     AV_OPT_TYPE_INT,
     {.i64 = -1},
     -1,
     INT_MAX,
     D | E,
     nullptr},
    {"bitrate",
     "Bits to send per second",
     OFFSET(bitrate),
     AV_OPT_TYPE_INT64,
     {.i64 = 0},
     0,
     (double)INT64_MAX,
     E,
     nullptr},
    {"burst_bits",
     "Max length of bursts in bits (when using bitrate)",
     OFFSET(burstBits),
     AV_OPT_TYPE_INT64,
     {.i64 = 0},
     0,
     (double)INT64_MAX,
     E,
     nullptr},
    {"localport", "Local port", OFFSET(localPort), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"local_port", "Local port", OFFSET(localPort), AV_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, D | E, nullptr},
    {"localaddr", "Local address", OFFSET(localAddr), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"udplite_coverage",
     "choose UDPLite head size which should be validated by checksum",
     OFFSET(udpliteCoverage),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     0,
     INT_MAX,
     D | E,
     nullptr},
    {"pkt_size",
     "Maximum UDP packet size",
     OFFSET(pktSize),
     AV_OPT_TYPE_INT,
     {.i64 = ORV_UDP_MAX_PKT_SIZE},
     -1,
     INT_MAX,
     D | E,
     nullptr},
    {"reuse",
     "explicitly allow reusing UDP sockets",
     OFFSET(reuse),
     AV_OPT_TYPE_BOOL,
     {.i64 = -1},
     -1,
     1,
     D | E,
     nullptr},
    {"reuse_socket",
     "explicitly allow reusing UDP sockets",
     OFFSET(reuse),
     AV_OPT_TYPE_BOOL,
     {.i64 = -1},
     -1,
     1,
     D | E,
     nullptr},
    {"broadcast",
     "explicitly allow or disallow broadcast destination",
     OFFSET(broadcast),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     E,
     nullptr},
    {"ttl", "Time to live (multicast only)", OFFSET(ttl), AV_OPT_TYPE_INT, {.i64 = 16}, 0, INT_MAX, E, nullptr},
    {"connect",
     "set if connect() should be called on socket",
     OFFSET(connect),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     D | E,
     nullptr},
    {"fifo_size",
     "set the UDP receiving circular buffer size, expressed as a number of packets with size of 188 bytes",
     OFFSET(fifoSize),
     AV_OPT_TYPE_INT,
     {.i64 = 7 * 4096},
     0,
     INT_MAX,
     D,
     nullptr},
    {"overrun_nonfatal",
     "survive in case of UDP receiving circular buffer overrun",
     OFFSET(overrunNonfatal),
     AV_OPT_TYPE_BOOL,
     {.i64 = 0},
     0,
     1,
     D,
     nullptr},
    {"timeout",
     "set raise error timeout, in microseconds (only in read mode)",
     OFFSET(timeout),
     AV_OPT_TYPE_INT64,
     {.i64 = 0},
     0,
     (double)INT64_MAX,
     D,
     nullptr},
    {"sources", "Source list", OFFSET(sources), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"block", "Block list", OFFSET(block), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, D | E, nullptr},
    {"leftCount",
     "Length of remaining data in last packet",
     OFFSET(leftCount),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     -1,
     INT_MAX,
     E,
     nullptr},
    {"sendByFFmpeg",
     "send mode: 0 callback only, 1 one datagram per write, 2 datagrams of 7 TS packets",
     OFFSET(sendByFFmpeg),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     -1,
     INT_MAX,
     E,
     nullptr},
    {"outputInterface",
     "choose interface",
     OFFSET(outputInterface),
     AV_OPT_TYPE_STRING,
     {.str = nullptr},
     0,
     0,
     E,
     nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Leaves every AVClass field it does not set zeroed.
static AVClass MakeUdpClass()
{
    AVClass c = {};
    c.class_name = "udp";
    c.item_name = av_default_item_name;
    c.option = g_UdpOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

static const AVClass g_UdpClass = MakeUdpClass();

// Send errors of regrouping mode are not reported to the muxer; they are
// counted and logged at most this often.
static const int64_t g_SendErrorLogIntervalUs = 10 * 1000000;

const AVClass* COrvUdpProtocol::Class()
{
    return &g_UdpClass;
}

// inet_pton returns 1 only for a complete dotted IPv4 address, so host names, IPv6 text and null
// all give false.
bool g_IsIpv4Address(const char* text)
{
    struct in_addr addr;
    return text && inet_pton(AF_INET, text, &addr) == 1;
}

COrvUdpProtocol::COrvUdpProtocol()
{
    // Zeroing first makes every string option start as a null pointer before the defaults apply.
    memset(&m_Ctx, 0, sizeof(m_Ctx));
    // The av_opt functions find the option table through this first member, so it must be set
    // before av_opt_set_defaults.
    m_Ctx.avClass = &g_UdpClass;
    av_opt_set_defaults(&m_Ctx);
}

COrvUdpProtocol::~COrvUdpProtocol()
{
    if (m_Avio) {
        avio_flush(m_Avio.get());
    }
    SendRegroupRest();
    m_Avio.reset();
    if (m_Fd >= 0) {
        close(m_Fd);
    }
    // This frees the option strings, including the ones Open set from the URL with av_strdup.
    av_opt_free(&m_Ctx);
}

// Reads one integer key of the URL's query, when present.
static bool UrlIntKey(const char* query, const char* key, long long* value)
{
    char buf[1024];
    // strtoll reads a value with no leading digits as 0, so "reuse=yes" clears the flag.
    if (!query || !av_find_info_tag(buf, sizeof(buf), key, query)) {
        return false;
    }
    *value = strtoll(buf, nullptr, 10);
    return true;
}

int COrvUdpProtocol::Open(const char* url, AVDictionary** options, PFN_SINK_USER_CALLBACK callback, void* callbackArg,
                          std::unique_ptr<COrvUdpProtocol>* out)
{
    std::unique_ptr<COrvUdpProtocol> sink(new COrvUdpProtocol());
    // av_opt_set_dict takes the keys it knows out of *options and leaves the rest for the caller.
    // A value it rejects fails the open.
    if (options && *options) {
        int ret = av_opt_set_dict(&sink->m_Ctx, options);
        if (ret < 0) {
            return ret;
        }
    }
    sink->m_Callback = callback;
    sink->m_CallbackArg = callbackArg;
    // -1 means unset; 32768 is then used as the socket's send buffer size.
    if (sink->m_Ctx.bufferSize < 0) {
        sink->m_Ctx.bufferSize = 32768;
    }

    // The query keys are applied after the dictionary, so a key present in both takes the URL's
    // value. "dscp" can be given only here.
    const char* query = strchr(url, '?');
    if (query) {
        query++;
        long long v;
        char buf[256];
        if (UrlIntKey(query, "reuse", &v))
            sink->m_Ctx.reuse = v ? 1 : 0;
        if (UrlIntKey(query, "overrun_nonfatal", &v))
            sink->m_Ctx.overrunNonfatal = (int)v;
        if (UrlIntKey(query, "ttl", &v))
            sink->m_Ctx.ttl = (int)v;
        if (UrlIntKey(query, "udplite_coverage", &v))
            sink->m_Ctx.udpliteCoverage = (int)v;
        if (UrlIntKey(query, "localport", &v))
            sink->m_Ctx.localPort = (int)v;
        if (UrlIntKey(query, "pkt_size", &v))
            sink->m_Ctx.pktSize = (int)v;
        if (UrlIntKey(query, "buffer_size", &v))
            sink->m_Ctx.bufferSize = (int)v;
        if (UrlIntKey(query, "connect", &v))
            sink->m_Ctx.connect = v ? 1 : 0;
        if (UrlIntKey(query, "fifo_size", &v))
            sink->m_Ctx.fifoSize = (int)v;
        if (UrlIntKey(query, "bitrate", &v))
            sink->m_Ctx.bitrate = v;
        if (UrlIntKey(query, "burst_bits", &v))
            sink->m_Ctx.burstBits = v;
        if (UrlIntKey(query, "broadcast", &v))
            sink->m_Ctx.broadcast = v ? 1 : 0;
        // Shifts the DSCP value into the top six bits of the TOS byte, e.g. dscp=46 gives 184.
        // Without the key, m_Dscp stays -1 and IP_TOS is never set.
        if (UrlIntKey(query, "dscp", &v))
            sink->m_Dscp = (int)(v << 2);
        if (av_find_info_tag(buf, sizeof(buf), "localaddr", query)) {
            av_freep(&sink->m_Ctx.localAddr);
            sink->m_Ctx.localAddr = av_strdup(buf);
        }
        if (av_find_info_tag(buf, sizeof(buf), "outputInterface", query)) {
            av_freep(&sink->m_Ctx.outputInterface);
            buf[IFNAMSIZ - 1] = '\0';  // at most 15 characters name an interface
            sink->m_Ctx.outputInterface = av_strdup(buf);
        }
    }
    // 65507 is the largest IPv4 UDP payload (65535 minus 20 IP and 8 UDP header bytes). Any value
    // outside 1..65507 falls back to 1472.
    if (sink->m_Ctx.pktSize <= 0 || sink->m_Ctx.pktSize > 65507) {
        sink->m_Ctx.pktSize = ORV_UDP_MAX_PKT_SIZE;
    }

    // On any failure from here on, the unique_ptr destroys the sink, and the destructor closes a
    // socket that was already opened.
    int ret = sink->OpenSocket(url);
    if (ret < 0) {
        return ret;
    }

    // The buffer comes from av_malloc so the AVIO context can free it. Until avio_alloc_context
    // succeeds, OrvBufferPtr still owns it and frees it on failure.
    OrvBufferPtr buffer(static_cast<uint8_t*>(av_malloc(sink->m_Ctx.pktSize)));
    if (!buffer) {
        return AVERROR(ENOMEM);
    }
    // The opaque pointer is the sink itself, which AvioWrite casts back. The destructor resets
    // m_Avio before the sink goes away.
    sink->m_Avio.reset(
        avio_alloc_context(buffer.get(), sink->m_Ctx.pktSize, 1, sink.get(), nullptr, AvioWrite, nullptr));
    if (!sink->m_Avio) {
        return AVERROR(ENOMEM);
    }
    buffer.release();  // the byte channel's now
    sink->m_Avio->max_packet_size = sink->m_Ctx.pktSize;
    // Datagrams already sent cannot be rewritten, so the channel reports that it cannot seek.
    sink->m_Avio->seekable = 0;
    *out = std::move(sink);
    return 0;
}

// Destination from "udp://host:port": an IPv4 literal and a port 1..65535.
static int ParseDestination(const char* url, struct sockaddr_in* dest)
{
    char host[256];
    int port = -1;
    av_url_split(nullptr, 0, nullptr, 0, host, sizeof(host), &port, nullptr, 0, url);
    if (host[0] == '\0' || port < 1 || port > 65535) {
        return AVERROR(EIO);
    }
    memset(dest, 0, sizeof(*dest));
    dest->sin_family = AF_INET;
    dest->sin_port = htons((uint16_t)port);
    // A host name fails here because no lookup is ever made.
    if (inet_pton(AF_INET, host, &dest->sin_addr) != 1) {
        return AVERROR(EIO);
    }
    return 0;
}

int COrvUdpProtocol::OpenSocket(const char* url)
{
    if (ParseDestination(url, &m_Dest) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "udp: bad destination in %s\n", url);
        return AVERROR(EIO);
    }
    m_IsMulticast = IN_MULTICAST(ntohl(m_Dest.sin_addr.s_addr));

    m_Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) {
        return AVERROR(EIO);
    }
    int on = 1;
    // reuse 1 always sets SO_REUSEADDR, -1 (unset) sets it only for a multicast destination, and 0
    // never sets it.
    if (m_Ctx.reuse == 1 || (m_Ctx.reuse == -1 && m_IsMulticast)) {
        if (setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
            return AVERROR(EIO);
        }
    }
    if (m_Ctx.broadcast && setsockopt(m_Fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) < 0) {
        return AVERROR(EIO);
    }
    if (m_Dscp >= 0 && setsockopt(m_Fd, IPPROTO_IP, IP_TOS, &m_Dscp, sizeof(m_Dscp)) < 0) {
        return AVERROR(EIO);
    }
    // A failed device binding only logs a warning; the open goes on unbound.
    if (m_Ctx.outputInterface && m_Ctx.outputInterface[0]) {
        if (setsockopt(m_Fd, SOL_SOCKET, SO_BINDTODEVICE, m_Ctx.outputInterface,
                       (socklen_t)strlen(m_Ctx.outputInterface) + 1) < 0) {
            av_log(nullptr, AV_LOG_WARNING, "Couldn't bind device!\n");
        }
    }

    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // A null or empty localAddr binds to any address. Text that is not an IPv4 literal fails the
    // open.
    if (m_Ctx.localAddr && m_Ctx.localAddr[0] && inet_pton(AF_INET, m_Ctx.localAddr, &local.sin_addr) != 1) {
        return AVERROR(EIO);
    }
    // The default -1, or any port outside 1..65535, binds to port 0 so the system picks one;
    // GetLocalPort reports which.
    local.sin_port = htons(m_Ctx.localPort > 0 && m_Ctx.localPort <= 65535 ? (uint16_t)m_Ctx.localPort : 0);
    if (bind(m_Fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "bind failed: %s\n", strerror(errno));
        return AVERROR(EIO);
    }

    if (m_IsMulticast) {
        // The TTL is set only for a multicast destination and is capped at 255, the largest value
        // one byte can hold; the default is 16.
        int ttl = m_Ctx.ttl > 255 ? 255 : m_Ctx.ttl;
        if (setsockopt(m_Fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) < 0) {
            return AVERROR(EIO);
        }
    }

    printf("set udp buffer size= %d \n", m_Ctx.bufferSize);
    int size = m_Ctx.bufferSize;
    if (setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0) {
        return AVERROR(EIO);
    }
    // A connected socket sends with send() to the fixed peer. Otherwise SendDatagram passes m_Dest
    // to sendto on every datagram.
    if (m_Ctx.connect) {
        if (::connect(m_Fd, reinterpret_cast<struct sockaddr*>(&m_Dest), sizeof(m_Dest)) < 0) {
            return AVERROR(EIO);
        }
        m_IsConnected = true;
    }
    return 0;
}

int COrvUdpProtocol::SetRemoteUrl(const char* url)
{
    struct sockaddr_in dest;
    // The URL is parsed into a local first, so a bad URL leaves the current destination as it was.
    // Only m_Dest, m_IsMulticast and m_Ctx.connect change; the socket itself is not touched.
    if (ParseDestination(url, &dest) < 0) {
        return AVERROR(EIO);
    }
    m_Dest = dest;
    m_IsMulticast = IN_MULTICAST(ntohl(m_Dest.sin_addr.s_addr));
    const char* query = strchr(url, '?');
    long long v;
    if (query && UrlIntKey(query + 1, "connect", &v)) {
        m_Ctx.connect = v ? 1 : 0;
    }
    return 0;
}

int COrvUdpProtocol::GetLocalPort() const
{
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    // Returns -1 before the socket exists or when getsockname fails; otherwise the bound port,
    // including one the system picked.
    if (m_Fd < 0 || getsockname(m_Fd, reinterpret_cast<struct sockaddr*>(&local), &len) < 0) {
        return -1;
    }
    return ntohs(local.sin_port);
}

void COrvUdpProtocol::CountSendError(int err)
{
    m_SendErrors++;
    int64_t now = av_gettime_relative();
    // The first error is always logged, and later ones at most once per 10 s, with a count that
    // includes the unlogged ones. For example, errors at 0 s, 3 s and 11 s log at 0 s and at 11 s,
    // the second message reporting 3 errors.
    if (m_LastErrorLogUs == 0 || now - m_LastErrorLogUs >= g_SendErrorLogIntervalUs) {
        m_LastErrorLogUs = now;
        av_log(nullptr, AV_LOG_WARNING, "udp send failed: %s (%llu errors so far)\n", strerror(err),
               (unsigned long long)m_SendErrors);
    }
}

// Returns the bytes sent, or AVERROR(errno) after the error is counted. m_Datagrams counts only
// successful sends.
int COrvUdpProtocol::SendDatagram(const uint8_t* data, int size)
{
    ssize_t n;
    if (m_IsConnected) {
        n = send(m_Fd, data, size, 0);
    } else {
        n = sendto(m_Fd, data, size, 0, reinterpret_cast<const struct sockaddr*>(&m_Dest), sizeof(m_Dest));
    }
    if (n < 0) {
        int err = errno;
        CountSendError(err);
        return AVERROR(err);
    }
    m_Datagrams++;
    return (int)n;
}

int COrvUdpProtocol::Write(const uint8_t* data, int size)
{
    if (size < 0) {
        return AVERROR(EINVAL);
    }
    // Any mode value other than 1 or 2, including -1, takes the callback path.
    switch (m_Ctx.sendByFFmpeg) {
    case ORV_UDP_SEND_DATAGRAM: {
        int ret = SendDatagram(data, size);
        // A full send queue loses one datagram; it is no reason to restart
        // the channel's output.
        if (ret == AVERROR(ENOBUFS) || ret == AVERROR(EAGAIN)) {
            return size;
        }
        return ret;
    }
    case ORV_UDP_SEND_REGROUP: {
        // left is the number of bytes still waiting in m_Regroup from earlier writes. A value
        // outside 0..1315 is treated as an empty buffer.
        int left = m_Ctx.leftCount;
        if (left < 0 || left >= ORV_UDP_REGROUP_SIZE) {
            left = 0;
        }
        const uint8_t* p = data;
        int remaining = size;
        int room = ORV_UDP_REGROUP_SIZE - left;
        // Example: with left 1000 and size 500, room is 316, so one full 1316-byte datagram goes
        // out and 184 bytes stay with leftCount 184. With size 200, nothing is sent and leftCount
        // becomes 1200.
        while (remaining >= room) {
            memcpy(m_Regroup + left, p, room);
            // The send result is not checked here: failures are only counted and logged, and Write
            // still returns size.
            SendDatagram(m_Regroup, ORV_UDP_REGROUP_SIZE);
            left = 0;
            p += room;
            remaining -= room;
            room = ORV_UDP_REGROUP_SIZE;
        }
        memcpy(m_Regroup + left, p, remaining);
        m_Ctx.leftCount = left + remaining;
        return size;
    }
    default:
        // Without a callback the bytes are dropped but still reported as accepted.
        if (m_Callback) {
            m_Callback(data, size, m_CallbackArg);
        }
        return size;
    }
}

// The last transport packets of a stream that ends (a restart, a stop) would
// otherwise be lost with the regroup buffer and cut the last audio PES at the
// receiver: they leave as one short datagram, whole packets only.
void COrvUdpProtocol::SendRegroupRest()
{
    if (m_Ctx.sendByFFmpeg != ORV_UDP_SEND_REGROUP || m_Fd < 0) {
        return;
    }
    const int left = m_Ctx.leftCount;
    // Rounds down to whole 188-byte packets: a leftCount of 500 sends 376 bytes (two packets) and
    // drops the 124-byte partial packet.
    const int whole =
        left > 0 && left < ORV_UDP_REGROUP_SIZE ? left / ORV_UDP_TS_PACKET_SIZE * ORV_UDP_TS_PACKET_SIZE : 0;
    if (whole > 0) {
        SendDatagram(m_Regroup, whole);
    }
    m_Ctx.leftCount = 0;
}

// The static write callback given to avio_alloc_context; opaque is the sink that Open registered.
int COrvUdpProtocol::AvioWrite(void* opaque, uint8_t* buf, int size)
{
    return static_cast<COrvUdpProtocol*>(opaque)->Write(buf, size);
}
