// The FLV writer's bytes: tags, sequence headers, refusals and trailer.
#include <gtest/gtest.h>

#include "flvtestutil.h"
#include "isomconfig.h"

namespace {

using namespace flvtest;

// std::vector<uint8_t> is used throughout for raw payloads, expected tag bodies and whole FLV
// files, so that comparisons with EXPECT_EQ show every byte.
typedef std::vector<uint8_t> Bytes;

// Parameter sets and the first key frame of an H.264 and an H.265 clip.
struct VideoFixture {
    // The extradata the demuxer reports for the clip's video stream. It is handed to the writer as
    // the stream's extradata and to g_WriteHvcC to build the expected sequence header.
    Bytes extradata;
    // The bytes of the first video packet read, still in the start-code form the transport stream
    // carries. It stays empty if the clip could not be made or opened.
    Bytes keyFrame;
};

// Encodes a 0.2 s clip with the given encoder, which is 5 frames at the 25 fps MakeClip uses. It
// reads the whole file but keeps only the first video packet and the extradata seen with it. On
// any failure the fixture comes back empty, which the tests catch with ASSERT_FALSE on keyFrame
// before using it.
VideoFixture LoadVideo(const char* encoder)
{
    VideoFixture f;
    std::string dir = MakeTempDir("orv-flv");
    std::string ts = dir + "/clip.ts";
    if (!MakeClip(ts, encoder, 0.2)) {
        return f;
    }
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, ts.c_str(), nullptr, nullptr) == 0) {
        // Probes the streams so that codecpar is filled in before it is copied below.
        avformat_find_stream_info(in, nullptr);
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(in, pkt) >= 0) {
            const AVCodecParameters* par = in->streams[pkt->stream_index]->codecpar;
            // Only the first video packet is kept. Later packets are still read and unreferenced,
            // so the loop drains the file and frees every packet.
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && f.keyFrame.empty()) {
                f.extradata.assign(par->extradata, par->extradata + par->extradata_size);
                f.keyFrame.assign(pkt->data, pkt->data + pkt->size);
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&in);
    }
    (void)system(("rm -rf " + dir).c_str());
    return f;
}

class FlvMuxTest : public ::testing::Test
{
protected:
    // Both clips are encoded once for the whole suite and shared by every test. TearDownTestSuite
    // frees them.
    static void SetUpTestSuite()
    {
        s_H264 = new VideoFixture(LoadVideo("libx264"));
        s_Hevc = new VideoFixture(LoadVideo("libx265"));
    }
    static void TearDownTestSuite()
    {
        delete s_H264;
        delete s_Hevc;
    }

    // Builds a 320x240, 25 fps video description. extradata points into the fixture's vector, so
    // the fixture must outlive the mux that reads it. A null fixture leaves no extradata, as in
    // the header-refusal and RefusedPackets tests.
    static ST_FLV_STREAM_DESC_T Video(AVCodecID id, const VideoFixture* f)
    {
        ST_FLV_STREAM_DESC_T d = {};
        d.codecType = AVMEDIA_TYPE_VIDEO;
        d.codecId = id;
        d.width = 320;
        d.height = 240;
        d.avgFrameRate = AVRational{25, 1};
        d.bitRate = 1000000;
        if (f) {
            d.extradata = f->extradata.data();
            d.extradataSize = (int)f->extradata.size();
        }
        return d;
    }

    static ST_FLV_STREAM_DESC_T Aac()
    {
        ST_FLV_STREAM_DESC_T d = {};
        d.codecType = AVMEDIA_TYPE_AUDIO;
        d.codecId = AV_CODEC_ID_AAC;
        d.sampleRate = 48000;
        d.channels = 2;
        d.bitRate = 48000;
        d.profile = 1;  // AAC LC
        return d;
    }

    // Fills a setup for the shared m_Mux and returns WriteHeader's code, 0 on success. The setup
    // keeps only the address of out, so out must stay alive for the later WritePacket and
    // WriteTrailer calls.
    int Start(std::vector<ST_FLV_STREAM_DESC_T> streams, int flags, CVectorOutput& out, OrvFlvMetadata metadata = {})
    {
        ST_FLV_SETUP_T setup;
        setup.streams = std::move(streams);
        setup.metadata = std::move(metadata);
        setup.durationUs = 0;
        setup.flags = flags;
        setup.strictCompliance = 0;
        setup.output = &out;
        setup.logContext = nullptr;
        return m_Mux.WriteHeader(setup);
    }

