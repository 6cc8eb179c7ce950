// The channel's own MPEG-TS muxer: service tables, PES packetisation and PCR.
//
// COrvMpegTsMux holds all the muxer's logic and talks to the outside only
// through plain records and a byte sink, so tests can drive it without an
// output context; g_OrvMpegtsMuxer (at the end of mpegtsenc.cpp) is the thin
// libavformat adapter the channel outputs open by the name "mpegts".
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ffowner.h"

// Named bits of the mpegts_flags option.
enum {
    ORV_TS_FLAG_RESEND_HEADERS = 0x01,
    ORV_TS_FLAG_LATM = 0x02,
    ORV_TS_FLAG_PAT_PMT_AT_FRAMES = 0x04,
    ORV_TS_FLAG_SYSTEM_B = 0x08,
    ORV_TS_FLAG_INITIAL_DISCONTINUITY = 0x10,
};

// What the PCR of a variable-rate output tells (option pcr_clock).
enum {
    ORV_TS_PCR_CLOCK_STAMPS = 0,     // the time stamps written, less the mux delay
    ORV_TS_PCR_CLOCK_MONOTONIC = 1,  // the monotonic clock the encoders stamp their frames by
};

enum {
    ORV_TS_PACKET_SIZE = 188,
    ORV_TS_PAT_PID = 0x0000,
    ORV_TS_NIT_PID = 0x0010,
    ORV_TS_SDT_PID = 0x0011,
    ORV_TS_NULL_PID = 0x1FFF,
};

// The option values of one output, as the option table fills them.
typedef struct ST_TS_MUX_OPTIONS_T {
    int muxrate;
    int pes_payload_size;
    int mpegts_transport_stream_id;
    int mpegts_original_network_id;
    int mpegts_service_id;
    int mpegts_service_type;
    int mpegts_pmt_start_pid;
    int mpegts_start_pid;
    int mpegts_m2ts_mode;
    int resend_headers;
    int pcr_period;
    int mpegts_flags;
    int mpegts_copyts;
    int tables_version;
    double pat_period;
    double sdt_period;
    int omit_video_pes_length;
    char* netname;
    int mpegts_network_id;
    int disable_psi;
    int pcr_by_audio;
    int pcr_clock;         // ORV_TS_PCR_CLOCK_*
    int datagram_packets;  // transport packets the output sends together
    int pcr_latency;       // microseconds a live PCR runs behind its clock, at least
} ST_TS_MUX_OPTIONS_T, *LPST_TS_MUX_OPTIONS_T;

// The framework's private state of one "mpegts" output: options first, as the
// option table addresses them, then the muxer object.
class COrvMpegTsMux;
typedef struct TsMuxContext {
    const AVClass* avClass;
    ST_TS_MUX_OPTIONS_T options;
    COrvMpegTsMux* muxer;
} TsMuxContext;

// What set-up needs of one output stream.
typedef struct ST_TS_STREAM_DESC_T {
    AVMediaType codecType;
    AVCodecID codecId;
    int id;               // stream id: the PID when 16..8190
    AVRational timeBase;  // the caller's time base
    int sampleRate;
    int channels;
    int frameSize;  // audio samples per frame, 0 when unknown
    int initialPadding;
    const uint8_t* extradata;
    int extradataSize;
    const char* language;  // "language" metadata, or null
    int disposition;
    const AVCodecParameters* par;  // optional: copied into an AAC wrapper
} ST_TS_STREAM_DESC_T, *LPST_TS_STREAM_DESC_T;

// One framework program: becomes one DVB service.
typedef struct ST_TS_PROGRAM_DESC_T {
    int id;
    std::vector<int> streamIndexes;
    const char* serviceName;  // null: not given
    const char* providerName;
} ST_TS_PROGRAM_DESC_T, *LPST_TS_PROGRAM_DESC_T;

// Receives every finished transport packet (188 bytes, 192 in m2ts mode).
typedef void (*PFN_TS_SINK)(void* arg, const uint8_t* data, int size);
// The clock a live output's PCR tells, in microseconds.
typedef int64_t (*PFN_TS_CLOCK)(void* arg);

typedef struct ST_TS_MUX_SETUP_T {
    ST_TS_MUX_OPTIONS_T options = {};
    std::vector<ST_TS_STREAM_DESC_T> streams;
    std::vector<ST_TS_PROGRAM_DESC_T> programs;
    const char* serviceName = nullptr;  // output metadata when there are no programs
    const char* providerName = nullptr;
    int64_t maxDelayUs = 0;     // the output's maximum mux delay
    const char* url = nullptr;  // output name; "*.m2ts" selects m2ts mode
    PFN_TS_SINK sink = nullptr;
    void* sinkArg = nullptr;
    // A live output's clock: variable-rate PCRs then tell its time, and
    // Tick keeps them coming while nothing is written. None: the PCR
    // follows the time stamps written (a file, a test).
    PFN_TS_CLOCK clock = nullptr;
    void* clockArg = nullptr;
    void* logContext = nullptr;  // handed to av_log, may be null
} ST_TS_MUX_SETUP_T, *LPST_TS_MUX_SETUP_T;

