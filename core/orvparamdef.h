#ifndef CORE_ORVPARAMDEF_H
#define CORE_ORVPARAMDEF_H

#include <string.h>

#include "orvtypes.h"

// Records of the parameter block and of the bus. Texts are fixed NUL-terminated
// arrays: a field of n characters holds at most n - 1. Every record travels
// whole over the bus, so the layouts are fixed.

#define ORV_CHANNEL_COUNT 2

// Device type of this appliance; firmware images must carry the same number.
#define ORV_DEVICE_TYPE 136

// Output protocols of a channel (PROTOCOL of the program record).
#define ORV_PROTOCOL_UDP 0
#define ORV_PROTOCOL_RTP 1
#define ORV_PROTOCOL_RTMP 2
#define ORV_PROTOCOL_RTSP 3
#define ORV_PROTOCOL_SRT 4

// Version texts, identity, customer, counters and live readings of the unit.
typedef struct ST_BASIC_INFO {
    char HARDVERSION[64];  // read from the version file each time it is asked for
    char SOFTVERSION[64];  // the build time
    char ID[64];           // the unit's identity (context deviceId)
    char NAME[196];        // device name
    char CUST[32];         // customer code
    s32 RUNTIME;           // operating seconds, kept across restarts
    s32 TYPE;              // always ORV_DEVICE_TYPE
    s32 LANGUAGE;          // 0 to 2; 1 makes the muxer send GB2312 names
    float TEMP;            // SoC temperature in degrees Celsius
    s32 PSIDISABLE;        // kept and saved, no module acts on it
    double CPU;            // CPU load 0..1 over the supervisor's last interval
} ST_BASIC_INFO_T, *LPST_BASIC_INFO_T;

// SRT settings of a channel.
typedef struct ST_SRT_PARAM {
    s32 MODE;     // 1 listener, any other value caller
    char IP[32];  // the peer to call
    s32 PORT;
    s32 DELAY;  // latency in milliseconds
} ST_SRT_PARAM_T, *LPST_SRT_PARAM_T;

// The encoder type of H.265; the other types (0 to 2) are the H.264 profiles.
#define ORV_ENC_TYPE_H265 4

// Video encoder settings of a channel.
typedef struct ST_VENC_PARAM {
    s32 ENC_TYPE;   // ORV_ENC_TYPE_H265, other values H.264
    s32 FPS;        // target frame rate
    s32 VBPS;       // video bit rate in kbit/s
    s32 GOP;        // frames between I frames
    s32 RC_MODE;    // rate-control mode
    s32 MIN_IPROP;  // limits of the I to P frame size ratio
    s32 MAX_IPROP;
    s32 MAX_QP;  // quantiser range of P frames
    s32 MIN_QP;
    s32 MAX_IQP;  // quantiser range of I frames
    s32 MIN_IQP;
    s32 Q_LEVEL;  // quality level
} ST_VENC_PARAM_T, *LPST_VENC_PARAM_T;

// One channel's stream output.
typedef struct ST_PROGRAM_PARAM {
    s32 PROTOCOL;    // ORV_PROTOCOL_
    char IP[32];     // destination address (UDP, RTP)
    s32 PORT;        // destination port (UDP, RTP)
    s16 W;           // picture width, kept and saved
    s16 H;           // picture height, kept and saved
    s32 ABPS;        // audio bit rate in kbit/s, kept and saved
    s32 SAMPLERATE;  // audio sample rate in Hz, kept and saved
    s32 TSID;        // transport_stream_id
    s32 ONID;        // original_network_id
    s32 NID;         // network_id
    char NETWORKNAME[256];
    char SERVICENAME[256];
    char SERVICEPROVIDER[256];
    s32 PROGRAM;  // service id (program number)
    s32 PMT;      // PID of the program map table
    s32 VIDEO;    // PID of the video stream
    s32 AUDIO;    // PID of the audio stream
    s32 LCN;      // logical channel number
    ST_SRT_PARAM_T SRT;
    ST_VENC_PARAM_T RC;
} ST_PROGRAM_PARAM_T, *LPST_PROGRAM_PARAM_T;

