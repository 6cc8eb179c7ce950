// The channel's own MPEG-TS muxer (ISO/IEC 13818-1 with DVB SI of EN 300 468).
#include "mpegtsenc.h"

extern "C" {
#include <libavutil/bswap.h>
#include <libavutil/crc.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <strings.h>
#include <time.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

enum {
    TABLE_ID_PAT = 0x00,
    TABLE_ID_PMT = 0x02,
    TABLE_ID_NIT = 0x40,
    TABLE_ID_SDT = 0x42,
    SECTION_MAX_BODY = 1012,
    SECTION_MAX_SIZE = 1024,
    PMT_BODY_LIMIT = 988,
    DEFAULT_PES_HEADER_SIZE = 14,
    DEFAULT_PES_PAYLOAD_SIZE = 2930,
    OPUS_MAX_QUEUED_SAMPLES = 5760,
    SERVICE_NAMES_MAX = 252,  // 255 of the descriptor less type and two lengths
    NETWORK_NAME_MAX = 255,
};

const char* const DEFAULT_SERVICE_NAME = "Service01";
const char* const DEFAULT_PROVIDER_NAME = "FFmpeg";

inline uint8_t* Put16(uint8_t* q, int v)
{
    *q++ = (uint8_t)(v >> 8);
    *q++ = (uint8_t)v;
    return q;
}

// Variable rate: a gap in every stream longer than this (27 MHz) is a stall,
// and the PCR jumps over it instead of stepping through it: the packet that
// carries the jump says so (discontinuity_indicator).
const int64_t ORV_TS_PCR_FILL_LIMIT = 27000000;
// How long a program's first PCR waits for its PCR stream (27 MHz): as long
// as the channel's output waits for the later of its streams.
const int64_t ORV_TS_STREAM_WAIT = 27000000 / 2;
// Access units a PCR must let in before it is sent: more are folded into
// one that ends last and is due first.
const size_t ORV_TS_UNITS_KEPT = 64;
// A live PCR's time line is re-based to leave the access unit that came late
// this much room (27 MHz): later units of a starved encoder come about as
// late, and each re-base is a jump a receiver has to follow.
const int64_t ORV_TS_REBASE_ROOM = 50 * 27000LL;
// After a calm this long (27 MHz) in which every unit had room to spare, the
// time line is re-based back down, when that gains at least the step.
const int64_t ORV_TS_CALM_WINDOW = 30 * 27000000LL;
const int64_t ORV_TS_CALM_STEP = 20 * 27000LL;
// How often re-bases are logged, at most (27 MHz).
const int64_t ORV_TS_REBASE_LOG = 10 * 27000000LL;

// The monotonic clock the encoders stamp their frames by, for outputs whose
// PCR tells the time.
int64_t MonotonicUs(void*)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// A 33-bit time stamp in its 5-byte PES form.
inline uint8_t* PutTimestamp(uint8_t* q, int prefix, int64_t t)
{
    *q++ = (uint8_t)((prefix << 4) | (((t >> 30) & 7) << 1) | 1);
    q = Put16(q, (int)((((t >> 15) & 0x7FFF) << 1) | 1));
    q = Put16(q, (int)(((t & 0x7FFF) << 1) | 1));
    return q;
}

// program_clock_reference_base (33) + reserved (6) + extension (9).
inline uint8_t* PutPcr(uint8_t* q, int64_t pcr)
{
    // the clock runs modulo 2^33 base ticks; a time before zero wraps
    const int64_t wrap = (1LL << 33) * 300;
    const uint64_t clock = (uint64_t)(((pcr % wrap) + wrap) % wrap);
    const uint64_t base = clock / 300;
    const int ext = (int)(clock % 300);
    *q++ = (uint8_t)(base >> 25);
    *q++ = (uint8_t)(base >> 17);
    *q++ = (uint8_t)(base >> 9);
    *q++ = (uint8_t)(base >> 1);
    *q++ = (uint8_t)((base << 7) | (ext >> 8) | 0x7E);
    *q++ = (uint8_t)ext;
    return q;
}

// Adds one flag to the packet's adaptation field, making the field first.
inline void SetAdaptationFlag(uint8_t* pkt, int flag)
{
    if (!(pkt[3] & 0x20)) {
        pkt[3] |= 0x20; /* adaptation_field_control: adaptation + payload */
        pkt[4] = 1;     /* adaptation_field_length */
        pkt[5] = 0;     /* all indicator flags clear */
    }
    pkt[5] |= (uint8_t)flag;
}

inline uint8_t* PayloadStart(uint8_t* pkt)
{
    return (pkt[3] & 0x20) ? pkt + 5 + pkt[4] : pkt + 4;
}

// Position after the next 00 00 01 start code, or end.
const uint8_t* NextNal(const uint8_t* p, const uint8_t* end)
{
    while (end - p >= 3) {
        if (p[2] > 1) {
            p += 3;
        } else if (p[1]) {
            p += 2;
        } else if (p[0] || p[2] != 1) {
            p += 1;
        } else {
            return p + 3;
        }
    }
    return end;
}

bool HasStartCode(const uint8_t* data, int size)
{
    return size >= 5 && (AV_RB32(data) == 1 || AV_RB24(data) == 1);
}

int StreamType(const ST_TS_STREAM_DESC_T& d, int flags)
{
    switch (d.codecId) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
        return 0x02;
    case AV_CODEC_ID_MPEG4:
        return 0x10;
    case AV_CODEC_ID_H264:
        return 0x1B;
    case AV_CODEC_ID_HEVC:
        return 0x24;
    case AV_CODEC_ID_CAVS:
        return 0x42;
    case AV_CODEC_ID_DIRAC:
        return 0xD1;
    case AV_CODEC_ID_VC1:
        return 0xEA;
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        return (d.sampleRate > 0 && d.sampleRate < 32000) ? 0x04 : 0x03;
    case AV_CODEC_ID_AAC:
        return (flags & ORV_TS_FLAG_LATM) ? 0x11 : 0x0F;
    case AV_CODEC_ID_AAC_LATM:
        return 0x11;
    case AV_CODEC_ID_AC3:
        return (flags & ORV_TS_FLAG_SYSTEM_B) ? 0x06 : 0x81;
    case AV_CODEC_ID_EAC3:
        return (flags & ORV_TS_FLAG_SYSTEM_B) ? 0x06 : 0x87;
    case AV_CODEC_ID_DTS:
        return 0x82;
    case AV_CODEC_ID_TRUEHD:
        return 0x83;
    case AV_CODEC_ID_OPUS:
        return 0x06;
    case AV_CODEC_ID_TIMED_ID3:
        return 0x15;
    default:
        return 0x06;
    }
}

// Samples at 48 kHz of one Opus packet, from its TOC byte.
int OpusPacketSamples(const uint8_t* data, int size)
{
    static const int frameSamples[32] = {
        480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 480, 960,
        120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480, 960,
    };
    if (size < 1) {
        return 0;
    }
    const int config = data[0] >> 3;
    int frames = 0;
    switch (data[0] & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        frames = size >= 2 ? (data[1] & 0x3F) : 0;
        break;
    }
    return frameSamples[config] * frames;
}

bool IsM2tsName(const char* url)
{
    if (!url) {
        return false;
    }
    const char* dot = strrchr(url, '.');
    return dot && !strcasecmp(dot + 1, "m2ts");
}

int64_t MaxI64(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

}  // namespace

// Names are cut on a character boundary so a receiver never shows half a
// character at the end of a shortened name.
std::string g_TsCutName(const std::string& name, size_t maxBytes)
{
    if (name.size() <= maxBytes) {
        return name;
    }
    const uint8_t* s = (const uint8_t*)name.data();
    size_t cut = 0;
    if (!name.empty() && s[0] == 0x13) {
        // GB2312: bytes from 0x80 up start a two-byte character
        size_t i = 1;
        while (i < name.size()) {
            const size_t len = s[i] >= 0x80 ? 2 : 1;
            if (i + len > maxBytes) {
                break;
            }
            i += len;
        }
        cut = std::min(i, maxBytes);
    } else {
        cut = maxBytes;
        while (cut > 0 && (s[cut] & 0xC0) == 0x80) {
            cut--;
        }
    }
    return name.substr(0, cut);
}

COrvMpegTsMux::COrvMpegTsMux()
{
    m_CrcTable = av_crc_get_table(AV_CRC_32_IEEE);
}

COrvMpegTsMux::~COrvMpegTsMux() = default;

// ---------------------------------------------------------------- set-up

int COrvMpegTsMux::Init(const ST_TS_MUX_SETUP_T& setup)
{
    m_Opt = setup.options;
    m_Sink = setup.sink;
    m_SinkArg = setup.sinkArg;
    m_Clock = setup.clock;
    m_ClockArg = setup.clockArg;
    if (!m_Clock && m_Opt.pcr_clock == ORV_TS_PCR_CLOCK_MONOTONIC) {
        m_Clock = MonotonicUs;
    }
    if (m_Opt.datagram_packets < 1) {
        m_Opt.datagram_packets = 1;
    }
    m_Log = setup.logContext;
    m_MaxDelayUs = setup.maxDelayUs < 0 ? 0 : setup.maxDelayUs;
    m_HasNetname = m_Opt.netname != nullptr;
    if (m_HasNetname) {
        m_Netname = g_TsCutName(m_Opt.netname, NETWORK_NAME_MAX);
    }
    m_Opt.netname = nullptr;  // the option's text belongs to the caller

    // Whole transport packets for a PES packet with the usual 14-byte header.
    int64_t payloadSize =
        ((int64_t)m_Opt.pes_payload_size + DEFAULT_PES_HEADER_SIZE + 183) / 184 * 184 - DEFAULT_PES_HEADER_SIZE;
    if (payloadSize > INT_MAX) {
        payloadSize -= 184;  // the largest such size an int holds
    }
    m_Opt.pes_payload_size = (int)payloadSize;

    int ret = InitServices(setup);
    if (ret < 0) {
        return ret;
    }
    const int initialDisc = (m_Opt.mpegts_flags & ORV_TS_FLAG_INITIAL_DISCONTINUITY) ? 1 : 0;
    m_Pat.pid = ORV_TS_PAT_PID;
    m_Sdt.pid = ORV_TS_SDT_PID;
    m_Nit.pid = ORV_TS_NIT_PID;
    for (TsSection* sec : {&m_Pat, &m_Sdt, &m_Nit}) {
        sec->cc = 15;
        sec->discontinuity = initialDisc;
    }

    int current = (int)m_Services.size() - 1;
    m_Streams.resize(setup.streams.size());
    for (size_t i = 0; i < setup.streams.size(); i++) {
        ret = InitStream((int)i, setup, &current);
        if (ret < 0) {
            return ret;
        }
    }
    TsService& svc = m_Services[current];
    if (svc.pcrPid == ORV_TS_NULL_PID && !m_Streams.empty()) {
        svc.pcrPid = m_Streams[0].pid;
        svc.pcrStream = 0;
    }
    InitPeriods(current);

    m_LastPatTs = AV_NOPTS_VALUE;
    m_LastSdtTs = AV_NOPTS_VALUE;
    if (m_Opt.pat_period < INT_MAX / 2) {
        m_PatPeriod = INT_MAX;  // the time limit rules
    }
    if (m_Opt.sdt_period < INT_MAX / 2) {
        m_SdtPeriod = INT_MAX;
    }
    for (TsService& s : m_Services) {
        s.pcrCounter = s.pcrPeriod;
    }
    // the first repetition step sends every table
    m_PatCounter = m_PatPeriod - 1;
    m_SdtCounter = m_SdtPeriod - 1;

    if (m_Opt.muxrate == 1) {
        av_log(m_Log, AV_LOG_VERBOSE, "muxrate VBR, ");
    } else {
        av_log(m_Log, AV_LOG_VERBOSE, "muxrate %d, ", m_Opt.muxrate);
    }
    av_log(m_Log, AV_LOG_VERBOSE, "pcr period %d ms, pcr every %d pkts, sdt every %d pkts, pat/pmt every %d pkts\n",
           m_Opt.pcr_period, svc.pcrPeriod, m_SdtPeriod, m_PatPeriod);

    if (m_Opt.mpegts_m2ts_mode == -1) {
        m_Opt.mpegts_m2ts_mode = IsM2tsName(setup.url) ? 1 : 0;
    }
    return 0;
}

