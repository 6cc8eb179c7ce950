// Our avcC and hvcC records against those ffmpeg writes into an MP4 of the
// same stream, byte for byte.
#include <gtest/gtest.h>

#include "flvtestutil.h"
#include "isomconfig.h"

namespace {

using namespace flvtest;

// The payload of the first box of the given type.
std::vector<uint8_t> FindBox(const std::vector<uint8_t>& file, const char* type)
{
    for (size_t i = 4; i + 4 <= file.size(); i++) {
        if (memcmp(&file[i], type, 4) == 0) {
            uint32_t size = (uint32_t)file[i - 4] << 24 | file[i - 3] << 16 | file[i - 2] << 8 | file[i - 1];
            if (size >= 8 && i - 4 + size <= file.size()) {
                return std::vector<uint8_t>(file.begin() + i + 4, file.begin() + i - 4 + size);
            }
        }
    }
    return {};
}

// The stream's parameter sets as the channel keeps them: Annex B extradata.
std::vector<uint8_t> AnnexBExtradata(const std::string& path)
{
    AVFormatContext* in = nullptr;
    std::vector<uint8_t> out;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    avformat_find_stream_info(in, nullptr);
    for (unsigned i = 0; i < in->nb_streams; i++) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->extradata) {
            out.assign(par->extradata, par->extradata + par->extradata_size);
        }
    }
    avformat_close_input(&in);
    return out;
}

struct Case {
    const char* name;
    const char* encoder;
    const char* box;
    int (*writer)(std::vector<uint8_t>&, const uint8_t*, int);
};

TEST(IsomConfigTest, RecordsEqualThoseOfTheMp4Muxer)
{
    const Case cases[] = {
        {"H.264", "libx264", "avcC", g_WriteAvcC},
        {"H.265 (hev1)", "libx265", "hvcC", g_WriteHvcC},
    };
    std::string dir = MakeTempDir("orv-isom");
    ASSERT_FALSE(dir.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ts = dir + "/clip.ts";
        std::string mp4 = dir + "/clip.mp4";
        ASSERT_TRUE(MakeClip(ts, c.encoder, 1));
        ASSERT_EQ(0, system(("ffmpeg -nostdin -loglevel error -y -i " + ts + " -c copy -an " + mp4).c_str()));
        std::vector<uint8_t> expected = FindBox(ReadFile(mp4), c.box);
        ASSERT_FALSE(expected.empty());

        std::vector<uint8_t> extradata = AnnexBExtradata(ts);
        ASSERT_FALSE(extradata.empty());
        std::vector<uint8_t> ours;
        ASSERT_EQ(0, c.writer(ours, extradata.data(), (int)extradata.size()));
        EXPECT_EQ(expected, ours);

        // a record is taken as it is
        std::vector<uint8_t> copy;
        ASSERT_EQ(0, c.writer(copy, expected.data(), (int)expected.size()));
        EXPECT_EQ(expected, copy);
    }
    (void)system(("rm -rf " + dir).c_str());
}

// The RTMP sequence header of H.265 needs the VPS too: without any one of
// VPS, SPS and PPS no record is written.
TEST(IsomConfigTest, HvcCNeedsVpsSpsAndPps)
{
    std::string dir = MakeTempDir("orv-isom");
    std::string ts = dir + "/clip.ts";
    ASSERT_TRUE(MakeClip(ts, "libx265", 0.2));
    std::vector<uint8_t> extradata = AnnexBExtradata(ts);
    (void)system(("rm -rf " + dir).c_str());

    for (int dropType : {32, 33, 34}) {
        std::vector<uint8_t> partial;
        for (const ST_NAL_UNIT_T& nal : g_SplitAnnexB(extradata.data(), (int)extradata.size())) {
            if (((nal.data[0] >> 1) & 0x3F) != dropType) {
                partial.insert(partial.end(), {0, 0, 0, 1});
                partial.insert(partial.end(), nal.data, nal.data + nal.size);
            }
        }
        std::vector<uint8_t> out;
        EXPECT_EQ(-1, g_WriteHvcC(out, partial.data(), (int)partial.size())) << "without NAL type " << dropType;
        EXPECT_TRUE(out.empty());
    }
    std::vector<uint8_t> full;
    ASSERT_EQ(0, g_WriteHvcC(full, extradata.data(), (int)extradata.size()));
    EXPECT_EQ(3, full[22]) << "VPS, SPS and PPS arrays";

    // a truncated SPS is refused rather than read past its end
    std::vector<uint8_t> cut(extradata.begin(), extradata.begin() + extradata.size() / 2);
    std::vector<uint8_t> out;
    EXPECT_EQ(-1, g_WriteHvcC(out, cut.data(), (int)cut.size()));
}

TEST(IsomConfigTest, AnnexBToLengthPrefixedKeepsEveryNal)
{
    const uint8_t annexB[] = {0, 0, 0, 1, 0x40, 1, 2, 0, 0, 1, 0x42, 3, 0, 0, 0, 1, 0x26, 0, 4, 0, 0};
    const uint8_t expected[] = {0, 0, 0, 3, 0x40, 1, 2, 0, 0, 0, 2, 0x42, 3, 0, 0, 0, 3, 0x26, 0, 4};
    std::vector<uint8_t> out;
    g_AnnexBToLengthPrefixed(out, annexB, (int)sizeof(annexB));
    EXPECT_EQ(std::vector<uint8_t>(expected, expected + sizeof(expected)), out);
}

}  // namespace
