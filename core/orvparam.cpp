#include "orvparam.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include <event2/event.h>

#include "sample_comm_sys.h"
#include "boardroot.h"
#include "orvmsg.h"
#include "orvpasswd.h"
#include "orvtext.h"
#include "orvxmlfile.h"
#include "sdklog.h"
#include "xmldocument.h"

#if __has_include("orvfactory.h")
#include "orvfactory.h"
#define ORV_HAVE_FACTORY_ACCOUNT 1
#else
#define ORV_HAVE_FACTORY_ACCOUNT 0
#endif

namespace {

const char kParamFile[] = "/mnt/mtd/workparam_base.xml";
const char kCustomFile[] = "/mnt/mtd/custom1.xml";
const char kUpgradeFile[] = "/mnt/mtd/upgrade.xml";
const char kMsgFolder[] = "/mnt/mtd/osd/msg";
const char kLogoFolder[] = "/mnt/mtd/osd/logo";

// The parameter file holds the web account's hash: owner only.
const mode_t kParamFileMode = 0600;
const mode_t kPlainFileMode = 0644;

const char kSoftVersion[] = "2025-08-01 15:07:41";
const char kDefaultHwVersion[] = "VDK5460_V4_0 2022_06_29";
const char kDefaultCustomer[] = "VELNA";

// The chip's temperature sensor: a write to the control register starts it,
// the data register then holds the reading in its low 10 bits.
const HI_U32 kTempCtrlReg = 0x120E0110;
const HI_U32 kTempCtrlStart = 0x60FF0000;
const HI_U32 kTempDataReg = 0x120E0118;

#if ORV_HAVE_FACTORY_ACCOUNT
const char kFactoryUser[] = ORV_FACTORY_USER_BYTES;
const char kFactoryPassword[] = ORV_FACTORY_PASSWORD_BYTES;
#else
const char kFactoryUser[] = "";
const char kFactoryPassword[] = "";
#endif

class CParamLock
{
public:
    explicit CParamLock(pthread_mutex_t* mutex) : m_mutex(mutex) { pthread_mutex_lock(m_mutex); }
    ~CParamLock() { pthread_mutex_unlock(m_mutex); }
    CParamLock(const CParamLock&) = delete;
    CParamLock& operator=(const CParamLock&) = delete;

private:
    pthread_mutex_t* m_mutex;
};

// Integers of the files read as atoi reads them: a missing or non-numeric
// attribute is 0; values beyond the s32 range are held at its ends.
s32 ToInt(const std::string& text)
{
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<s32>(value);
}

s32 ReadInt(const CXmlDocument& doc, const char* name)
{
    return ToInt(doc.GetAttribute(doc.GetCurrentPosition(), name));
}

// A missing text attribute reads as "". The field is cleared first, so
// records read from a file compare equal field by field.
void ReadText(const CXmlDocument& doc, const char* name, char* field, size_t size)
{
    memset(field, 0, size);
    g_CopyText(field, size, doc.GetAttribute(doc.GetCurrentPosition(), name).c_str());
}

#define READ_TEXT(doc, record, field) ReadText((doc), #field, (record).field, sizeof((record).field))
#define READ_INT(doc, record, field) ((record).field = ReadInt((doc), #field))

void WriteInt(CXmlDocument& doc, const char* name, s32 value)
{
    doc.SetAttributeInt(doc.GetCurrentPosition(), name, value);
}

// Fields written from the block are NUL-terminated by every path that fills
// them; the bound keeps a damaged one from running past its field.
void WriteText(CXmlDocument& doc, const char* name, const char* field, size_t size)
{
    doc.SetAttribute(doc.GetCurrentPosition(), name, std::string(field, strnlen(field, size)).c_str());
}

#define WRITE_TEXT(doc, record, field) WriteText((doc), #field, (record).field, sizeof((record).field))
#define WRITE_INT(doc, record, field) WriteInt((doc), #field, (record).field)

bool IsChannel(s32 channel)
{
    return channel >= 0 && channel < ORV_CHANNEL_COUNT;
}

// Text fields of records that come in whole over the bus.
void TerminateProgram(ST_PROGRAM_PARAM_T& program)
{
    g_TerminateText(program.IP);
    g_TerminateText(program.NETWORKNAME);
    g_TerminateText(program.SERVICENAME);
    g_TerminateText(program.SERVICEPROVIDER);
    g_TerminateText(program.SRT.IP);
}

void TerminateOsd(ST_OSD_PARAM_T& osd)
{
    g_TerminateText(osd.FILE);
    g_TerminateText(osd.INFO);
}

void TerminateNet(ST_NET_PARAM_T& net)
{
    g_TerminateText(net.IP);
    g_TerminateText(net.MASK);
    g_TerminateText(net.GW);
    g_TerminateText(net.MAC);
    g_TerminateText(net.MDNS);
    g_TerminateText(net.SDNS);
}

// The context's device ID is 34 characters and a NUL at most; read it bounded.
std::string DeviceId(LPST_APP_CONTEXT_T context)
{
    return std::string(context->deviceId, strnlen(context->deviceId, sizeof(context->deviceId)));
}

const ST_CUSTOMER_INFO_T* FindBuiltInCustomer(const char* code)
{
    for (const ST_CUSTOMER_INFO_T* row = g_CustomerTable; row->LANGUAGE != ORV_CUSTOMER_TABLE_END; ++row) {
        if (strcmp(row->CUST, code) == 0) {
            return row;
        }
    }
    return nullptr;
}

void AppendCustomer(CXmlDocument& doc, const ST_CUSTOMER_INFO_T& row)
{
    doc.AppendElement("CUSTOMER");
    WRITE_TEXT(doc, row, CUST);
    WRITE_TEXT(doc, row, LOGO);
    WRITE_TEXT(doc, row, DEVICENAME);
    WRITE_TEXT(doc, row, SERVICENAME);
    WRITE_INT(doc, row, LANGUAGE);
}

void PrintBannerRule(const char* before, const char* after)
{
    char rule[81];
    memset(rule, '#', 80);
    rule[80] = '\0';
    printf("%s%s%s\n", before, rule, after);
    fflush(stdout);
}

}  // namespace

