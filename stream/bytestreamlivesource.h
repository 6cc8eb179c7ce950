// The reader of a channel's ring buffer for its RTSP clients.
#ifndef STREAM_BYTESTREAMLIVESOURCE_H
#define STREAM_BYTESTREAMLIVESOURCE_H

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-media.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cyclebuffer.h"

// Feeds one shared RTSP media (an appsrc ahead of the MPEG-TS payloader)
// from the ring in whole chunks of 7 transport packets, so every RTP packet
// starts on a transport packet boundary. All clients of the channel share
// the media, so each chunk is read from the ring once, whatever the number
// of clients. Created and deleted on the RTSP thread; the delivery runs on
// a thread of its own, since the RTSP thread blocks while a new media
// prerolls, and the preroll needs this data.
class ByteStreamLiveSource
{
public:
    // Null when the buffer slot or the media's appsrc is missing. `served`
    // (optional) counts the bytes delivered.
    static ByteStreamLiveSource* createNew(std::unique_ptr<CCycleBuffer>* bufferSlot, GstRTSPMedia* media,
                                           unsigned preferredFrameSize, unsigned playTimePerFrame,
                                           std::atomic<u64>* served = nullptr);
    // Stops and joins the delivery thread.
    ~ByteStreamLiveSource();

    // Moves what the ring holds, chunk by chunk, into the appsrc. A ring
    // with less than one chunk is left alone: the next call (a few ms later)
    // looks again, so the clients wait for data and their stream goes on.
    // Returns the bytes delivered.
    u64 doReadFromBuffer();

    // False once the media has been unprepared (its last client left, or
    // its preparation failed). A media that is still being set up for its
    // first client is active.
    bool IsActive() const;

    ByteStreamLiveSource(const ByteStreamLiveSource&) = delete;
    ByteStreamLiveSource& operator=(const ByteStreamLiveSource&) = delete;

private:
    ByteStreamLiveSource(std::unique_ptr<CCycleBuffer>* bufferSlot, GstRTSPMedia* media, GstAppSrc* appsrc,
                         unsigned preferredFrameSize, unsigned playTimePerFrame, std::atomic<u64>* served);
    void DeliveryLoop();
    static void OnUnprepared(GstRTSPMedia* media, gpointer data);
    static GstPadProbeReturn StampBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);

    std::unique_ptr<CCycleBuffer>* bufferSlot;
    GstRTSPMedia* media;  // one reference
    GstAppSrc* appsrc;    // one reference
    unsigned preferredFrameSize;
    unsigned playTimePerFrame;
    std::atomic<u64>* served;
    std::atomic<bool> stopping;
    std::atomic<bool> unprepared;
    gulong unpreparedHandler;
    gulong stampProbe;
    std::thread delivery;
};

#endif
