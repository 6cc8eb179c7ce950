#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "aaclib.h"
#include "childrun.h"
#include "mpi_audio.h"
#include "mpi_sys.h"
#include "sample_comm_sys.h"
#include "socfixture.h"

namespace {

// A plain AAC encoder over the board's library, registered the way the
// application registers its own: open with a library configuration, one
// call per captured frame, interleaving the two planes.
HI_S32 OpenTestEncoder(HI_VOID* attr, HI_VOID** enc)
{
    return AacEncOpen(reinterpret_cast<AAC_ENCODER_S**>(enc), static_cast<AACENC_CONFIG_S*>(attr));
}

HI_S32 EncodeTestFrame(HI_VOID* enc, const AUDIO_FRAME_S* frame, HI_U8* out, HI_U32* len)
{
    HI_S16 pcm[2048];
    HI_U32 points = frame->u32Len / 2;
    if (points != 1024 || frame->pVirAddr[1] == nullptr)
        return HI_FAILURE;
    for (HI_U32 i = 0; i < points; ++i) {
        pcm[2 * i] = static_cast<const HI_S16*>(frame->pVirAddr[0])[i];
        pcm[2 * i + 1] = static_cast<const HI_S16*>(frame->pVirAddr[1])[i];
    }
    HI_S32 bytes = 0;
    HI_S32 ret = AacEncFrame(static_cast<AAC_ENCODER_S*>(enc), pcm, out, &bytes);
    *len = static_cast<HI_U32>(bytes);
    return ret;
}

// The same, taking 30 ms of every 21.3 ms frame: a coder short of processor.
HI_S32 EncodeSlowly(HI_VOID* enc, const AUDIO_FRAME_S* frame, HI_U8* out, HI_U32* len)
{
    usleep(30000);
    return EncodeTestFrame(enc, frame, out, len);
}

HI_S32 CloseTestEncoder(HI_VOID* enc)
{
    AacEncClose(static_cast<AAC_ENCODER_S*>(enc));
    return HI_SUCCESS;
}

AENC_ENCODER_S TestEncoder()
{
    AENC_ENCODER_S e{};
    e.enType = PT_AAC;
    e.u32MaxFrmLen = 1536;
    std::strcpy(e.aszName, "Aac");
    e.pfnOpenEncoder = OpenTestEncoder;
    e.pfnEncodeFrm = EncodeTestFrame;
    e.pfnCloseEncoder = CloseTestEncoder;
    return e;
}

AIO_ATTR_S InputAttr(AUDIO_SAMPLE_RATE_E rate)
{
    return AIO_ATTR_S{rate, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_SLAVE, AUDIO_SOUND_MODE_STEREO, 0, 5, 1024, 2, 2, 0};
}

// Energy of the tone at hz in the samples (Goertzel).
double ToneEnergy(const std::vector<int16_t>& s, int rate, double hz)
{
    double k = 2 * std::cos(2 * M_PI * hz / rate), a = 0, b = 0;
    for (int16_t v : s) {
        double n = v + k * a - b;
        b = a;
        a = n;
    }
    return a * a + b * b - k * a * b;
}

class SocAudio : public SocTest
{
protected:
    void SetUp() override
    {
        SocTest::SetUp();
        WriteFile("/dev/it6801_1", "signal=1 interlaced=0 width=1280 height=720 rate=25 audio=48000\n");
        VB_CONF_S conf{};
        conf.u32MaxPoolCnt = 1;
        conf.astCommPool[0] = {622080, 4, ""};
        ASSERT_EQ(SAMPLE_COMM_SYS_Init(&conf), 0);
    }

    // Input device 0 at 48 kHz bound to encoder channel 0, which codes with
    // enc (registered first) and the library configuration m_cfg; *fd: the
    // channel's descriptor, taken, as the stream thread takes it, before
    // the channel exists.
    void StartToneEncoder(AENC_ENCODER_S enc, int* fd)
    {
        HI_S32 handle = -1;
        ASSERT_EQ(HI_MPI_AENC_RegisterEncoder(&handle, &enc), 0);
        *fd = HI_MPI_AENC_GetFd(0);
        ASSERT_GT(*fd, 0);
        AIO_ATTR_S ai = InputAttr(AUDIO_SAMPLE_RATE_48000);
        ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &ai), 0);
        ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
        ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
        ASSERT_EQ(HI_MPI_AENC_CreateChn(0, &m_attr), 0);
        ASSERT_EQ(HI_MPI_SYS_Bind(&m_src, &m_dst), 0);
    }

    AACENC_CONFIG_S m_cfg = DefaultConfig();
    AENC_CHN_ATTR_S m_attr{PT_AAC, 1024, 30, &m_cfg};
    MPP_CHN_S m_src{HI_ID_AI, 0, 0};
    MPP_CHN_S m_dst{HI_ID_AENC, 0, 0};