// One packet of one stream, time stamps in 1/90000.
typedef struct ST_TS_PACKET_T {
    int streamIndex;
    const uint8_t* data;
    int size;
    int64_t pts;
    int64_t dts;
    int flags;             // AV_PKT_FLAG_KEY
    int streamIdOverride;  // PES stream_id for data streams, -1 none
    int skipEndSamples;    // Opus end trim at the stream's rate
} ST_TS_PACKET_T, *LPST_TS_PACKET_T;

// Output state of one table PID.
struct TsSection {
    int pid = 0;
    int cc = 15;
    int discontinuity = 0;
};

struct TsService {
    TsSection pmt;
    int serviceId = 0;
    std::string name;  // already cut to fit the service descriptor
    std::string provider;
    int pcrPid = ORV_TS_NULL_PID;
    int pcrCounter = 0;
    int pcrPeriod = 1;
    int pcrStream = -1;
    // Variable rate: the last PCR sent (27 MHz) and the byte of the output
    // that stands for it.
    int64_t lastPcr = AV_NOPTS_VALUE;
    int64_t lastPcrByte = 0;
    // the clock's reading at the first PES packet of any stream: the PCR
    // starts with the PCR stream, or half a second later without it
    int64_t firstReading = AV_NOPTS_VALUE;
    // With a clock: PCR = reading - clockOffset (27 MHz). The offset is the
    // output's latency, or what the first PCR needed to let its units in;
    // it changes only in a re-base, which the PCR marks.
    int64_t clockOffset = AV_NOPTS_VALUE;
    int64_t baseOffset = AV_NOPTS_VALUE;
    // the next PCR re-bases the time line (the offset it takes)
    int64_t rebaseTo = AV_NOPTS_VALUE;
    // the least room (27 MHz) an access unit had when it was written, in
    // the calm window that began at the reading calmStart
    int64_t leastRoom = INT64_MAX;
    int64_t calmStart = AV_NOPTS_VALUE;
    // The access units written since the last PCR: the byte that ends each
    // and the latest PCR (27 MHz) its arrival may have, by the interpolated
    // clock, for it to be in before it is decoded.
    struct Unit {
        int64_t endByte;
        int64_t due;
    };
    std::vector<Unit> unitsSincePcr;
    int program = -1;          // index of the program it was made from
    std::vector<int> streams;  // that program's streams
};

// The library's ADTS or LATM muxer; it borrows a dynamic buffer for each write.
typedef OrvFormatContextPtr OrvSubMuxerPtr;

struct TsStreamState {
    int service = 0;  // index into the services
    int pid = 0;
    int cc = 15;
    int discontinuity = 0;
    int payloadSize = 0;
    int firstPtsCheck = 1;
    int prevKey = 0;
    int64_t payloadPts = AV_NOPTS_VALUE;
    int64_t payloadDts = AV_NOPTS_VALUE;
    int payloadFlags = 0;
    std::unique_ptr<uint8_t[]> payload;  // pes_payload_size bytes
    OrvSubMuxerPtr subMuxer;
    AVRational callerTimeBase = {0, 1};
    int opusQueuedSamples = 0;
    int opusPendingTrim = 0;
    int64_t framesWritten = 0;
    ST_TS_STREAM_DESC_T desc = {};
    std::vector<uint8_t> extradata;
    std::string language;
};

class COrvMpegTsMux
{
public:
    COrvMpegTsMux();
    ~COrvMpegTsMux();

    // Fills the defaults of the option table.
    static void DefaultOptions(ST_TS_MUX_OPTIONS_T* options);

    int Init(const ST_TS_MUX_SETUP_T& setup);
    int WritePacket(const ST_TS_PACKET_T& packet);
    // For a live output (one with a clock), called whenever its writer has
    // nothing to write: sends the PCR that is due, and lets no PCR wait in
    // a part-filled datagram. Returns the microseconds until the next PCR
    // is due, or -1 when none will be (no clock, no PCR yet).
    int64_t Tick();
    // Writes every stream's queued audio; answers the framework's flush call.
    int TsFlushQueued();
    int WriteTrailer();

    // Read-only views for the adapter and the tests.
    const TsService& Service(int index) const { return m_Services[index]; }
    int ServiceCount() const { return (int)m_Services.size(); }
    int StreamPid(int index) const { return m_Streams[index].pid; }
    int PesPayloadSize() const { return m_Opt.pes_payload_size; }
    int PatPeriod() const { return m_PatPeriod; }
    int SdtPeriod() const { return m_SdtPeriod; }
    int M2tsMode() const { return m_Opt.mpegts_m2ts_mode; }
    int64_t MaxDelayUs() const { return m_MaxDelayUs; }

private:
    int InitServices(const ST_TS_MUX_SETUP_T& setup);
    int InitStream(int index, const ST_TS_MUX_SETUP_T& setup, int* currentService);
    int OpenSubMuxer(TsStreamState& st);
    void InitPeriods(int currentService);

