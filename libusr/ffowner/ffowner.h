// Owners of FFmpeg's objects: one deleter per kind, each calling the
// library's own free function, for std::unique_ptr. Whoever holds an object
// of the library holds it through one of these, so the order in which a
// channel's output, its filters and its byte channels are released is the
// order of the owners' declarations, not of hand-written frees.
#ifndef LIBUSR_FFOWNER_FFOWNER_H
#define LIBUSR_FFOWNER_FFOWNER_H

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

// A buffer of av_malloc, until a library object takes it over.
struct OrvAvFree {
    void operator()(void* p) const { av_free(p); }
};

struct OrvDictionaryFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

struct OrvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

struct OrvFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

struct OrvCodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

struct OrvBsfFree {
    void operator()(AVBSFContext* f) const { av_bsf_free(&f); }
};

struct OrvSwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// A byte channel of avio_alloc_context over a buffer of av_malloc. The
// library may have replaced the buffer, so the context's own is freed.
struct OrvAvioFree {
    void operator()(AVIOContext* pb) const
    {
        if (pb != nullptr) {
            av_freep(&pb->buffer);
            avio_context_free(&pb);
        }
    }
};

// A byte channel the library opened (avio_open2): closing it closes its
// protocol too.
struct OrvOpenedAvioFree {
    void operator()(AVIOContext* pb) const { avio_close(pb); }
};

// A byte channel of avio_open_dyn_buf: the bytes it gathered are dropped.
struct OrvDynBufFree {
    void operator()(AVIOContext* pb) const
    {
        uint8_t* bytes = nullptr;
        avio_close_dyn_buf(pb, &bytes);
        av_free(bytes);
    }
};

// A muxer's context with its byte channel. A channel the library opened for
// the context (avio_open2) is closed with it; a custom one
// (AVFMT_FLAG_CUSTOM_IO) belongs to its own owner and is only let go. The
// trailer is its user's business: the deleter never writes.
struct OrvFormatContextFree {
    void operator()(AVFormatContext* s) const
    {
        if (s == nullptr) {
            return;
        }
        if (s->flags & AVFMT_FLAG_CUSTOM_IO) {
            s->pb = nullptr;
        } else {
            avio_closep(&s->pb);
        }
        avformat_free_context(s);
    }
};

using OrvBufferPtr = std::unique_ptr<uint8_t, OrvAvFree>;
using OrvDictionaryPtr = std::unique_ptr<AVDictionary, OrvDictionaryFree>;
using OrvPacketPtr = std::unique_ptr<AVPacket, OrvPacketFree>;
using OrvFramePtr = std::unique_ptr<AVFrame, OrvFrameFree>;
using OrvCodecContextPtr = std::unique_ptr<AVCodecContext, OrvCodecContextFree>;
using OrvBsfPtr = std::unique_ptr<AVBSFContext, OrvBsfFree>;
using OrvSwsPtr = std::unique_ptr<SwsContext, OrvSwsFree>;
using OrvAvioPtr = std::unique_ptr<AVIOContext, OrvAvioFree>;
using OrvOpenedAvioPtr = std::unique_ptr<AVIOContext, OrvOpenedAvioFree>;
using OrvDynBufPtr = std::unique_ptr<AVIOContext, OrvDynBufFree>;
using OrvFormatContextPtr = std::unique_ptr<AVFormatContext, OrvFormatContextFree>;

// Lends an owner's object to a library call that takes T** and may make,
// replace or free it (av_dict_set, avformat_write_header, av_bsf_alloc);
// what the call leaves there is owned again at the end of the expression:
//     av_dict_set(g_OutPtr(options), "key", "value", 0);
template <typename T, typename D>
class COrvOutPtr
{
public:
    explicit COrvOutPtr(std::unique_ptr<T, D>& owner) : owner(owner), raw(owner.release()) {}
    ~COrvOutPtr() { owner.reset(raw); }
    operator T**() { return &raw; }

    COrvOutPtr(const COrvOutPtr&) = delete;
    COrvOutPtr& operator=(const COrvOutPtr&) = delete;

private:
    std::unique_ptr<T, D>& owner;
    T* raw;
};

template <typename T, typename D>
COrvOutPtr<T, D> g_OutPtr(std::unique_ptr<T, D>& owner)
{
    return COrvOutPtr<T, D>(owner);
}

#endif