// One overlay of one channel: the text banner (the message) or the logo picture.
typedef struct ST_OSD_PARAM {
    u8 changed;       // 1 = must be applied again; never saved
    s32 ATTRIBUTE;    // message: 0 = one banner shared by all channels
    s32 kind;         // 1 = text banner, 0 = picture
    char FILE[128];   // logo: path of the picture
    char INFO[1204];  // message: the banner text (UTF-8)
    s32 ENABLE;
    s32 X;
    s32 Y;
    s32 W;
    s32 H;
    s32 BGCOLOR;  // 0x00RRGGBB
    s32 FGCOLOR;  // 0x00RRGGBB
    s32 BGALPHA;
    s32 FGALPHA;
    s32 REFRESH;  // one scroll step every 200 / REFRESH ms, 0 = still
    s32 FONTIDX;
    s32 DISPTIME;      // display time in minutes
    s32 DISPINTERVAL;  // pause between displays in minutes
} ST_OSD_PARAM_T, *LPST_OSD_PARAM_T;

// The two overlays of one channel, message first.
typedef struct ST_CHANNEL_OSD {
    ST_OSD_PARAM_T msg;
    ST_OSD_PARAM_T logo;
} ST_CHANNEL_OSD_T, *LPST_CHANNEL_OSD_T;

// Network settings.
typedef struct ST_NET_PARAM {
    s32 TYPE;  // 0 DHCP, 1 static
    char IP[32];
    char MASK[32];
    char GW[32];
    char MAC[32];  // six two-digit hex bytes with colons
    char MDNS[32];
    char SDNS[32];
} ST_NET_PARAM_T, *LPST_NET_PARAM_T;

// One channel's HDMI input state, written by the supervisor.
typedef struct ST_INPUT_STATUS {
    u8 vloss;        // 1 = no signal
    u8 interlace;    // 1 = interlaced input
    s32 fps;         // 25, 30, 50, 60, or 0 outside every bucket
    s32 resolution;  // 0 other, 1 480, 2 576, 3 720, 5 1080 lines
    s32 audioSR;     // Hz; 48000 when there is no signal
} ST_INPUT_STATUS_T, *LPST_INPUT_STATUS_T;

// The one web login account. PASSWD holds a salted SHA-256-crypt hash of the
// password (63 characters), never the password itself.
typedef struct ST_WEB_ACCOUNT {
    char USER[64];
    char PASSWD[64];
} ST_WEB_ACCOUNT_T, *LPST_WEB_ACCOUNT_T;

// Ports handed to the start-up script and to the RTSP servers.
typedef struct ST_STREAM_PROTOCOL {
    s32 HTTPPORT;
    s32 RTSPPORT;
} ST_STREAM_PROTOCOL_T, *LPST_STREAM_PROTOCOL_T;

// The parameter block owned by the parameter store.
typedef struct ST_WORK_PARAM {
    ST_BASIC_INFO_T basic;
    ST_PROGRAM_PARAM_T program[ORV_CHANNEL_COUNT];
    ST_CHANNEL_OSD_T osd[ORV_CHANNEL_COUNT];
    ST_NET_PARAM_T net;
    ST_INPUT_STATUS_T inputStatus[ORV_CHANNEL_COUNT];
    ST_WEB_ACCOUNT_T account;
    ST_STREAM_PROTOCOL_T streamProtocol;
} ST_WORK_PARAM_T, *LPST_WORK_PARAM_T;

// Set messages a sender is about to send, handed first to the parameter
// store with ORV_MSG_SAVE_PARAM: the store writes its file as the block will
// be once they are taken, and answers whether the file holds it. The sender
// sends them only then, so a change the file does not hold is taken nowhere
// (neither by the store nor by the modules that act on it). Each entry is
// one set message: its id, its record, and its channel (-1 for the ids that
// take none).
#define ORV_PARAM_CHANGES_MAX 4
typedef struct ST_PARAM_CHANGE {
    s32 id;
    s32 channel;
    const void* data;
} ST_PARAM_CHANGE_T;
typedef struct ST_PARAM_CHANGES {
    u32 count;
    ST_PARAM_CHANGE_T change[ORV_PARAM_CHANGES_MAX];
} ST_PARAM_CHANGES_T, *LPST_PARAM_CHANGES_T;

