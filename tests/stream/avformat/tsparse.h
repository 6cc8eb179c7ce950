// A small transport-stream reader for the muxer tests: packets, sections,
// PES starts and PCRs, with its own CRC so the muxer's is checked independently.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tstest {

typedef std::vector<uint8_t> Bytes;

// CRC-32 of MPEG-2 sections, bit by bit.
inline uint32_t Crc32Mpeg(const uint8_t* p, size_t n)
{
    // Runs the MPEG-2 CRC-32 most significant bit first, starting from all ones, with no final
    // inversion or bit reflection; because nothing is inverted at the end, running it over a
    // section together with its trailing four CRC bytes yields 0 when the section is intact.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= (uint32_t)p[i] << 24;
        for (int b = 0; b < 8; b++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

// Takes the section by value and appends its CRC most significant byte first, so Crc32Mpeg over
// the returned bytes is 0.
inline Bytes WithCrc(Bytes section)
{
    const uint32_t crc = Crc32Mpeg(section.data(), section.size());
    section.push_back((uint8_t)(crc >> 24));
    section.push_back((uint8_t)(crc >> 16));
    section.push_back((uint8_t)(crc >> 8));
    section.push_back((uint8_t)crc);
    return section;
}

// A non-owning view of one 188-byte packet: p must point at the sync byte, and the bytes must
// outlive the Packet. For example, bytes 1 and 2 of 0x41 0x00 give Start() true and Pid() 0x100.
struct Packet {
    const uint8_t* p;
    int Pid() const { return ((p[1] & 0x1F) << 8) | p[2]; }
    bool Start() const { return p[1] & 0x40; }
    int Cc() const { return p[3] & 15; }
    bool HasPayload() const { return p[3] & 0x10; }
    bool HasAdaptation() const { return p[3] & 0x20; }
    // p[4] is the adaptation field length, and the flags byte p[5] exists only when that length is
    // nonzero, so a zero-length field reports no flags.
    int AdaptationFlags() const { return HasAdaptation() && p[4] ? p[5] : 0; }
    bool HasPcr() const { return AdaptationFlags() & 0x10; }
    // Meaningful only when HasPcr() is true: the 33-bit base and the 9-bit extension start at p+6
    // and combine in 27 MHz ticks, so base 1 with extension 5 gives 305.
    int64_t Pcr() const
    {
        const uint8_t* q = p + 6;
        const int64_t base = ((int64_t)q[0] << 25) | (q[1] << 17) | (q[2] << 9) | (q[3] << 1) | (q[4] >> 7);
        const int ext = ((q[4] & 1) << 8) | q[5];
        return base * 300 + ext;
    }
    // The payload follows the 4-byte header, plus the length byte and the adaptation field when
    // one is present.
    const uint8_t* Payload() const { return HasAdaptation() ? p + 5 + p[4] : p + 4; }
    int PayloadSize() const { return (int)(p + 188 - Payload()); }
};

// A packetSize above 188, such as 192, skips that many leading bytes of each unit, and a trailing
// partial unit is dropped; the packets point into ts.
inline std::vector<Packet> Split(const Bytes& ts, int packetSize = 188)
{
    std::vector<Packet> out;
    const int skip = packetSize - 188;
    for (size_t i = 0; i + packetSize <= ts.size(); i += packetSize) {
        out.push_back(Packet{ts.data() + i + skip});
    }
    return out;
}

// Every complete section carried on a PID, pointer field honoured.
inline std::vector<Bytes> Sections(const std::vector<Packet>& pkts, int pid)
{
    std::vector<Bytes> out;
    Bytes cur;
    bool open = false;
    for (const Packet& pk : pkts) {
        if (pk.Pid() != pid || !pk.HasPayload()) {
            continue;
        }
        const uint8_t* q = pk.Payload();
        int n = pk.PayloadSize();
        // On a start packet, the pointer field counts the bytes that still belong to an earlier
        // section; they are skipped, and any unfinished section in cur is dropped.
        if (pk.Start()) {
            const int ptr = q[0];
            q += 1 + ptr;
            n -= 1 + ptr;
            cur.clear();
            open = true;
        }
        // Continuation packets seen before the first start packet carry no section head and are
        // ignored.
        if (!open) {
            continue;
        }
        cur.insert(cur.end(), q, q + n);
        if (cur.size() >= 3) {
            // Three header bytes plus the 12-bit section_length: 0xB0 0x0D gives 3+13=16. The
            // resize cuts off stuffing and any later section in the same payload, which is not
            // collected.
            const size_t total = 3 + (((cur[1] & 0x0F) << 8) | cur[2]);
            if (cur.size() >= total) {
                cur.resize(total);
                out.push_back(cur);
                open = false;
            }
        }
    }
    return out;
}

// Continuity errors over all PIDs with payload (a repeated counter on a
// packet without payload is allowed).
inline int ContinuityErrors(const std::vector<Packet>& pkts)
{
    // Holds the counter of the last packet with payload for each PID.
    std::map<int, int> last;
    int errors = 0;
    for (const Packet& pk : pkts) {
        // Null packets are not counted.
        if (pk.Pid() == 0x1FFF) {
            continue;
        }
        auto it = last.find(pk.Pid());
        if (pk.HasPayload()) {
            // The expected counter wraps from 15 to 0.
            if (it != last.end() && pk.Cc() != ((it->second + 1) & 15)) {
                errors++;
            }
            last[pk.Pid()] = pk.Cc();
        } else if (it != last.end() && pk.Cc() != it->second) {
            errors++;
        }
    }
    return errors;
}

// Any character that is not a hex digit is skipped, so spacing is free, and an odd trailing digit
// is dropped: "47 40 1" gives {0x47, 0x40}.
inline Bytes Hex(const char* text)
{
    Bytes out;
    unsigned v = 0;
    int digits = 0;
    for (const char* c = text; *c; c++) {
        int d = -1;
        if (*c >= '0' && *c <= '9')
            d = *c - '0';
        else if (*c >= 'a' && *c <= 'f')
            d = *c - 'a' + 10;
        else if (*c >= 'A' && *c <= 'F')
            d = *c - 'A' + 10;
        if (d < 0)
            continue;
        v = v * 16 + d;
        if (++digits == 2) {
            out.push_back((uint8_t)v);
            v = 0;
            digits = 0;
        }
    }
    return out;
}

inline bool Contains(const Bytes& hay, const std::string& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

}  // namespace tstest
