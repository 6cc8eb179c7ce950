// Whole channel outputs on the simulated board's network: the TS multiplexer
// module fed in real time, its UDP, SRT caller and SRT listener outputs read by
// real peers (ffprobe, ffmpeg, srt-live-transmit). Runs inside the board's
// network namespace (see e2e.sh).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <event2/event.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avformat/tsparse.h"
#include "feeder.h"
#include "muxfixture.h"
#include "orvtsmuxmanage.h"

namespace {

// Passed to fixture making, to the feeder and in every input status; at 25 the frames are 40 ms
// apart.
const int g_Fps = 25;
// Where fixtures are read and captures saved: a fresh temporary directory in the test process, and
// the directory named by TSMUXER_E2E_FIXTURES in the listener child.
std::string g_Dir;

// Collects the datagrams of one destination.
class DatagramSink
{
public:
    // Binds on every local address at the given port before the thread starts, so nothing sent
    // after construction is missed; the 4 MiB receive buffer (4 << 20 bytes) holds bursts while
    // the collecting thread waits for the mutex or the CPU.
    DatagramSink(const char* group, int port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // With a group the socket joins it through the loopback interface, so multicast sent there
        // reaches it; with nullptr it only takes unicast to the port.
        if (group != nullptr) {
            struct ip_mreq m = {};
            inet_pton(AF_INET, group, &m.imr_multiaddr);
            inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
        }
        // Started last, once the socket and its membership exist; the thread reads fd, stop and
        // the vectors, all declared before thread and so already constructed.
        thread = std::thread([this] { Loop(); });
    }
    // The loop sees stop within one 20 ms poll, so the join is short; the socket is closed only
    // after the join, so recv never runs on a closed descriptor.
    ~DatagramSink()
    {
        stop = true;
        thread.join();
        close(fd);
    }
    // Each datagram's size and bytes are appended under the mutex, so bytes is the concatenation
    // of all payloads and sizes says where each one ends.
    void Loop()
    {
        // 65536 bytes hold any UDP datagram, so none is cut short.
        std::vector<u8> buf(65536);
        struct pollfd p = {fd, POLLIN, 0};
        while (!stop.load()) {
            // A timeout or a failed poll just goes round to check stop again.
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            // firstUs is set for the first datagram only; lastUs moves with every one, so the pair
            // spans the whole reception.
            if (sizes.empty()) {
                firstUs = CStreamFeeder::NowUs();
            }
            lastUs = CStreamFeeder::NowUs();
            sizes.push_back(static_cast<int>(n));
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + n);
        }
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sizes.size();
    }
    // An empty sink answers false, so a destination that got nothing fails a size check instead of
    // passing it.
    bool AllOfSize(int size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (int s : sizes) {
            if (s != size) {
                return false;
            }
        }
        return !sizes.empty();
    }
    // Writes the concatenated payloads to g_Dir under name; for plain UDP these are transport
    // packets back to back, a file ffprobe and ffmpeg can read. Returns the path for those tools.
    std::string Save(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string path = g_Dir + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    int fd;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // One entry per datagram in arrival order; the RTP test walks it to split bytes back into
    // datagrams.
    std::vector<int> sizes;
    std::vector<u8> bytes;
    // CStreamFeeder::NowUs() at the first and at the latest datagram; 0 until one arrives.
    s64 firstUs = 0;
    s64 lastUs = 0;
    std::thread thread;
};

// Runs command through the shell and returns everything it wrote to standard output, or an empty
// string when popen fails; callers append 2>&1 so error text lands in the result and in the
// failure message.
std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Compact output joins each section's entries with '|', which is why the tests search for adjacent
// pairs such as "codec_name=h264|id=0x21".
std::string Probe(const std::string& path)
{
    return Capture(
        "ffprobe -v error -show_entries program=program_id,pmt_pid:program_tags=service_name:"
        "stream=codec_name,id -of compact '" +
        path + "' 2>&1");
}

// True only when ffmpeg reads the file, decodes it to the null output and exits with status 0; a
// missing file or tool gives a non-zero status.
bool Decodes(const std::string& path)
{
    return system(("ffmpeg -v quiet -i '" + path + "' -f null - >/dev/null 2>&1").c_str()) == 0;
}

// The bus with the stand-in store, the TS multiplexer module and the feeder.
class Channel
{
public:
    // Resets the two globals earlier channels leave behind, then lets configure edit the store's
    // records before the manager exists, so the module starts from the edited settings. The
    // fixture load is checked with EXPECT: a failure is reported, yet the channel is still built.
    explicit Channel(const std::function<void(CFakeParamStore&)>& configure, bool h265 = false)
    {
        gSrtLibReset.store(0);
        gMuxRunningMask.store(0);
        configure(*bus.store);
        manage = new COrvTsMuxManage(&g_AppContext);
        g_ModuleListAppend(manage);
        EXPECT_TRUE(feeder.Load(g_Dir, g_Fps, h265));
        feeder.idrRequests = &bus.store->startedOutputs;
    }
    // Joins the feeding thread before the members go; a std::thread still joinable when destroyed
    // would end the process through std::terminate.
    ~Channel() { StopFeeding(); }
    // As the supervisor and the encoders do: the input status first, then
    // frames (the first one an IDR frame with its parameter sets) while the
    // channel still waits.
    void StartFeeding(std::vector<int> channels, bool withAudio = true)
    {
        // One input status per channel with the test frame rate and 48 kHz audio, sent before any
        // frame.
        for (int ch : channels) {
            ST_INPUT_STATUS_T status = {};
            status.fps = g_Fps;
            status.resolution = 3;
            status.audioSR = 48000;
            BroadcastMessage(ORV_MSG_SET_INPUT_STATUS, &status, &ch, nullptr);
        }
        std::vector<COrvtsmuxer*> muxers;
        for (int ch : channels) {
            muxers.push_back(manage->GetMuxer(ch));
        }
        // The lambda copies muxers and withAudio, so they outlive this call; the feeder runs until
        // stopFeeding turns true.
        feeding = std::thread([this, muxers, withAudio] { feeder.Run(muxers, stopFeeding, withAudio); });
    }
    // Can be called twice: the destructor's call after a test's own finds the thread already
    // joined and does nothing.
    void StopFeeding()
    {
        stopFeeding = true;
        if (feeding.joinable()) {
            feeding.join();
        }
    }
    // Runs the event loop (the start timers) until done() or the time is up.
    bool RunUntil(const std::function<bool()>& done, int ms)
    {
        // ms * 1000LL widens before multiplying, so a long wait cannot overflow int; 4000 ms ends
        // 4,000,000 µs from now.
        s64 end = CStreamFeeder::NowUs() + ms * 1000LL;
        // Each turn runs the bus for 20 ms, so timers fire here and done is checked about 50 times
        // a second; with a done that is always false the call is a plain wait of ms with the event
        // loop running.
        while (!done() && CStreamFeeder::NowUs() < end) {
            bus.RunFor(20);
        }
        // done is asked once more, so a condition reached in the last slice still counts.
        return done();
    }
    // A channel is running when its state slot in the store holds 1.
    bool Running(int ch) { return bus.store->state[ch].load() == 1; }