    // The packet borrows data's buffer, so the vector must live until WritePacket returns. A
    // temporary written inside the call lives until the end of that full expression.
    static ST_FLV_PACKET_T Packet(int stream, const Bytes& data, int64_t dts, int64_t pts, bool key)
    {
        ST_FLV_PACKET_T p = {};
        p.streamIndex = stream;
        p.data = data.data();
        p.size = (int)data.size();
        p.dts = dts;
        p.pts = pts;
        p.key = key;
        return p;
    }

    // Parses everything written so far. Broken framing fails the test through EXPECT_TRUE, yet the
    // tags read before the break are still returned.
    static std::vector<FlvTag> Tags(const CVectorOutput& out)
    {
        std::vector<FlvTag> tags;
        EXPECT_TRUE(ParseFlv(out.m_Bytes, tags));
        return tags;
    }

    static VideoFixture* s_H264;
    static VideoFixture* s_Hevc;
    COrvFlvMux m_Mux;
};

VideoFixture* FlvMuxTest::s_H264;
VideoFixture* FlvMuxTest::s_Hevc;

TEST_F(FlvMuxTest, HevcFileHeaderSequenceHeaderAndKeyFrame)
{
    ASSERT_FALSE(s_Hevc->keyFrame.empty());
    CVectorOutput out;
    ASSERT_EQ(0, Start({Video(AV_CODEC_ID_HEVC, s_Hevc), Aac()}, ORV_FLV_AAC_SEQ_HEADER_DETECT, out));
    // The 13 bytes that ParseFlv skips before the first tag.
    const Bytes header = {0x46, 0x4C, 0x56, 0x01, 0x05, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(header, Bytes(out.m_Bytes.begin(), out.m_Bytes.begin() + 13));

    // DTS 40 and PTS 80: the tag timestamp is the DTS, and the 40 ms difference shows up as the
    // composition time in the frame's prefix.
    ASSERT_EQ(0, m_Mux.WritePacket(Packet(0, s_Hevc->keyFrame, 40, 80, true)));
    std::vector<FlvTag> tags = Tags(out);
    ASSERT_EQ(5u, tags.size());  // metadata, 2 header-time sequence headers, sequence header, frame
    EXPECT_EQ(18, tags[0].type);

    Bytes hvcc;
    ASSERT_EQ(0, g_WriteHvcC(hvcc, s_Hevc->extradata.data(), (int)s_Hevc->extradata.size()));
    // Expected sequence header: the same first byte as the frame tag, packet type 0, a zero 24-bit
    // composition time, then the hvcC record built from the same extradata.
    Bytes seq = {0x1C, 0x00, 0x00, 0x00, 0x00};
    seq.insert(seq.end(), hvcc.begin(), hvcc.end());
    EXPECT_EQ(9, tags[3].type);
    // The sequence header sent with the first packet takes that packet's DTS, not 0.
    EXPECT_EQ(40u, tags[3].timestamp);
    EXPECT_EQ(seq, tags[3].data);

    // 0x28 is 40, which is PTS 80 minus DTS 40. The NAL units follow with 4-byte length prefixes
    // in place of start codes.
    Bytes frame = {0x1C, 0x01, 0x00, 0x00, 0x28};
    g_AnnexBToLengthPrefixed(frame, s_Hevc->keyFrame.data(), (int)s_Hevc->keyFrame.size());
    EXPECT_EQ(9, tags[4].type);
    EXPECT_EQ(40u, tags[4].timestamp);
    EXPECT_EQ(frame, tags[4].data);
}

TEST_F(FlvMuxTest, InterFrameFlags)
{
    // Only the first byte is compared. Its high nibble must differ from the key-frame bytes 0x17
    // and 0x1C seen in the other tests, while its low nibble stays the codec id that AnnexBFromFlv
    // matches.
    const struct {
        AVCodecID id;
        VideoFixture* fixture;
        uint8_t flags;
    } cases[] = {{AV_CODEC_ID_H264, s_H264, 0x27}, {AV_CODEC_ID_HEVC, s_Hevc, 0x2C}};
    for (const auto& c : cases) {
        // A fresh mux and output per case, since each case writes its own header.
        COrvFlvMux mux;
        CVectorOutput out;
        ST_FLV_SETUP_T setup;
        setup.streams = {Video(c.id, c.fixture)};
        setup.durationUs = 0;
        setup.flags = 0;
        setup.strictCompliance = 0;
        setup.output = &out;
        setup.logContext = nullptr;
        ASSERT_EQ(0, mux.WriteHeader(setup));
        // A single start-code NAL unit sent as a non-key packet. Only the flag byte of the
        // resulting tag is checked.
        Bytes slice = {0, 0, 0, 1, 0x02, 0x01, 0xAA};
        ASSERT_EQ(0, mux.WritePacket(Packet(0, slice, 0, 0, false)));
        std::vector<FlvTag> tags = Tags(out);
        ASSERT_FALSE(tags.empty());
        EXPECT_EQ(c.flags, tags.back().data[0]);
    }
}

TEST_F(FlvMuxTest, AacSequenceHeaderDetectedThenFromSideData)
{
    CVectorOutput out;
    // The AAC description has no extradata, so with the detect flag the header ends with a
    // sequence header made from the description alone. It is tag 1, after the metadata.
    ASSERT_EQ(0, Start({Aac()}, ORV_FLV_AAC_SEQ_HEADER_DETECT, out));
    std::vector<FlvTag> tags = Tags(out);
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(Bytes({0xAF, 0x00, 0x11, 0x90}), tags[1].data);

    Bytes frame = {0x21, 0x10, 0x04};
    ST_FLV_PACKET_T p = Packet(0, frame, 0, 0, true);
    const uint8_t config[] = {0x12, 0x10};
    // Extradata carried on the packet replaces the configuration. Tag 2 carries exactly these two
    // bytes, ahead of this packet's frame in tag 3.
    p.newExtradata = config;
    p.newExtradataSize = 2;
    ASSERT_EQ(0, m_Mux.WritePacket(p));
    // The next packet, at 21, gets the new configuration repeated ahead of it as tag 4 with its
    // own timestamp, then its frame as tag 5. That makes six tags in all.
    ASSERT_EQ(0, m_Mux.WritePacket(Packet(0, frame, 21, 21, true)));
    tags = Tags(out);
    ASSERT_EQ(6u, tags.size());
    EXPECT_EQ(Bytes({0xAF, 0x00, 0x12, 0x10}), tags[2].data);
    EXPECT_EQ(Bytes({0xAF, 0x01, 0x21, 0x10, 0x04}), tags[3].data);
    EXPECT_EQ(Bytes({0xAF, 0x00, 0x12, 0x10}), tags[4].data);
    EXPECT_EQ(21u, tags[4].timestamp);
}

TEST_F(FlvMuxTest, RefusedPackets)
{
    CVectorOutput out;
    // Video without extradata and flags 0, so no AAC sequence header is detected at header time.
    ASSERT_EQ(0, Start({Video(AV_CODEC_ID_H264, nullptr), Aac()}, 0, out));
    Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21};
    // The adts payload is refused as invalid data, and an empty payload as an invalid argument.
    EXPECT_EQ(AVERROR_INVALIDDATA, m_Mux.WritePacket(Packet(1, adts, 0, 0, true)));
    EXPECT_EQ(AVERROR(EINVAL), m_Mux.WritePacket(Packet(1, Bytes(), 0, 0, true)));

    Bytes slice = {0, 0, 0, 1, 0x65, 0x88};
    // A key frame at DTS 100 is accepted even though no video extradata was given.
    ASSERT_EQ(0, m_Mux.WritePacket(Packet(0, slice, 100, 100, true)));
    size_t before = out.m_Bytes.size();
    // the first packet (the refused ADTS frame, DTS 0) fixed the start
    EXPECT_EQ(AVERROR(EINVAL), m_Mux.WritePacket(Packet(0, slice, -40, -40, false)));
    // only the sequence header that precedes the check is out
    std::vector<FlvTag> tags = Tags(out);
    EXPECT_EQ(0x00, tags.back().data[1]);
    EXPECT_GT(out.m_Bytes.size(), before);

    // The limit falls where the payload plus the 5-byte video prefix reaches 16777215, the largest
    // value of the 24-bit size field that ParseFlv reads. One byte more is refused with EINVAL.
    Bytes huge(16777211, 0x00);
    EXPECT_EQ(AVERROR(EINVAL), m_Mux.WritePacket(Packet(0, huge, 200, 200, true)));
    Bytes fits(16777210, 0x00);
    EXPECT_EQ(0, m_Mux.WritePacket(Packet(0, fits, 240, 240, true)));
}

