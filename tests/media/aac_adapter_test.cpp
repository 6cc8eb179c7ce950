// The AAC codec adapter: attribute checks, configuration checks with the
// bit-rate table at both ends of every row, frame conversion and the codec
// registration with the audio encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audio_aac_adp.h"
#include "boardsoc.h"

namespace {

// The return value every refused check in these tests expects, except the null configuration.
const HI_S32 kRefused = static_cast<HI_S32>(0xA0178003);

// Builds a configuration that passes every check but the ones set by the arguments: quality 1, 16
// bits, bandwidth 0, ADTS, and equal input and output channels.
AACENC_CONFIG_S Config(AAC_CODER_FORMAT_E format, HI_S32 rate, HI_S32 bitRate, HI_S16 channels)
{
    AACENC_CONFIG_S c;
    memset(&c, 0, sizeof(c));
    c.quality = 1;
    c.coderFormat = format;
    c.bitsPerSample = 16;
    c.sampleRate = rate;
    c.bitRate = bitRate;
    c.nChannelsIn = channels;
    c.nChannelsOut = channels;
    c.bandWidth = 0;
    c.transtype = AAC_TRANSPORT_ADTS;
    return c;
}

// The attribute counterpart of Config; the rate is passed in hertz and cast into the enum, as
// every case here uses it.
AENC_ATTR_AAC_S Attr(AAC_TYPE_E type, HI_S32 rate, HI_S32 bitRate, AUDIO_SOUND_MODE_E mode,
                     AAC_TRANS_TYPE_E trans = AAC_TRANS_TYPE_ADTS)
{
    AENC_ATTR_AAC_S a;
    memset(&a, 0, sizeof(a));
    a.enAACType = type;
    a.s32BitRate = bitRate;
    a.enSmpRate = static_cast<AUDIO_SAMPLE_RATE_E>(rate);
    a.enBitWidth = AUDIO_BIT_WIDTH_16;
    a.enSoundMode = mode;
    a.enTransType = trans;
    a.s16BandWidth = 0;
    return a;
}

// The device's bit-rate limits: format, rate, mono min/max, stereo min/max
// (0/0 where the format has no such mode).
struct Row {
    // The coder format and sample rate pick the row; the four limits are inclusive bit rates in
    // bits per second.
    AAC_CODER_FORMAT_E format;
    HI_S32 rate;
    HI_S32 monoMin, monoMax, stereoMin, stereoMax;
};

// EAACPLUS rows hold 0/0 for mono, since that format takes stereo only.
const Row kRows[] = {
    {AAC_CODER_AACLC, 8000, 16000, 48000, 16000, 96000},      {AAC_CODER_AACLC, 16000, 24000, 96000, 24000, 192000},
    {AAC_CODER_AACLC, 22050, 32000, 132000, 32000, 265000},   {AAC_CODER_AACLC, 24000, 32000, 144000, 32000, 288000},
    {AAC_CODER_AACLC, 32000, 32000, 192000, 32000, 320000},   {AAC_CODER_AACLC, 44100, 48000, 265000, 48000, 320000},
    {AAC_CODER_AACLC, 48000, 48000, 288000, 48000, 320000},   {AAC_CODER_EAAC, 16000, 24000, 48000, 24000, 96000},
    {AAC_CODER_EAAC, 22050, 32000, 64000, 32000, 128000},     {AAC_CODER_EAAC, 24000, 32000, 64000, 32000, 128000},
    {AAC_CODER_EAAC, 32000, 32000, 64000, 32000, 128000},     {AAC_CODER_EAAC, 44100, 32000, 64000, 32000, 128000},
    {AAC_CODER_EAAC, 48000, 32000, 64000, 32000, 128000},     {AAC_CODER_EAACPLUS, 16000, 0, 0, 16000, 48000},
    {AAC_CODER_EAACPLUS, 22050, 0, 0, 16000, 64000},          {AAC_CODER_EAACPLUS, 24000, 0, 0, 16000, 64000},
    {AAC_CODER_EAACPLUS, 32000, 0, 0, 16000, 64000},          {AAC_CODER_EAACPLUS, 44100, 0, 0, 16000, 64000},
    {AAC_CODER_EAACPLUS, 48000, 0, 0, 16000, 64000},          {AAC_CODER_AACLD, 8000, 16000, 96000, 16000, 192000},
    {AAC_CODER_AACLD, 16000, 24000, 192000, 32000, 320000},   {AAC_CODER_AACLD, 22050, 32000, 256000, 48000, 320000},
    {AAC_CODER_AACLD, 24000, 32000, 256000, 48000, 320000},   {AAC_CODER_AACLD, 32000, 48000, 320000, 64000, 320000},
    {AAC_CODER_AACLD, 44100, 64000, 320000, 44000, 320000},   {AAC_CODER_AACLD, 48000, 64000, 320000, 64000, 320000},
    {AAC_CODER_AACELD, 8000, 32000, 96000, 64000, 192000},    {AAC_CODER_AACELD, 16000, 16000, 256000, 32000, 320000},
    {AAC_CODER_AACELD, 22050, 24000, 256000, 32000, 320000},  {AAC_CODER_AACELD, 24000, 24000, 256000, 32000, 320000},
    {AAC_CODER_AACELD, 32000, 32000, 320000, 64000, 320000},  {AAC_CODER_AACELD, 44100, 96000, 320000, 192000, 320000},
    {AAC_CODER_AACELD, 48000, 96000, 320000, 192000, 320000},
};

}  // namespace