    // Declared first, so the bus is built before the manager and feeder and destroyed after them.
    CMuxBus bus;
    COrvTsMuxManage* manage = nullptr;
    CStreamFeeder feeder;
    std::atomic<bool> stopFeeding{false};
    // Empty until StartFeeding, which StopFeeding's joinable check allows for.
    std::thread feeding;
};

class Peer
{
public:
    // Starts srt-live-transmit writing what it receives to a file.
    Peer(const std::string& url, const std::string& file)
    {
        pid = fork();
        if (pid == 0) {
            FILE* out = freopen(file.c_str(), "wb", stdout);
            (void)out;
            execlp("srt-live-transmit", "srt-live-transmit", "-q", url.c_str(), "file://con", (char*)nullptr);
            _exit(127);
        }
    }
    // SIGTERM then waitpid: the peer has stopped writing and is reaped before the recording is
    // measured.
    ~Peer()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid_t pid;
};

// Size in bytes by seeking to the end; a file that does not exist counts as 0, so a peer that
// never wrote fails the size checks.
long FileSize(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        return 0;
    }
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
}

// Channel 0 goes to the multicast group and channel 1 to loopback unicast; configure leaves the
// ports as the store has them, and the sinks listen on 10001 and 10002 to match.
TEST(ChannelOutput, UdpMulticastAndUnicastCarryTheProgram)
{
    DatagramSink multicast("239.0.0.100", 10001);
    DatagramSink unicast(nullptr, 10002);
    Channel c([](CFakeParamStore& s) {
        snprintf(s.program[0].IP, sizeof(s.program[0].IP), "239.0.0.100");
        snprintf(s.program[1].IP, sizeof(s.program[1].IP), "127.0.0.1");
    });
    c.StartFeeding({0, 1});
    // Both channels must reach running within 4 s; then 2.5 s more of streaming with the event
    // loop turning.
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0) && c.Running(1); }, 4000));
    c.RunUntil([] { return false; }, 2500);
    // Feeding stops before the checks; the sinks keep collecting until they are destroyed.
    c.StopFeeding();

    // Per channel: its sink, the capture file name, and the ffprobe pairs expected for program
    // number with PMT PID, and for the video and audio stream PIDs.
    struct {
        DatagramSink* sink;
        const char* file;
        const char* program;
        const char* video;
        const char* audio;
    } cases[] = {
        {&multicast, "multicast.ts", "program_id=1|pmt_pid=4096", "id=0x21", "id=0x22"},
        {&unicast, "unicast.ts", "program_id=11|pmt_pid=4096", "id=0x2b", "id=0x2c"},
    };
    for (const auto& k : cases) {
        EXPECT_GT(k.sink->Count(), 50u) << k.file;
        // 1316 = 7 × 188.
        EXPECT_TRUE(k.sink->AllOfSize(1316)) << k.file << ": only datagrams of 7 transport packets";
        std::string path = k.sink->Save(k.file);
        std::string probe = Probe(path);
        EXPECT_NE(std::string::npos, probe.find(k.program)) << probe;
        EXPECT_NE(std::string::npos, probe.find(std::string("codec_name=h264|") + k.video)) << probe;
        EXPECT_NE(std::string::npos, probe.find(std::string("codec_name=aac|") + k.audio)) << probe;
        // Beyond the headers ffprobe reads, the whole capture must decode.
        EXPECT_TRUE(Decodes(path)) << k.file;
    }
}

