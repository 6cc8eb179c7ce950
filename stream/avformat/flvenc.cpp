// FLV writer of the RTMP output, with H.265 under codec id 12.
#include "flvenc.h"

#include "ffowner.h"
#include "isomconfig.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Pairs a library codec id with the number FLV uses for that codec; VideoTag and AudioTag look the
// number up and CheckStreams stores it in the stream's tag.
struct ST_FLV_TAG_T {
    AVCodecID id;
    int tag;
};

// Searched front to back, so the first matching id wins; VP6 and VP6F both give 4. Any id not
// listed makes VideoTag return -1, which CheckStreams rejects with ENOSYS.
const ST_FLV_TAG_T g_FlvVideoTags[] = {
    {AV_CODEC_ID_FLV1, 2},
    {AV_CODEC_ID_H263, 8},
    {AV_CODEC_ID_MPEG4, 9},
    {AV_CODEC_ID_FLASHSV, 3},
    {AV_CODEC_ID_FLASHSV2, 6},
    {AV_CODEC_ID_VP6F, 4},
    {AV_CODEC_ID_VP6, 4},
    {AV_CODEC_ID_VP6A, 5},
    {AV_CODEC_ID_H264, ORV_FLV_CODECID_H264},
    {AV_CODEC_ID_HEVC, ORV_FLV_CODECID_HEVC},
};

// These numbers only become st.tag and the metadata's audiocodecid; the flag byte of each audio
// tag is built separately by AudioFlags. Both PCM_U8 and PCM_S16BE map to 0.
const ST_FLV_TAG_T g_FlvAudioTags[] = {
    {AV_CODEC_ID_MP3, 2},       {AV_CODEC_ID_PCM_U8, 0}, {AV_CODEC_ID_PCM_S16BE, 0},  {AV_CODEC_ID_PCM_S16LE, 3},
    {AV_CODEC_ID_ADPCM_SWF, 1}, {AV_CODEC_ID_AAC, 10},   {AV_CODEC_ID_NELLYMOSER, 6}, {AV_CODEC_ID_PCM_MULAW, 8},
    {AV_CODEC_ID_PCM_ALAW, 7},  {AV_CODEC_ID_SPEEX, 11},
};

// Frame types go in the high nibble of a video tag's flag byte, for example H.264 key frame 0x10 |
// 7 = 0x17. The HAS bits are the file header's TypeFlags, the AMF values are type markers, and
// FLV_MAX_TAG_DATA is 2^24, the first size a 24-bit DataSize cannot hold.
enum {
    FLV_FRAME_KEY = 0x10,
    FLV_FRAME_INTER = 0x20,
    FLV_HEADER_FLAG_HASVIDEO = 0x01,
    FLV_HEADER_FLAG_HASAUDIO = 0x04,
    AMF_NUMBER = 0x00,
    AMF_BOOL = 0x01,
    AMF_STRING = 0x02,
    AMF_OBJECT = 0x03,
    AMF_MIXEDARRAY = 0x08,
    AMF_OBJECT_END = 0x09,
    AMF_STRICT_ARRAY = 0x0A,
    FLV_MAX_TAG_DATA = 1 << 24,
};

// A rate's position in this list is its samplingFrequencyIndex in a synthesised
// AudioSpecificConfig: 48000 is index 3 and 44100 is index 4. A rate not listed gets index 15 in
// WriteCodecHeader.
const int g_AacSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

// Keys the writer puts in onMetaData itself: the output's entries of the
// same name are left out.
const char* const g_ReservedMetadataKeys[] = {
    "width",           "height",   "videodatarate", "framerate",    "videocodecid", "audiodatarate", "audiosamplerate",
    "audiosamplesize", "stereo",   "audiocodecid",  "duration",     "onMetaData",   "datasize",      "lasttimestamp",
    "totalframes",     "hasAudio", "hasVideo",      "hasCuePoints", "hasMetadata",  "hasKeyframes",
};

// Every Put helper appends to the end of the vector, big-endian, keeping only the low bits that
// fit. 0x1234 through PutU8 stores 0x34.
void PutU8(std::vector<uint8_t>& b, unsigned v)
{
    b.push_back((uint8_t)v);
}

void PutBe16(std::vector<uint8_t>& b, unsigned v)
{
    PutU8(b, v >> 8);
    PutU8(b, v);
}

// 0x123456 is appended as 12 34 56; any bits above the 24th are dropped.
void PutBe24(std::vector<uint8_t>& b, unsigned v)
{
    PutU8(b, v >> 16);
    PutBe16(b, v & 0xFFFF);
}

void PutBe32(std::vector<uint8_t>& b, uint32_t v)
{
    PutBe16(b, v >> 16);
    PutBe16(b, v & 0xFFFF);
}

// Overwrites bytes already in the vector, so at + 2 must be below its size. Fields whose value
// depends on bytes written after them, such as DataSize, are reserved as zero and patched here.
void PatchBe24(std::vector<uint8_t>& b, size_t at, unsigned v)
{
    b[at] = (uint8_t)(v >> 16);
    b[at + 1] = (uint8_t)(v >> 8);
    b[at + 2] = (uint8_t)v;
}

// The high byte goes first, then the low 24 bits through PatchBe24.
void PatchBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = (uint8_t)(v >> 24);
    PatchBe24(b, at + 1, v & 0xFFFFFF);
}

// Timestamp (lower 24 bits) and TimestampExtended (bits 24..30).
void PutTimestamp(std::vector<uint8_t>& b, int64_t ts)
{
    // ts 0x01234567 ms is written 23 45 67 01. Bit 31 and above are lost, so tag times wrap after
    // about 24.8 days.
    PutBe24(b, (unsigned)(ts & 0xFFFFFF));
    PutU8(b, (unsigned)((ts >> 24) & 0x7F));
}

// An AMF key has no type marker, only a 16-bit length and the bytes. The empty key writes 00 00,
// which together with AMF_OBJECT_END closes an object or mixed array.
void PutAmfKey(std::vector<uint8_t>& b, const char* key)
{
    size_t len = strlen(key);
    PutBe16(b, (unsigned)len);
    b.insert(b.end(), key, key + len);
}

void PutAmfString(std::vector<uint8_t>& b, const char* text)
{
    // The string marker 0x02 followed by the same length and bytes form as a key.
    PutU8(b, AMF_STRING);
    PutAmfKey(b, text);
}

// Always 9 bytes: the marker, then the IEEE 754 bits high word first, so 1.0 becomes 00 3F F0 00
// 00 00 00 00 00. UpdateNumber depends on that fixed size to overwrite a number in place.
void PutAmfDouble(std::vector<uint8_t>& b, double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof(bits));
    PutU8(b, AMF_NUMBER);
    PutBe32(b, (uint32_t)(bits >> 32));
    PutBe32(b, (uint32_t)bits);
}

// Two bytes: the marker, then 0 or 1.
void PutAmfBool(std::vector<uint8_t>& b, bool v)
{
    PutU8(b, AMF_BOOL);
    PutU8(b, v ? 1 : 0);
}

// Codecs whose configuration travels in its own tag with packet type 0. WriteCodecHeader writes
// nothing for any other codec, and WritePacket adds that tag only for these.
bool IsSequenceHeaderCodec(AVCodecID id)
{
    return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_HEVC;
}

bool IsNalCodec(AVCodecID id)
{
    return id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_HEVC;
}

}  // namespace

// Linear search of the video table; -1 for an unknown codec.
int COrvFlvMux::VideoTag(AVCodecID id)
{
    for (const ST_FLV_TAG_T& t : g_FlvVideoTags) {
        if (t.id == id) {
            return t.tag;
        }
    }
    return -1;
}