TEST(AacAdapter, EveryBitRateRowHoldsAtItsLimitsAndRefusesBeyond)
{
    for (const Row& r : kRows) {
        // Channels 1 and 2 choose the mono and stereo limits of the same row.
        for (HI_S16 channels = 1; channels <= 2; channels++) {
            HI_S32 lo = channels == 1 ? r.monoMin : r.stereoMin;
            HI_S32 hi = channels == 1 ? r.monoMax : r.stereoMax;
            // A zero minimum marks a mode the format lacks; its refusal is tested in
            // ConfigurationChecksInOrder.
            if (lo == 0) {
                continue;
            }
            SCOPED_TRACE("format " + std::to_string(r.format) + " rate " + std::to_string(r.rate) + " channels " +
                         std::to_string(channels));
            // For AACLC at 8000 Hz in stereo, 16000 and 96000 must pass while 15999 and 96001 are
            // refused.
            AACENC_CONFIG_S c = Config(r.format, r.rate, lo, channels);
            EXPECT_EQ(AencAACCheckConfig(&c), HI_SUCCESS);
            c.bitRate = hi;
            EXPECT_EQ(AencAACCheckConfig(&c), HI_SUCCESS);
            c.bitRate = lo - 1;
            EXPECT_EQ(AencAACCheckConfig(&c), kRefused);
            c.bitRate = hi + 1;
            EXPECT_EQ(AencAACCheckConfig(&c), kRefused);
        }
    }
}

TEST(AacAdapter, RatesWithoutARowAreRefusedWithTheFormatsText)
{
    struct {
        AAC_CODER_FORMAT_E format;
        HI_S32 rate;
        const char* text;
    } cases[] = {
        {AAC_CODER_AACLC, 64000, "AACLC invalid samplerate(64000)\n"},
        {AAC_CODER_AACLC, 11025, "AACLC invalid samplerate(11025)\n"},
        {AAC_CODER_AACLC, 12000, "AACLC invalid samplerate(12000)\n"},
        {AAC_CODER_AACLD, 96000, "AACLD invalid samplerate(96000)\n"},
        {AAC_CODER_EAAC, 8000, "EAAC invalid samplerate(8000)\n"},
        {AAC_CODER_EAACPLUS, 8000, "EAACPLUS invalid samplerate(8000)\n"},
        {AAC_CODER_AACELD, 64000, "AACELD invalid samplerate(64000)\n"},
    };
    for (const auto& c : cases) {
        // Stereo at 64000 with a rate that has no row: the message names only the rate, so the
        // rate check fails before any bit-rate check.
        AACENC_CONFIG_S cfg = Config(c.format, c.rate, 64000, 2);
        // The adapter prints its reasons on standard output; capturing it lets the exact text,
        // newline included, be compared.
        testing::internal::CaptureStdout();
        EXPECT_EQ(AencAACCheckConfig(&cfg), kRefused) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    }
}

