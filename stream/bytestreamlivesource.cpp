#include "bytestreamlivesource.h"

#include <chrono>

#include "orvRTSPServer.h"

namespace {

// Bytes a viewer's media may hold before its oldest chunks are dropped: a
// viewer that stalls must neither grow without bound nor hold back the ring
// and the other viewers. A new viewer gets what the ring holds at once (up
// to a whole ring) and what comes while its media is prepared and started
// (seconds on a busy processor): dropping any of that would cut its stream
// right after its first packets.
const guint64 ORV_RTSP_QUEUE_LIMIT = ORV_RTSP_RING_SIZE + 2 * 1024 * 1024;
// How often the delivery looks at the ring when it holds less than a chunk:
// a chunk that carries a PCR waits at most this long before it goes out.
const std::chrono::milliseconds ORV_RTSP_DELIVERY_STEP(2);

}  // namespace

ByteStreamLiveSource* ByteStreamLiveSource::createNew(std::unique_ptr<CCycleBuffer>* bufferSlot,
                                                      unsigned preferredFrameSize, unsigned playTimePerFrame,
                                                      std::atomic<u64>* served)
{
    if (bufferSlot == nullptr || preferredFrameSize == 0) {
        return nullptr;
    }
    return new ByteStreamLiveSource(bufferSlot, preferredFrameSize, playTimePerFrame, served);
}

ByteStreamLiveSource::ByteStreamLiveSource(std::unique_ptr<CCycleBuffer>* slot, unsigned frameSize, unsigned playTime,
                                           std::atomic<u64>* servedBytes)
    : bufferSlot(slot), preferredFrameSize(frameSize), playTimePerFrame(playTime), served(servedBytes), stopping(false)
{
    delivery = std::thread([this] { DeliveryLoop(); });
}

ByteStreamLiveSource::~ByteStreamLiveSource()
{
    stopping.store(true);
    delivery.join();
    std::lock_guard<std::mutex> lock(viewersLock);
    viewers.clear();
}

bool ByteStreamLiveSource::AddMedia(GstRTSPMedia* media, const std::string& address)
{
    if (media == nullptr) {
        return false;
    }
    GstElement* element = gst_rtsp_media_get_element(media);
    if (element == nullptr) {
        return false;
    }
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    gst_object_unref(element);
    if (src == nullptr) {
        return false;
    }
    if (!GST_IS_APP_SRC(src)) {
        gst_object_unref(src);
        return false;
    }
    std::unique_ptr<CViewer> viewer(new CViewer(media, GST_APP_SRC(src), address));
    std::lock_guard<std::mutex> lock(viewersLock);
    viewers.push_back(std::move(viewer));
    return true;
}

size_t ByteStreamLiveSource::RemoveEnded()
{
    std::vector<std::unique_ptr<CViewer>> ended;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(viewersLock);
        for (auto it = viewers.begin(); it != viewers.end();) {
            if (!(*it)->IsActive()) {
                ended.push_back(std::move(*it));
                it = viewers.erase(it);
                continue;
            }
            ++it;
        }
        left = viewers.size();
    }
    return left;  // the ended viewers are released here, outside the lock
}

std::vector<ST_RTSP_VIEWER_STATE_T> ByteStreamLiveSource::GetViewerStates()
{
    std::vector<ST_RTSP_VIEWER_STATE_T> states;
    std::lock_guard<std::mutex> lock(viewersLock);
    for (const auto& viewer : viewers) {
        if (viewer->IsActive()) {
            states.push_back(viewer->GetState());
        }
    }
    return states;
}

void ByteStreamLiveSource::Drop(GstRTSPMedia* media)
{
    std::lock_guard<std::mutex> lock(viewersLock);
    for (const auto& viewer : viewers) {
        if (viewer->GetMedia() == media) {
            viewer->Stop();
        }
    }
}

bool ByteStreamLiveSource::HasViewers()
{
    std::lock_guard<std::mutex> lock(viewersLock);
    return !viewers.empty();
}

void ByteStreamLiveSource::DeliveryLoop()
{
    pthread_setname_np(pthread_self(), "rtsp-delivery");
    while (!stopping.load()) {
        u64 n = doReadFromBuffer();
        if (served != nullptr) {
            served->fetch_add(n);
        }
        std::this_thread::sleep_for(ORV_RTSP_DELIVERY_STEP);
    }
}

u64 ByteStreamLiveSource::doReadFromBuffer()
{
    CCycleBuffer* buffer = bufferSlot->get();
    if (buffer == nullptr) {
        return 0;
    }
    u64 delivered = 0;
    const s32 chunk = (s32)preferredFrameSize;
    // Only whole chunks: the writer stores whole transport packets, so the
    // ring stays aligned to them as long as the reader takes whole chunks too.
    while (!stopping.load() && HasViewers() && buffer->GetLength() >= chunk) {
        GstBuffer* out = gst_buffer_new_allocate(nullptr, chunk, nullptr);
        if (out == nullptr) {
            break;
        }
        GstMapInfo map;
        gst_buffer_map(out, &map, GST_MAP_WRITE);
        s32 n = buffer->Read(map.data, chunk);
        gst_buffer_unmap(out, &map);
        if (n <= 0) {
            gst_buffer_unref(out);
            break;
        }
        gst_buffer_set_size(out, n);
        if (playTimePerFrame > 0) {
            GST_BUFFER_DURATION(out) = (GstClockTime)playTimePerFrame * GST_USECOND;
        }
        {
            std::lock_guard<std::mutex> lock(viewersLock);
            for (const auto& viewer : viewers) {
                viewer->Push(out);
            }
        }
        gst_buffer_unref(out);
        delivered += (u64)n;
    }
    return delivered;
}