int COrvFlvMux::AudioTag(AVCodecID id)
{
    for (const ST_FLV_TAG_T& t : g_FlvAudioTags) {
        if (t.id == id) {
            return t.tag;
        }
    }
    return -1;
}

// Writes the whole vector in one call and returns nothing. Write errors only show up through
// m_Out->Error(), which WritePacket returns at its end.
void COrvFlvMux::Emit(const std::vector<uint8_t>& bytes)
{
    m_Out->Write(bytes.data(), bytes.size());
}

// Returns the audio tag's flag byte or a negative error. CheckStreams uses it only to validate;
// WritePacket and the AAC sequence header use the byte itself. Bits: format in the high nibble,
// rate in 0x0C, 16-bit in 0x02, stereo in 0x01.
int COrvFlvMux::AudioFlags(const Stream& st)
{
    const ST_FLV_STREAM_DESC_T& d = st.desc;
    void* log = m_Setup.logContext;
    if (d.codecId == AV_CODEC_ID_AAC) {
        // AAC always claims 44 kHz, 16-bit, stereo: readers take the real
        // values from the AudioSpecificConfig.
        return 0xA0 | 0x0C | 0x02 | 0x01;
    }
    if (d.codecId == AV_CODEC_ID_SPEEX) {
        if (d.sampleRate != 16000) {
            av_log(log, AV_LOG_ERROR, "FLV only supports wideband (16kHz) Speex audio\n");
            return AVERROR(EINVAL);
        }
        if (d.channels != 1) {
            av_log(log, AV_LOG_ERROR, "FLV only supports mono Speex audio\n");
            return AVERROR(EINVAL);
        }
        return 0xB0 | 0x04 | 0x02;
    }
    // The 16-bit bit comes from the coded sample size and is added again below by most codecs
    // regardless.
    int flags = (d.bitsPerCodedSample == 16) ? 0x02 : 0x00;
    // Sets the rate bits. MP3 at 48000 stereo with 16-bit samples ends as 0x02 | 0x0C | 0x01 |
    // 0x20 | 0x02 = 0x2F. 48000 is accepted only for MP3.
    switch (d.sampleRate) {
    case 48000:
        if (d.codecId != AV_CODEC_ID_MP3) {
            goto bad_rate;
        }
        flags |= 0x0C;
        break;
    case 44100:
        flags |= 0x0C;
        break;
    case 22050:
        flags |= 0x08;
        break;
    case 11025:
        flags |= 0x04;
        break;
    // These rates pass with rate bits 0 for every codec except MP3, which falls through to the
    // error.
    case 16000:
    case 8000:
    case 5512:
        if (d.codecId != AV_CODEC_ID_MP3) {
            break;
        }
        goto bad_rate;
    default:
        goto bad_rate;
    }
    if (d.channels > 1) {
        flags |= 0x01;
    }
    // Adds the format nibble. MULAW and ALAW assign instead of OR, dropping the rate and stereo
    // bits: ALAW at 8000 gives 0x72.
    switch (d.codecId) {
    case AV_CODEC_ID_MP3:
        flags |= 0x20 | 0x02;
        break;
    case AV_CODEC_ID_PCM_U8:
        flags |= 0x00;
        break;
    case AV_CODEC_ID_PCM_S16BE:
        flags |= 0x00 | 0x02;
        break;
    case AV_CODEC_ID_PCM_S16LE:
        flags |= 0x30 | 0x02;
        break;
    case AV_CODEC_ID_ADPCM_SWF:
        flags |= 0x10 | 0x02;
        break;
    // Nellymoser has its own format numbers per rate: 0x50 at 8000, 0x40 at 16000, and 0x60 at any
    // other accepted rate.
    case AV_CODEC_ID_NELLYMOSER:
        if (d.sampleRate == 8000) {
            flags |= 0x50 | 0x02;
        } else if (d.sampleRate == 16000) {
            flags |= 0x40 | 0x02;
        } else {
            flags |= 0x60 | 0x02;
        }
        break;
    case AV_CODEC_ID_PCM_MULAW:
        flags = 0x80 | 0x02;
        break;
    case AV_CODEC_ID_PCM_ALAW:
        flags = 0x70 | 0x02;
        break;
    // Without a codec id the stream's raw codec tag is used as the format nibble, so tag 5 gives
    // 0x50.
    case AV_CODEC_ID_NONE:
        flags |= (int)(d.codecTag << 4);
        break;
    default:
        av_log(log, AV_LOG_ERROR, "Audio codec '%s' not compatible with FLV\n", d.codecName ? d.codecName : "unknown");
        return AVERROR(EINVAL);
    }
    return flags;

// Reached only from the rate switch, which runs after AAC and Speex have already returned.
bad_rate:
    av_log(log, AV_LOG_ERROR, "FLV does not support sample rate %d, choose from (44100, 22050, 11025)\n", d.sampleRate);
    return AVERROR(EINVAL);
}

// Assigns m_Video, m_Audio and m_Data and each stream's tag, rejecting what FLV cannot carry. It
// depends on WriteHeader having reset the three indexes to -1. A second video or audio stream is
// an error, while a later data or subtitle stream simply replaces m_Data.
int COrvFlvMux::CheckStreams()
{
    void* log = m_Setup.logContext;
    for (size_t i = 0; i < m_Streams.size(); i++) {
        Stream& st = m_Streams[i];
        const ST_FLV_STREAM_DESC_T& d = st.desc;
        const char* name = d.codecName ? d.codecName : "unknown";
        switch (d.codecType) {
        case AVMEDIA_TYPE_VIDEO:
            // Taken before the duplicate check, and only when both parts are nonzero; otherwise
            // m_FrameRate keeps its earlier value.
            if (d.avgFrameRate.num && d.avgFrameRate.den) {
                m_FrameRate = av_q2d(d.avgFrameRate);
            }
            if (m_Video >= 0) {
                av_log(log, AV_LOG_ERROR, "at most one video stream is supported in flv\n");
                return AVERROR(EINVAL);
            }
            m_Video = (int)i;
            st.tag = VideoTag(d.codecId);
            if (st.tag < 0) {
                av_log(log, AV_LOG_ERROR, "%s codec %s not compatible with flv\n", "Video", name);
                return AVERROR(ENOSYS);
            }
            if (d.codecId == AV_CODEC_ID_MPEG4 || d.codecId == AV_CODEC_ID_H263) {
                av_log(log, AV_LOG_ERROR, "Codec %s is not supported in the official FLV specification,\n", name);
                // A compliance level below normal (for example -1) lets MPEG4 and H.263 through
                // after the log line.
                if (m_Setup.strictCompliance >= FF_COMPLIANCE_NORMAL) {
                    av_log(log, AV_LOG_ERROR, "use vstrict=-1 / -strict -1 to use it anyway.\n");
                    return AVERROR(EINVAL);
                }
            } else if (d.codecId == AV_CODEC_ID_VP6) {
                av_log(log, AV_LOG_WARNING, "Muxing VP6 in flv will produce flipped video on playback.\n");
            }
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (m_Audio >= 0) {
                av_log(log, AV_LOG_ERROR, "at most one audio stream is supported in flv\n");
                return AVERROR(EINVAL);
            }
            m_Audio = (int)i;
            // The tag must be set first. Only the sign of AudioFlags matters here; its byte is
            // computed again for every packet.
            st.tag = AudioTag(d.codecId);
            if (AudioFlags(st) < 0) {
                av_log(log, AV_LOG_ERROR, "%s codec %s not compatible with flv\n", "Audio", name);
                return AVERROR(ENOSYS);
            }
            if (d.codecId == AV_CODEC_ID_PCM_S16BE) {
                av_log(log, AV_LOG_WARNING,
                       "16-bit big-endian audio in flv is valid but most likely unplayable "
                       "(hardware dependent); use s16le\n");
            }
            break;
        case AVMEDIA_TYPE_DATA:
            if (d.codecId != AV_CODEC_ID_TEXT && d.codecId != AV_CODEC_ID_NONE) {
                av_log(log, AV_LOG_ERROR, "%s codec %s not compatible with flv\n", "Data", name);
                return AVERROR(ENOSYS);
            }
            m_Data = (int)i;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (d.codecId != AV_CODEC_ID_TEXT) {
                av_log(log, AV_LOG_ERROR, "Subtitle codec '%s' for stream %d is not compatible with FLV\n", name,
                       (int)i);
                return AVERROR_INVALIDDATA;
            }
            m_Data = (int)i;
            break;
        default:
            av_log(log, AV_LOG_ERROR, "Codec type '%s' for stream %d is not compatible with FLV\n",
                   av_get_media_type_string(d.codecType) ? av_get_media_type_string(d.codecType) : "unknown", (int)i);
            return AVERROR(EINVAL);
        }
        // -1 means no packet yet; WritePacket raises it to the largest dts it sees, and the
        // trailer uses it as the sequence-end time.
        st.lastTs = -1;
    }
    return 0;
}

