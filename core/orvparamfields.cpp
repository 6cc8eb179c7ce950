/*
 * Describes each parameter struct as a table of rows (name, offset, kind, size, flags, factory
 * value) and walks those tables generically. ORV_PARAM_TABLE turns a row array into a record
 * holding the struct's name, size, alignment and row count. g_ParamRecords gathers the records for
 * checks. g_SetParamDefaults, g_IsSameParamRecord and g_TerminateParamTexts share one loop shape:
 * text rows are handled as char arrays, record rows recurse through the row's record pointer, and
 * number rows go through WithNumberType, which picks the C++ type for a generic lambda. The file
 * reader and writer filter the same rows by their flags.
 */
#include "orvparamfields.h"

#include <stdio.h>
#include <string.h>

#include "orvtext.h"

// The row count is the array's byte size over one row's, so table must be a true array, not a
// pointer; kSrtParamFields, with four rows, gives a count of 4.
#define ORV_PARAM_TABLE(type, table)                                                    \
    {                                                                                   \
#type, sizeof(type), alignof(type), (table), sizeof(table) / sizeof((table)[0]) \
    }

namespace {

// TYPE and ID are written for the web's and the upgrade's readers but never
// read back: the unit decides them, not the file.
const ST_PARAM_FIELD_T kBasicInfoFields[] = {
    ORV_PARAM_STRING(ST_BASIC_INFO_T, NAME, ORV_PARAM_FILE, nullptr),  // the customer's device name
    ORV_PARAM_NUMBER(ST_BASIC_INFO_T, TYPE, ORV_PARAM_SAVED, ORV_DEVICE_TYPE, 0),
    ORV_PARAM_STRING(ST_BASIC_INFO_T, ID, ORV_PARAM_SAVED, nullptr),  // the unit's identity
    ORV_PARAM_NUMBER(ST_BASIC_INFO_T, RUNTIME, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_NUMBER(ST_BASIC_INFO_T, LANGUAGE, ORV_PARAM_FILE, 0, 0),  // the customer's language
    ORV_PARAM_NUMBER(ST_BASIC_INFO_T, PSIDISABLE, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_LIVE(ST_BASIC_INFO_T, HARDVERSION),
    ORV_PARAM_LIVE(ST_BASIC_INFO_T, SOFTVERSION),
    ORV_PARAM_LIVE(ST_BASIC_INFO_T, CUST),
    ORV_PARAM_LIVE(ST_BASIC_INFO_T, TEMP),
    ORV_PARAM_LIVE(ST_BASIC_INFO_T, CPU),
};

// PORT has step 1, so g_SetParamDefaults gives 9001 to channel 0 and 9002 to channel 1; the other
// rows are the same on every channel.
const ST_PARAM_FIELD_T kSrtParamFields[] = {
    ORV_PARAM_NUMBER(ST_SRT_PARAM_T, MODE, ORV_PARAM_FILE, 0, 0),  // caller
    ORV_PARAM_STRING(ST_SRT_PARAM_T, IP, ORV_PARAM_FILE, "192.168.1.167"),
    ORV_PARAM_NUMBER(ST_SRT_PARAM_T, PORT, ORV_PARAM_FILE, 9001, 1),
    ORV_PARAM_NUMBER(ST_SRT_PARAM_T, DELAY, ORV_PARAM_FILE, 200, 0),
};

// Every step is 0, so each channel's encoder starts with the same factory values.
const ST_PARAM_FIELD_T kVencParamFields[] = {
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, ENC_TYPE, ORV_PARAM_FILE, 0, 0),  // H.264
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, FPS, ORV_PARAM_FILE, 60, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, VBPS, ORV_PARAM_FILE, 4096, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, GOP, ORV_PARAM_FILE, 15, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, RC_MODE, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MIN_IPROP, ORV_PARAM_FILE, 1, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MAX_IPROP, ORV_PARAM_FILE, 20, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MAX_QP, ORV_PARAM_FILE, 44, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MIN_QP, ORV_PARAM_FILE, 5, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MAX_IQP, ORV_PARAM_FILE, 44, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, MIN_IQP, ORV_PARAM_FILE, 5, 0),
    ORV_PARAM_NUMBER(ST_VENC_PARAM_T, Q_LEVEL, ORV_PARAM_FILE, 1, 0),
};

// The three names come from the customer entry. The SRT record is the CH
// element's SRT child, the encoder record the RC element of VENC.
const ST_PARAM_FIELD_T kProgramParamFields[] = {
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, PROTOCOL, ORV_PARAM_FILE, ORV_PROTOCOL_UDP, 0),
    ORV_PARAM_STRING(ST_PROGRAM_PARAM_T, IP, ORV_PARAM_FILE, "239.0.0.100"),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, PORT, ORV_PARAM_FILE, 10001, 1),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, ABPS, ORV_PARAM_FILE, 48, 0),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, SAMPLERATE, ORV_PARAM_FILE, 48000, 0),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, TSID, ORV_PARAM_FILE, 1, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, ONID, ORV_PARAM_FILE, 1, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, NID, ORV_PARAM_FILE, 1, 10),
    ORV_PARAM_STRING(ST_PROGRAM_PARAM_T, NETWORKNAME, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_PROGRAM_PARAM_T, SERVICENAME, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_PROGRAM_PARAM_T, SERVICEPROVIDER, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, PROGRAM, ORV_PARAM_FILE, 1, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, PMT, ORV_PARAM_FILE, 32, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, VIDEO, ORV_PARAM_FILE, 33, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, AUDIO, ORV_PARAM_FILE, 34, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, LCN, ORV_PARAM_FILE, 1, 10),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, W, ORV_PARAM_FILE, 720, 0),
    ORV_PARAM_NUMBER(ST_PROGRAM_PARAM_T, H, ORV_PARAM_FILE, 576, 0),
    ORV_PARAM_NESTED(ST_PROGRAM_PARAM_T, SRT, g_SrtParamRecord),
    ORV_PARAM_NESTED(ST_PROGRAM_PARAM_T, RC, g_VencParamRecord),
};