// One customer entry: brand and the defaults that follow from it.
typedef struct ST_CUSTOMER_INFO {
    char CUST[32];         // customer code
    char LOGO[32];         // brand word
    char LOGO_FILE[64];    // logo picture file name, empty for none
    char DEVICENAME[64];   // default device name
    char SERVICENAME[64];  // default service, network and provider name
    s32 LANGUAGE;          // default language; 3 ends the built-in table
} ST_CUSTOMER_INFO_T, *LPST_CUSTOMER_INFO_T;

// The LANGUAGE of the row that ends g_CustomerTable.
#define ORV_CUSTOMER_TABLE_END 3

// Built-in customers, ended by a row whose LANGUAGE is ORV_CUSTOMER_TABLE_END.
extern const ST_CUSTOMER_INFO_T g_CustomerTable[];

// Progress of a firmware upgrade, on the upgrade thread. Stages: 0 erasing,
// 1 writing, 2 image accepted, 4 checksum, 5 success, 6 failure; 5 and 6 are
// the last report of an upgrade. upgrader is the upgrade module.
typedef void (*PFN_UPGRADE_PROGRESS)(int stage, double fraction, void* userData, void* upgrader);

// An uploaded firmware image waiting to be written.
typedef struct ST_UPGRADE_REQUEST {
    char filePath[128];
    s32 timeStamp;                          // the image header's time stamp
    PFN_UPGRADE_PROGRESS progressCallback;  // NULL for none
    void* userData;
    u32 reserved;
} ST_UPGRADE_REQUEST_T, *LPST_UPGRADE_REQUEST_T;

// A status text queued for the web interface.
typedef struct ST_STATUS_TEXT {
    u32 time;  // low 32 bits of g_GetTimeUs when queued
    char text[128];
} ST_STATUS_TEXT_T, *LPST_STATUS_TEXT_T;

static_assert(sizeof(ST_BASIC_INFO_T) == 448, "basic information layout");
static_assert(sizeof(ST_SRT_PARAM_T) == 44, "SRT record layout");
static_assert(sizeof(ST_VENC_PARAM_T) == 48, "encoder record layout");
static_assert(sizeof(ST_PROGRAM_PARAM_T) == 944, "program record layout");
static_assert(sizeof(ST_OSD_PARAM_T) == 1396, "overlay record layout");
static_assert(sizeof(ST_NET_PARAM_T) == 196, "network record layout");
static_assert(sizeof(ST_INPUT_STATUS_T) == 16, "input status layout");
static_assert(sizeof(ST_WEB_ACCOUNT_T) == 128, "web account layout");
static_assert(sizeof(ST_CUSTOMER_INFO_T) == 260, "customer entry layout");

// Record comparisons, member by member as the records' tables list them: the
// padding bytes of a record copied over the bus are not part of its value.
// Texts compare up to their NUL.
bool g_IsSameInputStatus(const ST_INPUT_STATUS_T& a, const ST_INPUT_STATUS_T& b);
bool g_IsSameVencParam(const ST_VENC_PARAM_T& a, const ST_VENC_PARAM_T& b);
bool g_IsSameSrtParam(const ST_SRT_PARAM_T& a, const ST_SRT_PARAM_T& b);
bool g_IsSameProgramParam(const ST_PROGRAM_PARAM_T& a, const ST_PROGRAM_PARAM_T& b);
bool g_IsSameOsdParam(const ST_OSD_PARAM_T& a, const ST_OSD_PARAM_T& b);
bool g_IsSameNetParam(const ST_NET_PARAM_T& a, const ST_NET_PARAM_T& b);

#endif
