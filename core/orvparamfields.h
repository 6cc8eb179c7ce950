#ifndef CORE_ORVPARAMFIELDS_H
#define CORE_ORVPARAMFIELDS_H

#include <stddef.h>

#include <type_traits>

#include "orvparamdef.h"

// Every parameter record described once: each member with its XML attribute
// name, where it sits, how it is held, whether the parameter file carries it
// and its factory value. The file reader and writer, the factory defaults,
// the record comparisons and the text clean-up of records that come in over
// the bus are all driven from these tables, so a member added to a record is
// added in one place. Rows of file fields stand in the order the file writes
// their attributes; members the file does not carry follow them.

// How a member is held.
enum ORV_PARAM_KIND {
    ORV_PARAM_S32,
    ORV_PARAM_S16,
    ORV_PARAM_U8,
    ORV_PARAM_FLOAT,
    ORV_PARAM_DOUBLE,
    ORV_PARAM_TEXT,    // fixed NUL-terminated array
    ORV_PARAM_RECORD,  // a nested record with a table of its own
};

// Field flags.
#define ORV_PARAM_SAVED 0x01   // written to the parameter file
#define ORV_PARAM_LOADED 0x02  // read back from it
#define ORV_PARAM_FILE (ORV_PARAM_SAVED | ORV_PARAM_LOADED)
#define ORV_PARAM_BANNER_ONLY 0x04   // overlay: carried by the banner's element only
#define ORV_PARAM_LOGO_ONLY 0x08     // overlay: carried by the logo's element only
#define ORV_PARAM_CHANNEL_TEXT 0x10  // the factory text is a format taking the channel number

struct ST_PARAM_RECORD;

typedef struct ST_PARAM_FIELD {
    const char* name;  // XML attribute name; the member's name where the file has none
    size_t offset;
    ORV_PARAM_KIND kind;
    size_t size;
    unsigned flags;
    // Factory value: value + step x channel for numbers, text for texts.
    s32 value;
    s32 step;
    const char* text;
    const ST_PARAM_RECORD* record;  // ORV_PARAM_RECORD: the nested record's table
} ST_PARAM_FIELD_T, *LPST_PARAM_FIELD_T;

typedef struct ST_PARAM_RECORD {
    const char* name;  // the record type, for diagnostics and tests
    size_t size;
    size_t alignment;
    const ST_PARAM_FIELD_T* fields;
    size_t count;
} ST_PARAM_RECORD_T, *LPST_PARAM_RECORD_T;

template <typename T>
constexpr ORV_PARAM_KIND g_ParamKindOf()
{
    static_assert(std::is_same<T, s32>::value || std::is_same<T, s16>::value || std::is_same<T, u8>::value ||
                      std::is_same<T, float>::value || std::is_same<T, double>::value ||
                      (std::is_array<T>::value && std::is_same<typename std::remove_extent<T>::type, char>::value),
                  "a parameter member is s32, s16, u8, float, double or a text");
    return std::is_same<T, s32>::value      ? ORV_PARAM_S32
           : std::is_same<T, s16>::value    ? ORV_PARAM_S16
           : std::is_same<T, u8>::value     ? ORV_PARAM_U8
           : std::is_same<T, float>::value  ? ORV_PARAM_FLOAT
           : std::is_same<T, double>::value ? ORV_PARAM_DOUBLE
                                            : ORV_PARAM_TEXT;
}

// Rows of the tables: a number (value + step x channel), a text, a member
// the file does not carry, a nested record.
#define ORV_PARAM_NUMBER(type, member, flags, value, step)                                                         \
    {                                                                                                              \
#member, offsetof(type, member), g_ParamKindOf < decltype(type::member)>(), sizeof(type::member), (flags), \
            (value), (step), nullptr, nullptr                                                                      \
    }
#define ORV_PARAM_STRING(type, member, flags, text)                                                                   \
    {                                                                                                                 \
#member, offsetof(type, member), g_ParamKindOf < decltype(type::member)>(), sizeof(type::member), (flags), 0, \
            0, (text), nullptr                                                                                        \
    }
// A member the file does not carry, 0 or "" at the factory.
#define ORV_PARAM_LIVE(type, member)                                                                                \
    {                                                                                                               \
#member, offsetof(type, member), g_ParamKindOf < decltype(type::member)>(), sizeof(type::member), 0u, 0, 0, \
            nullptr, nullptr                                                                                        \
    }
#define ORV_PARAM_NESTED(type, member, table)                                                               \
    {                                                                                                       \
#member, offsetof(type, member), ORV_PARAM_RECORD, sizeof(type::member), 0, 0, 0, nullptr, &(table) \
    }

extern const ST_PARAM_RECORD_T g_BasicInfoRecord;
extern const ST_PARAM_RECORD_T g_SrtParamRecord;
extern const ST_PARAM_RECORD_T g_VencParamRecord;
extern const ST_PARAM_RECORD_T g_ProgramParamRecord;
// Both overlays of a channel; the factory values are the banner's.
extern const ST_PARAM_RECORD_T g_OsdParamRecord;
// The logo's factory values where they differ from the banner's.
extern const ST_PARAM_RECORD_T g_LogoDefaultsRecord;
extern const ST_PARAM_RECORD_T g_NetParamRecord;
extern const ST_PARAM_RECORD_T g_InputStatusRecord;
extern const ST_PARAM_RECORD_T g_WebAccountRecord;
extern const ST_PARAM_RECORD_T g_StreamProtocolRecord;
extern const ST_PARAM_RECORD_T g_CustomerInfoRecord;

// Every table above, for checks that walk them all.
extern const ST_PARAM_RECORD_T* const g_ParamRecords[];
extern const size_t g_ParamRecordCount;

// Sets every member the table lists to its factory value for channel
// (0 for records that are not a channel's); a member without one is 0 or "".
// Members the table does not list are left as they are.
void g_SetParamDefaults(const ST_PARAM_RECORD_T& record, void* data, int channel);

// True when every listed member holds the same value in a and b: numbers by
// value, texts up to their NUL, nested records member by member. Padding
// bytes are not part of a record's value.
bool g_IsSameParamRecord(const ST_PARAM_RECORD_T& record, const void* a, const void* b);

// Makes every text member of a record that came in whole from another thread
// a valid text (g_TerminateText), nested records included.
void g_TerminateParamTexts(const ST_PARAM_RECORD_T& record, void* data);

#endif