// The feeder loads its H.265 fixtures (the true argument) and the store's encoder type is set to
// 4; of the destination only the port changes.
TEST(ChannelOutput, H265ChannelCarriesItsParameterSets)
{
    DatagramSink sink(nullptr, 15001);
    Channel c(
        [](CFakeParamStore& s) {
            s.program[0].PORT = 15001;
            s.program[0].RC.ENC_TYPE = 4;
        },
        true);
    c.StartFeeding({0});
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 4000));
    c.RunUntil([] { return false; }, 2500);
    c.StopFeeding();
    // This also proves datagrams arrived, since an empty sink answers false.
    EXPECT_TRUE(sink.AllOfSize(1316));
    std::string path = sink.Save("hevc.ts");
    std::string probe = Probe(path);
    // HEVC must appear on video PID 0x21, and the capture must decode, which a decoder can only do
    // with the parameter sets in the stream.
    EXPECT_NE(std::string::npos, probe.find("codec_name=hevc|id=0x21")) << probe;
    EXPECT_TRUE(Decodes(path));
}

// The channel streams to port 12001; its record then changes port and service name, and the test
// measures how long the output takes to reach the new port.
TEST(ChannelOutput, ChangedProgramRestartsAfterTheDelay)
{
    DatagramSink before(nullptr, 12001);
    DatagramSink after(nullptr, 12002);
    Channel c([](CFakeParamStore& s) {
        snprintf(s.program[0].IP, sizeof(s.program[0].IP), "127.0.0.1");
        s.program[0].PORT = 12001;
    });
    c.StartFeeding({0});
    // More than 20 datagrams at the old port shows the first output is up.
    ASSERT_TRUE(c.RunUntil([&] { return before.Count() > 20; }, 4000));

    // A copy of the whole stored record, so only PORT and SERVICENAME differ; the store is updated
    // as well as broadcast, so both hold the same record.
    ST_PROGRAM_PARAM_T next = c.bus.store->program[0];
    next.PORT = 12002;
    snprintf(next.SERVICENAME, sizeof(next.SERVICENAME), "Renamed");
    c.bus.store->program[0] = next;
    int ch = 0;
    const s64 sentUs = CStreamFeeder::NowUs();
    BroadcastMessage(ORV_MSG_SET_PROGRAM_PARAM, &next, &ch, nullptr);
    ASSERT_TRUE(c.RunUntil([&] { return after.Count() > 20; }, 5000));
    c.StopFeeding();

    // A first datagram 1300 ms after the broadcast gives 1300, inside the 1150 to 3000 window.
    const s64 restartMs = (after.firstUs - sentUs) / 1000;
    EXPECT_GE(restartMs, 1150) << "the output restarts 1.2 s after the change";
    EXPECT_LE(restartMs, 3000);
    // The old port's last datagram must come no later than the new port's first: the old output
    // stops before the new one sends.
    EXPECT_LE(before.lastUs, after.firstUs) << "the old destination is left first";
    std::string probe = Probe(after.Save("renamed.ts"));
    EXPECT_NE(std::string::npos, probe.find("service_name=Renamed")) << probe;
}