std::string COrvparam::s_factoryUser = kFactoryUser;
std::string COrvparam::s_factoryPassword = kFactoryPassword;

COrvparam::COrvparam(LPST_APP_CONTEXT_T context) : COrvbase(context), m_tickCount(0)
{
    memset(&m_param, 0, sizeof(m_param));
    ORV_LOGD("Create COrvparam class!");
    LoadParam();
    if (SAMPLE_COMM_SYS_WriteReg(kTempCtrlReg, kTempCtrlStart) != HI_SUCCESS) {
        ORV_LOGE("temperature sensor start failed");
    }
    StartDelayTask(1, 0);
}

COrvparam::~COrvparam()
{
    if (timerEvent != nullptr) {
        event_del(timerEvent);
        event_free(timerEvent);
        timerEvent = nullptr;
    }
    ORV_LOGD("Destroy COrvparam class!");
}

void COrvparam::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    ReadTemperature();
    bool save = false;
    {
        CParamLock lock(&mutex);
        m_param.basic.RUNTIME += 1;
        m_tickCount += 1;
        save = m_tickCount % kAutoSaveTicks == 0;
    }
    if (save) {
        SaveParam();
    }
    StartDelayTask(1, 0);
}

bool COrvparam::IsChannelArg(int id, const int* arg)
{
    if (arg == nullptr) {
        ORV_LOGE("message %d without a channel ignored", id);
        return false;
    }
    if (!IsChannel(*arg)) {
        ORV_LOGE("message %d for channel %d ignored", id, *arg);
        return false;
    }
    return true;
}

int COrvparam::OnMessage(int id, void* data, int* arg)
{
    if (data == nullptr && CarriesData(id)) {
        ORV_LOGE("message %d without data ignored", id);
        return 0;
    }
    switch (id) {
    case ORV_MSG_SAVE_PARAM:
        SaveParam();
        break;
    case ORV_MSG_SET_DEFAULT:
        SetDefault();
        break;
    case ORV_MSG_SET_CUSTOMER:
        SetCustomer(static_cast<const char*>(data));
        break;
    case ORV_MSG_SET_DEVICE_NAME: {
        CParamLock lock(&mutex);
        g_CopyText(m_param.basic.NAME, static_cast<const char*>(data));
        break;
    }
    case ORV_MSG_GET_PROGRAM_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.program[*arg]);
        }
        break;
    case ORV_MSG_SET_PROGRAM_PARAM:
        if (IsChannelArg(id, arg)) {
            ST_PROGRAM_PARAM_T program;
            memcpy(&program, data, sizeof(program));
            TerminateProgram(program);
            CopyIn(m_param.program[*arg], &program);
        }
        break;
    case ORV_MSG_GET_BASIC_INFO:
        GetBasicInfo(static_cast<LPST_BASIC_INFO_T>(data));
        break;
    case ORV_MSG_GET_NET_PARAM:
        CopyOut(data, m_param.net);
        break;
    case ORV_MSG_SET_NET_PARAM: {
        ST_NET_PARAM_T net;
        memcpy(&net, data, sizeof(net));
        TerminateNet(net);
        CopyIn(m_param.net, &net);
        break;
    }
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM:
        if (IsChannelArg(id, arg)) {
            ST_OSD_PARAM_T osd;
            memcpy(&osd, data, sizeof(osd));
            TerminateOsd(osd);
            ST_CHANNEL_OSD_T& channel = m_param.osd[*arg];
            CopyIn(id == ORV_MSG_SET_OSD_MSG_PARAM ? channel.msg : channel.logo, &osd);
        }
        break;
    case ORV_MSG_GET_OSD_MSG_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.osd[*arg].msg);
        }
        break;
    case ORV_MSG_GET_OSD_LOGO_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.osd[*arg].logo);
        }
        break;
    case ORV_MSG_SET_INPUT_STATUS:
        if (IsChannelArg(id, arg)) {
            CopyIn(m_param.inputStatus[*arg], data);
        }
        break;
    case ORV_MSG_GET_INPUT_STATUS:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.inputStatus[*arg]);
        }
        break;
    case ORV_MSG_GET_BUILD_TIME: {
        const s32 buildTime = kBuildTime;
        memcpy(data, &buildTime, sizeof(buildTime));
        break;
    }
    case ORV_MSG_GET_BASIC_INFO_CACHED:
        CopyOut(data, m_param.basic);
        break;
    case ORV_MSG_GET_CUSTOMER_INFO:
        // The customer code travels in the argument slot.
        if (arg == nullptr) {
            ORV_LOGE("message %d without a customer code ignored", id);
            break;
        }
        GetCustomerInfo(reinterpret_cast<const char*>(arg), static_cast<LPST_CUSTOMER_INFO_T>(data));
        break;
    case ORV_MSG_SET_LANGUAGE: {
        CParamLock lock(&mutex);
        memcpy(&m_param.basic.LANGUAGE, data, sizeof(m_param.basic.LANGUAGE));
        context->language = m_param.basic.LANGUAGE;
        break;
    }
    case ORV_MSG_RESET_RUNTIME: {
        CParamLock lock(&mutex);
        m_param.basic.RUNTIME = 0;
        break;
    }
    case ORV_MSG_SET_ACCOUNT:
        SetAccount(static_cast<const ST_WEB_ACCOUNT_T*>(data));
        break;
    case ORV_MSG_GET_ACCOUNT:
        CopyOut(data, m_param.account);
        break;
    case ORV_MSG_SAVE_HW_VERSION: {
        char hardVersion[sizeof(m_param.basic.HARDVERSION)] = {0};
        g_CopyText(hardVersion, static_cast<const char*>(data));
        CopyIn(m_param.basic.HARDVERSION, hardVersion);
        SaveHwVersion(hardVersion, 1);
        break;
    }
    case ORV_MSG_GET_STREAM_PROTOCOL:
        CopyOut(data, m_param.streamProtocol);
        break;
    case ORV_MSG_SET_STREAM_PROTOCOL:
        CopyIn(m_param.streamProtocol, data);
        break;
    case ORV_MSG_GET_SRT_COUNT: {
        s32 count = 0;
        {
            CParamLock lock(&mutex);
            for (const ST_PROGRAM_PARAM_T& program : m_param.program) {
                count += program.PROTOCOL == ORV_PROTOCOL_SRT ? 1 : 0;
            }
        }
        memcpy(data, &count, sizeof(count));
        break;
    }
    case ORV_MSG_SET_VENC_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyIn(m_param.program[*arg].RC, data);
        }
        break;
    case ORV_MSG_GET_VENC_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.program[*arg].RC);
        }
        break;
    default:
        break;
    }
    return 0;
}