// Copies the setup, and each stream's extradata into a vector it owns, then clears the
// descriptor's pointer so later code reads only st.extradata and the caller's buffers need not
// outlive this call. After the stream checks it writes the file header, onMetaData and the
// sequence headers, and records where the media data begins.
int COrvFlvMux::WriteHeader(const ST_FLV_SETUP_T& setup)
{
    m_Setup = setup;
    m_Out = setup.output;
    m_Flags = setup.flags;
    m_Streams.clear();
    m_Video = m_Audio = m_Data = -1;
    for (const ST_FLV_STREAM_DESC_T& d : setup.streams) {
        Stream st;
        st.desc = d;
        if (d.extradata && d.extradataSize > 0) {
            st.extradata.assign(d.extradata, d.extradata + d.extradataSize);
        }
        st.desc.extradata = nullptr;
        st.desc.extradataSize = 0;
        m_Streams.push_back(std::move(st));
    }
    int ret = CheckStreams();
    if (ret < 0) {
        return ret;
    }
    // INT64_MIN marks that no packet has been seen; the first packet's dts replaces it.
    m_Delay = INT64_MIN;

    std::vector<uint8_t> b;
    // A 9-byte file header plus a 4-byte zero PreviousTagSize0. With audio and video TypeFlags is
    // 0x05, and DataOffset 9 is that header's own length.
    b.insert(b.end(), {'F', 'L', 'V'}); /* Signature */
    PutU8(b, 1);                        /* Version */
    PutU8(b, (m_Audio >= 0 ? FLV_HEADER_FLAG_HASAUDIO : 0) +
                 (m_Video >= 0 ? FLV_HEADER_FLAG_HASVIDEO : 0)); /* TypeFlags */
    PutBe32(b, 9);                                               /* DataOffset */
    PutBe32(b, 0);                                               /* PreviousTagSize0 */
    // Any stream whose codec tag is 5 adds an empty 11-byte audio tag here and sets m_Reserved to
    // 5, which WritePacket then writes as the StreamID of every media tag.
    for (const Stream& st : m_Streams) {
        if (st.desc.codecTag == 5) {
            PutU8(b, 8);    /* TagType: audio */
            PutBe24(b, 0);  /* DataSize */
            PutBe24(b, 0);  /* Timestamp */
            PutBe32(b, 0);  /* TimestampExtended, StreamID */
            PutBe32(b, 11); /* PreviousTagSize */
            m_Reserved = 5;
        }
    }
    Emit(b);

    // Without metadata no onMetaData tag is written, and the output is marked not seekable.
    if (m_Flags & ORV_FLV_NO_METADATA) {
        m_Out->MarkNotSeekable();
    } else {
        WriteMetadata(0);
    }
    for (const Stream& st : m_Streams) {
        WriteCodecHeader(st, 0);
    }
    // WriteTrailer subtracts this from the file size to get datasize.
    m_DataStart = m_Out->Tell();
    return 0;
}