// A channel fed without audio: its first datagram must follow the running state within 500 ms, and
// more than 30 video frames must be written (30 take 1.2 s at 25 fps).
TEST(ChannelOutput, VideoOnlyChannelStreamsAtOnce)
{
    DatagramSink sink(nullptr, 13001);
    Channel c([](CFakeParamStore& s) {
        snprintf(s.program[0].IP, sizeof(s.program[0].IP), "127.0.0.1");
        s.program[0].PORT = 13001;
    });
    c.StartFeeding({0}, false);
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 4000));
    const s64 runningUs = CStreamFeeder::NowUs();
    ASSERT_TRUE(c.RunUntil([&] { return sink.Count() > 0; }, 3000));
    EXPECT_LE((sink.firstUs - runningUs) / 1000, 500) << "video is not held back waiting for audio";
    c.RunUntil([] { return false; }, 1500);
    c.StopFeeding();
    // VideoFramesWritten counts what the muxer wrote, apart from what the sink caught.
    EXPECT_GT(c.manage->GetMuxer(0)->VideoFramesWritten(), 30u);
    std::string probe = Probe(sink.Save("videoonly.ts"));
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
}

// The channel as SRT caller (MODE 0) to a srt-live-transmit listener on 9101; DELAY 120 becomes
// the URL's latency 120000, as the URL test shows.
TEST(ChannelOutput, SrtCallerReachesAListener)
{
    std::string rec = g_Dir + "/srt-caller.ts";
    Peer peer("srt://:9101?mode=listener", rec);
    // 300 ms for the peer to bind before the channel calls it.
    usleep(300000);
    Channel c([](CFakeParamStore& s) {
        s.program[0].PROTOCOL = ORV_PROTOCOL_SRT;
        s.program[0].SRT.MODE = 0;
        snprintf(s.program[0].SRT.IP, sizeof(s.program[0].SRT.IP), "127.0.0.1");
        s.program[0].SRT.PORT = 9101;
        s.program[0].SRT.DELAY = 120;
    });
    c.StartFeeding({0});
    // 6 s, more than the UDP tests' 4 s, leaves room for the SRT handshake.
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 6000));
    c.RunUntil([] { return false; }, 3000);
    c.StopFeeding();
    c.RunUntil([] { return false; }, 300);
    // More than 50 datagrams' worth: 50 × 1316 = 65800 bytes.
    EXPECT_GT(FileSize(rec), 50 * 1316);
    std::string probe = Probe(rec);
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
    EXPECT_TRUE(Decodes(rec));
}

// The channel as SRT listener (MODE 1) on 9102. HasOutput turns true once the listener is open,
// before any caller; the peer starts only then so its call finds a listener, and running is
// awaited only after that.
TEST(ChannelOutput, SrtListenerIsReachedByACaller)
{
    std::string rec = g_Dir + "/srt-listener.ts";
    Channel c([](CFakeParamStore& s) {
        s.program[0].PROTOCOL = ORV_PROTOCOL_SRT;
        s.program[0].SRT.MODE = 1;
        s.program[0].SRT.PORT = 9102;
        s.program[0].SRT.DELAY = 120;
    });
    c.StartFeeding({0});
    ASSERT_TRUE(c.RunUntil([&] { return c.manage->GetMuxer(0)->HasOutput(); }, 4000)) << "listening";
    std::unique_ptr<Peer> peer(new Peer("srt://127.0.0.1:9102?mode=caller", rec));
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 6000));
    c.RunUntil([] { return false; }, 3000);
    // The peer is stopped and reaped first, so the recording is complete before the file is
    // measured.
    peer.reset();
    c.StopFeeding();
    EXPECT_GT(FileSize(rec), 50 * 1316);
    std::string probe = Probe(rec);
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_TRUE(Decodes(rec));
}

