#include <cstdio>
#include <cstdlib>
#include "bytestreamlivesource.h"

#include <chrono>
#include <vector>

namespace {

// Bytes queued in the appsrc before the source stops reading the ring: a
// paused pipeline must not drain the ring into memory.
const guint64 ORV_RTSP_QUEUE_LIMIT = 256 * 1024;
// How often the delivery looks at the ring when it holds less than a chunk.
const std::chrono::milliseconds ORV_RTSP_DELIVERY_STEP(5);

}  // namespace

ByteStreamLiveSource* ByteStreamLiveSource::createNew(std::unique_ptr<CCycleBuffer>* bufferSlot,
                                                      GstRTSPMedia* media, unsigned preferredFrameSize,
                                                      unsigned playTimePerFrame, std::atomic<u64>* served)
{
    if (bufferSlot == nullptr || media == nullptr || preferredFrameSize == 0) {
        return nullptr;
    }
    GstElement* element = gst_rtsp_media_get_element(media);
    if (element == nullptr) {
        return nullptr;
    }
    GstElement* src = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
    gst_object_unref(element);
    if (src == nullptr) {
        return nullptr;
    }
    if (!GST_IS_APP_SRC(src)) {
        gst_object_unref(src);
        return nullptr;
    }
    return new ByteStreamLiveSource(bufferSlot, media, GST_APP_SRC(src), preferredFrameSize, playTimePerFrame,
                                    served);
}

ByteStreamLiveSource::ByteStreamLiveSource(std::unique_ptr<CCycleBuffer>* slot, GstRTSPMedia* rtspMedia,
                                           GstAppSrc* src, unsigned frameSize, unsigned playTime,
                                           std::atomic<u64>* servedBytes)
    : bufferSlot(slot), media(GST_RTSP_MEDIA(g_object_ref(rtspMedia))), appsrc(src),
      preferredFrameSize(frameSize), playTimePerFrame(playTime), served(servedBytes), stopping(false)
{
    GstCaps* caps = gst_caps_new_simple("video/mpegts", "systemstream", G_TYPE_BOOLEAN, TRUE, "packetsize",
                                        G_TYPE_INT, 188, nullptr);
    g_object_set(appsrc, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE,
                 "stream-type", GST_APP_STREAM_TYPE_STREAM, "max-bytes", (guint64)(2 * ORV_RTSP_QUEUE_LIMIT),
                 nullptr);
    gst_caps_unref(caps);
    delivery = std::thread([this] { DeliveryLoop(); });
}

ByteStreamLiveSource::~ByteStreamLiveSource()
{
    stopping.store(true);
    delivery.join();
    gst_object_unref(appsrc);
    g_object_unref(media);
}

bool ByteStreamLiveSource::IsActive() const
{
    GstRTSPMediaStatus status = gst_rtsp_media_get_status(media);
    return status != GST_RTSP_MEDIA_STATUS_UNPREPARED && status != GST_RTSP_MEDIA_STATUS_UNPREPARING &&
           status != GST_RTSP_MEDIA_STATUS_ERROR;
}

void ByteStreamLiveSource::DeliveryLoop()
{
    pthread_setname_np(pthread_self(), "rtsp-delivery");
    while (!stopping.load()) {
        u64 n = doReadFromBuffer();
        static thread_local int dbg = 0;
        if (++dbg % 100 == 0 && getenv("ORV_DBG")) fprintf(stderr, "DBG ring=%d level=%lu n=%lu status=%d\n", (*bufferSlot)->GetLength(), (unsigned long)gst_app_src_get_current_level_bytes(appsrc), (unsigned long)n, (int)gst_rtsp_media_get_status(media));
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
    while (!stopping.load() && gst_app_src_get_current_level_bytes(appsrc) < ORV_RTSP_QUEUE_LIMIT) {
        // Only whole chunks: the writer stores whole transport packets, so
        // the ring stays aligned to them as long as the reader takes whole
        // chunks too.
        if (buffer->GetLength() < chunk) {
            break;
        }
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
        GstFlowReturn fr = gst_app_src_push_buffer(appsrc, out);
        if (fr != GST_FLOW_OK) {
            if (getenv("ORV_DBG")) fprintf(stderr, "DBG push %d\n", (int)fr);
            break;
        }
        delivered += (u64)n;
    }
    return delivered;
}