TEST_F(FlvMuxTest, HeaderRefusesWhatFlvCannotCarry)
{
    const struct {
        std::vector<ST_FLV_STREAM_DESC_T> streams;
        int error;
    } cases[] = {
        {{Video(AV_CODEC_ID_H264, nullptr), Video(AV_CODEC_ID_HEVC, nullptr)}, AVERROR(EINVAL)},
        {{Aac(), Aac()}, AVERROR(EINVAL)},
        {{Video(AV_CODEC_ID_VP9, nullptr)}, AVERROR(ENOSYS)},
        {{Video(AV_CODEC_ID_MPEG4, nullptr)}, AVERROR(EINVAL)},
    };
    // Each case must fail at WriteHeader with its exact code. VP9 gets ENOSYS while MPEG-4 gets
    // EINVAL, and a second stream of the same kind gets EINVAL.
    for (const auto& c : cases) {
        COrvFlvMux mux;
        CVectorOutput out;
        EXPECT_EQ(c.error, Start(c.streams, 0, out));
        (void)mux;
    }
    // MP3 at 32 kHz must be refused with ENOSYS. The rest of the AAC description is kept.
    ST_FLV_STREAM_DESC_T odd = Aac();
    odd.codecId = AV_CODEC_ID_MP3;
    odd.sampleRate = 32000;
    CVectorOutput out;
    COrvFlvMux mux;
    ST_FLV_SETUP_T setup;
    setup.streams = {odd};
    setup.durationUs = 0;
    setup.flags = 0;
    setup.strictCompliance = 0;
    setup.output = &out;
    setup.logContext = nullptr;
    EXPECT_EQ(AVERROR(ENOSYS), mux.WriteHeader(setup));
}