// Builds the onMetaData script tag in one vector and emits it. Every number patched later has its
// absolute position kept as the output position at the start plus its offset in the vector,
// pointing at the 9-byte AMF number that UpdateNumber overwrites. The ECMA count and DataSize are
// patched into the vector before it is emitted.
void COrvFlvMux::WriteMetadata(int64_t ts)
{
    const int64_t base = m_Out->Tell();
    std::vector<uint8_t> b;
    uint32_t count = 0;
    PutU8(b, ORV_FLV_TAG_SCRIPT); /* TagType */
    // Always 1: DataSize follows the 1-byte tag type.
    const size_t sizeAt = b.size();
    PutBe24(b, 0);                         /* DataSize, patched below */
    PutBe24(b, (unsigned)(ts & 0xFFFFFF)); /* Timestamp */
    PutBe32(b, 0);                         /* TimestampExtended, StreamID */

    PutAmfString(b, "onMetaData");
    PutU8(b, AMF_MIXEDARRAY);
    const size_t countAt = b.size();
    PutBe32(b, 0); /* ECMA array length, patched below */

    if (!(m_Flags & ORV_FLV_NO_DURATION_FILESIZE)) {
        PutAmfKey(b, "duration");
        m_DurationPos = base + (int64_t)b.size();
        // The integer division keeps whole seconds: 2500000 µs is written as 2. WriteTrailer
        // overwrites this number with the measured duration.
        PutAmfDouble(b, (double)(m_Setup.durationUs / 1000000));
        count++;
    }
    if (m_Video >= 0) {
        const ST_FLV_STREAM_DESC_T& v = m_Streams[m_Video].desc;
        PutAmfKey(b, "width");
        PutAmfDouble(b, v.width);
        PutAmfKey(b, "height");
        PutAmfDouble(b, v.height);
        PutAmfKey(b, "videodatarate");
        // Bits per second divided by 1024, so 2048000 becomes 2000.
        PutAmfDouble(b, v.bitRate / 1024.0);
        count += 3;
        if (m_FrameRate != 0.0) {
            PutAmfKey(b, "framerate");
            PutAmfDouble(b, m_FrameRate);
            count++;
        }
        PutAmfKey(b, "videocodecid");
        PutAmfDouble(b, m_Streams[m_Video].tag);
        count++;
    }
    if (m_Audio >= 0) {
        const ST_FLV_STREAM_DESC_T& a = m_Streams[m_Audio].desc;
        PutAmfKey(b, "audiodatarate");
        PutAmfDouble(b, a.bitRate / 1024.0);
        PutAmfKey(b, "audiosamplerate");
        PutAmfDouble(b, a.sampleRate);
        PutAmfKey(b, "audiosamplesize");
        // 8 only for unsigned 8-bit PCM, 16 for every other codec.
        PutAmfDouble(b, a.codecId == AV_CODEC_ID_PCM_U8 ? 8 : 16);
        PutAmfKey(b, "stereo");
        PutAmfBool(b, a.channels == 2);
        PutAmfKey(b, "audiocodecid");
        PutAmfDouble(b, m_Streams[m_Audio].tag);
        count += 5;
    }
    if (m_Data >= 0) {
        PutAmfKey(b, "datastream");
        PutAmfDouble(b, 0.0);
        count++;
    }
    // Caller metadata becomes string values in its own order; keys on the reserved list are logged
    // and skipped so the writer's own entries are not duplicated.
    for (const auto& entry : m_Setup.metadata) {
        bool reserved = false;
        for (const char* key : g_ReservedMetadataKeys) {
            if (entry.first == key) {
                reserved = true;
                break;
            }
        }
        if (reserved) {
            av_log(m_Setup.logContext, AV_LOG_DEBUG, "Ignoring metadata for %s\n", entry.first.c_str());
            continue;
        }
        PutAmfKey(b, entry.first.c_str());
        PutAmfString(b, entry.second.c_str());
        count++;
    }
    if (!(m_Flags & ORV_FLV_NO_DURATION_FILESIZE)) {
        PutAmfKey(b, "filesize");
        m_FilesizePos = base + (int64_t)b.size();
        PutAmfDouble(b, 0.0);
        count++;
    }
    // Writes five booleans and six zero numbers whose positions are kept, then opens the
    // "keyframes" object without filling it. That object's content is inserted later by
    // WriteKeyframeIndex at m_KeyframesPos, directly before the array end written below. 12 counts
    // the five booleans, the six numbers and "keyframes".
    if (m_Flags & ORV_FLV_ADD_KEYFRAME_INDEX) {
        m_FrameIndex = 0;
        m_KeyframeIndexSize = 0;
        PutAmfKey(b, "hasVideo");
        PutAmfBool(b, m_Video >= 0);
        PutAmfKey(b, "hasKeyframes");
        PutAmfBool(b, true);
        PutAmfKey(b, "hasAudio");
        PutAmfBool(b, m_Audio >= 0);
        PutAmfKey(b, "hasMetadata");
        PutAmfBool(b, true);
        PutAmfKey(b, "canSeekToEnd");
        PutAmfBool(b, true);
        struct {
            const char* key;
            int64_t* pos;
        } numbers[] = {
            {"datasize", &m_DatasizePos},
            {"videosize", &m_VideosizePos},
            {"audiosize", &m_AudiosizePos},
            {"lasttimestamp", &m_LasttimestampPos},
            {"lastkeyframetimestamp", &m_LastkeyframetimestampPos},
            {"lastkeyframelocation", &m_LastkeyframelocationPos},
        };
        for (auto& n : numbers) {
            PutAmfKey(b, n.key);
            *n.pos = base + (int64_t)b.size();
            PutAmfDouble(b, 0.0);
        }
        m_Datasize = m_Videosize = m_Audiosize = 0;
        m_Lasttimestamp = m_Lastkeyframetimestamp = 0;
        m_Lastkeyframelocation = 0;
        PutAmfKey(b, "keyframes");
        PutU8(b, AMF_OBJECT);
        m_KeyframesPos = base + (int64_t)b.size();
        count += 12;
    }
    // The empty key followed by 0x09 ends the mixed array.
    PutAmfKey(b, ""); /* object end */
    PutU8(b, AMF_OBJECT_END);

    m_MetadataSizePos = base + (int64_t)sizeAt;
    // DataSize excludes the 11-byte tag header. Since sizeAt is 1, this is b.size() - 11: a
    // 211-byte vector holds a 200-byte body.
    m_MetadataTotalSize = (int64_t)b.size() - (int64_t)sizeAt - 10;
    PatchBe32(b, countAt, count);
    PatchBe24(b, sizeAt, (unsigned)m_MetadataTotalSize);
    // Points at PreviousTagSize, which WriteKeyframeIndex enlarges together with DataSize.
    m_MetadataTotalSizePos = base + (int64_t)b.size();
    PutBe32(b, (uint32_t)(m_MetadataTotalSize + 11)); /* PreviousTagSize */
    Emit(b);
}

// Writes one configuration tag with packet type 0, at time 0 from WriteHeader and at the packet's
// dts before each packet from WritePacket. The codec's flag byte and packet type come first, then
// the configuration, and DataSize and PreviousTagSize are filled from the final length.
void COrvFlvMux::WriteCodecHeader(const Stream& st, int64_t ts)
{
    const ST_FLV_STREAM_DESC_T& d = st.desc;
    if (!IsSequenceHeaderCodec(d.codecId)) {
        return;
    }
    std::vector<uint8_t> b;
    PutU8(b, d.codecType == AVMEDIA_TYPE_VIDEO ? ORV_FLV_TAG_VIDEO : ORV_FLV_TAG_AUDIO); /* TagType */
    PutBe24(b, 0);                                                                       /* DataSize, patched below */
    PutTimestamp(b, ts); /* Timestamp, TimestampExtended */
    // The StreamID is always 0 here, whereas media tags use m_Reserved.
    PutBe24(b, 0);       /* StreamID */
    const size_t dataAt = b.size();
    if (d.codecId == AV_CODEC_ID_AAC) {
        PutU8(b, (unsigned)AudioFlags(st)); /* SoundFormat .. SoundType */
        PutU8(b, 0);                        /* AACPacketType: sequence header */
        // Synthesised only when no extradata exists and aac_seq_header_detect is set; otherwise
        // the extradata is copied as is, and with none the tag carries just the two header bytes.
        if (st.extradata.empty() && (m_Flags & ORV_FLV_AAC_SEQ_HEADER_DETECT)) {
            // Synthesised AudioSpecificConfig; a stream without a known
            // profile is taken as AAC LC, what the encoders make.
            int objectType = (d.profile >= 0) ? d.profile + 1 : 2;
            int rateIndex = 15;
            for (int i = 0; i < (int)(sizeof(g_AacSampleRates) / sizeof(g_AacSampleRates[0])); i++) {
                if (g_AacSampleRates[i] == d.sampleRate) {
                    rateIndex = i;
                    break;
                }
            }
            // Eight channels map to channel configuration 7; any other count is used as it is,
            // masked to 4 bits.
            int channelConfig = (d.channels == 8) ? 7 : d.channels;
            // For LC (2) at 44100 (index 4) in stereo, asc0 = 2 << 3 | 4 >> 1 = 0x12 and asc1 = 0
            // << 7 | 2 << 3 = 0x10, which are logged as "12 10".
            uint8_t asc0 = (uint8_t)((objectType & 0x1F) << 3 | (rateIndex & 0x0F) >> 1); /* audioObjectType, */
            uint8_t asc1 =
                (uint8_t)((rateIndex & 1) << 7 |
                          (channelConfig & 0x0F) << 3); /* samplingFrequencyIndex, channelConfiguration, 3 zero bits */
            PutU8(b, asc0);
            PutU8(b, asc1);
            av_log(m_Setup.logContext, AV_LOG_WARNING, "AAC sequence header: %02x %02x.\n", asc0, asc1);
        } else {
            b.insert(b.end(), st.extradata.begin(), st.extradata.end());
        }
    } else {
        // Always marked as a key frame: 0x17 for H.264 and 0x1C for HEVC.
        PutU8(b, (unsigned)(st.tag | FLV_FRAME_KEY)); /* FrameType, CodecID */
        PutU8(b, 0);                                  /* AVCPacketType: sequence header */
        PutBe24(b, 0);                                /* CompositionTime */
        // The stored extradata is rewritten as an hvcC or avcC record by the helpers; with no
        // extradata the tag holds only the 5-byte prefix.
        if (!st.extradata.empty()) {
            if (d.codecId == AV_CODEC_ID_HEVC) {
                g_WriteHvcC(b, st.extradata.data(), (int)st.extradata.size());
            } else {
                g_WriteAvcC(b, st.extradata.data(), (int)st.extradata.size());
            }
        }
    }
    // Counts everything after the 11-byte header; offset 1 is DataSize, and PreviousTagSize is
    // DataSize plus 11.
    const size_t dataSize = b.size() - dataAt;
    PatchBe24(b, 1, (unsigned)dataSize);
    PutBe32(b, (uint32_t)(dataSize + 11)); /* PreviousTagSize */
    Emit(b);
}