TEST(AacAdapter, ConfigurationChecksInOrder)
{
    // Each case changes one field of a valid configuration; since the captured text must equal one
    // message, the check named is the one that fires.
    struct {
        const char* name;
        void (*edit)(AACENC_CONFIG_S&);
        HI_S32 expected;
        const char* text;
    } cases[] = {
        {"coder format", [](AACENC_CONFIG_S& c) { c.coderFormat = static_cast<AAC_CODER_FORMAT_E>(5); }, kRefused,
         "aacenc coderFormat(5) invalid\n"},
        {"quality", [](AACENC_CONFIG_S& c) { c.quality = 4; }, kRefused, "aacenc quality(4) invalid\n"},
        {"bits", [](AACENC_CONFIG_S& c) { c.bitsPerSample = 8; }, kRefused, "aacenc bitsPerSample(8) should be 16\n"},
        {"transport", [](AACENC_CONFIG_S& c) { c.transtype = static_cast<AAC_TRANSPORT_E>(3); }, kRefused,
         "invalid transtype(3), not in [0, 2]\n"},
        {"bandwidth 500", [](AACENC_CONFIG_S& c) { c.bandWidth = 500; }, kRefused,
         "AAC bandWidth(500) should be 0, or 1000 ~ 24000\n"},
        {"bandwidth 24000", [](AACENC_CONFIG_S& c) { c.bandWidth = 24000; }, HI_SUCCESS, ""},
        {"bandwidth 24001", [](AACENC_CONFIG_S& c) { c.bandWidth = 24001; }, kRefused,
         "AAC bandWidth(24001) should be 0, or 1000 ~ 24000\n"},
        {"channels differ", [](AACENC_CONFIG_S& c) { c.nChannelsIn = 1; }, kRefused,
         "AACLC nChannelsOut(2) in not equal to nChannelsIn(1)\n"},
        {"eaacplus mono",
         [](AACENC_CONFIG_S& c) {
             c.coderFormat = AAC_CODER_EAACPLUS;
             c.nChannelsIn = c.nChannelsOut = 1;
         },
         kRefused, "EAACPLUS nChannelsOut(1) and nChannelsIn(1) should be 2\n"},
        {"stereo 8000 at 320000", [](AACENC_CONFIG_S& c) { c.sampleRate = 8000; }, kRefused,
         "AACLC 8000 Hz bitRate(320000) should be 16000 ~ 96000, recommed 32000\n"},
    };
    for (const auto& c : cases) {
        // AACLC at 48000 Hz stereo and 320000 is the row's stereo maximum, so the untouched base
        // passes.
        AACENC_CONFIG_S cfg = Config(AAC_CODER_AACLC, 48000, 320000, 2);
        c.edit(cfg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(AencAACCheckConfig(&cfg), c.expected) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text) << c.name;
    }
    // A null configuration returns a code of its own, not kRefused.
    EXPECT_EQ(AencAACCheckConfig(nullptr), static_cast<HI_S32>(0xA0178006));
}

