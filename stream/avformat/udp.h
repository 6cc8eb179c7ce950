// The channel outputs' own udp byte channel: the library's UDP output with a
// typed byte callback (the RTSP feed), three send modes and interface binding.
//
// The channel hands the sink's AVIOContext to its muxer as custom I/O; its
// maximum packet size (pkt_size, 1472) makes one flush at most one datagram.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>

#include "ffowner.h"

// Receives every write in send mode 0 (and every file write), on the writing
// thread, inside the write.
typedef void (*PFN_SINK_USER_CALLBACK)(const uint8_t* data, int length, void* arg);

// Send modes of the sendByFFmpeg option.
enum {
    ORV_UDP_SEND_CALLBACK = 0,  // nothing is sent: each write goes to the callback
    ORV_UDP_SEND_DATAGRAM = 1,  // one datagram per write (RTP packets)
    ORV_UDP_SEND_REGROUP = 2,   // the byte stream in datagrams of 7 transport packets
};

enum {
    ORV_UDP_TS_PACKET_SIZE = 188,
    ORV_UDP_REGROUP_SIZE = 7 * ORV_UDP_TS_PACKET_SIZE,
    ORV_UDP_MAX_PKT_SIZE = 1472,
};

// The option values and the open channel's state.
typedef struct UdpContext {
    const AVClass* avClass;
    int bufferSize;
    int pktSize;
    int ttl;
    int connect;
    int localPort;
    char* localAddr;
    int reuse;
    int broadcast;
    int leftCount;
    int sendByFFmpeg;
    char* outputInterface;
    // the library's receive-side and pacing options, kept for their names
    int64_t bitrate;
    int64_t burstBits;
    int udpliteCoverage;
    int fifoSize;
    int overrunNonfatal;
    int64_t timeout;
    char* sources;
    char* block;
} UdpContext;

class COrvUdpProtocol
{
public:
    ~COrvUdpProtocol();

    // Opens an output channel for "udp://a.b.c.d:port[?key=value&...]". The
    // options the table knows are taken out of *options. The host must be an
    // IPv4 address literal: no name is ever looked up. 0 or AVERROR(EIO).
    static int Open(const char* url, AVDictionary** options, PFN_SINK_USER_CALLBACK callback, void* callbackArg,
                    std::unique_ptr<COrvUdpProtocol>* out);

    // Bytes accepted, or a negative error code (mode 1 only).
    int Write(const uint8_t* data, int size);
    int GetFileHandle() const { return m_Fd; }
    // Sets the destination from a udp URL (and its "connect" key).
    int SetRemoteUrl(const char* url);
    int GetLocalPort() const;

    // The muxer's byte channel; owned by the sink.
    AVIOContext* Avio() const { return m_Avio.get(); }

    int LeftCount() const { return m_Ctx.leftCount; }
    int SendMode() const { return m_Ctx.sendByFFmpeg; }
    int BufferSize() const { return m_Ctx.bufferSize; }
    bool IsMulticast() const { return m_IsMulticast; }
    uint64_t DatagramsSent() const { return m_Datagrams; }
    uint64_t SendErrors() const { return m_SendErrors; }

    static const AVClass* Class();

    COrvUdpProtocol(const COrvUdpProtocol&) = delete;
    COrvUdpProtocol& operator=(const COrvUdpProtocol&) = delete;

private:
    COrvUdpProtocol();
    int OpenSocket(const char* url);
    int SendDatagram(const uint8_t* data, int size);
    void SendRegroupRest();
    void CountSendError(int err);
    static int AvioWrite(void* opaque, uint8_t* buf, int size);

    UdpContext m_Ctx;
    int m_Fd = -1;
    struct sockaddr_in m_Dest = {};
    bool m_IsMulticast = false;
    bool m_IsConnected = false;
    int m_Dscp = -1;
    uint8_t m_Regroup[ORV_UDP_REGROUP_SIZE];
    PFN_SINK_USER_CALLBACK m_Callback = nullptr;
    void* m_CallbackArg = nullptr;
    OrvAvioPtr m_Avio;
    uint64_t m_Datagrams = 0;
    uint64_t m_SendErrors = 0;
    int64_t m_LastErrorLogUs = 0;
};

// Checks a destination address text: a dotted IPv4 address, nothing else.
bool g_IsIpv4Address(const char* text);