// The steps run in a fixed order: validate the stream index, refresh and write the sequence
// header, enforce DTS order, write any metadata update, mark the sink, choose the flag byte,
// convert the payload, check its size, then build, emit and count the tag. Returns the byte sink's
// error state, which is 0 when every write worked.
int COrvFlvMux::WritePacket(const ST_FLV_PACKET_T& pkt)
{
    void* log = m_Setup.logContext;
    if (pkt.streamIndex < 0 || pkt.streamIndex >= (int)m_Streams.size()) {
        return AVERROR(EINVAL);
    }
    Stream& st = m_Streams[pkt.streamIndex];
    const ST_FLV_STREAM_DESC_T& d = st.desc;

    if (d.codecType == AVMEDIA_TYPE_AUDIO && pkt.size == 0) {
        av_log(log, AV_LOG_WARNING, "Empty audio Packet\n");
        return AVERROR(EINVAL);
    }
    // headerSize is the number of bytes between the tag header and the payload: 1 flag byte, 2 for
    // VP6 and AAC with their extra byte, and 5 for the NAL codecs.
    int headerSize = 1;
    if (d.codecId == AV_CODEC_ID_VP6F || d.codecId == AV_CODEC_ID_VP6 || d.codecId == AV_CODEC_ID_VP6A ||
        d.codecId == AV_CODEC_ID_AAC) {
        headerSize = 2;
    } else if (IsNalCodec(d.codecId)) {
        headerSize = 5;
    }

    if (IsSequenceHeaderCodec(d.codecId)) {
        // The stored configuration is replaced only when new side data differs in length or
        // content from what is held.
        if (pkt.newExtradata && pkt.newExtradataSize > 0 &&
            ((size_t)pkt.newExtradataSize != st.extradata.size() ||
             memcmp(pkt.newExtradata, st.extradata.data(), pkt.newExtradataSize) != 0)) {
            st.extradata.assign(pkt.newExtradata, pkt.newExtradata + pkt.newExtradataSize);
        }
        // every frame of these codecs goes after its sequence header, so a
        // player that joins the RTMP stream at any frame can decode
        WriteCodecHeader(st, pkt.dts);
    }

    // m_Delay is minus the first dts. With a first dts of 40, m_Delay is -40, and any later dts
    // below 40 is refused.
    if (m_Delay == INT64_MIN) {
        m_Delay = -pkt.dts;
    }
    if (pkt.dts < -m_Delay) {
        av_log(log, AV_LOG_WARNING, "Packets are not in the proper order with respect to DTS\n");
        return AVERROR(EINVAL);
    }
    // Tag times are the raw dts in milliseconds, because the adapter sets a 1/1000 time base.
    // m_Delay is not subtracted here, so a first dts of 40 gives a tag time of 40.
    const int64_t ts = pkt.dts;

    // Only the metadata tag is rewritten, at this packet's time, so onMetaData then appears again
    // inside the stream.
    if (pkt.metadataUpdated && !(m_Flags & ORV_FLV_NO_METADATA)) {
        if (pkt.metadata) {
            m_Setup.metadata = *pkt.metadata;
        }
        WriteMetadata(ts);
    }
    // Key video frames are sync points; key audio packets count only when there is no video
    // stream.
    bool sync = pkt.key && (d.codecType == AVMEDIA_TYPE_VIDEO || m_Video < 0);
    // The marker takes microseconds: ts 40 ms becomes 40000.
    m_Out->Marker(av_rescale(ts, 1000, 1), sync);

    int tagType;
    int flags = 0;
    switch (d.codecType) {
    case AVMEDIA_TYPE_VIDEO:
        tagType = ORV_FLV_TAG_VIDEO;
        // An H.264 inter frame gives 0x27 and a key frame 0x17.
        flags = st.tag | (pkt.key ? FLV_FRAME_KEY : FLV_FRAME_INTER);
        break;
    case AVMEDIA_TYPE_AUDIO:
        tagType = ORV_FLV_TAG_AUDIO;
        flags = AudioFlags(st);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA:
        tagType = ORV_FLV_TAG_SCRIPT;
        break;
    default:
        return AVERROR(EINVAL);
    }

    const uint8_t* data = pkt.data;
    int size = pkt.size;
    std::vector<uint8_t> converted;
    // A first extradata byte of 1 is the avcC/hvcC version, meaning packets are already
    // length-prefixed. Any other first byte means start-code packets, which are converted into a
    // local buffer whose length replaces size, so DataSize matches what is written. With empty
    // extradata no conversion is done.
    if (IsNalCodec(d.codecId) && !st.extradata.empty() && st.extradata[0] != 1) {
        g_AnnexBToLengthPrefixed(converted, pkt.data, pkt.size);
        data = converted.data();
        size = (int)converted.size();
    } else if (d.codecId == AV_CODEC_ID_AAC && pkt.size > 2 && (AV_RB16(pkt.data) & 0xFFF0) == 0xFFF0) {
        if (st.framesWritten == 0) {
            av_log(log, AV_LOG_ERROR,
                   "Malformed AAC bitstream detected: use the audio bitstream filter 'aac_adtstoasc' to fix it "
                   "('-bsf:a aac_adtstoasc' option with ffmpeg)\n");
            return AVERROR_INVALIDDATA;
        }
        av_log(log, AV_LOG_WARNING, "aac bitstream error\n");
    }
    // A gap of more than 160 ms since the last packet. The first packet sees lastTs -1, so any
    // first ts above 159 also warns.
    if (d.codecId == AV_CODEC_ID_SPEEX && ts - st.lastTs > 160) {
        av_log(log, AV_LOG_WARNING,
               "Warning: Speex stream has more than 8 frames per packet. Adobe Flash Player cannot handle this!\n");
    }
    if (st.lastTs < ts) {
        st.lastTs = ts;
    }
    // For example, a 16777211-byte NAL payload plus its 5-byte prefix reaches 2^24 and is refused.
    if ((int64_t)size + headerSize >= FLV_MAX_TAG_DATA) {
        av_log(log, AV_LOG_ERROR, "Too large packet with size %u >= %u\n", (unsigned)size + headerSize,
               (unsigned)FLV_MAX_TAG_DATA);
        return AVERROR(EINVAL);
    }

    // The file offset where this tag begins, later used in the keyframe index.
    const int64_t tagPos = m_Out->Tell();
    std::vector<uint8_t> b;
    b.reserve(size + 32);
    PutU8(b, (unsigned)tagType);               /* TagType */
    PutBe24(b, (unsigned)(size + headerSize)); /* DataSize */
    PutTimestamp(b, ts);                       /* Timestamp, TimestampExtended */
    PutBe24(b, (unsigned)m_Reserved);          /* StreamID */

    // DataSize is recomputed from the bytes actually written, because the text form differs from
    // pkt.size and headerSize does not apply to script tags.
    if (tagType == ORV_FLV_TAG_SCRIPT) {
        const size_t dataAt = b.size();
        if (d.codecId == AV_CODEC_ID_TEXT) {
            PutAmfString(b, "onTextData");
            PutU8(b, AMF_MIXEDARRAY);
            PutBe32(b, 2);
            PutAmfKey(b, "type");
            PutAmfString(b, "Text");
            PutAmfKey(b, "text");
            // The text stops at the first NUL or at pkt.size, whichever comes first.
            std::string text(reinterpret_cast<const char*>(pkt.data),
                             strnlen(reinterpret_cast<const char*>(pkt.data), pkt.size));
            PutAmfString(b, text.c_str());
            PutAmfKey(b, "");
            PutU8(b, AMF_OBJECT_END);
        } else {
            b.insert(b.end(), data, data + size);
        }
        const size_t dataSize = b.size() - dataAt;
        PatchBe24(b, 1, (unsigned)dataSize);
        PutBe32(b, (uint32_t)(dataSize + 11)); /* PreviousTagSize */
    } else {
        PutU8(b, (unsigned)flags); /* FrameType/CodecID or SoundFormat.. */
        if (d.codecId == AV_CODEC_ID_VP6) {
            PutU8(b, 0);
        } else if (d.codecId == AV_CODEC_ID_VP6F || d.codecId == AV_CODEC_ID_VP6A) {
            if (!st.extradata.empty()) {
                PutU8(b, st.extradata[0]);
            } else {
                // The adjustment byte holds the padding up to a multiple of 16: width 1270 needs
                // 10 and height 720 needs 0, giving 0xA0.
                PutU8(b, (unsigned)((((16 - d.width % 16) % 16) << 4) | ((16 - d.height % 16) % 16)));
            }
        } else if (d.codecId == AV_CODEC_ID_AAC) {
            PutU8(b, 1); /* AACPacketType: raw */
        } else if (IsNalCodec(d.codecId)) {
            PutU8(b, 1);                                            /* AVCPacketType: NAL units */
            // pts - dts kept to 24 bits; a value of -40 is stored as 0xFFFFD8.
            PutBe24(b, (unsigned)((pkt.pts - pkt.dts) & 0xFFFFFF)); /* CompositionTime */
        }
        b.insert(b.end(), data, data + size);
        // PreviousTagSize is DataSize plus the 11-byte tag header.
        PutBe32(b, (uint32_t)(size + headerSize + 11)); /* PreviousTagSize */
        // End time in ms measured from the first dts: with m_Delay -40, pts 1000 and duration 40
        // give 1000. The largest seen becomes the trailer's duration. Script tags do not count.
        m_Duration = std::max(m_Duration, pkt.pts + m_Delay + pkt.duration);
    }
    Emit(b);
    st.framesWritten++;

    if (m_Flags & ORV_FLV_ADD_KEYFRAME_INDEX) {
        switch (d.codecType) {
        case AVMEDIA_TYPE_VIDEO:
            // Counts the whole tag, header and PreviousTagSize included.
            m_Videosize += (int64_t)b.size();
            // Derived from the frame count and frame rate, not from the dts: frame 50 at 25 fps is
            // 2.0 s.
            m_Lasttimestamp = m_FrameRate != 0.0 ? m_FrameIndex / m_FrameRate : 0.0;
            if (pkt.key) {
                m_Lastkeyframetimestamp = m_Lasttimestamp;
                m_Lastkeyframelocation = tagPos;
                m_Keyframes.push_back({tagPos, m_Lasttimestamp});
            }
            m_FrameIndex++;
            break;
        case AVMEDIA_TYPE_AUDIO:
            m_Audiosize += (int64_t)b.size();
            break;
        default:
            av_log(log, AV_LOG_WARNING, "par->codec_type is type = [%d]\n", d.codecType);
            break;
        }
    }
    return m_Out->Error();
}