// The banner is the MSG element, the logo the LOGO element; `kind` is not
// in the file, every load keeps the kind of the element's overlay.
const ST_PARAM_FIELD_T kOsdParamFields[] = {
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, ATTRIBUTE, ORV_PARAM_FILE, 1, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, ENABLE, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, X, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, Y, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, W, ORV_PARAM_FILE, 720, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, H, ORV_PARAM_FILE, 30, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, BGCOLOR, ORV_PARAM_FILE, 0x0000FF, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, FGCOLOR, ORV_PARAM_FILE, 0xFFFF00, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, BGALPHA, ORV_PARAM_FILE, 80, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, FGALPHA, ORV_PARAM_FILE, 100, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, REFRESH, ORV_PARAM_FILE, 10, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, FONTIDX, ORV_PARAM_FILE | ORV_PARAM_BANNER_ONLY, 0, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, DISPTIME, ORV_PARAM_FILE, 1440, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, DISPINTERVAL, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_STRING(ST_OSD_PARAM_T, INFO, ORV_PARAM_FILE | ORV_PARAM_BANNER_ONLY, nullptr),
    ORV_PARAM_STRING(ST_OSD_PARAM_T, FILE, ORV_PARAM_FILE | ORV_PARAM_LOGO_ONLY, nullptr),
    ORV_PARAM_LIVE(ST_OSD_PARAM_T, changed),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, kind, 0, 1, 0),  // text banner
};

// These rows are only overrides, applied to the logo after g_OsdParamRecord has set the banner's
// values there (as g_ParamDefaults does), so members not listed keep the banner's values. FILE's
// text is a format filled with the channel, so channel 0 gets /mnt/mtd/osd/logo/ch0.bmp.
const ST_PARAM_FIELD_T kLogoDefaultFields[] = {
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, kind, 0, 0, 0),  // picture
    ORV_PARAM_STRING(ST_OSD_PARAM_T, FILE, ORV_PARAM_CHANNEL_TEXT, "/mnt/mtd/osd/logo/ch%d.bmp"),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, X, 0, 100, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, Y, 0, 100, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, W, 0, 76, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, H, 0, 68, 0),
    ORV_PARAM_NUMBER(ST_OSD_PARAM_T, BGCOLOR, 0, 0xFFFAFA, 0),
};