// Messages that carry a record or a text; without one they are ignored.
bool COrvparam::CarriesData(int id)
{
    switch (id) {
    case ORV_MSG_SAVE_PARAM:
    case ORV_MSG_SET_DEFAULT:
    case ORV_MSG_RESET_RUNTIME:
        return false;
    case ORV_MSG_SET_CUSTOMER:
    case ORV_MSG_SET_DEVICE_NAME:
    case ORV_MSG_GET_PROGRAM_PARAM:
    case ORV_MSG_SET_PROGRAM_PARAM:
    case ORV_MSG_GET_BASIC_INFO:
    case ORV_MSG_GET_NET_PARAM:
    case ORV_MSG_SET_NET_PARAM:
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM:
    case ORV_MSG_GET_OSD_MSG_PARAM:
    case ORV_MSG_GET_OSD_LOGO_PARAM:
    case ORV_MSG_SET_INPUT_STATUS:
    case ORV_MSG_GET_INPUT_STATUS:
    case ORV_MSG_GET_BUILD_TIME:
    case ORV_MSG_GET_BASIC_INFO_CACHED:
    case ORV_MSG_GET_CUSTOMER_INFO:
    case ORV_MSG_SET_LANGUAGE:
    case ORV_MSG_SET_ACCOUNT:
    case ORV_MSG_GET_ACCOUNT:
    case ORV_MSG_SAVE_HW_VERSION:
    case ORV_MSG_GET_STREAM_PROTOCOL:
    case ORV_MSG_SET_STREAM_PROTOCOL:
    case ORV_MSG_GET_SRT_COUNT:
    case ORV_MSG_SET_VENC_PARAM:
    case ORV_MSG_GET_VENC_PARAM:
        return true;
    default:
        return false;
    }
}

template <typename T>
void COrvparam::CopyOut(void* data, const T& field)
{
    CParamLock lock(&mutex);
    memcpy(data, &field, sizeof(T));
}

template <typename T>
void COrvparam::CopyIn(T& field, const void* data)
{
    CParamLock lock(&mutex);
    memcpy(&field, data, sizeof(T));
}

void COrvparam::GetBasicInfo(LPST_BASIC_INFO_T basic)
{
    // The hardware version is read from its file every time, so a new one
    // shows at once.
    char hardVersion[sizeof(m_param.basic.HARDVERSION)] = {0};
    char softVersion[sizeof(m_param.basic.SOFTVERSION)] = {0};
    MakeHSVer(hardVersion, softVersion, false);
    CParamLock lock(&mutex);
    memcpy(m_param.basic.HARDVERSION, hardVersion, sizeof(hardVersion));
    memcpy(m_param.basic.SOFTVERSION, softVersion, sizeof(softVersion));
    *basic = m_param.basic;
}

void COrvparam::SetAccount(const ST_WEB_ACCOUNT_T* in)
{
    ST_WEB_ACCOUNT_T account;
    memcpy(&account, in, sizeof(account));
    g_TerminateText(account.USER);
    g_TerminateText(account.PASSWD);
    // A password given in the clear is kept only as its hash.
    if (account.PASSWD[0] != '\0' && !g_IsPasswordHash(account.PASSWD)) {
        char hash[sizeof(account.PASSWD)];
        int rc = g_HashPassword(account.PASSWD, hash, sizeof(hash));
        memset(account.PASSWD, 0, sizeof(account.PASSWD));
        if (rc != 0) {
            ORV_LOGE("web account not changed: password hashing failed");
            return;
        }
        memcpy(account.PASSWD, hash, sizeof(hash));
    }
    CopyIn(m_param.account, &account);
    memset(&account, 0, sizeof(account));
}

int COrvparam::LoadParam()
{
    const std::string path = CBoardRoot::Map(kParamFile);
    CXmlDocument doc;
    if (!doc.LoadFromFile(path.c_str())) {
        ORV_LOGE("can't load %s, rebuilding it from the defaults", kParamFile);
        SetDefault();
        return -1;
    }

    ST_WORK_PARAM_T block;
    BuildDefaults(block);
    ApplyFile(doc, block);

    // Files of older firmware hold the web password in the clear.
    bool migrated = false;
    if (block.account.PASSWD[0] != '\0' && !g_IsPasswordHash(block.account.PASSWD)) {
        char hash[sizeof(block.account.PASSWD)];
        if (g_HashPassword(block.account.PASSWD, hash, sizeof(hash)) != 0) {
            ORV_LOGE("web password hashing failed, stored password cleared");
            hash[0] = '\0';
        }
        memset(block.account.PASSWD, 0, sizeof(block.account.PASSWD));
        memcpy(block.account.PASSWD, hash, strlen(hash) + 1);
        migrated = true;
    }
    if (block.net.MAC[0] == '\0') {
        g_CopyText(block.net.MAC, context->macText);
    }
    {
        CParamLock lock(&mutex);
        m_param = block;
        context->language = m_param.basic.LANGUAGE;
    }
    memset(&block.account, 0, sizeof(block.account));
    if (migrated) {
        ORV_LOGD("web password of %s replaced by its hash", kParamFile);
        SaveParam();
    }
    return 0;
}