ByteStreamLiveSource::CViewer::CViewer(GstRTSPMedia* rtspMedia, GstAppSrc* src, const std::string& peer)
    : media(GST_RTSP_MEDIA(g_object_ref(rtspMedia))),
      appsrc(src),
      address(peer),
      unprepared(false),
      createdMs(CRtspClientLimit::NowMs()),
      taking(std::make_shared<ST_TAKING_T>()),
      unpreparedHandler(0),
      stampProbe(0)
{
    // The chunks are stamped as they leave the appsrc (StampBuffer), not as
    // they are queued: the queueing runs on the delivery thread while the
    // media changes state, and a chunk queued just as the media starts could
    // be stamped against a start time not yet set, far in the future, where
    // the network sinks would hold it and every chunk behind it.
    GstCaps* caps = gst_caps_new_simple("video/mpegts", "systemstream", G_TYPE_BOOLEAN, TRUE, "packetsize", G_TYPE_INT,
                                        188, nullptr);
    g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "stream-type",
                 GST_APP_STREAM_TYPE_STREAM, "max-bytes", ORV_RTSP_QUEUE_LIMIT, "block", FALSE, nullptr);
    gst_caps_unref(caps);
    gst_app_src_set_leaky_type(appsrc, GST_APP_LEAKY_TYPE_DOWNSTREAM);
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(appsrc), "src");
    if (pad != nullptr) {
        taking->appsrc = appsrc;
        stampProbe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, StampBuffer,
                                       new std::shared_ptr<ST_TAKING_T>(taking), ForgetStamp);
        gst_object_unref(pad);
    }
    unpreparedHandler = g_signal_connect(media, "unprepared", G_CALLBACK(OnUnprepared), this);
}

ByteStreamLiveSource::CViewer::~CViewer()
{
    if (unpreparedHandler != 0) {
        g_signal_handler_disconnect(media, unpreparedHandler);
    }
    if (stampProbe != 0) {
        GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(appsrc), "src");
        if (pad != nullptr) {
            gst_pad_remove_probe(pad, stampProbe);
            gst_object_unref(pad);
        }
    }
    gst_object_unref(appsrc);
    g_object_unref(media);
}

// The chunk is shared by every viewer: each appsrc takes a reference of its
// own, and the stamp (StampBuffer) is set on a viewer's own copy of it.
void ByteStreamLiveSource::CViewer::Push(GstBuffer* chunk)
{
    if (!IsActive()) {
        return;
    }
    // the chunk waits from now, unless an older one already does
    u64 none = 0;
    taking->waitingSinceMs.compare_exchange_strong(none, CRtspClientLimit::NowMs());
    gst_app_src_push_buffer(appsrc, gst_buffer_ref(chunk));
}

ST_RTSP_VIEWER_STATE_T ByteStreamLiveSource::CViewer::GetState() const
{
    return {media, address, createdMs, taking->waitingSinceMs.load()};
}

bool ByteStreamLiveSource::CViewer::IsActive() const
{
    // Told by the media itself, not read from its status: the viewer is made
    // before the media is prepared, while the status still reads unprepared,
    // and reading the status waits for as long as a preparation runs.
    return !unprepared.load();
}

void ByteStreamLiveSource::CViewer::OnUnprepared(GstRTSPMedia*, gpointer data)
{
    static_cast<CViewer*>(data)->unprepared.store(true);
}

void ByteStreamLiveSource::CViewer::ForgetStamp(gpointer data)
{
    delete static_cast<std::shared_ptr<ST_TAKING_T>*>(data);
}

// Runs on the media's streaming thread, which a live source only runs once
// the media plays, when its clock and start time are both set: the chunk
// gets the media's running time of the moment it is sent on.
GstPadProbeReturn ByteStreamLiveSource::CViewer::StampBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data)
{
    ST_TAKING_T* taking = static_cast<std::shared_ptr<ST_TAKING_T>*>(data)->get();
    // the chunks behind this one wait from now on, if any
    taking->waitingSinceMs.store(gst_app_src_get_current_level_bytes(taking->appsrc) > 0 ? CRtspClientLimit::NowMs()
                                                                                         : 0);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer == nullptr || GST_BUFFER_PTS_IS_VALID(buffer)) {
        return GST_PAD_PROBE_OK;
    }
    GstElement* element = gst_pad_get_parent_element(pad);
    if (element == nullptr) {
        return GST_PAD_PROBE_OK;
    }
    GstClockTime now = gst_element_get_current_running_time(element);
    gst_object_unref(element);
    if (!GST_CLOCK_TIME_IS_VALID(now)) {
        return GST_PAD_PROBE_OK;
    }
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_PTS(buffer) = now;
    GST_BUFFER_DTS(buffer) = now;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}
