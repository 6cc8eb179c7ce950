// Two channels fed at a fixed bit rate in real time, output as MPEG-TS over
// UDP to receivers on 127.0.0.1. Prints the frames dropped, the time from
// ReceiveVideoFrame to the frame's last datagram (p50, p99) and the CPU share
// of each channel's muxer thread.
//
//   bench_pipeline [seconds=60] [video Mbit/s=20]
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "feeder.h"
#include "muxfixture.h"
#include "orvtsmuxmanage.h"

namespace {

// Frames per second used for pacing the feeder, for the frame count and for the frame size. For
// example, at 20 Mbit/s each frame is 20e6 / 8 / 25 = 100000 bytes.
const int g_Fps = 25;
// The receiver looks for these four bytes in the first packet of each video PES. It reads the next
// four bytes as the frame index, little-endian.
const u8 g_Magic[4] = {0xB3, 0x7C, 0x5E, 0xA1};  // marks a frame's index in its slice data

// The feeder thread writes sentUs and the counters. The receiver thread reads sentUs and appends
// to latencyMs under its own mutex. main reads everything once measuring ends.
struct ChannelStats {
    // This is sized to totalFrames before any thread starts and is never resized. The receiver
    // skips indices that fall outside it.
    std::vector<s64> sentUs;  // by frame index, 0 = not queued
    // The counters are atomic because the feeder increments them while main loads them at the end.
    std::atomic<u64> videoDropped{0};
    std::atomic<u64> audioDropped{0};
    std::atomic<u64> queued{0};
    // Only the receiver appends here, and only while holding Receiver::mutex.
    std::vector<double> latencyMs;
};

// Reads one channel's datagrams and times the last transport packet of every
// video frame.
class Receiver
{
public:
    // Binds to port 0 on loopback so the kernel picks a free port, then reads the port back with
    // getsockname so main can point the muxer at it. The 8 MiB receive buffer lets the kernel
    // absorb bursts while the loop lags. The thread starts last, once fd, port, pid and stats are
    // set.
    Receiver(int videoPid, ChannelStats* stats) : pid(videoPid), stats(stats)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { Loop(); });
    }
    // Loop notices stop within one 20 ms poll timeout. Joining before close keeps the thread from
    // reading a closed descriptor.
    ~Receiver()
    {
        stop = true;
        thread.join();
        close(fd);
    }

    void Loop()
    {
        // Larger than the 1316 bytes expected per datagram, so a longer datagram is still received
        // and counted as odd.
        u8 buf[2048];
        struct pollfd p = {fd, POLLIN, 0};
        while (!stop.load()) {
            // The 20 ms timeout lets the loop re-check stop when no data arrives.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // One timestamp is taken right after recv and shared by every packet in the datagram.
            const s64 now = CStreamFeeder::NowUs();
            datagrams++;
            // 1316 bytes is seven 188-byte transport packets.
            if (n != 1316) {
                oddDatagrams++;
            }
            // Only whole 188-byte packets are parsed; any trailing partial bytes are ignored.
            for (ssize_t off = 0; off + 188 <= n; off += 188) {
                Packet(buf + off, now);
            }
        }
    }

    void Packet(const u8* ts, s64 now)
    {
        // Checks the 0x47 sync byte and the 13-bit PID (low 5 bits of byte 1, then byte 2). For
        // example, PID 0x21 needs ts[1] & 0x1F == 0 and ts[2] == 0x21. Audio and table packets
        // return here.
        if (ts[0] != 0x47 || (((ts[1] & 0x1F) << 8) | ts[2]) != pid) {
            return;
        }
        // A set payload_unit_start bit means a new frame begins. The previous frame's last packet
        // was therefore the one seen before this, so Finish must run before lastPacketUs is
        // updated.
        const bool start = (ts[1] & 0x40) != 0;
        if (start) {
            Finish();
            // The payload starts after the 4-byte header, or also after the adaptation field when
            // flag 0x20 is set. For example, ts[4] = 7 puts it at 12.
            int payload = 4;
            if (ts[3] & 0x20) {
                payload += 1 + ts[4];
            }
            currentIndex = -1;
            // The search stops where the magic and the index still fit in the packet. If the magic
            // is not in this first packet, the index stays -1 and the frame is not timed.
            for (int i = payload; i + 8 <= 188; i++) {
                if (memcmp(ts + i, g_Magic, 4) == 0) {
                    // This is the same little-endian order in which MakeVideoFrame and the feeder
                    // write the index.
                    currentIndex = static_cast<int>(ts[i + 4] | ts[i + 5] << 8 | ts[i + 6] << 16 | ts[i + 7] << 24);
                    break;
                }
            }
        }
        // Each packet of the tracked PID moves this forward. When the next start arrives, it holds
        // the previous frame's last packet time. The final frame of a run is never finished.
        lastPacketUs = now;
    }

    // The previous frame's last packet has arrived.
    void Finish()
    {
        // sentUs stays 0 for frames the feeder did not queue while measuring, so those frames are
        // skipped.
        if (currentIndex >= 0 && static_cast<size_t>(currentIndex) < stats->sentUs.size()) {
            s64 sent = stats->sentUs[currentIndex];
            if (sent > 0) {
                // main copies latencyMs under this same mutex.
                std::lock_guard<std::mutex> lock(mutex);
                stats->latencyMs.push_back((lastPacketUs - sent) / 1000.0);
            }
        }
        currentIndex = -1;
    }

    int fd;
    int port;
    int pid;
    ChannelStats* stats;
    // -1 means no frame is being timed.
    int currentIndex = -1;
    s64 lastPacketUs = 0;
    std::atomic<u64> datagrams{0};
    std::atomic<u64> oddDatagrams{0};
    std::atomic<bool> stop{false};
    // Guards stats->latencyMs between this thread and main.
    std::mutex mutex;
    std::thread thread;
};