// MAC stays empty: a load fills it from the unit.
const ST_PARAM_FIELD_T kNetParamFields[] = {
    ORV_PARAM_NUMBER(ST_NET_PARAM_T, TYPE, ORV_PARAM_FILE, 1, 0),  // static
    ORV_PARAM_STRING(ST_NET_PARAM_T, IP, ORV_PARAM_FILE, "192.168.1.10"),
    ORV_PARAM_STRING(ST_NET_PARAM_T, MASK, ORV_PARAM_FILE, "255.255.255.0"),
    ORV_PARAM_STRING(ST_NET_PARAM_T, GW, ORV_PARAM_FILE, "192.168.1.1"),
    ORV_PARAM_STRING(ST_NET_PARAM_T, MAC, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_NET_PARAM_T, MDNS, ORV_PARAM_FILE, "8.8.8.8"),
    ORV_PARAM_STRING(ST_NET_PARAM_T, SDNS, ORV_PARAM_FILE, "192.168.1.1"),
};

// Live state of the HDMI inputs: never saved.
const ST_PARAM_FIELD_T kInputStatusFields[] = {
    ORV_PARAM_LIVE(ST_INPUT_STATUS_T, vloss),   ORV_PARAM_LIVE(ST_INPUT_STATUS_T, interlace),
    ORV_PARAM_LIVE(ST_INPUT_STATUS_T, fps),     ORV_PARAM_LIVE(ST_INPUT_STATUS_T, resolution),
    ORV_PARAM_LIVE(ST_INPUT_STATUS_T, audioSR),
};

// The factory account is a build setting; the store fills it in.
const ST_PARAM_FIELD_T kWebAccountFields[] = {
    ORV_PARAM_STRING(ST_WEB_ACCOUNT_T, USER, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_WEB_ACCOUNT_T, PASSWD, ORV_PARAM_FILE, nullptr),
};

// Both ports have step 0, and g_ParamDefaults sets them with channel 0, so the unit has one pair.
const ST_PARAM_FIELD_T kStreamProtocolFields[] = {
    ORV_PARAM_NUMBER(ST_STREAM_PROTOCOL_T, HTTPPORT, ORV_PARAM_FILE, 8080, 0),
    ORV_PARAM_NUMBER(ST_STREAM_PROTOCOL_T, RTSPPORT, ORV_PARAM_FILE, 8554, 0),
};

// A CUSTOMER element of the customer file. The store writes the service name
// as SERVICENAME; entries added through the web carry it as NAME, and NAME is
// what a lookup reads.
const ST_PARAM_FIELD_T kCustomerInfoFields[] = {
    ORV_PARAM_STRING(ST_CUSTOMER_INFO_T, CUST, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_CUSTOMER_INFO_T, LOGO, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_CUSTOMER_INFO_T, DEVICENAME, ORV_PARAM_FILE, nullptr),
    ORV_PARAM_STRING(ST_CUSTOMER_INFO_T, SERVICENAME, ORV_PARAM_SAVED, nullptr),
    ORV_PARAM_NUMBER(ST_CUSTOMER_INFO_T, LANGUAGE, ORV_PARAM_FILE, 0, 0),
    ORV_PARAM_LIVE(ST_CUSTOMER_INFO_T, LOGO_FILE),
    {"NAME", offsetof(ST_CUSTOMER_INFO_T, SERVICENAME), ORV_PARAM_TEXT, sizeof(ST_CUSTOMER_INFO_T::SERVICENAME),
     ORV_PARAM_LOADED, 0, 0, nullptr, nullptr},
};

}  // namespace