void COrvparam::ApplyFile(CXmlDocument& doc, ST_WORK_PARAM_T& block)
{
    doc.SetPosition(0, 0, 0);
    if (!doc.NextElement("MESSAGE") || !doc.EnterElement()) {
        return;
    }
    // Each element is applied as often as it occurs: the last one wins.
    while (doc.NextElement(nullptr)) {
        const std::string name = doc.GetCurrentName();
        if (name == "BASIC") {
            ST_BASIC_INFO_T& basic = block.basic;
            READ_TEXT(doc, basic, NAME);
            READ_INT(doc, basic, RUNTIME);
            READ_INT(doc, basic, LANGUAGE);
            READ_INT(doc, basic, PSIDISABLE);
        } else if (name == "WEB") {
            READ_TEXT(doc, block.account, USER);
            READ_TEXT(doc, block.account, PASSWD);
        } else if (name == "NET") {
            ST_NET_PARAM_T& net = block.net;
            READ_INT(doc, net, TYPE);
            READ_TEXT(doc, net, IP);
            READ_TEXT(doc, net, MASK);
            READ_TEXT(doc, net, GW);
            READ_TEXT(doc, net, MAC);
            READ_TEXT(doc, net, MDNS);
            READ_TEXT(doc, net, SDNS);
        } else if (name == "STREAMPROTOCOL") {
            READ_INT(doc, block.streamProtocol, HTTPPORT);
            READ_INT(doc, block.streamProtocol, RTSPPORT);
        } else if (name == "PROGRAM") {
            doc.EnterElement();
            while (doc.NextElement("CH")) {
                s32 channel = ReadInt(doc, "ID");
                if (!IsChannel(channel)) {
                    ORV_LOGE("PROGRAM/CH with ID %d ignored", channel);
                    continue;
                }
                ST_PROGRAM_PARAM_T& program = block.program[channel];
                READ_INT(doc, program, PROTOCOL);
                READ_TEXT(doc, program, IP);
                READ_INT(doc, program, PORT);
                READ_INT(doc, program, ABPS);
                READ_INT(doc, program, SAMPLERATE);
                READ_INT(doc, program, TSID);
                READ_INT(doc, program, ONID);
                READ_INT(doc, program, NID);
                READ_TEXT(doc, program, NETWORKNAME);
                READ_TEXT(doc, program, SERVICENAME);
                READ_TEXT(doc, program, SERVICEPROVIDER);
                READ_INT(doc, program, PROGRAM);
                READ_INT(doc, program, PMT);
                READ_INT(doc, program, VIDEO);
                READ_INT(doc, program, AUDIO);
                READ_INT(doc, program, LCN);
                program.W = static_cast<s16>(ReadInt(doc, "W"));
                program.H = static_cast<s16>(ReadInt(doc, "H"));
                doc.EnterElement();
                if (doc.NextElement("SRT")) {
                    READ_INT(doc, program.SRT, MODE);
                    READ_TEXT(doc, program.SRT, IP);
                    READ_INT(doc, program.SRT, PORT);
                    READ_INT(doc, program.SRT, DELAY);
                }
                doc.LeaveElement();
            }
            doc.LeaveElement();
        } else if (name == "VENC") {
            doc.EnterElement();
            while (doc.NextElement("RC")) {
                s32 channel = ReadInt(doc, "CH");
                if (!IsChannel(channel)) {
                    ORV_LOGE("VENC/RC with CH %d ignored", channel);
                    continue;
                }
                ST_VENC_PARAM_T& rc = block.program[channel].RC;
                READ_INT(doc, rc, ENC_TYPE);
                READ_INT(doc, rc, FPS);
                READ_INT(doc, rc, VBPS);
                READ_INT(doc, rc, GOP);
                READ_INT(doc, rc, RC_MODE);
                READ_INT(doc, rc, MIN_IPROP);
                READ_INT(doc, rc, MAX_IPROP);
                READ_INT(doc, rc, MAX_QP);
                READ_INT(doc, rc, MIN_QP);
                READ_INT(doc, rc, MAX_IQP);
                READ_INT(doc, rc, MIN_IQP);
                READ_INT(doc, rc, Q_LEVEL);
            }
            doc.LeaveElement();
        } else if (name == "OSD") {
            doc.EnterElement();
            while (doc.NextElement("CH")) {
                s32 channel = ReadInt(doc, "ID");
                if (!IsChannel(channel)) {
                    ORV_LOGE("OSD/CH with ID %d ignored", channel);
                    continue;
                }
                doc.EnterElement();
                while (doc.NextElement(nullptr)) {
                    const std::string overlay = doc.GetCurrentName();
                    if (overlay == "LOGO") {
                        ST_OSD_PARAM_T& logo = block.osd[channel].logo;
                        READ_INT(doc, logo, ATTRIBUTE);
                        READ_TEXT(doc, logo, FILE);
                        logo.kind = 0;
                        READ_INT(doc, logo, ENABLE);
                        READ_INT(doc, logo, X);
                        READ_INT(doc, logo, Y);
                        READ_INT(doc, logo, W);
                        READ_INT(doc, logo, H);
                        READ_INT(doc, logo, BGCOLOR);
                        READ_INT(doc, logo, FGCOLOR);
                        READ_INT(doc, logo, BGALPHA);
                        READ_INT(doc, logo, FGALPHA);
                        READ_INT(doc, logo, REFRESH);
                        READ_INT(doc, logo, DISPTIME);
                        READ_INT(doc, logo, DISPINTERVAL);
                    } else if (overlay == "MSG") {
                        ST_OSD_PARAM_T& msg = block.osd[channel].msg;
                        READ_INT(doc, msg, ATTRIBUTE);
                        READ_INT(doc, msg, ENABLE);
                        READ_INT(doc, msg, X);
                        READ_INT(doc, msg, Y);
                        READ_INT(doc, msg, W);
                        READ_INT(doc, msg, H);
                        READ_INT(doc, msg, BGCOLOR);
                        READ_INT(doc, msg, FGCOLOR);
                        READ_INT(doc, msg, BGALPHA);
                        READ_INT(doc, msg, FGALPHA);
                        READ_INT(doc, msg, REFRESH);
                        READ_TEXT(doc, msg, INFO);
                        msg.kind = 1;
                        READ_INT(doc, msg, DISPTIME);
                        READ_INT(doc, msg, DISPINTERVAL);
                        READ_INT(doc, msg, FONTIDX);
                    }
                }
                doc.LeaveElement();
            }
            doc.LeaveElement();
        }
    }
}

