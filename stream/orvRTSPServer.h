// The RTSP live server of one channel: the channel's transport stream, fed
// into a ring buffer by the muxer thread, served as MPEG-TS over RTP on
// RTSPPORT + channel at rtsp://address:port/live/channel-N.
#ifndef STREAM_ORVRTSPSERVER_H
#define STREAM_ORVRTSPSERVER_H

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cyclebuffer.h"
#include "orvbase.h"

enum {
    ORV_RTSP_RING_SIZE = 752000,  // 4000 transport packets
    ORV_RTSP_CHUNK_SIZE = 1316,   // 7 transport packets: one RTP payload
    // Clients (connections, on the RTSP and the tunnel port together) and
    // viewer medias a channel's server holds at most: the rest of the
    // program keeps its descriptors whatever arrives on the RTSP ports. A
    // connection costs one descriptor; a viewer's media about three more and
    // five threads. Two servers at their bounds hold under 100 descriptors,
    // beside the web server's share (all but 256 of the limit).
    ORV_RTSP_MAX_CLIENTS = 24,
    ORV_RTSP_MAX_MEDIAS = 8,
    // Bytes a request's body may hold: the parameters of SET_PARAMETER and
    // GET_PARAMETER are a few lines. A larger one is refused (413) before
    // anything is allocated for it.
    ORV_RTSP_MAX_REQUEST_BODY = 4096,
};

// One server per channel output. Created by the channel's output creation
// and deleted (Release) by the output's close, so every output restart
// brings a new server, a new ring and a new RTSP thread.
class COrvLive555MediaServer : public COrvbase
{
public:
    COrvLive555MediaServer(LPST_APP_CONTEXT_T context, s32 channel, s32 rtspBasePort);
    ~COrvLive555MediaServer() override;

    // The one-shot start timer (main thread): starts the RTSP thread.
    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    // Stores transport bytes (muxer thread); a full ring is emptied and the
    // bytes that did not fit are dropped.
    void ReceiveTsData(const u8* data, s32 length);

    // Body of the RTSP thread: serves until the exit flag is set.
    void RtspThreadFunc();

    // Ports tried, in order, for the RTSP-over-HTTP tunnel listener (0: one
    // the system picks).
    void SetTunnelPorts(const std::vector<s32>& ports) { tunnelPorts = ports; }
    // Listens on `address` (both IPv6 and IPv4 when empty) and `port` (0:
    // one the system picks) instead of RTSPPORT + channel. Before the start.
    void SetListen(const std::string& address, s32 port);
    // The RTSP port in use once serving.
    s32 GetPort() const { return boundPort.load(); }
    // The tunnel port in use once serving, 0 when none.
    s32 GetTunnelPort() const { return tunnelPort.load(); }
    // Accepts of either listener that failed.
    u64 GetAcceptErrors() const { return acceptErrors.load(); }
    // 1 once the RTSP listener is up, -1 when it could not be created.
    s32 GetServingState() const { return servingState.load(); }
    // Ring bytes handed to clients since the server started.
    u64 GetBytesServed() const { return bytesServed.load(); }

private:
    std::unique_ptr<CCycleBuffer> buffer;
    s32 channel;
    s32 rtspBasePort;
    std::atomic<u8> exitFlag;
    pthread_t thread;
    bool threadStarted;

    std::vector<s32> tunnelPorts;
    std::string listenAddress;
    s32 listenPort;  // -1: RTSPPORT + channel
    std::atomic<s32> boundPort;
    std::atomic<s32> tunnelPort;
    std::atomic<u64> acceptErrors;
    std::atomic<s32> servingState;
    std::atomic<u64> bytesServed;

    friend class ByteStreamLiveSource;
};

// Start routine of the RTSP thread (calls RtspThreadFunc, returns 0).
void* RtspThreadEntry(void* arg);

#endif