// Seeks to a recorded position and overwrites the 9-byte AMF number there, leaving the output
// after it, so callers must seek back. A negative position is skipped; a failed seek logs the
// optional warning and writes nothing.
void COrvFlvMux::UpdateNumber(int64_t position, double value, const char* warning)
{
    if (position < 0) {
        return;
    }
    if (m_Out->Seek(position) < 0) {
        if (warning) {
            av_log(m_Setup.logContext, AV_LOG_WARNING, "%s", warning);
        }
        return;
    }
    std::vector<uint8_t> b;
    PutAmfDouble(b, value);
    Emit(b);
}

// The index goes into the metadata tag, so every byte after the "keyframes"
// marker moves forward by its size, the last block first.
void COrvFlvMux::WriteKeyframeIndex()
{
    const int64_t cur = m_Out->Tell();
    // Each key frame adds two 9-byte numbers (18 bytes). The fixed 35 bytes are "filepositions"
    // (15 bytes) with a marker and count (5), "times" (7) with a marker and count (5), and the
    // object end (3).
    m_KeyframeIndexSize = 18 * (int64_t)m_Keyframes.size() + 35;
    UpdateNumber(m_VideosizePos, (double)m_Videosize, nullptr);
    UpdateNumber(m_AudiosizePos, (double)m_Audiosize, nullptr);
    UpdateNumber(m_LasttimestampPos, m_Lasttimestamp, nullptr);
    UpdateNumber(m_LastkeyframetimestampPos, m_Lastkeyframetimestamp, nullptr);
    // Everything after the metadata tag moves forward by the index size, so the stored offset is
    // shifted too.
    UpdateNumber(m_LastkeyframelocationPos, (double)(m_Lastkeyframelocation + m_KeyframeIndexSize), nullptr);

    std::vector<uint8_t> b;
    // DataSize and PreviousTagSize of the metadata tag both grow by the inserted bytes.
    if (m_Out->Seek(m_MetadataSizePos) >= 0) {
        PutBe24(b, (unsigned)(m_MetadataTotalSize + m_KeyframeIndexSize));
        Emit(b);
    }
    b.clear();
    if (m_Out->Seek(m_MetadataTotalSizePos) >= 0) {
        PutBe32(b, (uint32_t)(m_MetadataTotalSize + 11 + m_KeyframeIndexSize));
        Emit(b);
    }
    m_Out->Seek(cur);
    m_Out->Flush();

    // Copies in chunks of the index size, last chunk first. Each destination then begins at or
    // after the end of its source, so no chunk still to be read is overwritten.
    std::vector<uint8_t> block((size_t)m_KeyframeIndexSize);
    int64_t end = cur;
    bool readable = true;
    while (end > m_KeyframesPos) {
        int64_t start = std::max(m_KeyframesPos, end - m_KeyframeIndexSize);
        int n = (int)(end - start);
        // ReadBack reads through a second handle opened on the output's URL. If that cannot be
        // done, the index is dropped and the position is restored; the size fields already patched
        // above are left as they are.
        if (m_Out->ReadBack(start, block.data(), n) != n) {
            readable = false;
            break;
        }
        m_Out->Seek(start + m_KeyframeIndexSize);
        m_Out->Write(block.data(), (size_t)n);
        end = start;
    }
    m_Out->EndReadBack();
    if (!readable) {
        av_log(m_Setup.logContext, AV_LOG_ERROR,
               "Unable to re-open %s output file for the second pass (add_keyframe_index)\n", "flv");
        m_Keyframes.clear();
        m_Out->Seek(cur);
        return;
    }

    b.clear();
    PutAmfKey(b, "filepositions");
    PutU8(b, AMF_STRICT_ARRAY);
    PutBe32(b, (uint32_t)m_Keyframes.size());
    for (const FlvKeyframeEntry& e : m_Keyframes) {
        // Every recorded tag offset moves by the inserted size.
        PutAmfDouble(b, (double)(e.position + m_KeyframeIndexSize));
    }
    PutAmfKey(b, "times");
    PutU8(b, AMF_STRICT_ARRAY);
    PutBe32(b, (uint32_t)m_Keyframes.size());
    for (const FlvKeyframeEntry& e : m_Keyframes) {
        PutAmfDouble(b, e.timestamp);
    }
    PutAmfKey(b, "");
    PutU8(b, AMF_OBJECT_END);
    // Fills the gap opened at m_KeyframesPos. This block's own end closes "keyframes", and the
    // moved original end that follows still closes onMetaData.
    m_Out->Seek(m_KeyframesPos);
    Emit(b);
    m_Keyframes.clear();
    // Leaves the output at the old end plus the inserted bytes, which is where the trailer
    // continues.
    m_Out->Seek(cur + m_KeyframeIndexSize);
}

