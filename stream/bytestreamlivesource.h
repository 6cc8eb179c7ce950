// The reader of a channel's ring buffer for its RTSP viewers.
#ifndef STREAM_BYTESTREAMLIVESOURCE_H
#define STREAM_BYTESTREAMLIVESOURCE_H

#include <gst/app/gstappsrc.h>
#include <gst/rtsp-server/rtsp-media.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cyclebuffer.h"
#include "rtspclientlimit.h"

// The one reader of the ring: it takes whole chunks of 7 transport packets
// (so every RTP packet starts on a transport packet boundary) and hands each
// chunk to every viewer's media (an appsrc ahead of the MPEG-TS payloader).
// Each chunk is read from the ring once, whatever the number of viewers.
// Every viewer has a media of its own, so a viewer that cannot keep up holds
// back nobody else: its own queue drops its oldest chunks. Created and
// deleted on the RTSP thread; the delivery runs on a thread of its own,
// since the RTSP thread blocks while a new media prerolls, and the preroll
// needs this data.
class ByteStreamLiveSource
{
public:
    // Null when the buffer slot is missing. `served` (optional) counts the
    // ring bytes delivered.
    static ByteStreamLiveSource* createNew(std::unique_ptr<CCycleBuffer>* bufferSlot, unsigned preferredFrameSize,
                                           unsigned playTimePerFrame, std::atomic<u64>* served = nullptr);
    // Stops and joins the delivery thread, then lets go of every viewer.
    ~ByteStreamLiveSource();

    // Feeds a new viewer's media from now on; `address` is the peer it was
    // made for. False when the media has no appsrc named "src".
    bool AddMedia(GstRTSPMedia* media, const std::string& address = std::string());
    // Lets go of the viewers whose media has been unprepared (the viewer
    // left, or its preparation failed). Returns the viewers left.
    size_t RemoveEnded();
    // The viewers still fed, with the moments that show their life.
    std::vector<ST_RTSP_VIEWER_STATE_T> GetViewerStates();
    // Stops feeding the viewer of this media (one let go by the limit); the
    // next RemoveEnded lets go of it.
    void Drop(GstRTSPMedia* media);

    // Moves what the ring holds, chunk by chunk, to every viewer. A ring
    // with less than one chunk is left alone: the next call (a few ms later)
    // looks again, so the viewers wait for data and their stream goes on.
    // Without viewers the ring is not read. Returns the ring bytes delivered.
    u64 doReadFromBuffer();

    ByteStreamLiveSource(const ByteStreamLiveSource&) = delete;
    ByteStreamLiveSource& operator=(const ByteStreamLiveSource&) = delete;

private:
    // One viewer's media and the appsrc that feeds it.
    class CViewer
    {
    public:
        CViewer(GstRTSPMedia* media, GstAppSrc* appsrc, const std::string& address);
        ~CViewer();
        void Push(GstBuffer* chunk);
        bool IsActive() const;
        void Stop() { unprepared.store(true); }
        ST_RTSP_VIEWER_STATE_T GetState() const;
        GstRTSPMedia* GetMedia() const { return media; }

        CViewer(const CViewer&) = delete;
        CViewer& operator=(const CViewer&) = delete;

    private:
        static void OnUnprepared(GstRTSPMedia* media, gpointer data);
        static GstPadProbeReturn StampBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);
        static void ForgetStamp(gpointer data);

        // What the appsrc's probe notes as its pipeline takes chunks on
        // (shared with the probe, which may outlive the viewer for a moment).
        struct ST_TAKING_T {
            GstAppSrc* appsrc;
            // since when a chunk offered to it waits, 0 when none waits: a
            // TCP viewer that stops reading stops taking them once its
            // connection is full
            std::atomic<u64> waitingSinceMs{0};
        };

        GstRTSPMedia* media;  // one reference
        GstAppSrc* appsrc;    // one reference
        std::string address;
        std::atomic<bool> unprepared;
        u64 createdMs;
        std::shared_ptr<ST_TAKING_T> taking;
        gulong unpreparedHandler;
        gulong stampProbe;
    };

    ByteStreamLiveSource(std::unique_ptr<CCycleBuffer>* bufferSlot, unsigned preferredFrameSize,
                         unsigned playTimePerFrame, std::atomic<u64>* served);
    void DeliveryLoop();
    bool HasViewers();

    std::unique_ptr<CCycleBuffer>* bufferSlot;
    unsigned preferredFrameSize;
    unsigned playTimePerFrame;
    std::atomic<u64>* served;
    std::atomic<bool> stopping;
    // Added and removed on the RTSP thread, fed by the delivery thread.
    std::mutex viewersLock;
    std::vector<std::unique_ptr<CViewer>> viewers;
    std::thread delivery;
};

#endif