// Each datagram is checked as RTP carrying MPEG-TS, RTCP reports are skipped, and the transport
// packets inside are joined for the table checks below.
TEST(ChannelOutput, RtpCarriesTransportPacketsInRtp)
{
    DatagramSink sink(nullptr, 14001);
    Channel c([](CFakeParamStore& s) {
        s.program[0].PROTOCOL = ORV_PROTOCOL_RTP;
        snprintf(s.program[0].IP, sizeof(s.program[0].IP), "127.0.0.1");
        s.program[0].PORT = 14001;
        s.program[0].TSID = 0x1234;
        s.program[0].ONID = 0x2345;
        s.program[0].NID = 0x0ABC;
        snprintf(s.program[0].NETWORKNAME, sizeof(s.program[0].NETWORKNAME), "Rtpnet");
    });
    c.StartFeeding({0});
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 4000));
    c.RunUntil([&] { return sink.Count() > 100; }, 3000);
    c.StopFeeding();
    // Held for the rest of the test so the sink thread cannot append while sizes and bytes are
    // walked; declared after sink, it is released before the sink's destructor joins, so the join
    // never waits on a thread blocked on this mutex.
    std::lock_guard<std::mutex> lock(sink.mutex);
    ASSERT_GT(sink.sizes.size(), 100u);
    tstest::Bytes ts;
    size_t offset = 0;
    // offset moves datagram by datagram using sizes, since bytes holds all payloads back to back.
    for (int size : sink.sizes) {
        const u8* p = sink.bytes.data() + offset;
        // The top two bits of the first byte are the RTP version; 0x80 there means version 2.
        ASSERT_EQ(0x80, p[0] & 0xC0) << "RTP version 2";
        // Second bytes 200 to 204 are RTCP packet types.
        if (p[1] >= 200 && p[1] <= 204) {
            // the sender reports travel on the same destination
            offset += static_cast<size_t>(size);
            continue;
        }
        // Payload type 33 is MP2T; the marker bit (0x80) is masked off.
        ASSERT_EQ(33, p[1] & 0x7F) << "payload type MP2T";
        // After the 12-byte fixed header come only whole 188-byte packets: a 1328-byte datagram
        // holds 7.
        ASSERT_EQ(0, (size - 12) % 188) << size;
        ASSERT_EQ(0x47, p[12]);
        ts.insert(ts.end(), p + 12, p + size);
        offset += static_cast<size_t>(size);
    }

    // The transport inside carries the channel's settings, as on UDP: the
    // identifiers and network name in SDT and NIT, the PCR on the audio PID.
    const std::vector<tstest::Packet> pk = tstest::Split(ts);
    // PID 0x11 carries the SDT and 0x10 the NIT.
    const std::vector<tstest::Bytes> sdt = tstest::Sections(pk, 0x11), nit = tstest::Sections(pk, 0x10);
    ASSERT_FALSE(sdt.empty());
    ASSERT_FALSE(nit.empty());
    // In the SDT section bytes 3-4 are transport_stream_id and 8-9 original_network_id; in the NIT
    // bytes 3-4 are network_id.
    EXPECT_EQ(0x1234, (sdt[0][3] << 8) | sdt[0][4]) << "transport_stream_id";
    EXPECT_EQ(0x2345, (sdt[0][8] << 8) | sdt[0][9]) << "original_network_id";
    EXPECT_EQ(0x0ABC, (nit[0][3] << 8) | nit[0][4]) << "network_id";
    // Byte 18 is service_type in the service descriptor that opens the first service's descriptor
    // loop.
    EXPECT_EQ(0x19, sdt[0][18]) << "service_type";
    // The name descriptor puts a length byte before the text: 6, then "Rtpnet".
    EXPECT_TRUE(tstest::Contains(nit[0], "\x06Rtpnet"));
    // Every packet carrying a PCR must be on PID 34, the audio PID here, and at least one must.
    int pcrs = 0;
    for (const tstest::Packet& k : pk) {
        if (k.HasPcr()) {
            EXPECT_EQ(34, k.Pid());
            pcrs++;
        }
    }
    EXPECT_GT(pcrs, 0);
}