// On the RTMP endpoint nothing can be patched afterwards: the stream just
// ends with the end-of-sequence tag.
TEST_F(FlvMuxTest, TrailerOnNonSeekableOutput)
{
    // With false, Seek refuses anything but the current end and ReadBack fails, as on an RTMP
    // stream.
    CVectorOutput out(false);
    ASSERT_EQ(0, Start({Video(AV_CODEC_ID_HEVC, s_Hevc)}, 0, out));
    ASSERT_EQ(0, m_Mux.WritePacket(Packet(0, s_Hevc->keyFrame, 0x1234, 0x1234, true)));
    size_t before = out.m_Bytes.size();
    ASSERT_EQ(0, m_Mux.WriteTrailer());
    // Tag type 9, a 5-byte payload, timestamp 0x001234 from the last packet's DTS, stream id 0,
    // the five payload bytes, then PreviousTagSize 0x10, which is 5 + 11.
    const Bytes eos = {0x09, 0x00, 0x00, 0x05, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00,
                       0x00, 0x17, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    EXPECT_EQ(eos, Bytes(out.m_Bytes.begin() + before, out.m_Bytes.end()));
}

bool Contains(const Bytes& hay, const Bytes& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Builds a metadata key as it appears in the tag: a 16-bit big-endian length, then the characters.
// For example, "title" gives 00 05 followed by the five letters.
Bytes AmfKey(const std::string& key)
{
    Bytes b(2 + key.size());
    b[0] = (uint8_t)(key.size() >> 8);
    b[1] = (uint8_t)key.size();
    std::copy(key.begin(), key.end(), b.begin() + 2);
    return b;
}

TEST_F(FlvMuxTest, MetadataCopiesUserKeysButNotReservedOnes)
{
    CVectorOutput out;
    // Two user keys: title must be copied, while the user's "99" for duration must not appear.
    ASSERT_EQ(0, Start({Aac()}, 0, out, {{"title", "x"}, {"duration", "99"}}));
    // The trailer is written first, so the metadata checked is the final one.
    m_Mux.WriteTrailer();
    std::vector<FlvTag> tags = Tags(out);
    ASSERT_FALSE(tags.empty());
    Bytes title = AmfKey("title");
    // A string value: marker 0x02, 16-bit length 1, then the character x.
    title.insert(title.end(), {0x02, 0x00, 0x01, 'x'});
    EXPECT_TRUE(Contains(tags[0].data, title));
    Bytes userDuration = AmfKey("duration");
    userDuration.insert(userDuration.end(), {0x02, 0x00, 0x02, '9', '9'});
    EXPECT_FALSE(Contains(tags[0].data, userDuration));
    // The duration key itself must still be present, carrying the writer's own value.
    EXPECT_TRUE(Contains(tags[0].data, AmfKey("duration")));
}

// The keyframe index moves the data behind it; its file positions must
// still point at the key frames' tags.
TEST_F(FlvMuxTest, KeyframeIndexPointsAtKeyFrames)
{
    CVectorOutput out;
    // Audio and video interleaved with equal DTS values, with the keyframe index flag on.
    ASSERT_EQ(0, Start({Video(AV_CODEC_ID_H264, s_H264), Aac()}, ORV_FLV_ADD_KEYFRAME_INDEX, out));
    Bytes slice = {0, 0, 0, 1, 0x41, 0x9A};
    Bytes audio = {0x21, 0x10, 0x04};
    for (int i = 0; i < 60; i++) {
        ASSERT_EQ(0, m_Mux.WritePacket(Packet(1, audio, i * 40, i * 40, true)));
        // Key frames at i = 0, 25 and 50 give DTS 0, 1000 and 2000, hence the three entries
        // expected below.
        ASSERT_EQ(0, m_Mux.WritePacket(Packet(0, i % 25 == 0 ? s_H264->keyFrame : slice, i * 40, i * 40, i % 25 == 0)));
    }
    ASSERT_EQ(0, m_Mux.WriteTrailer());
    std::vector<FlvTag> tags = Tags(out);
    ASSERT_FALSE(tags.empty());
    const Bytes& meta = tags[0].data;
    Bytes key = AmfKey("filepositions");
    auto at = std::search(meta.begin(), meta.end(), key.begin(), key.end());
    ASSERT_NE(meta.end(), at);
    size_t pos = (size_t)(at - meta.begin()) + key.size();
    // 0x0A opens an array with a 32-bit big-endian count. Each element is a 0x00 marker followed
    // by an 8-byte big-endian double, 9 bytes per entry.
    ASSERT_EQ(0x0A, meta[pos]);
    uint32_t count = (uint32_t)meta[pos + 1] << 24 | meta[pos + 2] << 16 | meta[pos + 3] << 8 | meta[pos + 4];
    EXPECT_EQ(3u, count);
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* d = &meta[pos + 5 + 9 * i];
        ASSERT_EQ(0x00, d[0]);
        uint64_t bits = 0;
        for (int k = 1; k <= 8; k++) {
            bits = bits << 8 | d[k];
        }
        double position;
        // The bytes were gathered most significant first, so bits holds the double's bit pattern
        // in host order before the copy.
        memcpy(&position, &bits, sizeof(position));
        size_t p = (size_t)position;
        // Each position must land on a video tag (type 9) whose payload starts with the key-frame
        // byte 0x17 and packet type 1, a frame rather than the 0 of a sequence header.
        ASSERT_LT(p + 12, out.m_Bytes.size());
        EXPECT_EQ(9, out.m_Bytes[p]) << "entry " << i;
        EXPECT_EQ(0x17, out.m_Bytes[p + 11]) << "entry " << i;
        EXPECT_EQ(0x01, out.m_Bytes[p + 12]) << "entry " << i;
    }
}

}  // namespace