int COrvMpegTsMux::InitServices(const ST_TS_MUX_SETUP_T& setup)
{
    const int initialDisc = (m_Opt.mpegts_flags & ORV_TS_FLAG_INITIAL_DISCONTINUITY) ? 1 : 0;
    auto addService = [&](int serviceId, const char* name, const char* provider, int program) {
        TsService svc;
        svc.serviceId = serviceId;
        svc.program = program;
        if (program >= 0) {
            svc.streams = setup.programs[program].streamIndexes;
        }
        const std::string prov = provider ? provider : DEFAULT_PROVIDER_NAME;
        const std::string serv = name ? name : DEFAULT_SERVICE_NAME;
        // the service descriptor's one length byte must hold both names:
        // the service name gives way first, then the provider
        svc.provider = g_TsCutName(prov, SERVICE_NAMES_MAX);
        svc.name = g_TsCutName(serv, SERVICE_NAMES_MAX - svc.provider.size());
        svc.pmt.pid = m_Opt.mpegts_pmt_start_pid + (int)m_Services.size();
        svc.pmt.cc = 15;
        svc.pmt.discontinuity = initialDisc;
        m_Services.push_back(std::move(svc));
    };
    if (setup.programs.empty()) {
        addService(m_Opt.mpegts_service_id, setup.serviceName, setup.providerName, -1);
    } else {
        for (size_t p = 0; p < setup.programs.size(); p++) {
            const ST_TS_PROGRAM_DESC_T& prog = setup.programs[p];
            addService(prog.id, prog.serviceName, prog.providerName, (int)p);
        }
    }
    return 0;
}

int COrvMpegTsMux::InitStream(int i, const ST_TS_MUX_SETUP_T& setup, int* current)
{
    TsStreamState& st = m_Streams[i];
    st.desc = setup.streams[i];
    if (st.desc.extradata && st.desc.extradataSize > 0) {
        st.extradata.assign(st.desc.extradata, st.desc.extradata + st.desc.extradataSize);
    } else {
        st.desc.extradataSize = 0;
    }
    st.desc.extradata = st.extradata.data();
    if (st.desc.language) {
        st.language = st.desc.language;
        st.desc.language = st.language.c_str();
    }
    st.callerTimeBase = st.desc.timeBase;
    st.payload.reset(new (std::nothrow) uint8_t[m_Opt.pes_payload_size]);
    if (!st.payload) {
        return AVERROR(ENOMEM);
    }

    for (size_t p = 0; p < setup.programs.size(); p++) {
        const std::vector<int>& idx = setup.programs[p].streamIndexes;
        if (std::find(idx.begin(), idx.end(), i) != idx.end()) {
            *current = (int)p;
            break;
        }
    }
    st.service = *current;
    TsService& svc = m_Services[*current];

    const int id = st.desc.id;
    if (id < 16) {
        st.pid = m_Opt.mpegts_start_pid + i;
    } else if (id < 0x1FFF) {
        st.pid = id;
    } else {
        av_log(m_Log, AV_LOG_ERROR, "Invalid stream id %d, must be less than 8191\n", id);
        return AVERROR(EINVAL);
    }
    if (st.pid == svc.pmt.pid) {
        av_log(m_Log, AV_LOG_ERROR, "Duplicate stream id %d\n", st.pid);
        return AVERROR(EINVAL);
    }
    for (int j = 0; j < i; j++) {
        if (m_Streams[j].pid == st.pid) {
            av_log(m_Log, AV_LOG_ERROR, "Duplicate stream id %d\n", st.pid);
            return AVERROR(EINVAL);
        }
    }
    st.payloadPts = AV_NOPTS_VALUE;
    st.payloadDts = AV_NOPTS_VALUE;
    st.firstPtsCheck = 1;
    st.cc = 15;
    st.discontinuity = (m_Opt.mpegts_flags & ORV_TS_FLAG_INITIAL_DISCONTINUITY) ? 1 : 0;

    const AVMediaType wanted = m_Opt.pcr_by_audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    if (svc.pcrPid == ORV_TS_NULL_PID && st.desc.codecType == wanted) {
        svc.pcrPid = st.pid;
        svc.pcrStream = i;
    }

    if (st.desc.codecId == AV_CODEC_ID_AAC && st.desc.extradataSize > 0) {
        const int ret = OpenSubMuxer(st);
        if (ret < 0) {
            return ret;
        }
    }
    if (st.desc.codecId == AV_CODEC_ID_OPUS && st.desc.sampleRate > 0) {
        st.opusPendingTrim = (int)av_rescale(st.desc.initialPadding, 48000, st.desc.sampleRate);
    }
    return 0;
}

