// Helpers of the FLV tests: clips made by ffmpeg, an FLV tag reader and an
// in-memory output for the writer.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "flvenc.h"

namespace flvtest {

// Runs the command through the shell and returns only its standard output, so callers append 2>&1
// to capture errors. status receives the exit code, or -1 when the command did not exit normally.
// An empty string comes back if popen fails.
inline std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        out.append(buf, n);
    }
    int rc = pclose(pipe);
    if (status) {
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector. Recording relies on this while nginx
    // has not yet created the file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string MakeTempDir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp rewrites the XXXXXX in place, so the template is copied into a writable,
    // NUL-terminated buffer first. An empty string means failure.
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// A clip the channel encoders could have made: Annex B video with its
// parameter sets, ADTS AAC, in a transport stream.
inline bool MakeClip(const std::string& path, const char* videoCodec, double seconds)
{
    // No B-frames, so DTS equals PTS, and a key frame every 25 frames, one per second at 25 fps.
    // -t limits the output, so a clip of n seconds holds 25 n frames. x265's own log is cut down
    // to errors.
    std::string cmd = std::string(
                          "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                          "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t ") +
                      std::to_string(seconds) + " -pix_fmt yuv420p -c:v " + videoCodec +
                      " -preset ultrafast -bf 0 -g 25 " +
                      (std::string(videoCodec) == "libx265" ? "-x265-params log-level=error " : "") +
                      "-c:a aac -ac 2 -f mpegts " + path;
    // Only a zero status from system counts as success.
    return system(cmd.c_str()) == 0;
}

// One tag's header fields and payload as ParseFlv reads them. timestamp already includes the
// extended upper byte.
struct FlvTag {
    int type;
    uint32_t timestamp;
    uint32_t streamId;
    std::vector<uint8_t> data;
};

// Splits an FLV file into its tags; false when the framing is broken (a
// PreviousTagSize that does not match its tag).
inline bool ParseFlv(const std::vector<uint8_t>& file, std::vector<FlvTag>& tags)
{
    // The 13 bytes before the first tag. Only the first three are checked.
    if (file.size() < 13 || memcmp(file.data(), "FLV", 3) != 0) {
        return false;
    }
    size_t pos = 13;
    // Each tag is an 11-byte header, a payload of the 24-bit size, then a 4-byte PreviousTagSize
    // that must equal size + 11.
    while (pos + 11 <= file.size()) {
        const uint8_t* h = &file[pos];
        FlvTag tag;
        tag.type = h[0];
        uint32_t size = (uint32_t)h[1] << 16 | h[2] << 8 | h[3];
        // The lower 24 bits come first and h[7] supplies bits 24 to 31. For example, bytes 00 12
        // 34 00 give 0x1234.
        tag.timestamp = (uint32_t)h[4] << 16 | h[5] << 8 | h[6] | (uint32_t)h[7] << 24;
        tag.streamId = (uint32_t)h[8] << 16 | h[9] << 8 | h[10];
        if (pos + 11 + size + 4 > file.size()) {
            return false;
        }
        tag.data.assign(file.begin() + pos + 11, file.begin() + pos + 11 + size);
        const uint8_t* p = &file[pos + 11 + size];
        uint32_t prev = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
        if (prev != size + 11) {
            return false;
        }
        tags.push_back(std::move(tag));
        pos += 11 + size + 4;
    }
    // Leftover bytes too short for a tag header end the loop with pos short of the end, which
    // counts as broken. Tags read before that stay in the vector.
    return pos == file.size();
}

// The writer's output kept in memory; optionally not seekable (RTMP).
class CVectorOutput : public IOrvFlvOutput
{
public:
    // Records everything the writer emits in m_Bytes, with m_Pos as the write position.
    explicit CVectorOutput(bool seekable = true) : m_Seekable(seekable) {}
    void Write(const uint8_t* data, size_t size) override
    {
        // Writes at the current position, overwriting existing bytes and growing as needed, so the
        // writer can seek back and patch earlier bytes.
        if (m_Pos + size > m_Bytes.size()) {
            m_Bytes.resize(m_Pos + size);
        }
        memcpy(m_Bytes.data() + m_Pos, data, size);
        m_Pos += size;
    }
    int64_t Tell() override { return (int64_t)m_Pos; }
    int64_t Seek(int64_t position) override
    {
        // When not seekable, only a seek to the current end is allowed. Appending still works, but
        // any attempt to patch gets -1.
        if (!m_Seekable && position != (int64_t)m_Bytes.size()) {
            return -1;
        }
        m_Pos = (size_t)position;
        return position;
    }
    int ReadBack(int64_t position, uint8_t* data, int size) override
    {
        // Fails on a non-seekable output or a range past what was written. Otherwise it copies the
        // bytes and returns size.
        if (!m_Seekable || position + size > (int64_t)m_Bytes.size()) {
            return -1;
        }
        memcpy(data, m_Bytes.data() + position, (size_t)size);
        return size;
    }
    std::vector<uint8_t> m_Bytes;
    size_t m_Pos = 0;
    bool m_Seekable;
};

// Annex B back from FLV video tags (sequence headers and NAL frames).
inline void AppendAnnexBFromRecord(std::vector<uint8_t>& out, const uint8_t* rec, size_t size, bool hevc)
{
    static const uint8_t startCode[] = {0, 0, 0, 1};
    size_t pos;
    // Appends one NAL unit with a start code, skipping a unit whose length runs past the record.
    // pos still advances, so the loops then stop at their bounds checks.
    auto nal = [&](size_t at, size_t len) {
        if (at + len <= size) {
            out.insert(out.end(), startCode, startCode + 4);
            out.insert(out.end(), rec + at, rec + at + len);
        }
    };
    if (hevc) {
        if (size < 23) {
            return;
        }
        // hvcC layout as read here: byte 22 counts the arrays. Each array has a type byte and a
        // 16-bit unit count, followed by units with 16-bit lengths.
        int arrays = rec[22];
        pos = 23;
        for (int a = 0; a < arrays && pos + 3 <= size; a++) {
            int count = rec[pos + 1] << 8 | rec[pos + 2];
            pos += 3;
            for (int i = 0; i < count && pos + 2 <= size; i++) {
                size_t len = (size_t)(rec[pos] << 8 | rec[pos + 1]);
                nal(pos + 2, len);
                pos += 2 + len;
            }
        }
    } else {
        if (size < 7) {
            return;
        }
        // avcC layout as read here: the low 5 bits of byte 5 count the SPS units, which start at
        // byte 6. After them, one byte counts the PPS units, each again with a 16-bit length.
        int sps = rec[5] & 0x1F;
        pos = 6;
        for (int i = 0; i < sps && pos + 2 <= size; i++) {
            size_t len = (size_t)(rec[pos] << 8 | rec[pos + 1]);
            nal(pos + 2, len);
            pos += 2 + len;
        }
        // A record that ends right after the SPS yields no PPS, instead of reading past the end.
        int pps = pos < size ? rec[pos++] : 0;
        for (int i = 0; i < pps && pos + 2 <= size; i++) {
            size_t len = (size_t)(rec[pos] << 8 | rec[pos + 1]);
            nal(pos + 2, len);
            pos += 2 + len;
        }
    }
}

inline std::vector<uint8_t> AnnexBFromFlv(const std::vector<FlvTag>& tags, int codecId)
{
    std::vector<uint8_t> out;
    bool headerDone = false;
    for (const FlvTag& t : tags) {
        // Keeps video tags (type 9) whose first byte has the wanted codec id in its low nibble and
        // whose payload holds at least the 5-byte prefix.
        if (t.type != 9 || t.data.size() < 5 || (t.data[0] & 0x0F) != codecId) {
            continue;
        }
        const uint8_t* d = t.data.data() + 5;
        size_t n = t.data.size() - 5;
        if (t.data[1] == 0) {
            // the same record precedes every frame: the decoder needs it once
            if (!headerDone) {
                AppendAnnexBFromRecord(out, d, n, codecId == 12);
                headerDone = true;
            }
        } else if (t.data[1] == 1) {
            // Packet type 1: each 4-byte big-endian length becomes a start code, and a truncated
            // unit ends the tag. Other packet types, such as end of sequence, add nothing.
            size_t pos = 0;
            while (pos + 4 <= n) {
                size_t len = (size_t)d[pos] << 24 | d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
                if (pos + 4 + len > n) {
                    break;
                }
                static const uint8_t startCode[] = {0, 0, 0, 1};
                out.insert(out.end(), startCode, startCode + 4);
                out.insert(out.end(), d + pos + 4, d + pos + 4 + len);
                pos += 4 + len;
            }
        }
    }
    return out;
}

}  // namespace flvtest