// The keyframe index goes first because it moves data. The end-of-sequence tags follow, then the
// file size is measured and datasize, duration and filesize are patched, and finally the output is
// left at its end.
int COrvFlvMux::WriteTrailer()
{
    // Without an output WriteHeader never ran, so there is nothing to finish.
    if (!m_Out) {
        return 0;
    }
    if (m_Flags & ORV_FLV_ADD_KEYFRAME_INDEX) {
        WriteKeyframeIndex();
    }
    if (m_Flags & ORV_FLV_NO_SEQUENCE_END) {
        av_log(m_Setup.logContext, AV_LOG_DEBUG, "FLV no sequence end mode open\n");
    } else {
        for (const Stream& st : m_Streams) {
            if (st.desc.codecType != AVMEDIA_TYPE_VIDEO || !IsNalCodec(st.desc.codecId)) {
                continue;
            }
            std::vector<uint8_t> b;
            PutU8(b, ORV_FLV_TAG_VIDEO);                    /* TagType */
            // DataSize 5 is the flag byte, packet type 2 and composition time, so PreviousTagSize
            // is 11 + 5 = 16. The tag uses the stream's last dts.
            PutBe24(b, 5);                                  /* DataSize */
            PutTimestamp(b, st.lastTs);                     /* Timestamp, TimestampExtended */
            PutBe24(b, 0);                                  /* StreamID */
            PutU8(b, FLV_FRAME_KEY | ORV_FLV_CODECID_H264); /* FrameType, CodecID */
            PutU8(b, 2);                                    /* AVCPacketType: end of sequence */
            PutBe24(b, 0);                                  /* CompositionTime */
            PutBe32(b, 16);                                 /* PreviousTagSize */
            Emit(b);
        }
    }
    const int64_t fileSize = m_Out->Tell();
    if (m_Flags & ORV_FLV_ADD_KEYFRAME_INDEX) {
        // The bytes from the end of the sequence headers to the end of the file.
        m_Datasize = fileSize - m_DataStart;
        UpdateNumber(m_DatasizePos, (double)m_Datasize, nullptr);
    }
    if (!(m_Flags & ORV_FLV_NO_METADATA) && !(m_Flags & ORV_FLV_NO_DURATION_FILESIZE)) {
        // m_Duration is in ms, so 2500 is written as 2.5 seconds.
        UpdateNumber(m_DurationPos, m_Duration / 1000.0, "Failed to update header with correct duration.\n");
        UpdateNumber(m_FilesizePos, (double)fileSize, "Failed to update header with correct filesize.\n");
    }
    // Later writes to the sink append after the last tag.
    m_Out->Seek(fileSize);
    return 0;
}

// ------------------------------------------------------------- adapter --

#if LIBAVFORMAT_VERSION_MAJOR == 59

// The codec tag tables the framework checks stream tags against; its record
// of a tag is {codec id, tag}, which it declares but does not publish.
struct AVCodecTag {
    // The layout must match the framework's own record, which reads these tables as {id, tag}
    // pairs up to an AV_CODEC_ID_NONE entry.
    enum AVCodecID id;
    unsigned int tag;
};

