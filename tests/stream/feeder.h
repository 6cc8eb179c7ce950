// Hands frames of ffmpeg-made elementary streams to channel muxers the way the
// encoder threads do: one pack per video access unit (parameter sets and slices
// of an IDR frame together), one ADTS frame per audio record, time stamps in
// microseconds of the monotonic clock.
#pragma once

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "orvtsmuxer.h"

class CStreamFeeder
{
public:
    // Makes the fixture files in dir: H.264 with access-unit delimiters at
    // fps, GOP of one second, and 48 kHz stereo AAC in ADTS. true on success.
    static bool MakeFixtures(const std::string& dir, int seconds, int fps, int kbps = 1000,
                             const char* size = "320x240")
    {
        std::string hevc =
            "ffmpeg -y -loglevel error -f lavfi -i testsrc=size=" + std::string(size) + ":rate=" + std::to_string(fps) +
            " -t " + std::to_string(seconds) + " -c:v libx265 -preset ultrafast -tune zerolatency -b:v " +
            std::to_string(kbps) +
            "k -x265-params log-level=error:aud=1:repeat-headers=1:bframes=0:keyint=" + std::to_string(fps) +
            " -pix_fmt yuv420p " + dir + "/feed.hevc";
        if (system(hevc.c_str()) != 0) {
            return false;
        }
        std::string video = dir + "/feed.h264";
        std::string audio = dir + "/feed.aac";
        std::string v = "ffmpeg -y -loglevel error -f lavfi -i testsrc=size=" + std::string(size) +
                        ":rate=" + std::to_string(fps) + " -t " + std::to_string(seconds) +
                        " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g " + std::to_string(fps) + " -b:v " +
                        std::to_string(kbps) + "k -maxrate " + std::to_string(kbps) + "k -bufsize " +
                        std::to_string(kbps / 2) + "k -x264-params aud=1:repeat-headers=1 -pix_fmt yuv420p " + video;
        std::string a = "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=1000:sample_rate=48000 -ac 2 -t " +
                        std::to_string(seconds) + " -c:a aac -b:a 128k -f adts " + audio;
        return system(v.c_str()) == 0 && system(a.c_str()) == 0;
    }

    bool Load(const std::string& dir, int fps, bool h265 = false)
    {
        this->fps = fps;
        this->h265 = h265;
        SplitVideo(ReadAll(dir + (h265 ? "/feed.hevc" : "/feed.h264")));
        SplitAudio(ReadAll(dir + "/feed.aac"));
        return !videoFrames.empty() && !audioFrames.empty();
    }

    static s64 NowUs()
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<s64>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    // Video frame i (looped) as the encoder would hand it over.
    s32 SendVideo(COrvtsmuxer* muxer, size_t i, u64 pts)
    {
        const Frame& f = videoFrames[i % videoFrames.size()];
        VENC_PACK_S pack = {};
        pack.pu8Addr = const_cast<u8*>(f.bytes.data());
        pack.u32Len = static_cast<HI_U32>(f.bytes.size());
        pack.u64PTS = pts;
        if (h265) {
            pack.DataType.enH265EType = f.idr ? H265E_NALU_ISLICE : H265E_NALU_PSLICE;
        } else {
            pack.DataType.enH264EType = f.idr ? H264E_NALU_ISLICE : H264E_NALU_PSLICE;
        }
        VENC_STREAM_S stream = {};
        stream.pstPack = &pack;
        stream.u32PackCount = 1;
        stream.u32Seq = static_cast<HI_U32>(i);
        return muxer->ReceiveVideoFrame(&stream);
    }

    s32 SendAudio(COrvtsmuxer* muxer, size_t i, u64 pts)
    {
        const Frame& f = audioFrames[i % audioFrames.size()];
        AUDIO_STREAM_S stream = {};
        stream.pStream = const_cast<u8*>(f.bytes.data());
        stream.u32Len = static_cast<HI_U32>(f.bytes.size());
        stream.u64TimeStamp = pts;
        stream.u32Seq = static_cast<HI_U32>(i);
        return muxer->ReceiveAudioFrame(&stream);
    }

