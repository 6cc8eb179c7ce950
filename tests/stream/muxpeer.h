// Steps of a channel muxer's start protocol, driven one at a time by the tests.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <event2/event.h>

#include "orvtsmuxer.h"

class COrvtsmuxerTest
{
public:
    // Lets the producers queue without a muxer thread.
    static void SetRunning(COrvtsmuxer& m) { m.stopFlag.store(0); }
    // An output that exists but writes nowhere, as while a start is under way.
    static void FakeOpenOutput(COrvtsmuxer& m)
    {
        m.output.context.reset(avformat_alloc_context());
        m.output.open.store(true);
        gMuxRunningMask.fetch_or(1u << m.channel);
        m.stopFlag.store(0);
    }
    static void Close(COrvtsmuxer& m) { m.CloseStream(); }
    static s32 Create(COrvtsmuxer& m) { return m.CreateStream2(); }
    static s32 PushVideo(COrvtsmuxer& m, s64 pts, u8* data, s32 length, u8 keyframe = 1)
    {
        ST_VIDEO_FRAME_T frame = {};
        frame.keyframe = keyframe;
        frame.pts = pts;
        frame.length = length;
        frame.data = data;
        return m.PushVideoStream(&frame);
    }
    static s32 PushAudio(COrvtsmuxer& m, s64 pts, u8* data, s32 length)
    {
        ST_AUDIO_FRAME_T frame = {};
        frame.pts = pts;
        frame.length = length;
        frame.data = data;
        return m.PushAudioStream(&frame);
    }
    static void Timer(COrvtsmuxer& m) { m.DelayTaskFunc(-1, EV_TIMEOUT); }
    static bool ThreadStarted(const COrvtsmuxer& m) { return m.muxThreadJoinable; }
    static bool ThreadBusy(const COrvtsmuxer& m) { return m.muxThreadBusy.load(); }
    static void SetBusy(COrvtsmuxer& m, bool busy) { m.muxThreadBusy.store(busy); }
    static s32 Norm(const COrvtsmuxer& m) { return m.videoNorm; }
    static s32 PicSize(const COrvtsmuxer& m) { return m.picSizeCode; }
    static int Interrupt(COrvtsmuxer& m) { return MuxInterruptCallback(&m); }
    static const COrvChannelOutput& Output(const COrvtsmuxer& m) { return m.output; }
    static s32 RtspBasePort(COrvtsmuxer& m, const ST_STREAM_PROTOCOL_T& ports) { return m.RtspBasePort(ports); }
    // The record and the target of an output under way, as its creation sets them.
    static void SetActiveProtocol(COrvtsmuxer& m, s32 protocol)
    {
        m.activeProgram.PROTOCOL = protocol;
        g_MakeOutputTarget(m.activeProgram, m.channel, &m.output.target);
    }
    static void SetActiveProgram(COrvtsmuxer& m, const ST_PROGRAM_PARAM_T& p)
    {
        m.activeProgram = p;
        g_MakeOutputTarget(m.activeProgram, m.channel, &m.output.target);
    }

    // The muxer options of one more output creation.
    static AVDictionary* NextMuxerOptions(COrvtsmuxer& m)
    {
        m.output.MuxerOptions().reset();
        m.SetMuxerOptions();
        return m.output.MuxerOptions().get();
    }
    // The service metadata the output creation puts on a fresh context.
    static AVFormatContext* ProgramOf(COrvtsmuxer& m)
    {
        AVFormatContext* oc = avformat_alloc_context();
        m.CreateAVPrograme(oc);
        return oc;
    }
};