// Each record is a constant-expression initializer. The program table takes only the addresses of
// g_SrtParamRecord and g_VencParamRecord, so defining those two records below it is enough.
const ST_PARAM_RECORD_T g_BasicInfoRecord = ORV_PARAM_TABLE(ST_BASIC_INFO_T, kBasicInfoFields);
const ST_PARAM_RECORD_T g_SrtParamRecord = ORV_PARAM_TABLE(ST_SRT_PARAM_T, kSrtParamFields);
const ST_PARAM_RECORD_T g_VencParamRecord = ORV_PARAM_TABLE(ST_VENC_PARAM_T, kVencParamFields);
const ST_PARAM_RECORD_T g_ProgramParamRecord = ORV_PARAM_TABLE(ST_PROGRAM_PARAM_T, kProgramParamFields);
// One table serves both overlays. The reader and writer pass ORV_PARAM_LOGO_ONLY as omit for the
// MSG element and ORV_PARAM_BANNER_ONLY for LOGO, which drops FILE from the banner and FONTIDX and
// INFO from the logo. g_SetParamDefaults ignores flags and fills every row.
const ST_PARAM_RECORD_T g_OsdParamRecord = ORV_PARAM_TABLE(ST_OSD_PARAM_T, kOsdParamFields);
const ST_PARAM_RECORD_T g_LogoDefaultsRecord = ORV_PARAM_TABLE(ST_OSD_PARAM_T, kLogoDefaultFields);
const ST_PARAM_RECORD_T g_NetParamRecord = ORV_PARAM_TABLE(ST_NET_PARAM_T, kNetParamFields);
const ST_PARAM_RECORD_T g_InputStatusRecord = ORV_PARAM_TABLE(ST_INPUT_STATUS_T, kInputStatusFields);
const ST_PARAM_RECORD_T g_WebAccountRecord = ORV_PARAM_TABLE(ST_WEB_ACCOUNT_T, kWebAccountFields);
const ST_PARAM_RECORD_T g_StreamProtocolRecord = ORV_PARAM_TABLE(ST_STREAM_PROTOCOL_T, kStreamProtocolFields);
// The last customer row aliases SERVICENAME under the attribute NAME and has ORV_PARAM_LOADED
// only. Because the SERVICENAME row is saved but not loaded, g_ReadParamAttributes fills
// SERVICENAME only from a NAME attribute, and g_WriteParamAttributes writes it only as
// SERVICENAME.
const ST_PARAM_RECORD_T g_CustomerInfoRecord = ORV_PARAM_TABLE(ST_CUSTOMER_INFO_T, kCustomerInfoFields);

// Ten records are listed; g_LogoDefaultsRecord is not among them, so a walk over this array does
// not visit it.
const ST_PARAM_RECORD_T* const g_ParamRecords[] = {
    &g_BasicInfoRecord, &g_SrtParamRecord,    &g_VencParamRecord,  &g_ProgramParamRecord,   &g_OsdParamRecord,
    &g_NetParamRecord,  &g_InputStatusRecord, &g_WebAccountRecord, &g_StreamProtocolRecord, &g_CustomerInfoRecord,
};
const size_t g_ParamRecordCount = sizeof(g_ParamRecords) / sizeof(g_ParamRecords[0]);

namespace {

// Reaches the member at the row's offset as T, so T must match the row's kind. Text and record
// rows are taken as char to get a pointer to their first byte.
template <typename T>
T& Member(void* data, const ST_PARAM_FIELD_T& field)
{
    // The offset comes from offsetof in the row macros, so it counts bytes from the start of the
    // struct.
    return *reinterpret_cast<T*>(static_cast<char*>(data) + field.offset);
}

// Const twin, used to read both sides of a comparison.
template <typename T>
const T& Member(const void* data, const ST_PARAM_FIELD_T& field)
{
    return *reinterpret_cast<const T*>(static_cast<const char*>(data) + field.offset);
}

// Writes a text row's factory value into a member of field.size bytes.
void SetDefaultText(const ST_PARAM_FIELD_T& field, char* text, int channel)
{
    // The whole array is zeroed, not just its first byte, so bytes past the NUL match between two
    // defaulted records; a row without text stays empty.
    memset(text, 0, field.size);
    if (field.text == nullptr) {
        return;
    }
    // Plain texts are copied with the field's size as the bound.
    if ((field.flags & ORV_PARAM_CHANNEL_TEXT) == 0) {
        g_CopyText(text, field.size, field.text);
        return;
    }
    // Channel texts are first formatted with the channel number into a 256-byte buffer, where
    // snprintf cuts a longer result to 255 characters. The result is then copied with the field's
    // size as the bound.
    char formatted[256];
    snprintf(formatted, sizeof(formatted), field.text, channel);
    g_CopyText(text, field.size, formatted);
}

// Calls op with a zero of the member's type, for the kinds that hold a number.
template <typename Op>
bool WithNumberType(ORV_PARAM_KIND kind, Op op)
{
    // Only the five number kinds reach op, each as a value-initialized zero whose type names the
    // member's type. Text, record or any other kind returns false without calling op.
    switch (kind) {
    case ORV_PARAM_S32:
        return op(s32());
    case ORV_PARAM_S16:
        return op(s16());
    case ORV_PARAM_U8:
        return op(u8());
    case ORV_PARAM_FLOAT:
        return op(float());
    case ORV_PARAM_DOUBLE:
        return op(double());
    default:
        return false;
    }
}

}  // namespace