// Raw AAC with a codec configuration is framed by the library's ADTS or LATM
// muxer, whose output becomes the PES payload.
int COrvMpegTsMux::OpenSubMuxer(TsStreamState& st)
{
    const char* name = (m_Opt.mpegts_flags & ORV_TS_FLAG_LATM) ? "latm" : "adts";
    const AVOutputFormat* fmt = av_guess_format(name, nullptr, nullptr);
    if (!fmt) {
        return AVERROR(EINVAL);
    }
    int ret = avformat_alloc_output_context2(g_OutPtr(st.subMuxer), fmt, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    AVFormatContext* raw = st.subMuxer.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* ost = avformat_new_stream(raw, nullptr);
    if (!ost) {
        return AVERROR(ENOMEM);
    }
    if (st.desc.par) {
        ret = avcodec_parameters_copy(ost->codecpar, st.desc.par);
        if (ret < 0) {
            return ret;
        }
    } else {
        AVCodecParameters* par = ost->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = st.desc.codecId;
        par->sample_rate = st.desc.sampleRate;
        av_channel_layout_default(&par->ch_layout, st.desc.channels > 0 ? st.desc.channels : 2);
        par->frame_size = st.desc.frameSize;
        par->extradata = (uint8_t*)av_mallocz(st.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!par->extradata) {
            return AVERROR(ENOMEM);
        }
        memcpy(par->extradata, st.extradata.data(), st.extradata.size());
        par->extradata_size = (int)st.extradata.size();
    }
    ost->time_base = AVRational{1, 90000};
    // whatever the header step writes is not carried
    OrvDynBufPtr header;
    ret = avio_open_dyn_buf(g_OutPtr(header));
    if (ret < 0) {
        return ret;
    }
    raw->pb = header.get();
    ret = avformat_write_header(raw, nullptr);
    raw->pb = nullptr;
    return ret < 0 ? ret : 0;
}

void COrvMpegTsMux::InitPeriods(int current)
{
    TsService& svc = m_Services[current];
    if (m_Opt.muxrate > 1) {
        svc.pcrPeriod = (int)((int64_t)m_Opt.muxrate * m_Opt.pcr_period / 1504000);
        m_SdtPeriod = m_Opt.muxrate / 3008;
        m_PatPeriod = m_Opt.muxrate / 15040;
        if (m_Opt.mpegts_copyts < 1) {
            m_PcrOffset = m_MaxDelayUs * 27;
        }
        return;
    }
    m_SdtPeriod = 200;
    m_PatPeriod = 40;
    int period = 0;
    if (svc.pcrStream >= 0) {
        const ST_TS_STREAM_DESC_T& d = m_Streams[svc.pcrStream].desc;
        if (d.codecType == AVMEDIA_TYPE_AUDIO) {
            if (d.frameSize > 0) {
                period = d.sampleRate / (10 * d.frameSize);
            } else {
                av_log(m_Log, AV_LOG_WARNING, "frame size not set\n");
                period = d.sampleRate / 5120;
            }
        } else if (d.timeBase.num > 0) {
            period = (int)(d.timeBase.den / (10LL * d.timeBase.num));
        }
    }
    svc.pcrPeriod = period > 0 ? period : 1;
    if (m_Opt.muxrate == 1) {
        // every PES packet of the PCR stream starts with a PCR
        svc.pcrPeriod = 1;
    }
}

// ---------------------------------------------------------------- tables

void COrvMpegTsMux::TsRetransmitTables(int force, int64_t dts)
{
    if (m_Opt.disable_psi) {
        return;
    }
    if (++m_SdtCounter == m_SdtPeriod || (dts != AV_NOPTS_VALUE && m_LastSdtTs == AV_NOPTS_VALUE) ||
        (dts != AV_NOPTS_VALUE && (double)(dts - m_LastSdtTs) >= m_Opt.sdt_period * 90000.0)) {
        m_SdtCounter = 0;
        if (dts != AV_NOPTS_VALUE) {
            m_LastSdtTs = MaxI64(dts, m_LastSdtTs);
        }
        TsWriteSdt();
        TsWriteNit();
    }
    if (++m_PatCounter == m_PatPeriod || (dts != AV_NOPTS_VALUE && m_LastPatTs == AV_NOPTS_VALUE) ||
        (dts != AV_NOPTS_VALUE && (double)(dts - m_LastPatTs) >= m_Opt.pat_period * 90000.0) || force) {
        m_PatCounter = 0;
        if (dts != AV_NOPTS_VALUE) {
            m_LastPatTs = MaxI64(dts, m_LastPatTs);
        }
        TsWritePat();
        for (TsService& svc : m_Services) {
            TsWritePmt(svc);
        }
    }
}

int COrvMpegTsMux::TsWriteTableSection(TsSection& section, int tableId, int tableIdExtension, const uint8_t* body,
                                       int bodyLength)
{
    if (bodyLength > SECTION_MAX_BODY) {
        return AVERROR_INVALIDDATA;
    }
    uint8_t buf[SECTION_MAX_SIZE];
    uint8_t* q = buf;
    const int privateBit = (tableId == TABLE_ID_SDT || tableId == TABLE_ID_NIT) ? 0x4000 : 0;
    *q++ = (uint8_t)tableId;                                  /* table_id */
    q = Put16(q, 0xB000 | privateBit | (bodyLength + 5 + 4)); /* section_syntax_indicator, section_length */
    q = Put16(q, tableIdExtension);                           /* table_id_extension */
    *q++ = (uint8_t)(0xC1 | (m_Opt.tables_version << 1));     /* version_number, current_next_indicator */
    *q++ = 0;                                                 /* section_number */
    *q++ = 0;                                                 /* last_section_number */
    memcpy(q, body, bodyLength);
    q += bodyLength;
    // the library's table for this polynomial yields the register byte-swapped
    const uint32_t crc = av_bswap32(av_crc(m_CrcTable, UINT32_MAX, buf, q - buf));
    AV_WB32(q, crc); /* CRC_32 */
    q += 4;
    TsWriteSectionPackets(section, buf, (int)(q - buf));
    return 0;
}

void COrvMpegTsMux::TsWriteSectionPackets(TsSection& section, const uint8_t* bytes, int length)
{
    bool first = true;
    while (length > 0) {
        uint8_t pkt[ORV_TS_PACKET_SIZE];
        uint8_t* q = pkt;
        *q++ = 0x47;                                               /* sync_byte */
        *q++ = (uint8_t)((section.pid >> 8) | (first ? 0x40 : 0)); /* payload_unit_start_indicator, PID */
        *q++ = (uint8_t)section.pid;
        section.cc = (section.cc + 1) & 15;
        *q++ = (uint8_t)(0x10 | section.cc); /* payload only, continuity_counter */
        if (section.discontinuity) {
            pkt[3] |= 0x20;
            *q++ = 1;    /* adaptation_field_length */
            *q++ = 0x80; /* discontinuity_indicator */
            section.discontinuity = 0;
        }
        if (first) {
            *q++ = 0; /* pointer_field */
        }
        const int n = std::min(length, (int)(pkt + ORV_TS_PACKET_SIZE - q));
        memcpy(q, bytes, n);
        q += n;
        memset(q, 0xFF, pkt + ORV_TS_PACKET_SIZE - q);
        bytes += n;
        length -= n;
        first = false;
        TsWritePacketToOutput(pkt);
    }
}

void COrvMpegTsMux::TsWritePat()
{
    uint8_t body[SECTION_MAX_SIZE];
    uint8_t* q = body;
    for (const TsService& svc : m_Services) {
        if (q - body > SECTION_MAX_BODY) {
            break;  // refused by the section writer anyway
        }
        q = Put16(q, svc.serviceId);        /* program_number */
        q = Put16(q, 0xE000 | svc.pmt.pid); /* reserved, program_map_PID */
    }
    TsWriteTableSection(m_Pat, TABLE_ID_PAT, m_Opt.mpegts_transport_stream_id, body, (int)(q - body));
}

void COrvMpegTsMux::TsWritePmt(TsService& svc)
{
    uint8_t body[SECTION_MAX_SIZE];
    uint8_t* q = body;
    q = Put16(q, 0xE000 | svc.pcrPid); /* reserved, PCR_PID */
    q = Put16(q, 0xF000);              /* reserved, program_info_length 0 */
    for (size_t i = 0; i < m_Streams.size(); i++) {
        const TsStreamState& st = m_Streams[i];
        if (svc.program >= 0 && std::find(svc.streams.begin(), svc.streams.end(), (int)i) == svc.streams.end()) {
            continue;
        }
        if (q - body > PMT_BODY_LIMIT) {
            av_log(m_Log, AV_LOG_ERROR,
                   "The PMT section cannot fit stream %d and all following streams.\n"
                   "Try reducing the number of languages in the audio streams or the total number of streams.\n",
                   (int)i);
            break;
        }
        *q++ = (uint8_t)StreamType(st.desc, m_Opt.mpegts_flags); /* stream_type */
        q = Put16(q, 0xE000 | st.pid);                           /* reserved, elementary_PID */
        uint8_t* infoLength = q;
        q += 2;
        q = WriteStreamDescriptors(st, body, q);
        Put16(infoLength, 0xF000 | (int)(q - infoLength - 2)); /* reserved, ES_info_length */
    }
    TsWriteTableSection(svc.pmt, TABLE_ID_PMT, svc.serviceId, body, (int)(q - body));
}

// The elementary-stream descriptors of one PMT entry, written at q; the
// limits are counted from the start of the PMT body.
uint8_t* COrvMpegTsMux::WriteStreamDescriptors(const TsStreamState& st, const uint8_t* body, uint8_t* q)
{
    const ST_TS_STREAM_DESC_T& d = st.desc;
    auto registration = [&](const char* tag) {
        *q++ = 0x05; /* registration_descriptor */
        *q++ = 4;
        memcpy(q, tag, 4);
        q += 4;
    };
    auto used = [&]() { return (int)(q - body); };

    switch (d.codecType) {
    case AVMEDIA_TYPE_AUDIO:
        if (d.codecId == AV_CODEC_ID_AC3 && (m_Opt.mpegts_flags & ORV_TS_FLAG_SYSTEM_B)) {
            *q++ = 0x6A; /* AC-3_descriptor */
            *q++ = 1;
            *q++ = 0;
        }
        if (d.codecId == AV_CODEC_ID_EAC3 && (m_Opt.mpegts_flags & ORV_TS_FLAG_SYSTEM_B)) {
            *q++ = 0x7A; /* enhanced_AC-3_descriptor */
            *q++ = 1;
            *q++ = 0;
        }
        if (d.codecId == AV_CODEC_ID_S302M) {
            registration("BSSD");
        }
        if (d.codecId == AV_CODEC_ID_OPUS && used() + 10 <= 1020) {
            registration("Opus");
            *q++ = 0x7F; /* extension_descriptor */
            *q++ = 2;
            *q++ = 0x80; /* user defined: Opus audio */
            static const uint8_t coupled[9] = {1, 0, 1, 1, 2, 2, 2, 3, 3};
            static const uint8_t mapA[8][8] = {
                {0},
                {0, 1},
                {0, 2, 1},
                {0, 1, 2, 3},
                {0, 4, 1, 2, 3},
                {0, 4, 1, 2, 3, 5},
                {0, 4, 1, 2, 3, 5, 6},
                {0, 6, 1, 2, 3, 4, 5, 7},
            };
            const int ch = d.channels;
            const uint8_t* x = d.extradata;
            int cfg = 0xFF;
            if (d.extradataSize < 19) {
                if (ch == 1 || ch == 2) {
                    cfg = ch;
                } else {
                    av_log(m_Log, AV_LOG_ERROR, "Unsupported Opus channel mapping");
                }
            } else if (x[18] == 0) {
                if (ch == 1 || ch == 2) {
                    cfg = ch;
                } else {
                    av_log(m_Log, AV_LOG_ERROR, "Unsupported Opus channel mapping for family %d", x[18]);
                }
            } else if (x[18] == 1 && ch >= 1 && ch <= 8 && d.extradataSize > ch + 20) {
                static const uint8_t mapB[8] = {0, 1, 2, 3, 4, 5, 6, 7};
                if (x[19] == ch - coupled[ch] && x[20] == coupled[ch] && !memcmp(x + 21, mapA[ch - 1], ch)) {
                    cfg = ch;
                } else if (ch >= 2 && x[19] == ch && x[20] == 0 && !memcmp(x + 21, mapB, ch)) {
                    cfg = ch | 0x80;
                } else {
                    av_log(m_Log, AV_LOG_ERROR, "Unsupported Opus Vorbis-style channel mapping");
                }
            } else {
                av_log(m_Log, AV_LOG_ERROR, "Unsupported Opus channel mapping for family %d", x[18]);
            }
            *q++ = (uint8_t)cfg; /* channel_config_code */
        }
        if (d.language && *d.language) {
            uint8_t* start = q;
            *q++ = 0x0A; /* ISO_639_language_descriptor */
            uint8_t* len = q++;
            *len = 0;
            const char* p = d.language;
            while (*p && *len < 252 && used() <= 1016) {
                const char* next = strchr(p, ',');
                const size_t n = next ? (size_t)(next - p) : strlen(p);
                if (n == 3) {
                    memcpy(q, p, 3); /* ISO_639_language_code */
                    q += 3;
                    if (d.disposition & AV_DISPOSITION_CLEAN_EFFECTS) {
                        *q++ = 0x01; /* audio_type */
                    } else if (d.disposition & AV_DISPOSITION_HEARING_IMPAIRED) {
                        *q++ = 0x02;
                    } else if (d.disposition & AV_DISPOSITION_VISUAL_IMPAIRED) {
                        *q++ = 0x03;
                    } else {
                        *q++ = 0;
                    }
                    *len += 4;
                }
                if (!next) {
                    break;
                }
                p = next + 1;
            }
            if (*len == 0) {
                q = start;
            }
        }
        break;
    case AVMEDIA_TYPE_SUBTITLE: {
        const char* lang = (d.language && *d.language) ? d.language : "und";
        if (d.codecId == AV_CODEC_ID_DVB_SUBTITLE) {
            *q++ = 0x59; /* subtitling_descriptor */
            uint8_t* len = q++;
            const uint8_t* x = d.extradata;
            int extraLeft = d.extradataSize;
            const char* p = lang;
            bool firstLang = true;
            while (used() <= 1020 - 8) {
                const char* next = strchr(p, ',');
                const size_t n = next ? (size_t)(next - p) : strlen(p);
                if (n == 3) {
                    memcpy(q, p, 3); /* ISO_639_language_code */
                    q += 3;
                    if (extraLeft >= 5) {
                        *q++ = x[4];     /* subtitling_type */
                        memcpy(q, x, 4); /* composition_page_id, ancillary_page_id */
                        q += 4;
                        x += 5;
                        extraLeft -= 5;
                    } else {
                        *q++ = (d.disposition & AV_DISPOSITION_HEARING_IMPAIRED) ? 0x20 : 0x10;
                        if (firstLang && d.extradataSize == 4) {
                            memcpy(q, d.extradata, 4);
                            q += 4;
                        } else {
                            q = Put16(q, 1);
                            q = Put16(q, 1);
                        }
                    }
                    firstLang = false;
                }
                if (!next) {
                    break;
                }
                p = next + 1;
            }
            *len = (uint8_t)(q - len - 1);
        } else if (d.codecId == AV_CODEC_ID_DVB_TELETEXT) {
            *q++ = 0x56; /* teletext_descriptor */
            uint8_t* len = q++;
            const uint8_t* x = d.extradata;
            int extraLeft = d.extradataSize;
            const char* p = lang;
            while (used() <= 1014 - 5) {
                const char* next = strchr(p, ',');
                const size_t n = next ? (size_t)(next - p) : strlen(p);
                if (n == 3) {
                    memcpy(q, p, 3); /* ISO_639_language_code */
                    q += 3;
                    if (extraLeft >= 2) {
                        *q++ = x[0]; /* teletext_type, magazine_number */
                        *q++ = x[1]; /* teletext_page_number */
                        x += 2;
                        extraLeft -= 2;
                    } else {
                        *q++ = 0x08;
                        *q++ = 0x00;
                    }
                }
                if (!next) {
                    break;
                }
                p = next + 1;
            }
            *len = (uint8_t)(q - len - 1);
        }
        break;
    }
    case AVMEDIA_TYPE_VIDEO:
        if (d.codecId == AV_CODEC_ID_DIRAC) {
            registration("drac");
        } else if (d.codecId == AV_CODEC_ID_VC1) {
            registration("VC-1");
        }
        break;
    case AVMEDIA_TYPE_DATA:
        if (d.codecId == AV_CODEC_ID_SMPTE_KLV) {
            registration("KLVA");
        } else if (d.codecId == AV_CODEC_ID_TIMED_ID3) {
            static const uint8_t id3[] = {
                0x26, 0x0D,           /* metadata_descriptor */
                0xFF, 0xFF,           /* metadata_application_format */
                'I',  'D',  '3', ' ', /* metadata_application_format_identifier */
                0xFF,                 /* metadata_format */
                'I',  'D',  '3', ' ', /* metadata_format_identifier */
                0x00,                 /* metadata_service_id */
                0x0F,                 /* decoder_config_flags, DSM-CC flag, reserved */
            };
            memcpy(q, id3, sizeof(id3));
            q += sizeof(id3);
        }
        break;
    default:
        break;
    }
    return q;
}

void COrvMpegTsMux::TsWriteSdt()
{
    uint8_t body[SECTION_MAX_SIZE];
    uint8_t* q = body;
    q = Put16(q, m_Opt.mpegts_original_network_id); /* original_network_id */
    *q++ = 0xFF;                                    /* reserved_future_use */
    for (const TsService& svc : m_Services) {
        const int p = (int)svc.provider.size();
        const int n = (int)svc.name.size();
        if ((q - body) + 5 + 5 + p + n > (int)sizeof(body)) {
            break;  // more services than one section holds
        }
        q = Put16(q, svc.serviceId);               /* service_id */
        *q++ = 0xFC;                               /* reserved, EIT_schedule_flag 0, EIT_present_following_flag 0 */
        q = Put16(q, (4 << 13) | (5 + p + n));     /* running_status running, free_CA_mode 0, descriptors_loop_length */
        *q++ = 0x48;                               /* service_descriptor */
        *q++ = (uint8_t)(3 + p + n);               /* descriptor_length */
        *q++ = (uint8_t)m_Opt.mpegts_service_type; /* service_type */
        *q++ = (uint8_t)p;                         /* service_provider_name_length */
        memcpy(q, svc.provider.data(), p);
        q += p;
        *q++ = (uint8_t)n; /* service_name_length */
        memcpy(q, svc.name.data(), n);
        q += n;
    }
    TsWriteTableSection(m_Sdt, TABLE_ID_SDT, m_Opt.mpegts_transport_stream_id, body, (int)(q - body));
}

void COrvMpegTsMux::TsWriteNit()
{
    uint8_t body[4 + 2 + NETWORK_NAME_MAX];
    uint8_t* q = body;
    const int l = m_HasNetname ? (int)m_Netname.size() : 0;
    q = Put16(q, 0xF000 | (m_HasNetname ? l + 2 : 0)); /* reserved, network_descriptors_length */
    if (m_HasNetname) {
        *q++ = 0x40;       /* network_name_descriptor */
        *q++ = (uint8_t)l; /* descriptor_length */
        memcpy(q, m_Netname.data(), l);
        q += l;
    }
    q = Put16(q, 0xF000); /* reserved, transport_stream_loop_length 0 */
    TsWriteTableSection(m_Nit, TABLE_ID_NIT, m_Opt.mpegts_network_id, body, (int)(q - body));
}

// ---------------------------------------------------------------- packets

int64_t COrvMpegTsMux::TsPcrFromPosition() const
{
    const int rate = m_Opt.muxrate > 1 ? m_Opt.muxrate : 1;
    return av_rescale(m_BytesWritten + 11, 8 * 27000000LL, rate) + m_PcrOffset;
}

// Every transport packet leaves at once: the channel's protocol sends what it
// is given without waiting for more.
void COrvMpegTsMux::TsWritePacketToOutput(const uint8_t* packet)
{
    if (m_Opt.mpegts_m2ts_mode > 0) {
        // one write of 192 bytes: the time code belongs to its packet
        uint8_t buf[4 + ORV_TS_PACKET_SIZE];
        AV_WB32(buf, (uint32_t)(TsPcrFromPosition() % 0x3FFFFFFF)); /* arrival time stamp */
        memcpy(buf + 4, packet, ORV_TS_PACKET_SIZE);
        if (m_Sink) {
            m_Sink(m_SinkArg, buf, (int)sizeof(buf));
        }
        m_BytesWritten += sizeof(buf);
        if (m_BytesWritten % ((int64_t)m_Opt.datagram_packets * sizeof(buf)) == 0) {
            m_PcrWaits = false;
        }
        return;
    }
    if (m_Sink) {
        m_Sink(m_SinkArg, packet, ORV_TS_PACKET_SIZE);
    }
    m_BytesWritten += ORV_TS_PACKET_SIZE;
    if (m_BytesWritten % ((int64_t)m_Opt.datagram_packets * ORV_TS_PACKET_SIZE) == 0) {
        m_PcrWaits = false;  // the datagram is full: it leaves
    }
}

void COrvMpegTsMux::TsWritePcrOnlyPacket(TsStreamState& st, int64_t pcr)
{
    uint8_t pkt[ORV_TS_PACKET_SIZE];
    uint8_t* q = pkt;
    *q++ = 0x47;                   /* sync_byte */
    *q++ = (uint8_t)(st.pid >> 8); /* PID */
    *q++ = (uint8_t)st.pid;
    *q++ = (uint8_t)(0x20 | st.cc);                         /* adaptation only: the counter stays */
    *q++ = ORV_TS_PACKET_SIZE - 5;                          /* adaptation_field_length */
    *q++ = (uint8_t)(0x10 | (st.discontinuity ? 0x80 : 0)); /* PCR_flag, discontinuity_indicator */
    st.discontinuity = 0;
    q = PutPcr(q, pcr);
    memset(q, 0xFF, pkt + ORV_TS_PACKET_SIZE - q);
    m_PcrWaits = true;
    TsWritePacketToOutput(pkt);
}

// Variable rate. A receiver takes a byte to arrive at the PCR interpolated
// over the bytes between the two PCRs around it, and decodes an access unit
// at its DTS. PCRs rise strictly. A PCR-only packet goes out on the PCR PID
// when the last PCR is old (TsPcrDueAt; the PCR stream's own PES packets
// carry one each).
//
// With a clock (a live output) the PCR is the clock less an offset that
// stays as it is, so that it tells the moment its packet leaves and runs at
// the clock's own rate, which a receiver locks its clock to; Tick sends it
// on time while nothing is written (TsLivePcr). Without a clock the PCR
// follows the DTS of the PES in hand less the mux delay (never past the PCR
// stream's queued audio, whose own PCR comes later): it is chosen, at the
// byte it stands for, so that each access unit written since the last PCR,
// and the PES in hand, arrives by that reckoning at least half the mux
// delay before its DTS, and catches up once the units are in. A gap up to a
// second is stepped through in periods there; a longer one is a jump and
// is marked as one.
int64_t COrvMpegTsMux::ClockReading(const TsService& svc, int64_t t) const
{
    if (m_Clock) {
        return m_Clock(m_ClockArg) * 27;
    }
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    int64_t now = t - delay;
    const TsStreamState& pcrStream = m_Streams[svc.pcrStream];
    if (pcrStream.payloadSize && pcrStream.payloadDts != AV_NOPTS_VALUE) {
        now = std::min(now, pcrStream.payloadDts - delay);
    }
    return now * 300;
}

bool COrvMpegTsMux::TsPcrDue(const TsService& svc, int64_t t) const
{
    return svc.firstReading != AV_NOPTS_VALUE && ClockReading(svc, t) >= TsPcrDueAt(svc);
}

// The reading of the clock at which the next PCR is due after the last PCR's
// value (with a clock, its offset added): with a clock an eighth of a period
// more than a period, so that the PCR still arrives within two periods when
// its packet leaves up to 7/8 of a period late, while the PCR stream's next
// PES (a frame of sound is 21.3 ms), which carries one, mostly comes first
// and spares a PCR-only packet and the null packets that send it at once;
// half a period more without a clock, where only the values count.
// Before the first PCR: a while after the service's first PES, when a
// program whose PCR stream has not started gets its PCR from PCR-only
// packets. Until then the PCR waits for that stream's first PES, so that
// its first access units, which come later than the others' at an output's
// start, count in the first PCR's choice.
int64_t COrvMpegTsMux::TsPcrDueAt(const TsService& svc) const
{
    const int64_t period = (int64_t)m_Opt.pcr_period * 27000;
    if (period <= 0) {
        return INT64_MAX;
    }
    if (svc.lastPcr == AV_NOPTS_VALUE) {
        return svc.firstReading + ORV_TS_STREAM_WAIT;
    }
    return svc.lastPcr + svc.clockOffset + (m_Clock ? period + period / 8 : period + period / 2);
}

// The PCR at the output's current position, for the PES in hand (time t,
// 90 kHz; unset for a tick). `carry`: that PES is on the PCR PID and its
// first packet carries the PCR, which is returned; otherwise a PCR-only
// packet goes out when one is due, and the result is unset.
int64_t COrvMpegTsMux::TsVbrPcr(TsService& svc, int64_t t, bool carry)
{
    if (m_Clock) {
        return TsLivePcr(svc, t, carry);
    }
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    if (svc.firstReading == AV_NOPTS_VALUE && t != AV_NOPTS_VALUE) {
        svc.firstReading = ClockReading(svc, t);
        svc.clockOffset = 0;
    }
    if (!carry && !TsPcrDue(svc, t)) {
        return AV_NOPTS_VALUE;
    }
    const int prefix = m_Opt.mpegts_m2ts_mode > 0 ? 4 : 0;
    const int64_t now = ClockReading(svc, t);

    // the byte that stands for a PCR: the last of its base
    const int64_t here = m_BytesWritten + prefix + 10;
    // After a jump (a stall of everything) a receiver starts its clock
    // again, and what comes from before it is late whatever the PCR says.
    const bool jump = svc.lastPcr != AV_NOPTS_VALUE && now - svc.lastPcr > ORV_TS_PCR_FILL_LIMIT;
    int64_t latest = INT64_MAX;
    if (delay > 0 && !jump) {
        if (t != AV_NOPTS_VALUE) {
            latest = (t - delay / 2) * 300;  // the PES in hand arrives after this PCR
        }
        for (const TsService::Unit& u : svc.unitsSincePcr) {
            if (svc.lastPcr == AV_NOPTS_VALUE) {
                latest = std::min(latest, u.due);
            } else if (u.due <= svc.lastPcr) {
                latest = std::min(latest, svc.lastPcr);  // in late already: hold the clock
            } else {
                // arrival = last PCR + (PCR - last PCR) * share of the bytes between
                latest = std::min(latest, svc.lastPcr + av_rescale_rnd(u.due - svc.lastPcr, here - svc.lastPcrByte,
                                                                       u.endByte - svc.lastPcrByte, AV_ROUND_DOWN));
            }
        }
    }
    // nor is the clock held back a whole jump for a unit that came that late
    int64_t pcr = now;
    if (latest != INT64_MAX && now - latest <= ORV_TS_PCR_FILL_LIMIT) {
        pcr = std::min(now, latest);
    }
    if (svc.lastPcr != AV_NOPTS_VALUE && pcr <= svc.lastPcr) {
        pcr = svc.lastPcr + 1;
    }
    TsSendPcr(svc, pcr, carry);
    if (!carry && pcr < now) {
        // no clock to hold back: once the units are in, the PCR catches up
        TsSendPcr(svc, now, false);
    }
    return carry ? pcr : AV_NOPTS_VALUE;
}

// A live output's PCR, as TsVbrPcr. The offset is chosen at the first PCR:
// the output's latency (pcr_latency), or more when the units written so far
// and the PES in hand would not be in with it. Whenever the PES in hand
// would arrive later than half the mux delay before its DTS (the encoders
// or this thread were starved), the time line is re-based instead of the
// clock held back or slewed: the offset grows at once to leave that PES
// room, and the PCR that says so carries the discontinuity_indicator, so a
// receiver sets its clock anew rather than chasing a clock that changed its
// rate. After a long calm in which every unit had room to spare, the time
// line is re-based back down the same way, never below where it began.
int64_t COrvMpegTsMux::TsLivePcr(TsService& svc, int64_t t, bool carry)
{
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    const int64_t reading = m_Clock(m_ClockArg) * 27;
    if (svc.firstReading == AV_NOPTS_VALUE) {
        if (t == AV_NOPTS_VALUE) {
            return AV_NOPTS_VALUE;
        }
        svc.firstReading = reading;
        svc.clockOffset = (int64_t)m_Opt.pcr_latency * 27;
    }
    // the latest PCR at which the PES in hand still arrives in time
    const int64_t due = t != AV_NOPTS_VALUE ? (t - delay / 2) * 300 : INT64_MAX;
    int64_t offset = svc.rebaseTo != AV_NOPTS_VALUE ? svc.rebaseTo : svc.clockOffset;
    bool rebase = svc.rebaseTo != AV_NOPTS_VALUE;
    const bool late = svc.lastPcr != AV_NOPTS_VALUE && due != INT64_MAX && reading - offset > due;
    if (!carry && !late && !rebase && !TsPcrDue(svc, t)) {
        return AV_NOPTS_VALUE;
    }
    if (svc.lastPcr == AV_NOPTS_VALUE) {
        // the output's first PCR: its packets are marked as a new start anyway
        int64_t least = due;
        for (const TsService::Unit& u : svc.unitsSincePcr) {
            least = std::min(least, u.due);
        }
        if (least != INT64_MAX && reading - offset > least) {
            offset = reading - least + ORV_TS_REBASE_ROOM;
        }
        svc.baseOffset = offset;
        rebase = false;
        // Where the time line starts, and the moment (the reading its PCRs
        // are told against), so that the re-bases logged after it can be
        // laid on what a receiver of this output recorded.
        av_log(m_Log, AV_LOG_INFO,
               "PCR time line of service %d starts at %.6f s of the clock, %.1f ms behind it (%.1f ms when no access "
               "unit came late)\n",
               svc.serviceId, reading / 27e6, offset / 27000.0, m_Opt.pcr_latency / 1000.0);
    } else if (late) {
        offset = reading - due + ORV_TS_REBASE_ROOM;
        rebase = true;
    }
    svc.rebaseTo = AV_NOPTS_VALUE;
    svc.clockOffset = offset;
    int64_t pcr = reading - offset;
    if (rebase) {
        m_Streams[svc.pcrStream].discontinuity = 1;
        svc.leastRoom = INT64_MAX;
        svc.calmStart = reading;
        m_RebasesUnlogged++;
        m_RebaseOffset = offset;
        m_RebaseReading = reading;
        m_RebaseService = svc.serviceId;
        TsLogRebases(reading);
    } else if (svc.lastPcr != AV_NOPTS_VALUE && pcr <= svc.lastPcr) {
        pcr = svc.lastPcr + 1;  // read twice within a microsecond: it still rises
    }
    TsSendPcr(svc, pcr, carry);
    return carry ? pcr : AV_NOPTS_VALUE;
}

// A live output has written an access unit (DTS dts, 90 kHz). A receiver
// times its bytes up to the next PCR: when that could come after the unit
// is due (a PCR period, or a late turn of this thread), a PCR goes out right
// behind it. Its room counts towards the calm that re-bases back down.
void COrvMpegTsMux::TsLiveUnitWritten(TsService& svc, int64_t dts)
{
    if (svc.lastPcr == AV_NOPTS_VALUE) {
        return;  // the first PCR lets it in
    }
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    const int64_t reading = m_Clock(m_ClockArg) * 27;
    const int64_t room = (dts - delay / 2) * 300 - (reading - svc.clockOffset);
    TsNoteCalm(svc, reading, room);
    if (room < 2 * (int64_t)m_Opt.pcr_period * 27000) {
        TsSendPcr(svc, std::max(reading - svc.clockOffset, svc.lastPcr + 1), false);
    }
}

// The least room of the units in a calm window; at its end, when every unit
// had more than a re-base leaves, the next PCR re-bases down by the spare.
void COrvMpegTsMux::TsNoteCalm(TsService& svc, int64_t reading, int64_t room)
{
    if (svc.calmStart == AV_NOPTS_VALUE) {
        svc.calmStart = reading;
    }
    svc.leastRoom = std::min(svc.leastRoom, room);
    if (reading - svc.calmStart < ORV_TS_CALM_WINDOW) {
        return;
    }
    const int64_t spare = std::min(svc.leastRoom - ORV_TS_REBASE_ROOM, svc.clockOffset - svc.baseOffset);
    if (spare >= ORV_TS_CALM_STEP) {
        svc.rebaseTo = svc.clockOffset - spare;
    }
    svc.leastRoom = INT64_MAX;
    svc.calmStart = reading;
}

// One log line for the re-bases of a while: the first at once, the next
// after ORV_TS_REBASE_LOG with the count since.
void COrvMpegTsMux::TsLogRebases(int64_t reading)
{
    if (m_RebasesUnlogged == 0 ||
        (m_RebaseLoggedAt != AV_NOPTS_VALUE && reading - m_RebaseLoggedAt < ORV_TS_REBASE_LOG)) {
        return;
    }
    char times[32] = "once";
    if (m_RebasesUnlogged > 1) {
        snprintf(times, sizeof(times), "%d times", m_RebasesUnlogged);
    }
    av_log(m_Log, AV_LOG_INFO,
           "PCR time line of service %d re-based %s, marked discontinuous: from %.6f s of the clock on it runs "
           "%.1f ms behind it (access units came late, or left room to spare a long while)\n",
           m_RebaseService, times, m_RebaseReading / 27e6, m_RebaseOffset / 27000.0);
    m_RebasesUnlogged = 0;
    m_RebaseLoggedAt = reading;
}

// Makes pcr the last PCR, at the output's current position, and sends it in
// a PCR-only packet unless the PES packet about to be written carries it. A
// gap over a second is marked as a jump; without a clock a shorter one is
// stepped through in periods from the last PCR.
void COrvMpegTsMux::TsSendPcr(TsService& svc, int64_t pcr, bool carry)
{
    const int64_t step = (int64_t)m_Opt.pcr_period * 27000;
    const int prefix = m_Opt.mpegts_m2ts_mode > 0 ? 4 : 0;
    TsStreamState& pcrStream = m_Streams[svc.pcrStream];
    if (svc.lastPcr != AV_NOPTS_VALUE) {
        if (pcr - svc.lastPcr > ORV_TS_PCR_FILL_LIMIT) {
            pcrStream.discontinuity = 1;
        } else {
            while (!m_Clock && step > 0 && pcr - svc.lastPcr > 2 * step) {
                svc.lastPcr += step;
                svc.lastPcrByte = m_BytesWritten + prefix + 10;
                svc.unitsSincePcr.clear();
                TsWritePcrOnlyPacket(pcrStream, svc.lastPcr);
            }
        }
    }
    svc.lastPcr = pcr;
    svc.lastPcrByte = m_BytesWritten + prefix + 10;
    svc.unitsSincePcr.clear();
    if (!carry) {
        TsWritePcrOnlyPacket(pcrStream, pcr);
    }
}

// An access unit (a PES packet) of the service has been written: the next
// PCR must let it in.
void COrvMpegTsMux::TsNoteUnit(TsService& svc, int64_t dts)
{
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    if (delay <= 0) {
        return;
    }
    const TsService::Unit unit = {m_BytesWritten - 1, (dts - delay / 2) * 300};
    if (svc.unitsSincePcr.size() >= ORV_TS_UNITS_KEPT) {
        // one unit that ends last and is due first stands for them all
        TsService::Unit all = unit;
        for (const TsService::Unit& u : svc.unitsSincePcr) {
            all.due = std::min(all.due, u.due);
        }
        svc.unitsSincePcr.assign(1, all);
        return;
    }
    svc.unitsSincePcr.push_back(unit);
}

// A PCR written into a datagram that is not full would wait in it for
// packets still to come and arrive late: the datagram is filled with null
// packets and leaves now.
void COrvMpegTsMux::TsEndPcrWait()
{
    while (m_PcrWaits && m_Opt.datagram_packets > 1) {
        TsWriteNullPacket();
    }
    m_PcrWaits = false;
}

int64_t COrvMpegTsMux::Tick()
{
    if (!m_Clock || m_Opt.muxrate > 1) {
        return -1;
    }
    TsLogRebases(m_Clock(m_ClockArg) * 27);
    int64_t wait = -1;
    for (int i = 0; i < (int)m_Services.size(); i++) {
        TsService& svc = m_Services[i];
        if (svc.pcrStream < 0 || svc.firstReading == AV_NOPTS_VALUE) {
            continue;
        }
        if (TsPcrDue(svc, AV_NOPTS_VALUE)) {
            // Sound the muxer holds that no later frame can join would only
            // wait for the next packet: it goes now, and on the PCR PID it
            // carries the PCR that is due.
            for (TsStreamState& st : m_Streams) {
                if (st.service == i && st.payloadSize && !QueueCanGrow(st)) {
                    TsWritePes(st, st.payload.get(), st.payloadSize, st.payloadPts, st.payloadDts,
                               st.payloadFlags & AV_PKT_FLAG_KEY, -1);
                    st.payloadSize = 0;
                    st.opusQueuedSamples = 0;
                }
            }
            TsVbrPcr(svc, AV_NOPTS_VALUE, false);
        }
        const int64_t at = TsPcrDueAt(svc);
        if (at != INT64_MAX) {
            const int64_t left = std::max<int64_t>(0, (at - m_Clock(m_ClockArg) * 27) / 27);
            wait = wait < 0 ? left : std::min(wait, left);
        }
    }
    TsEndPcrWait();
    return wait;
}

// An audio queue that holds a frame can take the next one only when the
// mux delay is longer than a frame: otherwise the next frame writes it out
// first, alone.
bool COrvMpegTsMux::QueueCanGrow(const TsStreamState& st) const
{
    const ST_TS_STREAM_DESC_T& d = st.desc;
    if (d.codecType != AVMEDIA_TYPE_AUDIO || d.codecId == AV_CODEC_ID_OPUS || d.frameSize <= 0 || d.sampleRate <= 0) {
        return true;
    }
    return m_MaxDelayUs * d.sampleRate > (int64_t)d.frameSize * AV_TIME_BASE;
}

void COrvMpegTsMux::TsWriteNullPacket()
{
    uint8_t pkt[ORV_TS_PACKET_SIZE];
    pkt[0] = 0x47;
    pkt[1] = ORV_TS_NULL_PID >> 8;
    pkt[2] = ORV_TS_NULL_PID & 0xFF;
    pkt[3] = 0x10;
    memset(pkt + 4, 0xFF, ORV_TS_PACKET_SIZE - 4);
    TsWritePacketToOutput(pkt);
}

uint8_t* COrvMpegTsMux::TsWritePesHeader(TsStreamState& st, uint8_t* q, int size, int64_t pts, int64_t dts,
                                         int streamId)
{
    const ST_TS_STREAM_DESC_T& d = st.desc;
    const bool m2ts = m_Opt.mpegts_m2ts_mode > 0;
    const bool dvbSub = d.codecId == AV_CODEC_ID_DVB_SUBTITLE;
    const bool teletext = d.codecId == AV_CODEC_ID_DVB_TELETEXT;
    bool extension = false;
    int id = 0xBD;
    switch (d.codecType) {
    case AVMEDIA_TYPE_VIDEO:
        id = d.codecId == AV_CODEC_ID_DIRAC ? 0xFD : 0xE0;
        extension = d.codecId == AV_CODEC_ID_DIRAC;
        break;
    case AVMEDIA_TYPE_AUDIO:
        if (d.codecId == AV_CODEC_ID_MP2 || d.codecId == AV_CODEC_ID_MP3 || d.codecId == AV_CODEC_ID_AAC) {
            id = 0xC0;
        } else if (d.codecId == AV_CODEC_ID_AC3 && m2ts) {
            id = 0xFD;
            extension = true;
        }
        break;
    case AVMEDIA_TYPE_DATA:
        if (d.codecId == AV_CODEC_ID_TIMED_ID3) {
            id = 0xBD;
        } else {
            id = streamId != -1 ? streamId : 0xFC;
            if (streamId == 0xBD) {
                pts = dts = AV_NOPTS_VALUE;  // private stream 1 carries no time stamps here
            }
        }
        break;
    default:
        break;
    }

    int flags = 0;
    int headerLength = 0;
    if (pts != AV_NOPTS_VALUE) {
        headerLength += 5;
        flags |= 0x80;
    }
    if (dts != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE && dts != pts) {
        headerLength += 5;
        flags |= 0x40;
    }
    if (extension) {
        headerLength += 3;
        flags |= 0x01;
    }
    if (teletext) {
        headerLength = 36;
    }
    int pesLength = size + headerLength + 3 + (dvbSub ? 3 : 0);
    if (pesLength > 0xFFFF) {
        pesLength = 0;
    }
    if (m_Opt.omit_video_pes_length && d.codecType == AVMEDIA_TYPE_VIDEO) {
        pesLength = 0;
    }
    uint8_t* start = q;
    *q++ = 0x00; /* packet_start_code_prefix */
    *q++ = 0x00;
    *q++ = 0x01;
    *q++ = (uint8_t)id;      /* stream_id */
    q = Put16(q, pesLength); /* PES_packet_length */
    *q++ = (uint8_t)(0x80 | ((d.codecType == AVMEDIA_TYPE_SUBTITLE || d.codecType == AVMEDIA_TYPE_DATA) ? 0x04 : 0));
    /* marker '10', data_alignment_indicator */
    *q++ = (uint8_t)flags;        /* PTS_DTS_flags, PES_extension_flag */
    *q++ = (uint8_t)headerLength; /* PES_header_data_length */
    if (flags & 0x80) {
        q = PutTimestamp(q, (flags & 0x40) ? 3 : 2, pts); /* PTS */
    }
    if (flags & 0x40) {
        q = PutTimestamp(q, 1, dts); /* DTS */
    }
    if (extension) {
        *q++ = 0x01;                                         /* PES_extension_flag_2 */
        *q++ = 0x81;                                         /* marker_bit, PES_extension_field_length 1 */
        *q++ = d.codecId == AV_CODEC_ID_DIRAC ? 0x60 : 0x71; /* stream_id_extension */
    }
    if (teletext) {
        memset(q, 0xFF, start + 9 + 36 - q); /* stuffing_byte */
        q = start + 9 + 36;
    }
    if (dvbSub) {
        *q++ = 0x20; /* data_identifier: DVB subtitles */
        *q++ = 0x00; /* subtitle_stream_id */
    }
    return q;
}

void COrvMpegTsMux::TsWritePes(TsStreamState& st, const uint8_t* data, int size, int64_t pts, int64_t dts, int key,
                               int streamId)
{
    TsService& svc = m_Services[st.service];
    const bool video = st.desc.codecType == AVMEDIA_TYPE_VIDEO;
    const bool dvbSub = st.desc.codecId == AV_CODEC_ID_DVB_SUBTITLE;
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE);
    int force = video && key && !st.prevKey;
    if (video && (m_Opt.mpegts_flags & ORV_TS_FLAG_PAT_PMT_AT_FRAMES)) {
        force = 1;
    }
    if (dvbSub) {
        size++;  // the end_of_PES_data_field_marker counts as the last byte
    }
    // Variable rate with a PCR stream: the PCR is chosen once, after the
    // tables that go in front of the PES packet, at its first packet.
    const int64_t t = dts != AV_NOPTS_VALUE ? dts : pts;
    const bool vbrClock = m_Opt.muxrate <= 1 && svc.pcrStream >= 0 && t != AV_NOPTS_VALUE;
    bool carry = false;
    if (vbrClock && st.pid == svc.pcrPid) {
        if (++svc.pcrCounter >= svc.pcrPeriod) {
            svc.pcrCounter = 0;
            carry = true;
        }
        carry = carry || (key && pts != AV_NOPTS_VALUE);
    }
    int64_t vbrPcr = AV_NOPTS_VALUE;
    bool first = true;
    while (size > 0) {
        TsRetransmitTables(force, dts);
        force = 0;
        if (first && vbrClock) {
            vbrPcr = TsVbrPcr(svc, t, carry);
        }

        bool writePcr = first && vbrPcr != AV_NOPTS_VALUE;
        if (st.pid == svc.pcrPid && !vbrClock) {
            if (m_Opt.muxrate > 1 || first) {
                svc.pcrCounter++;
            }
            if (svc.pcrCounter >= svc.pcrPeriod) {
                svc.pcrCounter = 0;
                writePcr = true;
            }
        }
        if (m_Opt.muxrate > 1 && dts != AV_NOPTS_VALUE && dts - TsPcrFromPosition() / 300 > delay) {
            // constant rate: the stream is ahead of the byte clock
            if (writePcr) {
                TsWritePcrOnlyPacket(st, TsPcrFromPosition());
            } else {
                TsWriteNullPacket();
            }
            continue;
        }

        uint8_t pkt[ORV_TS_PACKET_SIZE];
        pkt[0] = 0x47;                                          /* sync_byte */
        pkt[1] = (uint8_t)((st.pid >> 8) | (first ? 0x40 : 0)); /* payload_unit_start_indicator, PID */
        pkt[2] = (uint8_t)st.pid;
        st.cc = (st.cc + 1) & 15;
        pkt[3] = (uint8_t)(0x10 | st.cc); /* payload, continuity_counter */
        if (st.discontinuity) {
            SetAdaptationFlag(pkt, 0x80); /* discontinuity_indicator */
            st.discontinuity = 0;
        }
        if (key && first && pts != AV_NOPTS_VALUE) {
            if (st.pid == svc.pcrPid && !vbrClock) {
                writePcr = true;
            }
            SetAdaptationFlag(pkt, 0x40); /* random_access_indicator */
        }
        if (writePcr) {
            SetAdaptationFlag(pkt, 0x10); /* PCR_flag */
            int64_t pcr = 0;
            if (m_Opt.muxrate > 1) {
                pcr = TsPcrFromPosition();
            } else if (vbrClock) {
                pcr = vbrPcr;
            } else {
                pcr = t != AV_NOPTS_VALUE ? (t - delay) * 300 : 0;
            }
            PutPcr(pkt + 5 + pkt[4], pcr); /* program_clock_reference */
            pkt[4] += 6;
            m_PcrWaits = true;
        }
        uint8_t* q = PayloadStart(pkt);
        if (first) {
            q = TsWritePesHeader(st, q, dvbSub ? size - 1 : size, pts, dts, streamId);
            first = false;
        }

        const int h = (int)(q - pkt);
        const int n = std::min(ORV_TS_PACKET_SIZE - h, size);
        const int s = ORV_TS_PACKET_SIZE - h - n;
        if (s > 0) {
            if (pkt[3] & 0x20) {
                uint8_t* afEnd = pkt + 5 + pkt[4];
                memmove(afEnd + s, afEnd, q - afEnd);
                memset(afEnd, 0xFF, s); /* stuffing_byte */
                pkt[4] += (uint8_t)s;
            } else {
                pkt[3] |= 0x20;
                memmove(pkt + 4 + s, pkt + 4, h - 4);
                pkt[4] = (uint8_t)(s - 1); /* adaptation_field_length */
                if (s >= 2) {
                    pkt[5] = 0;                   /* no indicator flags */
                    memset(pkt + 6, 0xFF, s - 2); /* stuffing_byte */
                }
            }
        }
        uint8_t* dst = pkt + ORV_TS_PACKET_SIZE - n;
        if (dvbSub && n == size) {
            memcpy(dst, data, n - 1);
            pkt[ORV_TS_PACKET_SIZE - 1] = 0xFF; /* end_of_PES_data_field_marker */
        } else {
            memcpy(dst, data, n);
        }
        data += n;
        size -= n;
        TsWritePacketToOutput(pkt);
    }
    if (vbrClock) {
        TsNoteUnit(svc, t);
        if (m_Clock) {
            TsLiveUnitWritten(svc, t);
        }
    }
    st.prevKey = key;
}