namespace {

// The same numbers as the writer's tables, ending with AV_CODEC_ID_NONE as the framework requires.
const AVCodecTag g_FlvVideoCodecTags[] = {
    {AV_CODEC_ID_FLV1, 2},     {AV_CODEC_ID_H263, 8},  {AV_CODEC_ID_MPEG4, 9}, {AV_CODEC_ID_FLASHSV, 3},
    {AV_CODEC_ID_FLASHSV2, 6}, {AV_CODEC_ID_VP6F, 4},  {AV_CODEC_ID_VP6, 4},   {AV_CODEC_ID_VP6A, 5},
    {AV_CODEC_ID_H264, 7},     {AV_CODEC_ID_HEVC, 12}, {AV_CODEC_ID_NONE, 0},
};

const AVCodecTag g_FlvAudioCodecTags[] = {
    {AV_CODEC_ID_MP3, 2},       {AV_CODEC_ID_PCM_U8, 0}, {AV_CODEC_ID_PCM_S16BE, 0},  {AV_CODEC_ID_PCM_S16LE, 3},
    {AV_CODEC_ID_ADPCM_SWF, 1}, {AV_CODEC_ID_AAC, 10},   {AV_CODEC_ID_NELLYMOSER, 6}, {AV_CODEC_ID_PCM_MULAW, 8},
    {AV_CODEC_ID_PCM_ALAW, 7},  {AV_CODEC_ID_SPEEX, 11}, {AV_CODEC_ID_NONE, 0},
};

// A null-terminated list of tables, checked against the stream codec tags.
const AVCodecTag* const g_FlvCodecTags[] = {g_FlvVideoCodecTags, g_FlvAudioCodecTags, nullptr};

// Private state of one "flv" output: the option first, as the option table
// addresses it, then the writer.
struct FlvMuxContext {
    // The option system locates options through an AVClass pointer at the start of the private
    // data, so this field must remain first.
    const AVClass* avClass;
    // Set through the "flvflags" option; the constants below are its named values.
    int flags;
    // Both objects are created in FlvWriteHeader and deleted by FlvRelease, which nulls them, so
    // releasing from both the trailer and deinit deletes each only once.
    COrvFlvMux* muxer;
    IOrvFlvOutput* output;
};

#define FLV_OFFSET(x) offsetof(FlvMuxContext, x)
#define FLV_E AV_OPT_FLAG_ENCODING_PARAM
// Every constant shares the unit "flvflags", so values such as no_metadata+add_keyframe_index
// combine into one mask.
const AVOption g_FlvOptions[] = {
    {"flvflags",
     "FLV muxer flags",
     FLV_OFFSET(flags),
     AV_OPT_TYPE_FLAGS,
     {.i64 = 0},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {"aac_seq_header_detect",
     "Put AAC sequence header based on stream data",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_FLV_AAC_SEQ_HEADER_DETECT},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {"no_sequence_end",
     "disable sequence end for FLV",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_FLV_NO_SEQUENCE_END},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {"no_metadata",
     "disable metadata for FLV",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_FLV_NO_METADATA},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {"no_duration_filesize",
     "disable duration and filesize zero value metadata for FLV",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_FLV_NO_DURATION_FILESIZE},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {"add_keyframe_index",
     "Add keyframe index metadata",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_FLV_ADD_KEYFRAME_INDEX},
     INT_MIN,
     INT_MAX,
     FLV_E,
     "flvflags"},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The option table and name used for this output's private data.
AVClass MakeFlvClass()
{
    AVClass c = {};
    c.class_name = "flv muxer";
    c.item_name = av_default_item_name;
    c.option = g_FlvOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

const AVClass g_FlvClass = MakeFlvClass();

// The writer's output over the context's byte sink.
class CFlvAvioOutput : public IOrvFlvOutput
{
public:
    // Only holds the format context; every call goes to its current byte sink.
    explicit CFlvAvioOutput(AVFormatContext* s) : m_Ctx(s) {}
    // Closes any read-back handle still open.
    ~CFlvAvioOutput() override { EndReadBack(); }

    void Write(const uint8_t* data, size_t size) override { avio_write(m_Ctx->pb, data, (int)size); }
    int64_t Tell() override { return avio_tell(m_Ctx->pb); }
    int64_t Seek(int64_t position) override { return avio_seek(m_Ctx->pb, position, SEEK_SET); }
    void Flush() override { avio_flush(m_Ctx->pb); }
    void Marker(int64_t tsUs, bool syncPoint) override
    {
        avio_write_marker(m_Ctx->pb, tsUs, syncPoint ? AVIO_DATA_MARKER_SYNC_POINT : AVIO_DATA_MARKER_BOUNDARY_POINT);
    }
    // Setting seekable to 0 marks the sink as one that cannot seek.
    void MarkNotSeekable() override { m_Ctx->pb->seekable = 0; }
    int Error() override { return m_Ctx->pb->error; }
    // Opens a read-only handle on the same URL at the first call and reuses it for later chunks
    // until EndReadBack. Returns the number of bytes read, or a negative value when it cannot
    // open, seek or read.
    int ReadBack(int64_t position, uint8_t* data, int size) override
    {
        if (!m_Reader && avio_open2(g_OutPtr(m_Reader), m_Ctx->url, AVIO_FLAG_READ, nullptr, nullptr) < 0) {
            return -1;
        }
        if (avio_seek(m_Reader.get(), position, SEEK_SET) < 0) {
            return -1;
        }
        return avio_read(m_Reader.get(), data, size);
    }
    void EndReadBack() override { m_Reader.reset(); }

private:
    AVFormatContext* m_Ctx;
    OrvOpenedAvioPtr m_Reader;
};

// The metadata as the writer copies it, "creation_time" in its standard form.
OrvFlvMetadata CollectMetadata(AVFormatContext* s)
{
    OrvFlvMetadata out;
    const AVDictionaryEntry* e = av_dict_get(s->metadata, "creation_time", nullptr, 0);
    if (e) {
        int64_t us = 0;
        if (av_parse_time(&us, e->value, 0) < 0) {
            av_log(s, AV_LOG_WARNING, "Failed to parse creation_time %s\n", e->value);
        } else {
            time_t seconds = (time_t)(us / 1000000);
            struct tm tm;
            char text[64];
            if (gmtime_r(&seconds, &tm) && strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm)) {
                char full[96];
                snprintf(full, sizeof(full), "%s.%06dZ", text, (int)(us % 1000000));
                av_dict_set(&s->metadata, "creation_time", full, 0);
            }
        }
    }
    e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry.
    while ((e = av_dict_get(s->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        out.emplace_back(e->key, e->value);
    }
    return out;
}

// Deleting null is harmless, and the pointers are cleared, so repeated calls do nothing more.
void FlvRelease(FlvMuxContext* ctx)
{
    delete ctx->muxer;
    ctx->muxer = nullptr;
    delete ctx->output;
    ctx->output = nullptr;
}

// Creates the writer and its output, converts every stream's parameters into descriptors and sets
// its time base to milliseconds, then runs the writer's header. On any failure both objects are
// freed, so FlvWritePacket later refuses with EINVAL.
int FlvWriteHeader(AVFormatContext* s)
{
    FlvMuxContext* ctx = static_cast<FlvMuxContext*>(s->priv_data);
    ctx->muxer = new (std::nothrow) COrvFlvMux();
    ctx->output = new (std::nothrow) CFlvAvioOutput(s);
    if (!ctx->muxer || !ctx->output) {
        FlvRelease(ctx);
        return AVERROR(ENOMEM);
    }
    ST_FLV_SETUP_T setup;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVStream* st = s->streams[i];
        const AVCodecParameters* par = st->codecpar;
        ST_FLV_STREAM_DESC_T d = {};
        d.codecType = par->codec_type;
        d.codecId = par->codec_id;
        d.codecTag = par->codec_tag;
        d.codecName = avcodec_get_name(par->codec_id);
        d.bitRate = par->bit_rate;
        d.width = par->width;
        d.height = par->height;
        d.avgFrameRate = st->avg_frame_rate;
        d.sampleRate = par->sample_rate;
        d.channels = par->ch_layout.nb_channels;
        d.bitsPerCodedSample = par->bits_per_coded_sample;
        d.profile = par->profile;
        d.extradata = par->extradata;
        d.extradataSize = par->extradata_size;
        setup.streams.push_back(d);
        // FLV time stamps: milliseconds in 32 bits
        st->time_base = AVRational{1, 1000};
        st->pts_wrap_bits = 32;
    }
    setup.metadata = CollectMetadata(s);
    // A negative or unknown duration is written as 0.
    setup.durationUs = s->duration > 0 ? s->duration : 0;
    setup.flags = ctx->flags;
    setup.strictCompliance = s->strict_std_compliance;
    setup.output = ctx->output;
    setup.logContext = s;
    int ret = ctx->muxer->WriteHeader(setup);
    if (ret < 0) {
        FlvRelease(ctx);
    }
    return ret;
}

// Without a writer (a failed header, or one already finished by the trailer) the packet is
// refused. Side data carrying new extradata is passed on, and a metadata update is collected once,
// after which the event flag is cleared.
int FlvWritePacket(AVFormatContext* s, AVPacket* pkt)
{
    FlvMuxContext* ctx = static_cast<FlvMuxContext*>(s->priv_data);
    if (!ctx->muxer) {
        return AVERROR(EINVAL);
    }
    ST_FLV_PACKET_T p = {};
    p.streamIndex = pkt->stream_index;
    p.data = pkt->data;
    p.size = pkt->size;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (side && sideSize > 0) {
        p.newExtradata = side;
        p.newExtradataSize = (int)sideSize;
    }
    OrvFlvMetadata metadata;
    if (s->event_flags & AVFMT_EVENT_FLAG_METADATA_UPDATED) {
        metadata = CollectMetadata(s);
        p.metadataUpdated = true;
        // Points at a local that lives only for this call; WritePacket copies it before returning.
        p.metadata = &metadata;
        s->event_flags &= ~AVFMT_EVENT_FLAG_METADATA_UPDATED;
    }
    return ctx->muxer->WritePacket(p);
}

// Writes the trailer only when the writer and a byte sink both exist, always frees the writer, and
// returns 0 whatever happened.
int FlvWriteTrailer(AVFormatContext* s)
{
    FlvMuxContext* ctx = static_cast<FlvMuxContext*>(s->priv_data);
    if (ctx->muxer && s->pb) {
        ctx->muxer->WriteTrailer();
    }
    FlvRelease(ctx);
    return 0;
}

// An output freed without its trailer still frees the writer.
void FlvDeinit(AVFormatContext* s)
{
    FlvRelease(static_cast<FlvMuxContext*>(s->priv_data));
}

// The codec defaults apply when the caller picks none. AVFMT_GLOBALHEADER asks encoders for
// extradata, which becomes the sequence headers, and the codec tables let the framework check
// stream tags.
AVOutputFormat MakeFlvMuxer()
{
    AVOutputFormat f = {};
    f.name = "flv";
    f.long_name = "FLV (Flash Video)";
    f.mime_type = "video/x-flv";
    f.extensions = "flv";
    f.audio_codec = AV_CODEC_ID_ADPCM_SWF;
    f.video_codec = AV_CODEC_ID_FLV1;
    f.flags = AVFMT_GLOBALHEADER | AVFMT_VARIABLE_FPS | AVFMT_TS_NONSTRICT;
    f.codec_tag = g_FlvCodecTags;
    f.priv_class = &g_FlvClass;
    f.priv_data_size = sizeof(FlvMuxContext);
    f.write_header = FlvWriteHeader;
    f.write_packet = FlvWritePacket;
    f.write_trailer = FlvWriteTrailer;
    f.deinit = FlvDeinit;
    return f;
}

}  // namespace

// A single instance built at start-up from MakeFlvMuxer.
const AVOutputFormat g_OrvFlvMuxer = MakeFlvMuxer();

#else
#error "the own muxers are written against libavformat 59 (FFmpeg 5.1)"
#endif
