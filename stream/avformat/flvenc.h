// The channel's RTMP payload: an FLV writer that also carries H.265.
//
// COrvFlvMux holds the writer's logic and talks to the outside through plain
// records and an output interface, so tests drive it over a byte vector;
// g_OrvFlvMuxer (at the end of flvenc.cpp) is the thin libavformat adapter the
// channel outputs open by the name "flv".
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Bits of the flvflags option.
enum {
    ORV_FLV_AAC_SEQ_HEADER_DETECT = 0x01,
    ORV_FLV_NO_SEQUENCE_END = 0x02,
    ORV_FLV_ADD_KEYFRAME_INDEX = 0x04,
    ORV_FLV_NO_METADATA = 0x08,
    ORV_FLV_NO_DURATION_FILESIZE = 0x10,
};

enum {
    ORV_FLV_TAG_AUDIO = 8,
    ORV_FLV_TAG_VIDEO = 9,
    ORV_FLV_TAG_SCRIPT = 18,
    ORV_FLV_CODECID_H264 = 7,
    ORV_FLV_CODECID_HEVC = 12,
};

// Where the FLV bytes go. Positions are absolute output offsets.
class IOrvFlvOutput
{
public:
    virtual ~IOrvFlvOutput() = default;
    virtual void Write(const uint8_t* data, size_t size) = 0;
    virtual int64_t Tell() = 0;
    // Moves the write position; negative when the output cannot go there.
    virtual int64_t Seek(int64_t position) = 0;
    virtual void Flush() {}
    // Data-type marker for the framework (sync point or boundary) at tsUs.
    virtual void Marker(int64_t /*tsUs*/, bool /*syncPoint*/) {}
    virtual void MarkNotSeekable() {}
    // The output's error state, 0 when fine.
    virtual int Error() { return 0; }
    // Reads written bytes back (the keyframe index moves the data behind
    // it); negative when the output cannot be read.
    virtual int ReadBack(int64_t /*position*/, uint8_t* /*data*/, int /*size*/) { return -1; }
    virtual void EndReadBack() {}
};

// What the writer needs of one output stream.
typedef struct ST_FLV_STREAM_DESC_T {
    AVMediaType codecType;
    AVCodecID codecId;
    uint32_t codecTag;  // the stream's codec tag (0: none)
    const char* codecName;
    int64_t bitRate;
    int width;
    int height;
    AVRational avgFrameRate;
    int sampleRate;
    int channels;
    int bitsPerCodedSample;
    int profile;
    const uint8_t* extradata;
    int extradataSize;
} ST_FLV_STREAM_DESC_T, *LPST_FLV_STREAM_DESC_T;

typedef std::vector<std::pair<std::string, std::string>> OrvFlvMetadata;

typedef struct ST_FLV_SETUP_T {
    std::vector<ST_FLV_STREAM_DESC_T> streams;
    OrvFlvMetadata metadata;  // the output's metadata, in order
    int64_t durationUs;       // the output's duration, 0 when unknown
    int flags;                // flvflags
    int strictCompliance;     // the output's strictness
    IOrvFlvOutput* output;
    void* logContext;  // handed to av_log, may be null
} ST_FLV_SETUP_T, *LPST_FLV_SETUP_T;

// One packet, time stamps in milliseconds.
typedef struct ST_FLV_PACKET_T {
    int streamIndex;
    const uint8_t* data;
    int size;
    int64_t pts;
    int64_t dts;
    int64_t duration;
    bool key;
    const uint8_t* newExtradata;  // codec configuration side data, or null
    int newExtradataSize;
    bool metadataUpdated;            // the output's metadata changed since the last packet
    const OrvFlvMetadata* metadata;  // the current metadata when it changed
} ST_FLV_PACKET_T, *LPST_FLV_PACKET_T;

struct FlvKeyframeEntry {
    int64_t position;
    double timestamp;
};

class COrvFlvMux
{
public:
    // Checks the streams and writes the file header, the metadata tag and
    // the sequence headers. 0 or a negative error.
    int WriteHeader(const ST_FLV_SETUP_T& setup);
    // The output's error state (0) or a negative error.
    int WritePacket(const ST_FLV_PACKET_T& pkt);
    int WriteTrailer();

    // The FLV codec id of a video codec, or -1.
    static int VideoTag(AVCodecID id);
    // The FLV codec id of an audio codec, or -1.
    static int AudioTag(AVCodecID id);

private:
    struct Stream {
        ST_FLV_STREAM_DESC_T desc;
        std::vector<uint8_t> extradata;  // owned copy of the configuration
        int tag = -1;                    // FLV codec id
        int64_t lastTs = -1;
        int64_t framesWritten = 0;
    };

    int CheckStreams();
    int AudioFlags(const Stream& st);
    void WriteMetadata(int64_t ts);
    void WriteCodecHeader(const Stream& st, int64_t ts);
    void WriteKeyframeIndex();
    void UpdateNumber(int64_t position, double value, const char* warning);
    void Emit(const std::vector<uint8_t>& bytes);

    ST_FLV_SETUP_T m_Setup;
    IOrvFlvOutput* m_Out = nullptr;
    std::vector<Stream> m_Streams;
    int m_Video = -1;
    int m_Audio = -1;
    int m_Data = -1;
    int m_Flags = 0;

    int m_Reserved = 0;  // StreamID of every tag
    int64_t m_DurationPos = -1;
    int64_t m_FilesizePos = -1;
    int64_t m_Duration = 0;
    int64_t m_Delay = INT64_MIN;
    int64_t m_DataStart = 0;
    double m_FrameRate = 0;

    int64_t m_DatasizePos = -1, m_Datasize = 0;
    int64_t m_VideosizePos = -1, m_Videosize = 0;
    int64_t m_AudiosizePos = -1, m_Audiosize = 0;
    int64_t m_LasttimestampPos = -1;
    double m_Lasttimestamp = 0;
    int64_t m_LastkeyframetimestampPos = -1;
    double m_Lastkeyframetimestamp = 0;
    int64_t m_LastkeyframelocationPos = -1, m_Lastkeyframelocation = 0;
    int64_t m_MetadataSizePos = -1;
    int64_t m_MetadataTotalSizePos = -1;
    int64_t m_MetadataTotalSize = 0;
    int64_t m_KeyframesPos = -1;
    int64_t m_KeyframeIndexSize = 0;
    int m_FrameIndex = 0;
    std::vector<FlvKeyframeEntry> m_Keyframes;
};

extern const AVOutputFormat g_OrvFlvMuxer;