// ---------------------------------------------------------------- intake

uint8_t* COrvMpegTsMux::WorkBuffer(size_t size)
{
    if (size > m_WorkSize) {
        const size_t grown = std::max(size, m_WorkSize + m_WorkSize / 2);
        m_Work.reset(new uint8_t[grown]);
        m_WorkSize = grown;
    }
    return m_Work.get();
}

// Puts an access-unit delimiter (and the parameter sets on a key frame that
// lacks them) in front of a video frame, as receivers expect in a TS.
int COrvMpegTsMux::PrepareVideo(TsStreamState& st, const uint8_t** data, int* size, int key)
{
    const bool hevc = st.desc.codecId == AV_CODEC_ID_HEVC;
    const uint8_t* p = *data;
    const int len = *size;
    int extra = key ? st.desc.extradataSize : 0;

    if (!HasStartCode(p, len)) {
        if (st.framesWritten == 0) {
            if (hevc) {
                av_log(m_Log, AV_LOG_ERROR, "HEVC bitstream malformed, no startcode found\n");
                return AVERROR_PATCHWELCOME;
            }
            av_log(m_Log, AV_LOG_ERROR,
                   "H.264 bitstream malformed, no startcode found, use the video bitstream filter "
                   "'h264_mp4toannexb' to fix it ('-bsf:v h264_mp4toannexb' option with ffmpeg)\n");
            return AVERROR_INVALIDDATA;
        }
        av_log(m_Log, AV_LOG_WARNING,
               hevc ? "HEVC bitstream error, startcode missing, size %d"
                    : "H.264 bitstream error, startcode missing, size %d",
               len);
        if (len > 0) {
            uint32_t head = 0;
            for (int i = 0; i < 4; i++) {
                head = (head << 8) | (i < len ? p[i] : 0);  // never past the packet
            }
            av_log(m_Log, AV_LOG_WARNING, " data %08X", head);
        }
        av_log(m_Log, AV_LOG_WARNING, "\n");
    }
    if (extra && (st.desc.extradataSize < 3 || AV_RB24(st.desc.extradata) > 1)) {
        extra = 0;  // configuration not in start-code form
    }

    const uint8_t* end = p + len;
    int type = -1;
    const uint8_t* nal = p;
    while ((nal = NextNal(nal, end)) < end) {
        if (hevc) {
            type = (*nal >> 1) & 0x3F;
            av_log(m_Log, AV_LOG_TRACE, "nal %d\n", type);
            if (type == 32) {
                extra = 0;
            }
            if (type == 35 || type < 32) {
                break;
            }
        } else {
            type = *nal & 0x1F;
            av_log(m_Log, AV_LOG_TRACE, "nal %d\n", type);
            if (type == 7) {
                extra = 0;
            }
            if (type == 9 || type == 5 || type == 1) {
                break;
            }
        }
    }
    if (!hevc && type != 5) {
        extra = 0;
    }
    if (type == (hevc ? 35 : 9)) {
        return 0;  // the frame brings its own delimiter
    }
    static const uint8_t audH264[] = {0, 0, 0, 1, 0x09, 0xF0};
    static const uint8_t audHevc[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    const uint8_t* aud = hevc ? audHevc : audH264;
    const int audSize = hevc ? (int)sizeof(audHevc) : (int)sizeof(audH264);
    uint8_t* w = WorkBuffer((size_t)len + audSize + extra);
    memcpy(w, aud, audSize);
    if (extra > 0) {
        memcpy(w + audSize, st.desc.extradata, extra);
    }
    memcpy(w + audSize + extra, p, len);
    *data = w;
    *size = len + audSize + extra;
    return 0;
}

int COrvMpegTsMux::PrepareAac(TsStreamState& st, const uint8_t** data, int* size, int64_t dts)
{
    const uint8_t* p = *data;
    if (*size < 2) {
        av_log(m_Log, AV_LOG_ERROR, "AAC packet too short\n");
        return AVERROR_INVALIDDATA;
    }
    if ((AV_RB16(p) & 0xFFF0) == 0xFFF0) {
        return 0;  // already ADTS
    }
    if (!st.subMuxer) {
        av_log(m_Log, AV_LOG_ERROR, "AAC bitstream not in ADTS format and extradata missing\n");
        return 0;
    }
    if (dts == AV_NOPTS_VALUE) {
        // the wrapper needs a time stamp for every frame
        av_log(m_Log, AV_LOG_ERROR, "AAC packet without dts\n");
        return AVERROR_INVALIDDATA;
    }
    AVFormatContext* sub = st.subMuxer.get();
    OrvDynBufPtr frame;
    int ret = avio_open_dyn_buf(g_OutPtr(frame));
    if (ret < 0) {
        return AVERROR(ENOMEM);
    }
    OrvPacketPtr pkt(av_packet_alloc());
    if (!pkt) {
        return AVERROR(ENOMEM);
    }
    pkt->data = const_cast<uint8_t*>(p);
    pkt->size = *size;
    pkt->stream_index = 0;
    pkt->dts = av_rescale_q(dts, AVRational{1, 90000}, sub->streams[0]->time_base);
    pkt->pts = pkt->dts;
    sub->pb = frame.get();
    ret = av_write_frame(sub, pkt.get());
    sub->pb = nullptr;
    pkt.reset();
    if (ret < 0) {
        return ret;
    }
    uint8_t* bytes = nullptr;
    const int outSize = avio_close_dyn_buf(frame.release(), &bytes);
    OrvBufferPtr framed(bytes);
    uint8_t* w = WorkBuffer(outSize);
    memcpy(w, framed.get(), outSize);
    *data = w;
    *size = outSize;
    return 0;
}

int COrvMpegTsMux::PrepareOpus(TsStreamState& st, const uint8_t** data, int* size, int skipEnd, int* samples)
{
    const uint8_t* p = *data;
    const int len = *size;
    *samples = 0;
    if (len < 2) {
        av_log(m_Log, AV_LOG_ERROR, "Opus packet too short\n");
        return AVERROR_INVALIDDATA;
    }
    if ((AV_RB16(p) >> 5) == 0x7FF) {
        av_log(m_Log, AV_LOG_WARNING, "Got MPEG-TS formatted Opus data, unhandled");
        return 0;
    }
    int n = OpusPacketSamples(p, len);
    if (n > OPUS_MAX_QUEUED_SAMPLES) {
        av_log(m_Log, AV_LOG_WARNING, "Opus packet duration > 120 ms, invalid");
        n = 0;
    }
    *samples = n;
    int trimStart = 0;
    if (st.opusPendingTrim > 0) {
        trimStart = std::min(st.opusPendingTrim, n);
        st.opusPendingTrim -= trimStart;
    }
    int trimEnd = 0;
    if (skipEnd > 0 && st.desc.sampleRate > 0) {
        trimEnd = (int)av_rescale(skipEnd, 48000, st.desc.sampleRate);
        trimEnd = std::max(0, std::min(trimEnd, n - trimStart));
    }
    const int header = 2 + len / 255 + 1 + (trimStart ? 2 : 0) + (trimEnd ? 2 : 0);
    uint8_t* const w = WorkBuffer((size_t)header + len);
    uint8_t* q = w;
    *q++ = 0x7F;                                                            /* control_header_prefix */
    *q++ = (uint8_t)(0xE0 | (trimStart ? 0x10 : 0) | (trimEnd ? 0x08 : 0)); /* trim flags */
    int left = len;
    for (; left >= 255; left -= 255) {
        *q++ = 255; /* au_size */
    }
    *q++ = (uint8_t)left;
    if (trimStart) {
        q = Put16(q, trimStart); /* trim_start */
    }
    if (trimEnd) {
        q = Put16(q, trimEnd); /* trim_end */
    }
    memcpy(q, p, len);
    *data = w;
    *size = header + len;
    return 0;
}

int COrvMpegTsMux::WritePacket(const ST_TS_PACKET_T& in)
{
    if (in.streamIndex < 0 || in.streamIndex >= (int)m_Streams.size()) {
        return AVERROR(EINVAL);
    }
    TsStreamState& st = m_Streams[in.streamIndex];
    const int64_t delay = av_rescale(m_MaxDelayUs, 90000, AV_TIME_BASE) * 2;
    int64_t pts = in.pts;
    int64_t dts = in.dts;
    const uint8_t* data = in.data;
    int size = in.size;

    if (m_Opt.resend_headers) {
        av_log(m_Log, AV_LOG_WARNING, "resend_headers option is deprecated, use -mpegts_flags resend_headers\n");
        m_Opt.mpegts_flags |= ORV_TS_FLAG_RESEND_HEADERS;
        m_Opt.resend_headers = 0;
    }
    if (m_Opt.mpegts_flags & ORV_TS_FLAG_RESEND_HEADERS) {
        m_PatCounter = m_PatPeriod - 1;
        m_SdtCounter = m_SdtPeriod - 1;
        m_Opt.mpegts_flags &= ~ORV_TS_FLAG_RESEND_HEADERS;
    }
    if (m_Opt.mpegts_copyts < 1) {
        if (pts != AV_NOPTS_VALUE) {
            pts += delay;
        }
        if (dts != AV_NOPTS_VALUE) {
            dts += delay;
        }
    }
    if (st.firstPtsCheck && pts == AV_NOPTS_VALUE) {
        av_log(m_Log, AV_LOG_ERROR, "first pts value must be set\n");
        return AVERROR_INVALIDDATA;
    }
    st.firstPtsCheck = 0;

    int ret = 0;
    int opusSamples = 0;
    switch (st.desc.codecId) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
        ret = PrepareVideo(st, &data, &size, in.flags & AV_PKT_FLAG_KEY);
        break;
    case AV_CODEC_ID_AAC:
        ret = PrepareAac(st, &data, &size, dts);
        break;
    case AV_CODEC_ID_OPUS:
        ret = PrepareOpus(st, &data, &size, in.skipEndSamples, &opusSamples);
        break;
    default:
        break;
    }
    if (ret < 0) {
        return ret;
    }

    if (in.dts != AV_NOPTS_VALUE) {
        for (TsStreamState& other : m_Streams) {
            if (other.payloadSize && (other.payloadDts == AV_NOPTS_VALUE || dts - other.payloadDts > delay / 2)) {
                TsWritePes(other, other.payload.get(), other.payloadSize, other.payloadPts, other.payloadDts,
                           other.payloadFlags & AV_PKT_FLAG_KEY, in.streamIdOverride);
                other.payloadSize = 0;
                other.opusQueuedSamples = 0;
            }
        }
    }
    if (st.payloadSize &&
        (st.payloadSize + size > m_Opt.pes_payload_size ||
         (dts != AV_NOPTS_VALUE && st.payloadDts != AV_NOPTS_VALUE &&
          av_compare_ts(dts - st.payloadDts, AVRational{1, 90000}, m_MaxDelayUs, AV_TIME_BASE_Q) >= 0) ||
         st.opusQueuedSamples + opusSamples >= OPUS_MAX_QUEUED_SAMPLES)) {
        TsWritePes(st, st.payload.get(), st.payloadSize, st.payloadPts, st.payloadDts,
                   st.payloadFlags & AV_PKT_FLAG_KEY, in.streamIdOverride);
        st.payloadSize = 0;
        st.opusQueuedSamples = 0;
    }
    if (st.desc.codecType != AVMEDIA_TYPE_AUDIO || size > m_Opt.pes_payload_size) {
        TsWritePes(st, data, size, pts, dts, in.flags & AV_PKT_FLAG_KEY, in.streamIdOverride);
        st.opusQueuedSamples = 0;
        st.framesWritten++;
        return 0;
    }
    if (!st.payloadSize) {
        st.payloadPts = pts;
        st.payloadDts = dts;
        st.payloadFlags = in.flags;
    }
    memcpy(st.payload.get() + st.payloadSize, data, size);
    st.payloadSize += size;
    st.opusQueuedSamples += opusSamples;
    st.framesWritten++;
    return 0;
}