    void TsRetransmitTables(int force, int64_t dts);
    int TsWriteTableSection(TsSection& section, int tableId, int tableIdExtension, const uint8_t* body, int bodyLength);
    void TsWriteSectionPackets(TsSection& section, const uint8_t* bytes, int length);
    void TsWritePat();
    void TsWritePmt(TsService& service);
    void TsWriteSdt();
    void TsWriteNit();
    uint8_t* WriteStreamDescriptors(const TsStreamState& st, const uint8_t* body, uint8_t* q);

    int PrepareVideo(TsStreamState& st, const uint8_t** data, int* size, int key);
    int PrepareAac(TsStreamState& st, const uint8_t** data, int* size, int64_t dts);
    int PrepareOpus(TsStreamState& st, const uint8_t** data, int* size, int skipEnd, int* samples);
    void TsWritePes(TsStreamState& st, const uint8_t* data, int size, int64_t pts, int64_t dts, int key, int streamId);
    uint8_t* TsWritePesHeader(TsStreamState& st, uint8_t* q, int size, int64_t pts, int64_t dts, int streamId);
    void TsWritePcrOnlyPacket(TsStreamState& st, int64_t pcr);
    int64_t ClockReading(const TsService& svc, int64_t t) const;
    bool TsPcrDue(const TsService& svc, int64_t t) const;
    int64_t TsPcrDueAt(const TsService& svc) const;
    int64_t TsVbrPcr(TsService& svc, int64_t t, bool carry);
    int64_t TsLivePcr(TsService& svc, int64_t t, bool carry);
    void TsLiveUnitWritten(TsService& svc, int64_t dts);
    void TsNoteCalm(TsService& svc, int64_t reading, int64_t room);
    void TsLogRebases(int64_t reading);
    void TsSendPcr(TsService& svc, int64_t pcr, bool carry);
    void TsNoteUnit(TsService& svc, int64_t dts);
    void TsEndPcrWait();
    bool QueueCanGrow(const TsStreamState& st) const;
    void TsWriteNullPacket();
    int64_t TsPcrFromPosition() const;
    void TsWritePacketToOutput(const uint8_t* packet);

    ST_TS_MUX_OPTIONS_T m_Opt = {};
    std::string m_Netname;
    bool m_HasNetname = false;
    TsSection m_Pat, m_Sdt, m_Nit;
    std::vector<TsService> m_Services;
    std::vector<TsStreamState> m_Streams;
    int m_SdtCounter = 0, m_SdtPeriod = 0;
    int m_PatCounter = 0, m_PatPeriod = 0;
    int64_t m_PcrOffset = 0;
    int64_t m_LastPatTs = AV_NOPTS_VALUE;
    int64_t m_LastSdtTs = AV_NOPTS_VALUE;
    int64_t m_MaxDelayUs = 0;
    int64_t m_BytesWritten = 0;
    PFN_TS_SINK m_Sink = nullptr;
    void* m_SinkArg = nullptr;
    PFN_TS_CLOCK m_Clock = nullptr;
    void* m_ClockArg = nullptr;
    // a PCR sits in the part-filled datagram (datagram_packets > 1)
    bool m_PcrWaits = false;
    // re-bases of a live clock not logged yet, and when the last line went
    int m_RebasesUnlogged = 0;
    int64_t m_RebaseLoggedAt = AV_NOPTS_VALUE;
    int64_t m_RebaseOffset = 0;  // the offset the last of them took (27 MHz)
    int64_t m_RebaseReading = 0; // the clock's reading at the last of them (27 MHz)
    int m_RebaseService = 0;     // the service whose time line it re-based
    void* m_Log = nullptr;
    uint8_t* WorkBuffer(size_t size);

    // one reused buffer for a frame with a delimiter, a wrapped AAC frame or
    // an Opus frame: grown, never cleared, so large frames cost one copy
    std::unique_ptr<uint8_t[]> m_Work;
    size_t m_WorkSize = 0;
    const AVCRC* m_CrcTable = nullptr;
};

// Cuts a name to at most maxBytes on a character boundary: a leading 0x13
// marks GB2312 (two-byte characters), anything else is taken as UTF-8.
std::string g_TsCutName(const std::string& name, size_t maxBytes);

extern const AVOutputFormat g_OrvMpegtsMuxer;

// COrvMpegTsMux::Tick for an output of g_OrvMpegtsMuxer.
int64_t g_TsMuxTick(AVFormatContext* s);