int COrvparam::SaveParam()
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    ST_WORK_PARAM_T snapshot;
    {
        CParamLock lock(&mutex);
        m_param.basic.LANGUAGE = context->language;
        snapshot = m_param;
    }
    CXmlDocument doc;
    BuildFile(snapshot, doc);
    memset(&snapshot.account, 0, sizeof(snapshot.account));
    return g_SaveXmlFile(doc, CBoardRoot::Map(kParamFile).c_str(), kParamFileMode);
}

void COrvparam::BuildFile(const ST_WORK_PARAM_T& block, CXmlDocument& doc)
{
    doc.SetDocumentText(nullptr);
    doc.AppendElement("MESSAGE");
    doc.EnterElement();

    const ST_BASIC_INFO_T& basic = block.basic;
    doc.AppendElement("BASIC");
    WRITE_TEXT(doc, basic, NAME);
    WRITE_INT(doc, basic, TYPE);
    WRITE_TEXT(doc, basic, ID);
    WRITE_INT(doc, basic, RUNTIME);
    WRITE_INT(doc, basic, LANGUAGE);
    WRITE_INT(doc, basic, PSIDISABLE);

    doc.AppendElement("WEB");
    WRITE_TEXT(doc, block.account, USER);
    WRITE_TEXT(doc, block.account, PASSWD);

    const ST_NET_PARAM_T& net = block.net;
    doc.AppendElement("NET");
    WRITE_INT(doc, net, TYPE);
    WRITE_TEXT(doc, net, IP);
    WRITE_TEXT(doc, net, MASK);
    WRITE_TEXT(doc, net, GW);
    WRITE_TEXT(doc, net, MAC);
    WRITE_TEXT(doc, net, MDNS);
    WRITE_TEXT(doc, net, SDNS);

    doc.AppendElement("STREAMPROTOCOL");
    WRITE_INT(doc, block.streamProtocol, HTTPPORT);
    WRITE_INT(doc, block.streamProtocol, RTSPPORT);

    doc.AppendElement("PROGRAM");
    doc.EnterElement();
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        const ST_PROGRAM_PARAM_T& program = block.program[channel];
        doc.AppendElement("CH");
        WriteInt(doc, "ID", channel);
        WRITE_INT(doc, program, PROTOCOL);
        WRITE_TEXT(doc, program, IP);
        WRITE_INT(doc, program, PORT);
        WRITE_INT(doc, program, ABPS);
        WRITE_INT(doc, program, SAMPLERATE);
        WRITE_INT(doc, program, TSID);
        WRITE_INT(doc, program, ONID);
        WRITE_INT(doc, program, NID);
        WRITE_TEXT(doc, program, NETWORKNAME);
        WRITE_TEXT(doc, program, SERVICENAME);
        WRITE_TEXT(doc, program, SERVICEPROVIDER);
        WRITE_INT(doc, program, PROGRAM);
        WRITE_INT(doc, program, PMT);
        WRITE_INT(doc, program, VIDEO);
        WRITE_INT(doc, program, AUDIO);
        WRITE_INT(doc, program, LCN);
        WRITE_INT(doc, program, W);
        WRITE_INT(doc, program, H);
        doc.EnterElement();
        doc.AppendElement("SRT");
        WRITE_INT(doc, program.SRT, MODE);
        WRITE_TEXT(doc, program.SRT, IP);
        WRITE_INT(doc, program.SRT, PORT);
        WRITE_INT(doc, program.SRT, DELAY);
        doc.LeaveElement();
    }
    doc.LeaveElement();

    doc.AppendElement("VENC");
    doc.EnterElement();
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        const ST_VENC_PARAM_T& rc = block.program[channel].RC;
        doc.AppendElement("RC");
        WriteInt(doc, "CH", channel);
        WRITE_INT(doc, rc, ENC_TYPE);
        WRITE_INT(doc, rc, FPS);
        WRITE_INT(doc, rc, VBPS);
        WRITE_INT(doc, rc, GOP);
        WRITE_INT(doc, rc, RC_MODE);
        WRITE_INT(doc, rc, MIN_IPROP);
        WRITE_INT(doc, rc, MAX_IPROP);
        WRITE_INT(doc, rc, MAX_QP);
        WRITE_INT(doc, rc, MIN_QP);
        WRITE_INT(doc, rc, MAX_IQP);
        WRITE_INT(doc, rc, MIN_IQP);
        WRITE_INT(doc, rc, Q_LEVEL);
    }
    doc.LeaveElement();

    doc.AppendElement("OSD");
    doc.EnterElement();
    for (s32 channel = 0; channel < ORV_CHANNEL_COUNT; ++channel) {
        doc.AppendElement("CH");
        WriteInt(doc, "ID", channel);
        doc.EnterElement();

        const ST_OSD_PARAM_T& msg = block.osd[channel].msg;
        doc.AppendElement("MSG");
        WRITE_INT(doc, msg, ATTRIBUTE);
        WRITE_INT(doc, msg, ENABLE);
        WRITE_INT(doc, msg, X);
        WRITE_INT(doc, msg, Y);
        WRITE_INT(doc, msg, W);
        WRITE_INT(doc, msg, H);
        WRITE_INT(doc, msg, BGCOLOR);
        WRITE_INT(doc, msg, FGCOLOR);
        WRITE_INT(doc, msg, BGALPHA);
        WRITE_INT(doc, msg, FGALPHA);
        WRITE_INT(doc, msg, REFRESH);
        WRITE_INT(doc, msg, FONTIDX);
        WRITE_INT(doc, msg, DISPTIME);
        WRITE_INT(doc, msg, DISPINTERVAL);
        WRITE_TEXT(doc, msg, INFO);

        const ST_OSD_PARAM_T& logo = block.osd[channel].logo;
        doc.AppendElement("LOGO");
        WRITE_INT(doc, logo, ATTRIBUTE);
        WRITE_INT(doc, logo, ENABLE);
        WRITE_INT(doc, logo, X);
        WRITE_INT(doc, logo, Y);
        WRITE_INT(doc, logo, W);
        WRITE_INT(doc, logo, H);
        WRITE_INT(doc, logo, BGCOLOR);
        WRITE_INT(doc, logo, FGCOLOR);
        WRITE_INT(doc, logo, BGALPHA);
        WRITE_INT(doc, logo, FGALPHA);
        WRITE_INT(doc, logo, REFRESH);
        WRITE_INT(doc, logo, DISPTIME);
        WRITE_INT(doc, logo, DISPINTERVAL);
        WRITE_TEXT(doc, logo, FILE);

        doc.LeaveElement();
    }
    doc.LeaveElement();

    doc.LeaveElement();
}