TEST(ChannelOutput, RtmpPushReachesTheLocalEndpoint)
{
    std::string rec = g_Dir + "/rtmp.flv";
    pid_t server = fork();
    if (server == 0) {
        execlp("ffmpeg", "ffmpeg", "-v", "error", "-y", "-listen", "1", "-f", "flv", "-i",
               "rtmp://127.0.0.1/live/channel-1", "-c", "copy", "-f", "flv", rec.c_str(), (char*)nullptr);
        _exit(127);
    }
    usleep(500000);
    // Only the protocol changes; the URL follows the channel: channel 0 gives channel-1, as the
    // URL test shows channel 1 giving channel-2.
    Channel c([](CFakeParamStore& s) { s.program[0].PROTOCOL = ORV_PROTOCOL_RTMP; });
    c.StartFeeding({0});
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 6000));
    c.RunUntil([] { return false; }, 3000);
    c.StopFeeding();
    // The stop message closes the output, so the server sees the stream end, finishes the file and
    // exits by itself.
    BroadcastMessage(ORV_MSG_STOP_STREAM, nullptr, nullptr, nullptr);
    c.RunUntil([&] { return !c.manage->GetMuxer(0)->HasOutput(); }, 2000);
    int status = 0;
    // Up to 50 × 100 ms = 5 s for the server to exit; SIGKILL and a blocking waitpid then reap it
    // either way.
    for (int i = 0; i < 50 && waitpid(server, &status, WNOHANG) == 0; i++) {
        usleep(100000);
    }
    kill(server, SIGKILL);
    waitpid(server, &status, 0);
    std::string probe = Probe(rec);
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
    EXPECT_TRUE(Decodes(rec));
}

// True when a TCP connect to loopback at port succeeds; the socket is closed either way, so
// polling this leaks no descriptors.
bool TcpAccepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Channel 0 served over RTSP on port 8554; an ffmpeg client records 3 s of it over TCP into a
// transport stream.
TEST(ChannelOutput, RtspServerServesTheChannel)
{
    std::string rec = g_Dir + "/rtsp.ts";
    Channel c([](CFakeParamStore& s) {
        s.program[0].PROTOCOL = ORV_PROTOCOL_RTSP;
        s.ports.RTSPPORT = 8554;
    });
    c.StartFeeding({0});
    ASSERT_TRUE(c.RunUntil([&] { return c.Running(0); }, 4000));
    // The server starts 1.1 s after the output; its first start on a fresh
    // board also builds the media library's plugin cache.
    ASSERT_TRUE(c.RunUntil([] { return TcpAccepts(8554); }, 15000));
    std::atomic<bool> done{false};
    // The client runs on its own thread so this thread keeps turning the event loop meanwhile;
    // timeout 8 caps the client's life.
    std::thread client([&] {
        system(("timeout 8 ffmpeg -v error -y -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live/channel-1 -t 3 "
                "-c copy -f mpegts '" +
                rec + "' >/dev/null 2>&1")
                   .c_str());
        done = true;
    });
    // Up to 10 s for the client to finish; the join follows either way.
    c.RunUntil([&] { return done.load(); }, 10000);
    client.join();
    c.StopFeeding();
    std::string probe = Probe(rec);
    EXPECT_NE(std::string::npos, probe.find("codec_name=h264")) << probe;
    EXPECT_NE(std::string::npos, probe.find("codec_name=aac")) << probe;
    // the client joined a running channel: its recording starts at a key frame it can decode
    std::string flags =
        Capture("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" + rec + "' 2>&1");
    // In ffprobe's packet flags 'K' marks a key frame.
    EXPECT_NE(std::string::npos, flags.find('K')) << flags;
}

// ---------------------------------------------------------------- shutdown

std::atomic<bool> g_ChildListening{false};

// Runs on the event loop through the libevent signal event: sets the exit flag that the muxers'
// interrupt callbacks answer and lets the loop end one second later.
void OnSignal(evutil_socket_t, short, void*)
{
    g_AppContext.exitFlag.store(1);
    struct timeval oneSecond = {1, 0};
    event_base_loopexit(g_AppContext.eventBase, &oneSecond);
}