TEST(AacAdapter, AttributeChecksComeBeforeTheConfiguration)
{
    // Limits at the edges: 265000 is the mono maximum for AACLC at 44100 Hz and 266000 lies past
    // it; 44000 is AACLD's stereo minimum there, accepted with LOAS but refused with ADTS.
    struct {
        const char* name;
        AENC_ATTR_AAC_S attr;
        HI_S32 expected;
    } cases[] = {
        {"what the audio encoders configure", Attr(AAC_TYPE_AACLC, 48000, 320000, AUDIO_SOUND_MODE_STEREO), HI_SUCCESS},
        {"44100 stereo", Attr(AAC_TYPE_AACLC, 44100, 320000, AUDIO_SOUND_MODE_STEREO), HI_SUCCESS},
        {"32000 stereo at the top", Attr(AAC_TYPE_AACLC, 32000, 320000, AUDIO_SOUND_MODE_STEREO), HI_SUCCESS},
        {"44100 mono 265000", Attr(AAC_TYPE_AACLC, 44100, 265000, AUDIO_SOUND_MODE_MONO), HI_SUCCESS},
        {"44100 mono 266000", Attr(AAC_TYPE_AACLC, 44100, 266000, AUDIO_SOUND_MODE_MONO), kRefused},
        {"8000 stereo 320000", Attr(AAC_TYPE_AACLC, 8000, 320000, AUDIO_SOUND_MODE_STEREO), kRefused},
        {"eaacplus mono", Attr(AAC_TYPE_EAACPLUS, 48000, 48000, AUDIO_SOUND_MODE_MONO), kRefused},
        {"aacld with adts", Attr(AAC_TYPE_AACLD, 44100, 44000, AUDIO_SOUND_MODE_STEREO), kRefused},
        {"aacld with loas", Attr(AAC_TYPE_AACLD, 44100, 44000, AUDIO_SOUND_MODE_STEREO, AAC_TRANS_TYPE_LOAS),
         HI_SUCCESS},
    };
    for (auto& c : cases) {
        HI_VOID* state = nullptr;
        testing::internal::CaptureStdout();
        HI_S32 ret = OpenAACEncoder(&c.attr, &state);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ret, c.expected) << c.name << "\n" << out;
        // Only a successful open yields a state, which is closed so every case starts afresh.
        if (ret == HI_SUCCESS) {
            ASSERT_NE(state, nullptr);
            EXPECT_EQ(CloseAACEncoder(state), HI_SUCCESS);
        }
    }

    // The bit rate is within its row, so the refusal comes from the bit width alone, as the
    // function name in the log shows.
    AENC_ATTR_AAC_S bad = Attr(AAC_TYPE_AACLC, 48000, 128000, AUDIO_SOUND_MODE_STEREO);
    bad.enBitWidth = AUDIO_BIT_WIDTH_24;
    HI_VOID* state = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(OpenAACEncoder(&bad, &state), kRefused);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Func]:AencCheckAACAttr"), std::string::npos) << out;
    EXPECT_NE(out.find("[Info]:invalid bitwidth for AAC encoder"), std::string::npos) << out;
    // The log gives the return code in lower-case hex after s32Ret.
    EXPECT_NE(out.find("s32Ret:0xa0178003.#########"), std::string::npos) << out;

    AENC_ATTR_AAC_S eaac = Attr(AAC_TYPE_EAACPLUS, 48000, 48000, AUDIO_SOUND_MODE_MONO);
    testing::internal::CaptureStdout();
    // The open fails as in the table; only the reason printed is checked, and no state is closed.
    OpenAACEncoder(&eaac, &state);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid sound mode for AAC encoder"), std::string::npos) << out;
}