int COrvparam::SetDefault()
{
    ORV_LOGD("Resets parameters to default values");
    InitDefault();
    SaveParam();
    // The rendered banners and the uploaded logos go with the settings.
    for (const char* folder : {kMsgFolder, kLogoFolder}) {
        std::error_code error;
        std::filesystem::remove_all(CBoardRoot::Map(folder), error);
        if (error) {
            ORV_LOGE("remove %s failed: %s", folder, error.message().c_str());
        } else {
            ORV_LOGD("removed %s", folder);
        }
    }
    return 0;
}

int COrvparam::InitDefault()
{
    ST_WORK_PARAM_T block;
    BuildDefaults(block);
    CParamLock lock(&mutex);
    m_param = block;
    // A save takes the language from the context: without this the next save
    // would bring back the language of before the reset, and a first start
    // would lose the customer's own default language.
    context->language = m_param.basic.LANGUAGE;
    memset(&block.account, 0, sizeof(block.account));
    return 0;
}

void COrvparam::BuildDefaults(ST_WORK_PARAM_T& block)
{
    memset(&block, 0, sizeof(block));
    ST_BASIC_INFO_T& basic = block.basic;
    ReadCustomerCode(basic.CUST, sizeof(basic.CUST));

    ST_CUSTOMER_INFO_T entry;
    memset(&entry, 0, sizeof(entry));
    GetCustomerInfo(basic.CUST, &entry);
    if (entry.CUST[0] == '\0') {
        // A customer that neither the firmware nor the customer file knows
        // gets the first customer's names rather than empty ones.
        ORV_LOGE("customer %s unknown, defaults of %s used", basic.CUST, kDefaultCustomer);
        entry = g_CustomerTable[0];
    }

    g_CopyText(basic.NAME, entry.DEVICENAME);
    basic.TYPE = ORV_DEVICE_TYPE;
    basic.LANGUAGE = entry.LANGUAGE;
    MakeHSVer(basic.HARDVERSION, basic.SOFTVERSION, true);
    g_CopyText(basic.ID, DeviceId(context).c_str());
    basic.PSIDISABLE = 0;

    g_CopyText(block.account.USER, s_factoryUser.c_str());
    if (s_factoryUser.empty() || s_factoryPassword.empty()) {
        ORV_LOGE("the build sets no factory web account");
    } else if (g_HashPassword(s_factoryPassword.c_str(), block.account.PASSWD, sizeof(block.account.PASSWD)) != 0) {
        ORV_LOGE("factory web password hashing failed");
    }

    for (s32 i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        ST_PROGRAM_PARAM_T& program = block.program[i];
        program.PROTOCOL = ORV_PROTOCOL_UDP;
        g_CopyText(program.IP, "239.0.0.100");
        program.PORT = 10001 + i;
        program.W = 720;
        program.H = 576;
        program.ABPS = 48;
        program.SAMPLERATE = 48000;
        program.TSID = 10 * i + 1;
        program.ONID = 10 * i + 1;
        program.NID = 10 * i + 1;
        program.PROGRAM = 10 * i + 1;
        program.LCN = 10 * i + 1;
        program.PMT = 10 * i + 32;
        program.VIDEO = 10 * i + 33;
        program.AUDIO = 10 * i + 34;
        g_CopyText(program.NETWORKNAME, entry.SERVICENAME);
        g_CopyText(program.SERVICEPROVIDER, entry.SERVICENAME);
        char serviceName[sizeof(entry.SERVICENAME) + 16];
        snprintf(serviceName, sizeof(serviceName), "%s-%d", entry.SERVICENAME, i + 1);
        g_CopyText(program.SERVICENAME, serviceName);

        program.SRT.MODE = 0;
        g_CopyText(program.SRT.IP, "192.168.1.167");
        program.SRT.PORT = 9001 + i;
        program.SRT.DELAY = 200;

        ST_VENC_PARAM_T& rc = program.RC;
        rc.ENC_TYPE = 0;
        rc.FPS = 60;
        rc.VBPS = 4096;
        rc.GOP = 15;
        rc.RC_MODE = 0;
        rc.MIN_IPROP = 1;
        rc.MAX_IPROP = 20;
        rc.MAX_QP = 44;
        rc.MIN_QP = 5;
        rc.MAX_IQP = 44;
        rc.MIN_IQP = 5;
        rc.Q_LEVEL = 1;
    }

    ST_NET_PARAM_T& net = block.net;
    net.TYPE = 1;
    g_CopyText(net.IP, "192.168.1.10");
    g_CopyText(net.MASK, "255.255.255.0");
    g_CopyText(net.GW, "192.168.1.1");
    g_CopyText(net.MDNS, "8.8.8.8");
    g_CopyText(net.SDNS, "192.168.1.1");

    for (s32 i = 0; i < ORV_CHANNEL_COUNT; ++i) {
        ST_OSD_PARAM_T& msg = block.osd[i].msg;
        msg.ATTRIBUTE = 1;
        msg.kind = 1;
        msg.ENABLE = 0;
        msg.X = 0;
        msg.Y = 0;
        msg.W = 720;
        msg.H = 30;
        msg.BGCOLOR = 0x0000FF;
        msg.FGCOLOR = 0xFFFF00;
        msg.BGALPHA = 80;
        msg.FGALPHA = 100;
        msg.REFRESH = 10;
        msg.FONTIDX = 0;
        msg.DISPTIME = 1440;
        msg.DISPINTERVAL = 0;

        ST_OSD_PARAM_T& logo = block.osd[i].logo;
        logo.ATTRIBUTE = 1;
        logo.kind = 0;
        logo.ENABLE = 0;
        snprintf(logo.FILE, sizeof(logo.FILE), "/mnt/mtd/osd/logo/ch%d.bmp", i);
        logo.X = 100;
        logo.Y = 100;
        logo.W = 76;
        logo.H = 68;
        logo.BGCOLOR = 0xFFFAFA;
        logo.FGCOLOR = 0xFFFF00;
        logo.BGALPHA = 80;
        logo.FGALPHA = 100;
        logo.REFRESH = 10;
        logo.FONTIDX = 0;
        logo.DISPTIME = 1440;
        logo.DISPINTERVAL = 0;
    }

    block.streamProtocol.HTTPPORT = 8080;
    block.streamProtocol.RTSPPORT = 8554;
}