// A synthetic H.264 access unit: delimiter, parameter sets on IDR frames,
// one slice whose data starts with the frame's index.
std::vector<u8> MakeVideoFrame(size_t index, size_t size, bool idr, std::mt19937& rng)
{
    // Every frame starts with a 6-byte delimiter, so in a non-IDR frame the slice begins at offset
    // 6.
    std::vector<u8> f = {0, 0, 0, 1, 0x09, 0xF0};
    if (idr) {
        // These 26 bytes come before the slice in IDR frames only. The index therefore sits at 6 +
        // 26 + 6 + 4 = 42 in IDR frames and 6 + 6 + 4 = 16 otherwise, which are the offsets the
        // feeder patches.
        const u8 sets[] = {0,    0,    0,    1, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05,
                           0xBB, 0x01, 0x10, 0, 0,    0,    1,    0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
        f.insert(f.end(), sets, sets + sizeof(sets));
    }
    // Slice NAL header: type 5 (IDR) or type 1 (non-IDR), as in H.264.
    const u8 slice[] = {0, 0, 0, 1, static_cast<u8>(idr ? 0x65 : 0x41), 0x88};
    f.insert(f.end(), slice, slice + sizeof(slice));
    f.insert(f.end(), g_Magic, g_Magic + 4);
    // Writes the frame index little-endian after the magic.
    for (int i = 0; i < 4; i++) {
        f.push_back(static_cast<u8>(index >> (8 * i)));
    }
    // If size is smaller than the header bytes, the frame keeps its header length.
    while (f.size() < size) {
        // Setting the low bit makes every padding byte nonzero, so no 00 00 01 sequence can form.
        u32 r = rng();
        // keep the payload free of start codes
        f.push_back(static_cast<u8>((r & 0xFF) | 0x01));
    }
    return f;
}

// The 13-bit frame_length field limits size to 8191. The body is filler bytes.
std::vector<u8> MakeAdtsFrame(size_t size)
{
    std::vector<u8> f(size, 0x21);
    f[0] = 0xFF;                                               // syncword
    f[1] = 0xF1;                                               // MPEG-4, layer 0, protection_absent
    f[2] = (1 << 6) | (3 << 2) | 0;                            // profile LC, 48 kHz, channel config high bit
    // frame_length is split into 2 high bits here, 8 middle bits in byte 4 and 3 low bits in byte
    // 5. For 384 bytes that gives 0, 48 and 0.
    f[3] = static_cast<u8>((2 << 6) | ((size >> 11) & 0x03));  // 2 channels, frame_length high bits
    f[4] = static_cast<u8>((size >> 3) & 0xFF);
    f[5] = static_cast<u8>(((size & 0x07) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

// CPU time (ticks) of the thread with the given name, -1 when none.
long ThreadTicks(const char* name)
{
    // Walks every thread of the process, compares its comm with name, and adds up utime and stime
    // from its stat file. If several threads match, the last one read wins. The result is -1 when
    // the directory won't open or no thread matches.
    DIR* d = opendir("/proc/self/task");
    long ticks = -1;
    // A null d ends the loop at once.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = "";
        FILE* f = fopen((base + "/comm").c_str(), "r");
        if (!f) {
            continue;
        }
        if (fgets(comm, sizeof(comm), f) == nullptr) {
            comm[0] = '\0';
        }
        fclose(f);
        // comm ends with a newline, which has to be cut before strcmp.
        comm[strcspn(comm, "\n")] = '\0';
        if (strcmp(comm, name) != 0) {
            continue;
        }
        f = fopen((base + "/stat").c_str(), "r");
        char stat[1024] = "";
        if (f && fgets(stat, sizeof(stat), f)) {
            // The last ')' is used because the thread name in parentheses may itself contain
            // spaces or parentheses. p + 2 skips ") ".
            const char* p = strrchr(stat, ')');
            long utime = 0;
            long stime = 0;
            // fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
            if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) == 2) {
                // The value is in clock ticks; main divides by sysconf(_SC_CLK_TCK).
                ticks = utime + stime;
            }
        }
        if (f) {
            fclose(f);
        }
    }
    if (d) {
        closedir(d);
    }
    return ticks;
}

// v is taken by value so sorting leaves the caller's data alone. The result is the nearest rank,
// rounded. With 100 values, q = 0.99 gives index 98.51 truncated to 98, and q = 0.5 gives 50. An
// empty input gives -1.
double Percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const double mbps = argc > 2 ? atof(argv[2]) : 20.0;
    // Bytes per frame that add up to the requested video bit rate.
    const size_t frameBytes = static_cast<size_t>(mbps * 1e6 / 8 / g_Fps);
    // Holds the measured seconds plus 4 seconds more. The feeder stops at this count or when stop
    // is set.
    const size_t totalFrames = static_cast<size_t>(seconds) * g_Fps + 4 * g_Fps;

    std::mt19937 rng(1);
    std::vector<std::vector<u8>> video;
    // Two seconds of frames (50), reused cyclically, with every 25th one an IDR. All are built
    // with index 0; the feeder patches the real index into a copy.
    for (int i = 0; i < 2 * g_Fps; i++) {
        video.push_back(MakeVideoFrame(0, frameBytes, i % g_Fps == 0, rng));
    }
    // A single 384-byte audio frame is sent at every audio slot.
    const std::vector<u8> audio = MakeAdtsFrame(384);

    ChannelStats stats[2];
    for (ChannelStats& s : stats) {
        s.sentUs.assign(totalFrames, 0);
    }
    // Each receiver times only packets of this PID. Latencies appear only if these match the PIDs
    // the muxers use for video.
    Receiver rx0(0x21, &stats[0]);
    Receiver rx1(0x2B, &stats[1]);

    CMuxBus bus;
    // The receivers' ports are stored before the manager is created and the input status is
    // broadcast.
    bus.store->program[0].PORT = rx0.port;
    bus.store->program[1].PORT = rx1.port;
    COrvTsMuxManage* manage = new COrvTsMuxManage(&g_AppContext);
    g_ModuleListAppend(manage);
    for (int ch = 0; ch < 2; ch++) {
        ST_INPUT_STATUS_T status = {};
        status.fps = g_Fps;
        status.resolution = 5;
        status.audioSR = 48000;
        // ch is passed by address, once per channel.
        BroadcastMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch, nullptr);
    }

    // stop ends the feeder early. measuring decides whether drops, queue counts and send times are
    // recorded.
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::thread feeder([&] {
        // Video frame v is due at v * 40000 µs and audio frame a at a * 1024 / 48000 s, about a *
        // 21333 µs. Ties go to video. So video 0 and audio 0 both come at 0, then audio 1 at
        // 21333, video 1 at 40000 and audio 2 at 42666.
        const s64 start = CStreamFeeder::NowUs();
        size_t v = 0;
        size_t a = 0;
        std::vector<u8> frame;
        while (!stop.load() && v < totalFrames) {
            const s64 videoAt = start + static_cast<s64>(v) * 1000000 / g_Fps;
            const s64 audioAt = start + static_cast<s64>(a) * 1024 * 1000000 / 48000;
            const bool audioNext = audioAt < videoAt;
            const s64 at = audioNext ? audioAt : videoAt;
            const s64 now = CStreamFeeder::NowUs();
            if (at > now) {
                // Sleeping at most 2 ms keeps the schedule tight and lets stop be seen soon.
                usleep(static_cast<useconds_t>(std::min<s64>(at - now, 2000)));
                continue;
            }
            for (int ch = 0; ch < 2; ch++) {
                COrvtsmuxer* m = manage->GetMuxer(ch);
                // Checked before sending, so drops count only while that channel's output state is
                // 1.
                const bool running = bus.store->state[ch].load() == 1;
                if (audioNext) {
                    AUDIO_STREAM_S s = {};
                    s.pStream = const_cast<u8*>(audio.data());
                    s.u32Len = static_cast<HI_U32>(audio.size());
                    s.u64TimeStamp = static_cast<u64>(at);
                    s32 r = m->ReceiveAudioFrame(&s);
                    // A return of 0 counts as a dropped frame, here for audio and below for video.
                    if (measuring && running && r == 0) {
                        stats[ch].audioDropped++;
                    }
                    // Skips the video path for this channel. The audio counter advances only after
                    // both channels are fed.
                    continue;
                }
                // Works on a copy so patching the index leaves the template unchanged. Because 50
                // is a multiple of 25, v % g_Fps == 0 picks an IDR template.
                frame = video[v % video.size()];
                for (int i = 0; i < 4; i++) {
                    // Offset 42 in IDR frames and 16 otherwise, matching the layout built by
                    // MakeVideoFrame.
                    frame[(v % g_Fps == 0 ? 32 : 6) + 6 + 4 + i] = static_cast<u8>(v >> (8 * i));
                }
                VENC_PACK_S pack = {};
                pack.pu8Addr = frame.data();
                pack.u32Len = static_cast<HI_U32>(frame.size());
                // The PTS is the scheduled time in microseconds.
                pack.u64PTS = static_cast<u64>(at);
                pack.DataType.enH264EType = v % g_Fps == 0 ? H264E_NALU_ISLICE : H264E_NALU_PSLICE;
                VENC_STREAM_S s = {};
                s.pstPack = &pack;
                s.u32PackCount = 1;
                s.u32Seq = static_cast<HI_U32>(v);
                // Taken just before the call, so the latency includes ReceiveVideoFrame itself.
                const s64 sent = CStreamFeeder::NowUs();
                s32 r = m->ReceiveVideoFrame(&s);
                // A return of 1 means queued. Its send time is kept only while measuring, so
                // frames outside the window are not timed.
                if (r == 1 && measuring) {
                    stats[ch].sentUs[v] = sent;
                    stats[ch].queued++;
                } else if (measuring && running && r == 0) {
                    stats[ch].videoDropped++;
                }
            }
            if (audioNext) {
                a++;
            } else {
                v++;
            }
        }
    });

    // Wait for both outputs, then measure.
    const s64 deadline = CStreamFeeder::NowUs() + 5000000;
    // Runs the bus in 20 ms steps until both outputs reach state 1 or 5 s pass. Measuring proceeds
    // either way.
    while ((bus.store->state[0].load() != 1 || bus.store->state[1].load() != 1) && CStreamFeeder::NowUs() < deadline) {
        bus.RunFor(20);
    }
    // Lets the outputs settle for 500 ms before the counts start.
    bus.RunFor(500);
    measuring = true;
    // CPU ticks are read just before and just after the measured window, by thread name.
    const long ticks0[2] = {ThreadTicks("Muxer-00"), ThreadTicks("Muxer-01")};
    const s64 t0 = CStreamFeeder::NowUs();
    bus.RunFor(seconds * 1000);
    const long ticks1[2] = {ThreadTicks("Muxer-00"), ThreadTicks("Muxer-01")};
    const double elapsed = (CStreamFeeder::NowUs() - t0) / 1e6;
    measuring = false;
    // Gives the last queued frames 300 ms to arrive. The receivers keep running until their
    // destructors.
    bus.RunFor(300);
    stop = true;
    feeder.join();

    const long hz = sysconf(_SC_CLK_TCK);
    printf("pipeline: 2 channels, %.1f Mbit/s video + AAC each, %d fps, %.1f s measured\n", mbps, g_Fps, elapsed);
    for (int ch = 0; ch < 2; ch++) {
        Receiver& rx = ch == 0 ? rx0 : rx1;
        std::vector<double> lat;
        {
            // The receiver thread is still running and may append, so the copy is made under its
            // lock.
            std::lock_guard<std::mutex> lock(rx.mutex);
            lat = stats[ch].latencyMs;
        }
        // This is the tick delta over ticks per second over elapsed seconds, as a percentage. For
        // example, 50 ticks at 100 Hz over 60 s is 0.83 %. It is -1 if either read found no
        // thread.
        const double cpu = ticks0[ch] >= 0 && ticks1[ch] >= 0 ? 100.0 * (ticks1[ch] - ticks0[ch]) / hz / elapsed : -1;
        printf("channel %d: frames queued %llu, dropped video %llu audio %llu, datagrams %llu (not 1316 bytes: %llu)\n",
               ch, static_cast<unsigned long long>(stats[ch].queued.load()),
               static_cast<unsigned long long>(stats[ch].videoDropped.load()),
               static_cast<unsigned long long>(stats[ch].audioDropped.load()),
               static_cast<unsigned long long>(rx.datagrams.load()),
               static_cast<unsigned long long>(rx.oddDatagrams.load()));
        printf("channel %d: ReceiveVideoFrame to last datagram: p50 %.2f ms, p99 %.2f ms (%zu frames)\n", ch,
               Percentile(lat, 0.5), Percentile(lat, 0.99), lat.size());
        printf("channel %d: muxer thread CPU %.2f %% of a core\n", ch, cpu);
    }
    return 0;
}