// Rows are visited in table order and flags are ignored, so members the file never carries (live
// readings, the overlay's kind) are also set. LIVE rows have value 0, step 0 and no text, which
// gives 0 or an empty text.
void g_SetParamDefaults(const ST_PARAM_RECORD_T& record, void* data, int channel)
{
    for (size_t i = 0; i < record.count; ++i) {
        const ST_PARAM_FIELD_T& field = record.fields[i];
        if (field.kind == ORV_PARAM_TEXT) {
            SetDefaultText(field, &Member<char>(data, field), channel);
        } else if (field.kind == ORV_PARAM_RECORD) {
            // A nested record gets the same channel, so the SRT record inside channel 1's program
            // gets port 9002.
            g_SetParamDefaults(*field.record, &Member<char>(data, field), channel);
        } else {
            WithNumberType(field.kind, [&](auto zero) {
                using T = decltype(zero);
                // The sum is formed in s32 before the cast. With step 10, PMT 32 becomes 42 on
                // channel 1 and TSID 1 becomes 11.
                Member<T>(data, field) = static_cast<T>(field.value + field.step * channel);
                return true;
            });
        }
    }
}

// Stops at the first row that differs; a record with no rows compares equal.
bool g_IsSameParamRecord(const ST_PARAM_RECORD_T& record, const void* a, const void* b)
{
    for (size_t i = 0; i < record.count; ++i) {
        const ST_PARAM_FIELD_T& field = record.fields[i];
        bool same = false;
        if (field.kind == ORV_PARAM_TEXT) {
            // Bounded by field.size, so a text with no NUL is compared over its whole array and
            // never past it; bytes after a NUL are not compared.
            same = strncmp(&Member<char>(a, field), &Member<char>(b, field), field.size) == 0;
        } else if (field.kind == ORV_PARAM_RECORD) {
            same = g_IsSameParamRecord(*field.record, &Member<char>(a, field), &Member<char>(b, field));
        } else {
            // WithNumberType returns false for kinds it does not know, and that counts as
            // different. float and double are compared with ==, so a NaN member never matches,
            // even against itself.
            same = WithNumberType(field.kind, [&](auto zero) {
                using T = decltype(zero);
                return Member<T>(a, field) == Member<T>(b, field);
            });
        }
        if (!same) {
            return false;
        }
    }
    return true;
}

// Only text rows are touched, directly or inside nested records; number members are left as they
// are.
void g_TerminateParamTexts(const ST_PARAM_RECORD_T& record, void* data)
{
    for (size_t i = 0; i < record.count; ++i) {
        const ST_PARAM_FIELD_T& field = record.fields[i];
        if (field.kind == ORV_PARAM_TEXT) {
            g_TerminateText(&Member<char>(data, field), field.size);
        } else if (field.kind == ORV_PARAM_RECORD) {
            g_TerminateParamTexts(*field.record, &Member<char>(data, field));
        }
    }
}

// Gives a record a typed comparison that passes the addresses of the two structs to
// g_IsSameParamRecord with that record's table.
#define ORV_PARAM_IS_SAME(function, type, record)     \
    bool function(const type& a, const type& b)       \
    {                                                 \
        return g_IsSameParamRecord((record), &a, &b); \
    }

// Typed comparisons are generated for these six records only; the others are compared through
// g_IsSameParamRecord directly.
ORV_PARAM_IS_SAME(g_IsSameInputStatus, ST_INPUT_STATUS_T, g_InputStatusRecord)
ORV_PARAM_IS_SAME(g_IsSameVencParam, ST_VENC_PARAM_T, g_VencParamRecord)
ORV_PARAM_IS_SAME(g_IsSameSrtParam, ST_SRT_PARAM_T, g_SrtParamRecord)
ORV_PARAM_IS_SAME(g_IsSameProgramParam, ST_PROGRAM_PARAM_T, g_ProgramParamRecord)
ORV_PARAM_IS_SAME(g_IsSameOsdParam, ST_OSD_PARAM_T, g_OsdParamRecord)
ORV_PARAM_IS_SAME(g_IsSameNetParam, ST_NET_PARAM_T, g_NetParamRecord)