int COrvparam::LoadCustom()
{
    char cust[sizeof(m_param.basic.CUST)] = {0};
    ReadCustomerCode(cust, sizeof(cust));
    CParamLock lock(&mutex);
    memcpy(m_param.basic.CUST, cust, sizeof(cust));
    return 0;
}

int COrvparam::ReadCustomerCode(char* cust, size_t size)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    const std::string path = CBoardRoot::Map(kCustomFile);
    CXmlDocument doc;
    if (!doc.LoadFromFile(path.c_str()) || !doc.NextElement("CUSTOMERS")) {
        ORV_LOGD("can't find %s, set custom VELNA\n", kCustomFile);
        g_CopyText(cust, size, kDefaultCustomer);
        s32 language = 0;
        WriteCustomerChoice(kDefaultCustomer, &language);
        return 0;
    }
    g_CopyText(cust, size, doc.GetAttribute(doc.GetCurrentPosition(), "CUST").c_str());
    ORV_LOGD("get custom version %s", cust);

    // The two fixed customers must always be selectable from the file.
    static const char* const kFixed[] = {"K7716204", "K7718204"};
    bool present[2] = {false, false};
    doc.EnterElement();
    while (doc.NextElement(nullptr)) {
        if (doc.GetCurrentName() != "CUSTOMER") {
            continue;
        }
        const std::string code = doc.GetAttribute(doc.GetCurrentPosition(), "CUST");
        for (size_t i = 0; i < 2; ++i) {
            present[i] = present[i] || code == kFixed[i];
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        const ST_CUSTOMER_INFO_T* row = FindBuiltInCustomer(kFixed[i]);
        if (!present[i] && row != nullptr) {
            AppendCustomer(doc, *row);
        }
    }
    doc.LeaveElement();
    g_SaveXmlFile(doc, path.c_str(), kPlainFileMode);
    return 0;
}

int COrvparam::SetCustomer(const char* code)
{
    if (code == nullptr) {
        return -1;
    }
    char cust[sizeof(m_param.basic.CUST)] = {0};
    g_CopyText(cust, code);
    {
        CParamLock lock(&mutex);
        memcpy(m_param.basic.CUST, cust, sizeof(cust));
    }
    s32 language = 0;
    if (WriteCustomerChoice(cust, &language)) {
        CParamLock lock(&mutex);
        m_param.basic.LANGUAGE = language;
        context->language = language;
    }
    return 0;
}

bool COrvparam::WriteCustomerChoice(const char* code, s32* language)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    const std::string path = CBoardRoot::Map(kCustomFile);
    CXmlDocument doc;
    bool found = false;
    if (doc.LoadFromFile(path.c_str()) && doc.NextElement("CUSTOMERS")) {
        doc.SetAttribute(doc.GetCurrentPosition(), "CUST", code);
        doc.EnterElement();
        while (doc.NextElement("CUSTOMER")) {
            if (doc.GetAttribute(doc.GetCurrentPosition(), "CUST") == code) {
                *language = ReadInt(doc, "LANGUAGE");
                found = true;
                break;
            }
        }
        doc.LeaveElement();
    } else {
        // Missing, damaged or without its root: rebuilt from the firmware's
        // own list.
        CreateCustomerFile(doc, code);
    }
    g_SaveXmlFile(doc, path.c_str(), kPlainFileMode);
    return found;
}