TEST(AacAdapter, FramesAreInterleavedAndCheckedForTheirLength)
{
    AENC_ATTR_AAC_S attr = Attr(AAC_TYPE_AACLC, 48000, 320000, AUDIO_SOUND_MODE_STEREO);
    HI_VOID* state = nullptr;
    ASSERT_EQ(OpenAACEncoder(&attr, &state), HI_SUCCESS);

    // 1024 samples per channel, one frame's worth for AAC-LC at 48000 Hz.
    std::vector<HI_S16> left(1024), right(1024);
    for (size_t i = 0; i < left.size(); i++) {
        // Values run from -1000 to 999; i = 1 gives 37 - 1000 = -963.
        left[i] = static_cast<HI_S16>((i * 37) % 2000 - 1000);
        right[i] = static_cast<HI_S16>(-left[i]);
    }
    AUDIO_FRAME_S frame;
    memset(&frame, 0, sizeof(frame));
    frame.enBitwidth = AUDIO_BIT_WIDTH_16;
    frame.enSoundmode = AUDIO_SOUND_MODE_STEREO;
    frame.pVirAddr[0] = left.data();
    frame.pVirAddr[1] = right.data();
    // Length in bytes per channel: 1024 16-bit samples make 2048, and 2046 below counts as 1023
    // points.
    frame.u32Len = 2048;

    std::vector<HI_U8> out(1536);
    HI_U32 produced = 0;
    bool gotFrame = false;
    // The encoder may return a length of 0 while it fills its delay, so up to eight frames are fed
    // until the first output.
    for (int i = 0; i < 8 && !gotFrame; i++) {
        HI_U32 len = 0;
        ASSERT_EQ(EncodeAACFrm(state, &frame, out.data(), &len), HI_SUCCESS);
        produced += len;
        gotFrame = len > 0;
    }
    ASSERT_TRUE(gotFrame);
    // ADTS sync word
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1] & 0xF0, 0xF0);

    HI_U32 len = 0;
    // 2046 bytes is 1023 points, one short of the frame; the message names that count and the AAC
    // type.
    frame.u32Len = 2046;
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(state, &frame, out.data(), &len), kRefused);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("invalid u32PtNums1023 for AACType:0"), std::string::npos) << text;

    frame.u32Len = 2048;
    // A mono frame given to a stereo encoder is refused; its captured text is read only to end the
    // capture.
    frame.enSoundmode = AUDIO_SOUND_MODE_MONO;
    testing::internal::CaptureStdout();
    EXPECT_EQ(EncodeAACFrm(state, &frame, out.data(), &len), kRefused);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(CloseAACEncoder(state), HI_SUCCESS);
}

TEST(AacAdapter, RegistersBothPayloadTypesOnce)
{
    // Clears the journal so the counts cover only this test's calls.
    BoardSocReset();
    EXPECT_EQ(RegisterAacEncoder(), HI_SUCCESS);
    EXPECT_EQ(RegisterAacDecoder(), HI_SUCCESS);
    int encoders = 0;
    int decoders = 0;
    for (const std::string& e : BoardSocJournal()) {
        // rfind from position 0 matches only at the start, so this counts entries that begin with
        // the call's name.
        encoders += e.rfind("HI_MPI_AENC_RegisterEncoder", 0) == 0;
        decoders += e.rfind("HI_MPI_ADEC_RegisterDecoder", 0) == 0;
    }
    // Each registration call registers two payload types.
    EXPECT_EQ(encoders, 2);
    EXPECT_EQ(decoders, 2);

    // A failing first registration stops before the second.
    BoardSocReset();
    // Forces the encoder registration to fail with this code.
    BoardSocFailCall("HI_MPI_AENC_RegisterEncoder", static_cast<HI_S32>(0xA0178009), 1);
    EXPECT_EQ(RegisterAacEncoder(), static_cast<HI_S32>(0xA0178009));
    encoders = 0;
    for (const std::string& e : BoardSocJournal()) {
        encoders += e.rfind("HI_MPI_AENC_RegisterEncoder", 0) == 0;
    }
    // Only one attempt is journaled: the first failure returns its code before the second
    // registration.
    EXPECT_EQ(encoders, 1);
    // Resets so that later tests do not meet the forced failure.
    BoardSocReset();
}