private:
    static AACENC_CONFIG_S DefaultConfig()
    {
        AACENC_CONFIG_S cfg{};
        AacEncInitDefaultConfig(&cfg);
        return cfg;
    }
};

}  // namespace

TEST_F(SocAudio, AacOfTheInputsToneAt48k)
{
    m_cfg.bitRate = 320000;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(StartToneEncoder(TestEncoder(), &fd));
    EXPECT_EQ(HI_MPI_AENC_GetFd(0), fd);

    std::string path = m_root + "/tone.aac";
    std::ofstream out(path, std::ios::binary);
    std::vector<uint8_t> all;
    int frames = 0;
    uint64_t first = 0, last = 0;
    while (frames < 94) {  // two seconds
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        AUDIO_STREAM_S s{};
        ASSERT_EQ(HI_MPI_AENC_GetStream(0, &s, 0), 0);
        EXPECT_LE(s.u32Len, 1536u);
        EXPECT_EQ(s.pStream[0], 0xFF);
        out.write(reinterpret_cast<const char*>(s.pStream), s.u32Len);
        all.insert(all.end(), s.pStream, s.pStream + s.u32Len);
        if (frames++ == 0)
            first = s.u64TimeStamp;
        last = s.u64TimeStamp;
        ASSERT_EQ(HI_MPI_AENC_ReleaseStream(0, &s), 0);
    }
    out.close();
    EXPECT_NEAR(static_cast<double>(last - first), 93 * 1024 * 1e6 / 48000, 100000.0);

    int status = 0;
    std::string probe = RunChild({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,profile,sample_rate,channels", "-of", "csv=p=0", path},
                                 &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(probe.substr(0, probe.find('\n')), "aac,LC,48000,2");

    // The board's decoder gives the tone back.
    AAC_DECODER_S* dec = AacDecCreate(AAC_TRANSPORT_ADTS);
    ASSERT_NE(dec, nullptr);
    HI_U8* in = all.data();
    HI_S32 left = static_cast<HI_S32>(all.size());
    std::vector<int16_t> left16;
    HI_S16 pcm[4096];
    while (AacDecFindSyncHeader(dec, &in, &left) == 0 && AacDecFrame(dec, &in, &left, pcm) == 0) {
        AAC_FRAME_INFO_S info{};
        ASSERT_EQ(AacDecGetLastFrameInfo(dec, &info), 0);
        ASSERT_EQ(info.nChans, 2);
        ASSERT_EQ(info.sampRateOut, 48000);
        for (int i = 0; i < info.outputSamps / 2; ++i)
            left16.push_back(pcm[2 * i]);
    }
    AacDecFree(dec);
    ASSERT_GT(left16.size(), 48000u);
    int tone = BoardSocToneHz(0);
    double at = ToneEnergy(left16, 48000, tone);
    for (double other : {tone / 2.0, tone * 1.5, tone * 2.0, 440.0})
        EXPECT_GT(at, 100 * ToneEnergy(left16, 48000, other)) << other;

    EXPECT_EQ(HI_MPI_SYS_UnBind(&m_src, &m_dst), 0);
    EXPECT_EQ(HI_MPI_AENC_DestroyChn(0), 0);
    ASSERT_EQ(HI_MPI_AENC_CreateChn(0, &m_attr), 0);
    EXPECT_EQ(HI_MPI_AENC_GetFd(0), fd) << "the descriptor outlives the channel";
}

// An encoder that takes longer than a frame's time delivers every frame late:
// each is told in the journal with the worst of them, at most a line a
// second ("aenc 0 late 3 worst 9 ms"), as the drops of the capture that has
// to wait for it are.
TEST_F(SocAudio, EncoderTellsTheFramesItDeliversLate)
{
    std::filesystem::create_directories(m_root + "/log");
    AENC_ENCODER_S enc = TestEncoder();
    enc.pfnEncodeFrm = EncodeSlowly;
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(StartToneEncoder(enc, &fd));

    // Every frame the encoder delivers is read.
    int frames = 0;
    uint64_t first = 0, last = 0;
    auto take = [&] {
        AUDIO_STREAM_S s{};
        if (HI_MPI_AENC_GetStream(0, &s, 0) != 0)
            return false;
        if (frames++ == 0)
            first = s.u64TimeStamp;
        last = s.u64TimeStamp;
        EXPECT_EQ(HI_MPI_AENC_ReleaseStream(0, &s), 0);
        return true;
    };
    while (frames < 60) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        ASSERT_TRUE(take());
    }
    // the capture ends (its thread joined) before the last frames are read
    ASSERT_EQ(HI_MPI_SYS_UnBind(&m_src, &m_dst), 0);
    EXPECT_EQ(HI_MPI_AI_DisableChn(0, 0), 0);
    EXPECT_EQ(HI_MPI_AI_Disable(0), 0);
    while (take()) {
    }
    ASSERT_EQ(HI_MPI_AENC_DestroyChn(0), 0);  // what is not told yet is told when the channel goes

    ST_LATE_T told = LateLines("aenc", 0);
    EXPECT_EQ(told.units, static_cast<unsigned long long>(frames)) << "every frame delivered is late";
    EXPECT_GE(told.worstMs, 9u) << "30 ms of coding a 21.3 ms frame";
    EXPECT_LE(told.lines, (last - first) / 1e6 + 2) << "a line a second at most, and the rest at the end";
}

TEST_F(SocAudio, InputDeviceRules)
{
    AIO_ATTR_S ai = InputAttr(AUDIO_SAMPLE_RATE_48000);
    EXPECT_EQ(HI_MPI_AI_Enable(0), HI_ERR_AI_NOT_CONFIG);
    ASSERT_EQ(HI_MPI_AI_SetPubAttr(0, &ai), 0);
    ASSERT_EQ(HI_MPI_AI_Enable(0), 0);
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(0, &ai), HI_ERR_AI_NOT_PERM);
    EXPECT_EQ(HI_MPI_AI_Enable(0), HI_ERR_AI_NOT_PERM);
    ASSERT_EQ(HI_MPI_AI_EnableChn(0, 0), 0);
    EXPECT_EQ(HI_MPI_AI_EnableChn(0, 2), HI_ERR_AI_INVALID_CHNID);
    EXPECT_EQ(HI_MPI_AI_Disable(0), HI_ERR_AI_NOT_PERM) << "channels go first";
    EXPECT_EQ(HI_MPI_AI_DisableChn(0, 0), 0);
    EXPECT_EQ(HI_MPI_AI_DisableChn(0, 1), 0);
    EXPECT_EQ(HI_MPI_AI_Disable(0), 0);
    EXPECT_EQ(HI_MPI_AI_SetPubAttr(0, &ai), 0);

    struct {
        const char* what;
        AIO_ATTR_S attr;
    } bad[] = {
        {"rate", InputAttr(static_cast<AUDIO_SAMPLE_RATE_E>(47000))},
        {"clock channels below channels", AIO_ATTR_S{AUDIO_SAMPLE_RATE_48000, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_SLAVE,
                                                     AUDIO_SOUND_MODE_STEREO, 0, 5, 1024, 4, 2, 0}},
        {"no frames", AIO_ATTR_S{AUDIO_SAMPLE_RATE_48000, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_SLAVE,
                                 AUDIO_SOUND_MODE_STEREO, 0, 0, 1024, 2, 2, 0}},
        {"sound mode", AIO_ATTR_S{AUDIO_SAMPLE_RATE_48000, AUDIO_BIT_WIDTH_16, AIO_MODE_I2S_SLAVE,
                                  static_cast<AUDIO_SOUND_MODE_E>(-1), 0, 5, 1024, 2, 2, 0}},
    };
    for (auto& b : bad)
        EXPECT_EQ(HI_MPI_AI_SetPubAttr(1, &b.attr), HI_ERR_AI_ILLEGAL_PARAM) << b.what;

    // Encoder channels need their payload type's encoder, and say why not.
    AENC_CHN_ATTR_S attr{PT_AAC, 1024, 30, &ai};
    EXPECT_EQ(HI_MPI_AENC_CreateChn(0, &attr), HI_ERR_AENC_NOT_SUPPORT);
    HI_S32 handle;
    AENC_ENCODER_S enc = TestEncoder();
    ASSERT_EQ(HI_MPI_AENC_RegisterEncoder(&handle, &enc), 0);
    EXPECT_EQ(HI_MPI_AENC_RegisterEncoder(&handle, &enc), HI_ERR_AENC_EXIST);
    AACENC_CONFIG_S cfg;
    AacEncInitDefaultConfig(&cfg);
    cfg.sampleRate = 64001;
    attr.pValue = &cfg;
    EXPECT_EQ(HI_MPI_AENC_CreateChn(0, &attr), AAC_ERR_PARAM) << "the encoder's refusal";
    EXPECT_EQ(HI_MPI_AENC_DestroyChn(0), HI_ERR_AENC_UNEXIST);
}