void COrvparam::CreateCustomerFile(CXmlDocument& doc, const char* code)
{
    doc.SetDocumentText(nullptr);
    doc.AppendElement("CUSTOMERS");
    doc.SetAttribute(doc.GetCurrentPosition(), "SERIALNUMBER", DeviceId(context).c_str());
    doc.SetAttribute(doc.GetCurrentPosition(), "CUST", code);
    doc.EnterElement();
    for (const ST_CUSTOMER_INFO_T* row = g_CustomerTable; row->LANGUAGE != ORV_CUSTOMER_TABLE_END; ++row) {
        AppendCustomer(doc, *row);
    }
    doc.LeaveElement();
}

int COrvparam::GetCustomerInfo(const char* code, LPST_CUSTOMER_INFO_T info)
{
    if (code == nullptr || info == nullptr) {
        return -1;
    }
    const ST_CUSTOMER_INFO_T* row = FindBuiltInCustomer(code);
    if (row != nullptr) {
        *info = *row;
        return 0;
    }
    CXmlDocument doc;
    if (!doc.LoadFromFile(CBoardRoot::Map(kCustomFile).c_str()) || !doc.NextElement("CUSTOMERS") ||
        !doc.EnterElement()) {
        return -1;
    }
    while (doc.NextElement("CUSTOMER")) {
        if (doc.GetAttribute(doc.GetCurrentPosition(), "CUST") != code) {
            continue;
        }
        // Entries added through the web carry the service name as NAME.
        READ_TEXT(doc, *info, CUST);
        READ_TEXT(doc, *info, LOGO);
        READ_TEXT(doc, *info, DEVICENAME);
        ReadText(doc, "NAME", info->SERVICENAME, sizeof(info->SERVICENAME));
        READ_INT(doc, *info, LANGUAGE);
        return 0;
    }
    return -1;
}

int COrvparam::MakeHSVer(char* hardVersion, char* softVersion, bool banner)
{
    if (hardVersion == nullptr || softVersion == nullptr) {
        return -1;
    }
    g_CopyText(softVersion, sizeof(m_param.basic.SOFTVERSION), kSoftVersion);
    LoadHwVersion(hardVersion);
    if (banner) {
        PrintBannerRule("\r\n", "\r");
        ORV_LOGD("Model type VKD5460N (V3/V4)");
        ORV_LOGD("hardware version: %s software version: %s", hardVersion, softVersion);
        PrintBannerRule("", "\r\n\r");
    }
    return 0;
}

int COrvparam::LoadHwVersion(char* hardVersion)
{
    if (hardVersion == nullptr) {
        return -1;
    }
    const size_t size = sizeof(m_param.basic.HARDVERSION);
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    CXmlDocument doc;
    if (doc.LoadFromFile(CBoardRoot::Map(kUpgradeFile).c_str())) {
        if (doc.NextElement("UPGRADE") && doc.EnterElement()) {
            while (doc.NextElement(nullptr)) {
                if (doc.GetCurrentName() == "HVER") {
                    ReadText(doc, "SILK", hardVersion, size);
                }
            }
        }
        return 0;
    }
    ORV_LOGE("can't load %s, default hardware version written", kUpgradeFile);
    SaveHwVersion(kDefaultHwVersion, 1);
    g_CopyText(hardVersion, size, kDefaultHwVersion);
    return 0;
}

int COrvparam::SaveHwVersion(const char* hardVersion, int cmpMode)
{
    if (hardVersion == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    CXmlDocument doc;
    doc.SetDocumentText(nullptr);
    doc.AppendElement("UPGRADE");
    doc.EnterElement();
    doc.AppendElement("SVER");
    doc.SetAttributeInt(doc.GetCurrentPosition(), "CMPMODE", cmpMode);
    doc.AppendElement("HVER");
    char silk[sizeof(m_param.basic.HARDVERSION)];
    g_CopyText(silk, hardVersion);
    doc.SetAttribute(doc.GetCurrentPosition(), "SILK", silk);
    doc.LeaveElement();
    return g_SaveXmlFile(doc, CBoardRoot::Map(kUpgradeFile).c_str(), kPlainFileMode);
}

void COrvparam::SetCpuLoad(double load)
{
    CParamLock lock(&mutex);
    m_param.basic.CPU = load;
}

void COrvparam::GetNetParam(LPST_NET_PARAM_T net)
{
    if (net == nullptr) {
        return;
    }
    CParamLock lock(&mutex);
    *net = m_param.net;
}

bool COrvparam::IsOsdMessageChanged(int channel)
{
    if (!IsChannel(channel)) {
        return false;
    }
    CParamLock lock(&mutex);
    return m_param.osd[channel].msg.changed != 0;
}

int COrvparam::TakeOsdMessage(int channel, LPST_OSD_PARAM_T msg)
{
    if (!IsChannel(channel) || msg == nullptr) {
        return -1;
    }
    CParamLock lock(&mutex);
    *msg = m_param.osd[channel].msg;
    m_param.osd[channel].msg.changed = 0;
    return 0;
}

void COrvparam::GetWorkParam(LPST_WORK_PARAM_T param)
{
    if (param == nullptr) {
        return;
    }
    CParamLock lock(&mutex);
    *param = m_param;
}

int COrvparam::ConvertTemperature(u32 regValue, float* celsius)
{
    u32 code = regValue & 0x3FF;
    if (celsius == nullptr || code < 125 || code > 931) {
        return -1;
    }
    *celsius = static_cast<float>((static_cast<double>(code) - 125) / 806 * 165 - 40);
    return 0;
}

void COrvparam::ReadTemperature()
{
    HI_U32 value = 0;
    float celsius = 0;
    if (SAMPLE_COMM_SYS_ReadReg(kTempDataReg, &value) != HI_SUCCESS || ConvertTemperature(value, &celsius) != 0) {
        return;
    }
    CParamLock lock(&mutex);
    m_param.basic.TEMP = celsius;
}

void COrvparam::SetFactoryAccount(const char* user, const char* password)
{
    s_factoryUser = user != nullptr ? user : kFactoryUser;
    s_factoryPassword = password != nullptr ? password : kFactoryPassword;
}
