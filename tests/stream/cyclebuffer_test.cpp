// The ring between a channel's muxer and its RTSP clients.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cyclebuffer.h"

namespace {

std::vector<u8> Pattern(s32 n, u8 seed)
{
    std::vector<u8> v((size_t)n);
    for (s32 i = 0; i < n; i++) {
        v[(size_t)i] = (u8)(seed + i);
    }
    return v;
}

enum Op {
    WRITE,
    READ,
    RESET
};
struct Step {
    Op op;
    s32 length;
    s32 expectResult;  // bytes written or read
    s32 expectLength;  // GetLength afterwards
};
struct Case {
    const char* name;
    s32 size;
    std::vector<Step> steps;
};

// Each case runs its steps in order; the bytes read must be the bytes
// written, in order, across wraps and resets.
TEST(CycleBufferTest, Table)
{
    const std::vector<Case> cases = {
        {"write 1000 with 500 free stores 500", 2000, {{WRITE, 1500, 1500, 1500}, {WRITE, 1000, 500, 2000}}},
        {"read 1316 with 1000 stored returns 1000 and empties",
         4000,
         {{WRITE, 1000, 1000, 1000}, {READ, 1316, 1000, 0}, {READ, 1316, 0, 0}}},
        {"full ring refuses the next packet; after a reset a write lands at 0",
         752000,
         {{WRITE, 752000, 752000, 752000},
          {WRITE, 188, 0, 752000},
          {RESET, 0, 0, 0},
          {WRITE, 188, 188, 188},
          {READ, 1316, 188, 0}}},
        {"wrap around the end in both directions",
         1000,
         {{WRITE, 800, 800, 800}, {READ, 600, 600, 200}, {WRITE, 700, 700, 900}, {READ, 900, 900, 0}}},
        {"a read of nothing keeps a full ring full",
         376,
         {{WRITE, 376, 376, 376}, {READ, 0, 0, 376}, {WRITE, 1, 0, 376}}},
        {"writes of nothing or less store nothing", 376, {{WRITE, 0, 0, 0}, {WRITE, -5, 0, 0}, {READ, 10, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCycleBuffer ring(c.size);
        std::vector<u8> written, read;
        u8 seed = 1;
        for (const Step& s : c.steps) {
            if (s.op == WRITE) {
                std::vector<u8> data = Pattern(s.length > 0 ? s.length : 1, seed++);
                s32 n = ring.Write(data.data(), s.length);
                EXPECT_EQ(s.expectResult, n);
                written.insert(written.end(), data.begin(), data.begin() + (n > 0 ? n : 0));
            } else if (s.op == READ) {
                std::vector<u8> data((size_t)(s.length > 0 ? s.length : 1));
                s32 n = ring.Read(data.data(), s.length);
                EXPECT_EQ(s.expectResult, n);
                read.insert(read.end(), data.begin(), data.begin() + (n > 0 ? n : 0));
            } else {
                ring.Reset();
                written.clear();
                read.clear();
            }
            EXPECT_EQ(s.expectLength, ring.GetLength());
        }
        EXPECT_EQ(std::vector<u8>(written.begin(), written.begin() + read.size()), read);
    }
}

// One writer of 188-byte packets and one reader of whole 1316-byte chunks,
// as the muxer thread and the RTSP thread use it: every chunk read starts on
// a packet boundary and the bytes arrive in order.
TEST(CycleBufferTest, WriterAndChunkReaderStayAligned)
{
    CCycleBuffer ring(188 * 40);
    const int packets = 20000;
    std::thread writer([&] {
        u8 packet[188];
        for (int i = 0; i < packets;) {
            packet[0] = 0x47;
            for (int j = 1; j < 188; j++) {
                packet[j] = (u8)(i + j);
            }
            if (ring.Write(packet, 188) == 188) {
                i++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int got = 0;
    u8 chunk[1316];
    while (got < packets - packets % 7) {
        if (ring.GetLength() < 1316) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(1316, ring.Read(chunk, 1316));
        for (int k = 0; k < 7; k++, got++) {
            ASSERT_EQ(0x47, chunk[k * 188]);
            ASSERT_EQ((u8)(got + 1), chunk[k * 188 + 1]);
        }
    }
    writer.join();
}

}  // namespace