int COrvMpegTsMux::TsFlushQueued()
{
    for (TsStreamState& st : m_Streams) {
        if (st.payloadSize > 0) {
            TsWritePes(st, st.payload.get(), st.payloadSize, st.payloadPts, st.payloadDts,
                       st.payloadFlags & AV_PKT_FLAG_KEY, -1);
            st.payloadSize = 0;
            st.opusQueuedSamples = 0;
        }
    }
    return 1;
}

int COrvMpegTsMux::WriteTrailer()
{
    TsFlushQueued();
    return 0;
}

// ---------------------------------------------------------------- options

#define OFFSET(x) offsetof(TsMuxContext, options.x)
#define ENC AV_OPT_FLAG_ENCODING_PARAM

static const AVOption g_TsMuxOptions[] = {
    {"mpegts_transport_stream_id",
     "Set transport_stream_id field.",
     OFFSET(mpegts_transport_stream_id),
     AV_OPT_TYPE_INT,
     {.i64 = 0x0001},
     0x0001,
     0xFFFF,
     ENC,
     nullptr},
    {"mpegts_original_network_id",
     "Set original_network_id field.",
     OFFSET(mpegts_original_network_id),
     AV_OPT_TYPE_INT,
     {.i64 = 0xFF01},
     0x0001,
     0xFFFF,
     ENC,
     nullptr},
    {"mpegts_service_id",
     "Set service_id field.",
     OFFSET(mpegts_service_id),
     AV_OPT_TYPE_INT,
     {.i64 = 0x0001},
     0x0001,
     0xFFFF,
     ENC,
     nullptr},
    {"mpegts_service_type",
     "Set service_type field.",
     OFFSET(mpegts_service_type),
     AV_OPT_TYPE_INT,
     {.i64 = 0x01},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"digital_tv", "Digital Television.", 0, AV_OPT_TYPE_CONST, {.i64 = 0x01}, 0x01, 0xFF, ENC, "mpegts_service_type"},
    {"digital_radio", "Digital Radio.", 0, AV_OPT_TYPE_CONST, {.i64 = 0x02}, 0x01, 0xFF, ENC, "mpegts_service_type"},
    {"teletext", "Teletext.", 0, AV_OPT_TYPE_CONST, {.i64 = 0x03}, 0x01, 0xFF, ENC, "mpegts_service_type"},
    {"advanced_codec_digital_radio",
     "Advanced Codec Digital Radio.",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = 0x0A},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"mpeg2_digital_hdtv",
     "MPEG2 Digital HDTV.",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = 0x11},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"advanced_codec_digital_sdtv",
     "Advanced Codec Digital SDTV.",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = 0x16},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"advanced_codec_digital_hdtv",
     "Advanced Codec Digital HDTV.",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = 0x19},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"hevc_digital_hdtv",
     "HEVC Digital Television Service.",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = 0x1F},
     0x01,
     0xFF,
     ENC,
     "mpegts_service_type"},
    {"mpegts_pmt_start_pid",
     "Set the first pid of the PMT.",
     OFFSET(mpegts_pmt_start_pid),
     AV_OPT_TYPE_INT,
     {.i64 = 0x1000},
     0x0010,
     0x1FFF,
     ENC,
     nullptr},
    {"mpegts_start_pid",
     "Set the first pid.",
     OFFSET(mpegts_start_pid),
     AV_OPT_TYPE_INT,
     {.i64 = 0x0100},
     0x0010,
     0x0F00,
     ENC,
     nullptr},
    {"mpegts_m2ts_mode",
     "Enable m2ts mode.",
     OFFSET(mpegts_m2ts_mode),
     AV_OPT_TYPE_BOOL,
     {.i64 = -1},
     -1,
     1,
     ENC,
     nullptr},
    {"muxrate", nullptr, OFFSET(muxrate), AV_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX, ENC, nullptr},
    {"pes_payload_size",
     "Minimum PES packet payload in bytes",
     OFFSET(pes_payload_size),
     AV_OPT_TYPE_INT,
     {.i64 = DEFAULT_PES_PAYLOAD_SIZE},
     0,
     INT_MAX,
     ENC,
     nullptr},
    {"mpegts_flags",
     "MPEG-TS muxing flags",
     OFFSET(mpegts_flags),
     AV_OPT_TYPE_FLAGS,
     {.i64 = 0},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"resend_headers",
     "Reemit PAT/PMT before writing the next packet",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_FLAG_RESEND_HEADERS},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"latm",
     "Use LATM packetization for AAC",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_FLAG_LATM},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"pat_pmt_at_frames",
     "Reemit PAT and PMT at each video frame",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_FLAG_PAT_PMT_AT_FRAMES},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"system_b",
     "Conform to System B (DVB) instead of System A (ATSC)",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_FLAG_SYSTEM_B},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"initial_discontinuity",
     "Mark initial packets as discontinuous",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_FLAG_INITIAL_DISCONTINUITY},
     0,
     INT_MAX,
     ENC,
     "mpegts_flags"},
    {"resend_headers",
     "Reemit PAT/PMT before writing the next packet",
     OFFSET(resend_headers),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     0,
     INT_MAX,
     ENC,
     nullptr},
    {"mpegts_copyts",
     "don't offset dts/pts",
     OFFSET(mpegts_copyts),
     AV_OPT_TYPE_BOOL,
     {.i64 = -1},
     -1,
     1,
     ENC,
     nullptr},
    {"tables_version",
     "set PAT, PMT and SDT version",
     OFFSET(tables_version),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     0,
     31,
     ENC,
     nullptr},
    {"omit_video_pes_length",
     "Omit the PES packet length for video packets",
     OFFSET(omit_video_pes_length),
     AV_OPT_TYPE_BOOL,
     {.i64 = 1},
     0,
     1,
     ENC,
     nullptr},
    {"pcr_period",
     "PCR retransmission time in milliseconds",
     OFFSET(pcr_period),
     AV_OPT_TYPE_INT,
     {.i64 = 20},
     0,
     INT_MAX,
     ENC,
     nullptr},
    {"pat_period",
     "PAT/PMT retransmission time limit in seconds",
     OFFSET(pat_period),
     AV_OPT_TYPE_DOUBLE,
     {.dbl = INT_MAX},
     0,
     INT_MAX,
     ENC,
     nullptr},
    {"sdt_period",
     "SDT retransmission time limit in seconds",
     OFFSET(sdt_period),
     AV_OPT_TYPE_DOUBLE,
     {.dbl = INT_MAX},
     0,
     INT_MAX,
     ENC,
     nullptr},
    {"netname", "Network name", OFFSET(netname), AV_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, ENC, nullptr},
    {"mpegts_network_id",
     "Set network_id field.",
     OFFSET(mpegts_network_id),
     AV_OPT_TYPE_INT,
     {.i64 = 128},
     1,
     8191,
     ENC,
     nullptr},
    {"disable_psi", "close pat pmt std nit.", OFFSET(disable_psi), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 8191, ENC, nullptr},
    {"pcr_by_audio",
     "set audio pid as pcr pid.",
     OFFSET(pcr_by_audio),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     0,
     8191,
     ENC,
     nullptr},
    {"pcr_clock",
     "what a variable-rate PCR tells",
     OFFSET(pcr_clock),
     AV_OPT_TYPE_INT,
     {.i64 = ORV_TS_PCR_CLOCK_STAMPS},
     ORV_TS_PCR_CLOCK_STAMPS,
     ORV_TS_PCR_CLOCK_MONOTONIC,
     ENC,
     "pcr_clock"},
    {"stamps",
     "the time stamps written, less the mux delay",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_PCR_CLOCK_STAMPS},
     0,
     0,
     ENC,
     "pcr_clock"},
    {"monotonic",
     "the monotonic clock the encoders stamp their frames by",
     0,
     AV_OPT_TYPE_CONST,
     {.i64 = ORV_TS_PCR_CLOCK_MONOTONIC},
     0,
     0,
     ENC,
     "pcr_clock"},
    {"datagram_packets",
     "transport packets the output sends together; no PCR waits in a part-filled one",
     OFFSET(datagram_packets),
     AV_OPT_TYPE_INT,
     {.i64 = 1},
     1,
     348,
     ENC,
     nullptr},
    {"pcr_latency",
     "microseconds a live PCR runs behind its clock, at least (0: as far as the first PCR needs)",
     OFFSET(pcr_latency),
     AV_OPT_TYPE_INT,
     {.i64 = 0},
     0,
     10000000,
     ENC,
     nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

static AVClass MakeTsMuxClass()
{
    AVClass c = {};
    c.class_name = "MPEGTS muxer";
    c.item_name = av_default_item_name;
    c.option = g_TsMuxOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

static const AVClass g_TsMuxClass = MakeTsMuxClass();

void COrvMpegTsMux::DefaultOptions(ST_TS_MUX_OPTIONS_T* options)
{
    TsMuxContext ctx = {};
    ctx.avClass = &g_TsMuxClass;
    av_opt_set_defaults(&ctx);
    *options = ctx.options;
}

// ---------------------------------------------------------------- adapter

#if LIBAVFORMAT_VERSION_MAJOR == 59

static void TsSinkToOutput(void* arg, const uint8_t* data, int size)
{
    AVIOContext* pb = static_cast<AVFormatContext*>(arg)->pb;
    if (pb) {
        avio_write(pb, data, size);
        avio_flush(pb);
    }
}

static const char* MetadataText(AVDictionary* dict, const char* key)
{
    const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
    return e ? e->value : nullptr;
}

static const char* ServiceNameOf(AVDictionary* dict)
{
    const char* name = MetadataText(dict, "service_name");
    return name ? name : MetadataText(dict, "title");
}

static int TsMuxInit(AVFormatContext* s)
{
    TsMuxContext* ctx = static_cast<TsMuxContext*>(s->priv_data);
    if (s->max_delay < 0) {
        s->max_delay = 0;
    }
    ST_TS_MUX_SETUP_T setup;
    setup.options = ctx->options;
    setup.serviceName = ServiceNameOf(s->metadata);
    setup.providerName = MetadataText(s->metadata, "service_provider");
    setup.maxDelayUs = s->max_delay;
    setup.url = s->url;
    setup.sink = TsSinkToOutput;
    setup.sinkArg = s;
    setup.logContext = s;
    for (unsigned i = 0; i < s->nb_programs; i++) {
        const AVProgram* prog = s->programs[i];
        ST_TS_PROGRAM_DESC_T p;
        p.id = prog->id;
        p.streamIndexes.assign(prog->stream_index, prog->stream_index + prog->nb_stream_indexes);
        p.serviceName = ServiceNameOf(prog->metadata);
        p.providerName = MetadataText(prog->metadata, "service_provider");
        setup.programs.push_back(std::move(p));
    }
    for (unsigned i = 0; i < s->nb_streams; i++) {
        AVStream* st = s->streams[i];
        const AVCodecParameters* par = st->codecpar;
        ST_TS_STREAM_DESC_T d = {};
        d.codecType = par->codec_type;
        d.codecId = par->codec_id;
        d.id = st->id;
        d.timeBase = st->time_base;
        d.sampleRate = par->sample_rate;
        d.channels = par->ch_layout.nb_channels;
        d.frameSize = par->frame_size;
        d.initialPadding = par->initial_padding;
        d.extradata = par->extradata;
        d.extradataSize = par->extradata_size;
        d.language = MetadataText(st->metadata, "language");
        d.disposition = st->disposition;
        d.par = par;
        setup.streams.push_back(d);
        // the muxer works in 90 kHz with 33-bit time stamps
        st->time_base = AVRational{1, 90000};
        st->pts_wrap_bits = 33;
    }
    ctx->muxer = new (std::nothrow) COrvMpegTsMux();
    if (!ctx->muxer) {
        return AVERROR(ENOMEM);
    }
    return ctx->muxer->Init(setup);
}

static int TsMuxWritePacket(AVFormatContext* s, AVPacket* pkt)
{
    TsMuxContext* ctx = static_cast<TsMuxContext*>(s->priv_data);
    if (!pkt) {
        return ctx->muxer->TsFlushQueued();
    }
    ST_TS_PACKET_T p = {};
    p.streamIndex = pkt->stream_index;
    p.data = pkt->data;
    p.size = pkt->size;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.flags = pkt->flags;
    p.streamIdOverride = -1;
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_MPEGTS_STREAM_ID, &sideSize);
    if (side && sideSize >= 1) {
        p.streamIdOverride = side[0];
    }
    side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &sideSize);
    if (side && sideSize >= 8) {
        p.skipEndSamples = (int)AV_RL32(side + 4);
    }
    return ctx->muxer->WritePacket(p);
}