    // The first IDR frame, as the encoder delivers it while the channel waits.
    s32 SendFirstIdr(COrvtsmuxer* muxer) { return SendVideo(muxer, 0, NowUs()); }

    // Feeds in real time until stop is set: video at fps, AAC frames of 1024
    // samples at 48 kHz (when withAudio), both in time order. onVideo sees
    // every video frame handed over (its index, the time, the result).
    void Run(const std::vector<COrvtsmuxer*>& muxers, const std::atomic<bool>& stop, bool withAudio = true,
             const std::function<void(size_t, s64, s32)>& onVideo = nullptr)
    {
        const s64 start = NowUs();
        size_t v = 0;
        size_t a = 0;
        // As the encoder answers a started output: its next frame is an IDR
        // frame, the fixture's GOP from its start.
        int answered = idrRequests != nullptr ? idrRequests->load() : 0;
        size_t gopStart = 0;
        while (!stop.load()) {
            const s64 videoAt = start + static_cast<s64>(v) * 1000000 / fps;
            const s64 audioAt = start + static_cast<s64>(a) * 1024 * 1000000 / 48000;
            const bool audioNext = withAudio && audioAt < videoAt;
            const s64 at = audioNext ? audioAt : videoAt;
            s64 now = NowUs();
            if (at > now) {
                usleep(static_cast<useconds_t>(at - now < 2000 ? at - now : 2000));
                continue;
            }
            if (!audioNext && idrRequests != nullptr && idrRequests->load() != answered) {
                answered = idrRequests->load();
                gopStart = v;
            }
            for (COrvtsmuxer* m : muxers) {
                if (audioNext) {
                    SendAudio(m, a, static_cast<u64>(at));
                } else {
                    s32 r = SendVideo(m, v - gopStart, static_cast<u64>(at));
                    if (onVideo) {
                        onVideo(v, NowUs(), r);
                    }
                }
            }
            if (audioNext) {
                a++;
            } else {
                v++;
            }
        }
    }

    struct Frame {
        std::vector<u8> bytes;
        bool idr = false;
    };
    std::vector<Frame> videoFrames;
    std::vector<Frame> audioFrames;
    int fps = 25;
    bool h265 = false;
    // Counts the IDR requests of started outputs, when set.
    const std::atomic<int>* idrRequests = nullptr;

private:
    int NalType(u8 first) const { return h265 ? (first >> 1) & 0x3F : first & 0x1F; }
    static std::vector<u8> ReadAll(const std::string& path)
    {
        std::vector<u8> bytes;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) {
            return bytes;
        }
        u8 buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        fclose(f);
        return bytes;
    }

    // Access units begin at each access-unit delimiter (H.264 NAL type 9,
    // H.265 type 35); IDR frames carry H.264 type 5 or H.265 type 19 or 20.
    void SplitVideo(const std::vector<u8>& b)
    {
        std::vector<size_t> starts;
        for (size_t i = 0; i + 4 < b.size(); i++) {
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && NalType(b[i + 3]) == (h265 ? 35 : 9)) {
                starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            }
        }
        for (size_t k = 0; k < starts.size(); k++) {
            size_t end = k + 1 < starts.size() ? starts[k + 1] : b.size();
            Frame f;
            f.bytes.assign(b.begin() + starts[k], b.begin() + end);
            for (size_t i = 0; i + 3 < f.bytes.size(); i++) {
                const int type = NalType(f.bytes[i + 3]);
                if (f.bytes[i] == 0 && f.bytes[i + 1] == 0 && f.bytes[i + 2] == 1 &&
                    (h265 ? type == 19 || type == 20 : type == 5)) {
                    f.idr = true;
                    break;
                }
            }
            videoFrames.push_back(std::move(f));
        }
    }

    void SplitAudio(const std::vector<u8>& b)
    {
        size_t i = 0;
        while (i + 7 <= b.size() && b[i] == 0xFF && (b[i + 1] & 0xF0) == 0xF0) {
            size_t len = ((b[i + 3] & 0x03) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5);
            if (len < 7 || i + len > b.size()) {
                break;
            }
            Frame f;
            f.bytes.assign(b.begin() + i, b.begin() + i + len);
            audioFrames.push_back(std::move(f));
            i += len;
        }
    }
};