// Fires every 50 ms and prints LISTENING once, when channel 0's muxer has an output; the flush
// sends it through the pipe at once, as stdout to a pipe is not line-buffered.
void OnPoll(evutil_socket_t, short, void* arg)
{
    COrvTsMuxManage* manage = static_cast<COrvTsMuxManage*>(arg);
    if (!g_ChildListening && manage->GetMuxer(0)->HasOutput()) {
        g_ChildListening = true;
        printf("LISTENING\n");
        fflush(stdout);
    }
}

// The program's life around an SRT listener that nobody calls: SIGTERM sets
// the exit flag, the loop ends a second later, the modules are released.
int RunListenerChild()
{
    // Made with new so it is destroyed at a chosen point, after the loop and the events.
    Channel* c = new Channel([](CFakeParamStore& s) {
        s.program[0].PROTOCOL = ORV_PROTOCOL_SRT;
        s.program[0].SRT.MODE = 1;
        s.program[0].SRT.PORT = 9103;
    });
    c->StartFeeding({0});
    // SIGTERM is handled by the event loop itself, so OnSignal runs on this thread between events.
    struct event* term = evsignal_new(g_AppContext.eventBase, SIGTERM, OnSignal, nullptr);
    event_add(term, nullptr);
    // No descriptor (-1) and EV_PERSIST: a timer that fires again every tick.
    struct event* poll = event_new(g_AppContext.eventBase, -1, EV_PERSIST, OnPoll, c->manage);
    struct timeval tick = {0, 50000};
    event_add(poll, &tick);
    // Returns when OnSignal's loopexit takes effect; then the feeder stops, the events are freed
    // and the channel deleted, in that order.
    event_base_dispatch(g_AppContext.eventBase);
    c->StopFeeding();
    event_free(poll);
    event_free(term);
    delete c;
    return 0;
}

// Runs the listener child as its own process with stdout on a pipe, waits for LISTENING, sends
// SIGTERM and expects a clean exit within 1.5 s: the 1 s loop exit and at most 0.5 s of release.
TEST(ChannelOutput, SigtermEndsAWaitingSrtListenerQuickly)
{
    int out[2];
    ASSERT_EQ(0, pipe(out));
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the pipe's write end before exec; /proc/self/exe runs this
        // same test binary with the child flag.
        dup2(out[1], 1);
        execl("/proc/self/exe", "test_tsmuxer_e2e", "--srt-listener-child", (char*)nullptr);
        _exit(127);
    }
    // The parent closes its copy of the write end, so fgets sees end of file if the child dies
    // without printing, instead of waiting forever.
    close(out[1]);
    FILE* child = fdopen(out[0], "r");
    char line[256] = "";
    bool listening = false;
    while (fgets(line, sizeof(line), child)) {
        if (strstr(line, "LISTENING")) {
            listening = true;
            break;
        }
    }
    ASSERT_TRUE(listening);
    // 300 ms more with the listener waiting before SIGTERM.
    usleep(300000);
    const s64 t0 = CStreamFeeder::NowUs();
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    const s64 elapsedMs = (CStreamFeeder::NowUs() - t0) / 1000;
    fclose(child);
    // WIFEXITED rules out death by the signal itself: the child must return 0 from
    // RunListenerChild.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LE(elapsedMs, 1500);
}

}  // namespace

// In child mode only the fixture directory comes from the environment and the listener program
// runs; no tests run there and the directory is not removed.
int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--srt-listener-child") == 0) {
        const char* fixtures = getenv("TSMUXER_E2E_FIXTURES");
        g_Dir = fixtures ? fixtures : "";
        return RunListenerChild();
    }
    // The fixtures are made once in a fresh directory (mkdtemp fills in the X's) and exported, so
    // the forked child finds them.
    char dir[] = "/tmp/tsmuxer-e2e-XXXXXX";
    g_Dir = mkdtemp(dir);
    if (!CStreamFeeder::MakeFixtures(g_Dir, 4, g_Fps)) {
        fprintf(stderr, "ffmpeg could not make the fixtures\n");
        return 1;
    }
    setenv("TSMUXER_E2E_FIXTURES", g_Dir.c_str(), 1);
    // Ignoring SIGPIPE turns a write to a closed socket or pipe into an error return instead of
    // ending the test process.
    signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Fixtures and captures are removed after all tests, whatever their result.
    system(("rm -rf '" + g_Dir + "'").c_str());
    return rc;
}
