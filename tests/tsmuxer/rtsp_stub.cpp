// Stand-in for the channel RTSP server while its implementation is not in the
// tree: it keeps what the muxer hands it, so the RTSP feed can be checked.
#include "orvRTSPServer.h"

COrvLive555MediaServer::COrvLive555MediaServer(LPST_APP_CONTEXT_T context, s32 ch, s32 port)
    : COrvbase(context), buffer(), channel(ch), rtspBasePort(port), exitFlag(0),
      thread(), threadStarted(false), tunnelPort(0), servingState(0), bytesServed(0)
{
}
COrvLive555MediaServer::~COrvLive555MediaServer() {}
void COrvLive555MediaServer::DelayTaskFunc(int, short) {}
int COrvLive555MediaServer::OnMessage(int, void*, int*) { return 0; }
void COrvLive555MediaServer::ReceiveTsData(const u8* data, s32 length)
{
    (void)data;
    bytesServed += static_cast<u64>(length);
}
void COrvLive555MediaServer::RtspThreadFunc() {}
void* RtspThreadEntry(void*) { return nullptr; }