int64_t g_TsMuxTick(AVFormatContext* s)
{
    TsMuxContext* ctx = static_cast<TsMuxContext*>(s->priv_data);
    return ctx && ctx->muxer ? ctx->muxer->Tick() : -1;
}

static int TsMuxWriteTrailer(AVFormatContext* s)
{
    TsMuxContext* ctx = static_cast<TsMuxContext*>(s->priv_data);
    if (s->pb && ctx->muxer) {
        ctx->muxer->WriteTrailer();
    }
    return 0;
}

static void TsMuxDeinit(AVFormatContext* s)
{
    TsMuxContext* ctx = static_cast<TsMuxContext*>(s->priv_data);
    delete ctx->muxer;
    ctx->muxer = nullptr;
}

// The system's encoders deliver Annex B with parameter sets in key frames,
// and a plug-in muxer cannot add the library's converters: none is asked for.
static int TsMuxCheckBitstream(AVFormatContext*, AVStream*, const AVPacket*)
{
    return 1;
}

static AVOutputFormat MakeMpegtsMuxer()
{
    AVOutputFormat f = {};
    f.name = "mpegts";
    f.long_name = "MPEG-TS (MPEG-2 Transport Stream)";
    f.mime_type = "video/MP2T";
    f.extensions = "ts,m2t,m2ts,mts";
    f.audio_codec = AV_CODEC_ID_MP2;
    f.video_codec = AV_CODEC_ID_MPEG2VIDEO;
    f.flags = AVFMT_ALLOW_FLUSH | AVFMT_VARIABLE_FPS | AVFMT_NODIMENSIONS;
    f.priv_class = &g_TsMuxClass;
    f.priv_data_size = sizeof(TsMuxContext);
    f.init = TsMuxInit;
    f.write_packet = TsMuxWritePacket;
    f.write_trailer = TsMuxWriteTrailer;
    f.deinit = TsMuxDeinit;
    f.check_bitstream = TsMuxCheckBitstream;
    return f;
}

const AVOutputFormat g_OrvMpegtsMuxer = MakeMpegtsMuxer();

#else
#error "the own muxers are written against libavformat 59 (FFmpeg 5.1)"
#endif
