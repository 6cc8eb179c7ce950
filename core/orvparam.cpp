/*
 * Keeps the unit's whole parameter block in memory and in an XML file on the flash, and answers
 * the bus messages that read or change it. The constructor loads the block (or defaults) and
 * starts a one-second tick that counts run time, reads the chip temperature, saves the block every
 * kAutoSaveTicks ticks and retries failed saves. Three files are written: the settings, the
 * customer list with the chosen customer, and the upgrade file with the hardware version. A failed
 * write sets that file's bit in m_pendingSaves and is retried with a doubling delay. Where both
 * are needed, m_fileMutex (recursive) is taken before the block mutex, never the other way round.
 */
#include "orvparam.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include <event2/event.h>

#include "boardroot.h"
#include "orvaccount.h"
#include "orvflashroom.h"
#include "orvlockguard.h"
#include "orvmsg.h"
#include "orvparamfile.h"
#include "orvpasswd.h"
#include "orvtext.h"
#include "orvxmlfile.h"
#include "sample_comm_sys.h"
#include "sdklog.h"
#include "xmldocument.h"
#include "zlog.h"

namespace {

// The settings block; it is opened only through CBoardRoot::Map, while log lines name it unmapped.
const char kParamFile[] = "/mnt/mtd/workparam_base.xml";
const char kDamagedSuffix[] = ".bad";
// Root CUSTOMERS, whose CUST attribute names the chosen customer, with one CUSTOMER child per
// selectable customer.
const char kCustomFile[] = "/mnt/mtd/custom1.xml";
// Root UPGRADE with an SVER child carrying CMPMODE and an HVER child whose SILK attribute is the
// hardware version.
const char kUpgradeFile[] = "/mnt/mtd/upgrade.xml";
// Both overlay folders are removed whenever the settings go back to the defaults.
const char kMsgFolder[] = "/mnt/mtd/osd/msg";
const char kLogoFolder[] = "/mnt/mtd/osd/logo";

// The parameter file holds the web account's hash: owner only.
const mode_t kParamFileMode = 0600;
// Mode of the customer and upgrade files.
const mode_t kPlainFileMode = 0644;

// Reported as the software version on every build of the defaults and on every basic-info request.
const char kSoftVersion[] = "2025-08-01 15:07:41";
// Shown and written when the upgrade file is missing or damaged.
const char kDefaultHwVersion[] = "VDK5460_V4_0 2022_06_29";
// Used when the customer file is missing, has no root, or no customer is known yet.
const char kDefaultCustomer[] = "VELNA";

// The chip's temperature sensor: a write to the control register starts it,
// the data register then holds the reading in its low 10 bits.
const HI_U32 kTempCtrlReg = 0x120E0110;
// Written once, by the constructor.
const HI_U32 kTempCtrlStart = 0x60FF0000;
const HI_U32 kTempDataReg = 0x120E0118;

// Range check for every channel index taken from a message or a caller.
bool IsChannel(s32 channel)
{
    return channel >= 0 && channel < ORV_CHANNEL_COUNT;
}

// The context's device ID is 34 characters and a NUL at most; read it bounded.
std::string DeviceId(LPST_APP_CONTEXT_T context)
{
    return std::string(context->deviceId, strnlen(context->deviceId, sizeof(context->deviceId)));
}

// "a, b, c": the things a log line lists.
std::string Listed(const std::vector<std::string>& things)
{
    // {"the settings", "the banners"} gives "the settings, the banners"; an empty list gives "".
    std::string text;
    for (const std::string& thing : things) {
        text += (text.empty() ? "" : ", ") + thing;
    }
    return text;
}

const ST_CUSTOMER_INFO_T* FindBuiltInCustomer(const char* code)
{
    // The firmware's table ends with a row whose LANGUAGE is ORV_CUSTOMER_TABLE_END; a code
    // matching no row gives nullptr.
    for (const ST_CUSTOMER_INFO_T* row = g_CustomerTable; row->LANGUAGE != ORV_CUSTOMER_TABLE_END; ++row) {
        if (strcmp(row->CUST, code) == 0) {
            return row;
        }
    }
    return nullptr;
}

void AppendCustomer(CXmlDocument& doc, const ST_CUSTOMER_INFO_T& row)
{
    // The row's fields become attributes of the new element.
    doc.AppendElement("CUSTOMER");
    g_WriteParamAttributes(doc, g_CustomerInfoRecord, &row, 0);
}

// The messages that write a file answer, when the sender gives a place in
// the argument slot, whether the file now holds what was asked.
void AnswerSave(int* arg, int result)
{
    // Any nonzero result is reported as -1; a sender that passes no slot gets no answer.
    if (arg != nullptr) {
        *arg = result == 0 ? 0 : -1;
    }
}

void PrintBannerRule(const char* before, const char* after)
{
    // 80 '#' characters and the terminating NUL.
    char rule[81];
    memset(rule, '#', 80);
    rule[80] = '\0';
    printf("%s%s%s\n", before, rule, after);
    fflush(stdout);
}

}  // namespace

// Read once at static initialisation; SetFactoryAccount replaces them, and each build of the
// defaults hashes whatever they are then.
std::string COrvparam::s_factoryUser = g_GetFactoryUser();
std::string COrvparam::s_factoryPassword = g_GetFactoryPassword();

// The block is zeroed, then loaded, before the tick is armed, so no tick sees a half-built block.
COrvparam::COrvparam(LPST_APP_CONTEXT_T context)
    : COrvbase(context),
      m_tickCount(0),
      m_pendingSaves(0),
      m_retryTick(0),
      m_retryTicks(kSaveRetryFirstTicks),
      m_pendingCmpMode(1),
      m_customerLanguageOwed(false),
      m_paramUnread(false)
{
    memset(&m_param, 0, sizeof(m_param));
    memset(m_pendingHwVersion, 0, sizeof(m_pendingHwVersion));
    ORV_LOGD("Create COrvparam class!");
    // Fills m_param and context->language; on failure the defaults stand in.
    LoadParam();
    if (SAMPLE_COMM_SYS_WriteReg(kTempCtrlReg, kTempCtrlStart) != HI_SUCCESS) {
        ORV_LOGE("temperature sensor start failed");
    }
    // First tick in one second; each tick rearms itself at its end.
    StartDelayTask(1, 0);
}

COrvparam::~COrvparam()
{
    // The tick is stopped first so that none runs alongside or after the last save.
    StopDelayTask();
    // The run-time counter is only written with the block; a clean stop
    // writes it so the time since the last save is not lost.
    SaveParam();
    ORV_LOGD("Destroy COrvparam class!");
}

void COrvparam::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    // Outside the lock: ReadTemperature takes the block mutex itself.
    ReadTemperature();
    bool save = false;
    u32 tick = 0;
    {
        CLockGuard lock(&mutex);
        m_param.basic.RUNTIME += 1;
        m_tickCount += 1;
        tick = m_tickCount;
        // Every kAutoSaveTicks-th tick saves the whole block. The save runs after the block mutex
        // is released because SaveParam takes m_fileMutex first, and that order must be kept.
        save = m_tickCount % kAutoSaveTicks == 0;
    }
    if (save) {
        SaveParam();
    }
    // Given the tick number read under the lock, so the retry schedule follows the same count as
    // NoteSave.
    RetrySaves(tick);
    StartDelayTask(1, 0);
}

// Shared check for messages addressed to a channel: logs and refuses a missing argument or an
// index outside the channel range.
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
    // Ids that need a payload are dropped here when it is null, so the cases below may use data
    // without checking it. The method answers 0 whatever happens.
    if (data == nullptr && CarriesData(id)) {
        ORV_LOGE("message %d without data ignored", id);
        return 0;
    }
    switch (id) {
    case ORV_MSG_SAVE_PARAM:
        if (data != nullptr) {
            // With a change list, the file is written with the changes applied to a copy; m_param
            // is left as it is and the sender applies them afterwards.
            AnswerSave(arg, SaveChanges(*static_cast<const ST_PARAM_CHANGES_T*>(data)));
        } else {
            AnswerSave(arg, SaveParam());
        }
        break;
    case ORV_MSG_SET_DEFAULT:
        AnswerSave(arg, SetDefault());
        break;
    case ORV_MSG_SET_CUSTOMER:
        AnswerSave(arg, SetCustomer(static_cast<const char*>(data)));
        break;
    case ORV_MSG_SET_DEVICE_NAME:
    case ORV_MSG_SET_PROGRAM_PARAM:
    case ORV_MSG_SET_NET_PARAM:
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM:
    case ORV_MSG_SET_STREAM_PROTOCOL:
    case ORV_MSG_SET_VENC_PARAM:
        // Setters without a channel skip the argument check and pass -1; ApplySet changes the live
        // block under the block mutex.
        if (!TakesChannel(id) || IsChannelArg(id, arg)) {
            CLockGuard lock(&mutex);
            ApplySet(m_param, id, data, TakesChannel(id) ? *arg : -1);
        }
        break;
    case ORV_MSG_GET_PROGRAM_PARAM:
        if (IsChannelArg(id, arg)) {
            CopyOut(data, m_param.program[*arg]);
        }
        break;
    case ORV_MSG_GET_BASIC_INFO:
        GetBasicInfo(static_cast<LPST_BASIC_INFO_T>(data));
        break;
    case ORV_MSG_GET_NET_PARAM:
        CopyOut(data, m_param.net);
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
    // kBuildTime is copied raw into the sender's s32.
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
        // The argument slot is reinterpreted as the code's text.
        GetCustomerInfo(reinterpret_cast<const char*>(arg), static_cast<LPST_CUSTOMER_INFO_T>(data));
        break;
    case ORV_MSG_SET_LANGUAGE: {
        // a language set wins over the one a kept customer choice would bring
        std::lock_guard<std::recursive_mutex> files(m_fileMutex);
        m_customerLanguageOwed = false;
        CLockGuard lock(&mutex);
        // The context keeps the language too; SnapshotToSave copies it back into the block, so the
        // context's value is the one saved.
        memcpy(&m_param.basic.LANGUAGE, data, sizeof(m_param.basic.LANGUAGE));
        context->language = m_param.basic.LANGUAGE;
        break;
    }
    case ORV_MSG_RESET_RUNTIME: {
        CLockGuard lock(&mutex);
        // The next tick counts from 1.
        m_param.basic.RUNTIME = 0;
        break;
    }
    case ORV_MSG_SET_ACCOUNT:
        // The account is taken only after a clear password has been replaced by its hash.
        SetAccount(static_cast<const ST_WEB_ACCOUNT_T*>(data));
        break;
    case ORV_MSG_GET_ACCOUNT:
        CopyOut(data, m_param.account);
        break;
    case ORV_MSG_SAVE_HW_VERSION:
        // The version is written to the upgrade file first and taken only if that write succeeds.
        AnswerSave(arg, ChangeHwVersion(static_cast<const char*>(data)));
        break;
    case ORV_MSG_GET_STREAM_PROTOCOL:
        CopyOut(data, m_param.streamProtocol);
        break;
    case ORV_MSG_GET_SRT_COUNT: {
        s32 count = 0;
        {
            CLockGuard lock(&mutex);
            // Counts the channels streaming SRT: both channels on SRT give 2, neither gives 0.
            for (const ST_PROGRAM_PARAM_T& program : m_param.program) {
                count += program.PROTOCOL == ORV_PROTOCOL_SRT ? 1 : 0;
            }
        }
        memcpy(data, &count, sizeof(count));
        break;
    }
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
    // Decides which ids must bring a payload. SAVE_PARAM's change list is optional, so it is
    // listed as carrying none; unknown ids also give false and fall through to the switch's
    // default.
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

// Only the setters that index a per-channel record; the channel getters check their argument
// themselves through IsChannelArg.
bool COrvparam::TakesChannel(int id)
{
    switch (id) {
    case ORV_MSG_SET_PROGRAM_PARAM:
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM:
    case ORV_MSG_SET_VENC_PARAM:
        return true;
    default:
        return false;
    }
}

// Applies one setting to a given block: the live m_param (the caller holds the block mutex) or
// SaveChanges' snapshot. Returns false for null data, an out-of-range channel, or an id that is no
// setting, leaving the block unchanged in each case.
bool COrvparam::ApplySet(ST_WORK_PARAM_T& block, int id, const void* data, int channel)
{
    if (data == nullptr || (TakesChannel(id) && !IsChannel(channel))) {
        return false;
    }
    switch (id) {
    case ORV_MSG_SET_DEVICE_NAME:
        g_CopyText(block.basic.NAME, static_cast<const char*>(data));
        return true;
    case ORV_MSG_SET_LANGUAGE:
        memcpy(&block.basic.LANGUAGE, data, sizeof(block.basic.LANGUAGE));
        return true;
    case ORV_MSG_SET_PROGRAM_PARAM:
        memcpy(&block.program[channel], data, sizeof(block.program[channel]));
        g_TerminateParamTexts(g_ProgramParamRecord, &block.program[channel]);
        return true;
    case ORV_MSG_SET_VENC_PARAM:
        // Only the rate-control part is replaced; the rest of the program record stays.
        memcpy(&block.program[channel].RC, data, sizeof(block.program[channel].RC));
        return true;
    case ORV_MSG_SET_NET_PARAM:
        memcpy(&block.net, data, sizeof(block.net));
        g_TerminateParamTexts(g_NetParamRecord, &block.net);
        return true;
    case ORV_MSG_SET_OSD_MSG_PARAM:
    case ORV_MSG_SET_OSD_LOGO_PARAM: {
        // The id picks the banner (msg) or the logo record of the channel.
        ST_OSD_PARAM_T& osd = id == ORV_MSG_SET_OSD_MSG_PARAM ? block.osd[channel].msg : block.osd[channel].logo;
        memcpy(&osd, data, sizeof(osd));
        g_TerminateParamTexts(g_OsdParamRecord, &osd);
        return true;
    }
    case ORV_MSG_SET_STREAM_PROTOCOL:
        memcpy(&block.streamProtocol, data, sizeof(block.streamProtocol));
        return true;
    default:
        return false;
    }
}

// Copies sizeof(T) bytes under the block mutex; the sender's buffer must be at least that large.
template <typename T>
void COrvparam::CopyOut(void* data, const T& field)
{
    CLockGuard lock(&mutex);
    memcpy(data, &field, sizeof(T));
}

template <typename T>
void COrvparam::CopyIn(T& field, const void* data)
{
    CLockGuard lock(&mutex);
    memcpy(&field, data, sizeof(T));
}

// Versions are read before the block mutex is taken because LoadHwVersion takes m_fileMutex, which
// must come first.
void COrvparam::GetBasicInfo(LPST_BASIC_INFO_T basic)
{
    // The hardware version is read from its file every time, so a new one
    // shows at once.
    char hardVersion[sizeof(m_param.basic.HARDVERSION)] = {0};
    char softVersion[sizeof(m_param.basic.SOFTVERSION)] = {0};
    MakeHSVer(hardVersion, softVersion, false);
    CLockGuard lock(&mutex);
    memcpy(m_param.basic.HARDVERSION, hardVersion, sizeof(hardVersion));
    memcpy(m_param.basic.SOFTVERSION, softVersion, sizeof(softVersion));
    *basic = m_param.basic;
}

void COrvparam::SetAccount(const ST_WEB_ACCOUNT_T* in)
{
    // Works on a copy so the caller's record is never altered and the clear text can be wiped
    // here.
    ST_WEB_ACCOUNT_T account;
    memcpy(&account, in, sizeof(account));
    g_TerminateParamTexts(g_WebAccountRecord, &account);
    // A password given in the clear is kept only as its hash.
    if (account.PASSWD[0] != '\0' && !g_IsPasswordHash(account.PASSWD)) {
        char hash[sizeof(account.PASSWD)];
        int rc = g_HashPassword(account.PASSWD, hash, sizeof(hash));
        // The clear text is wiped even when hashing fails; the stored account then stays as it
        // was.
        memset(account.PASSWD, 0, sizeof(account.PASSWD));
        if (rc != 0) {
            ORV_LOGE("web account not changed: password hashing failed");
            return;
        }
        memcpy(account.PASSWD, hash, sizeof(hash));
    }
    CopyIn(m_param.account, &account);
    // Wipes the stack copy that held the hash.
    memset(&account, 0, sizeof(account));
}

// Three outcomes. An unreadable file leaves the defaults in memory and sets m_paramUnread so no
// save overwrites it. A file that is there but does not load is kept as .bad and replaced by the
// defaults. A loaded file overlays the defaults. Only the last returns 0.
int COrvparam::LoadParam()
{
    const std::string path = CBoardRoot::Map(kParamFile);
    CXmlDocument doc;
    const ORV_XML_LOAD loaded = g_LoadXmlFile(doc, path.c_str());
    if (loaded == ORV_XML_UNREADABLE) {
        // The settings are in the file still: the unit runs on the defaults
        // without writing them over it, and the next start reads it again.
        ORV_LOGE("can't read %s: running on the defaults, the file is left as it is", kParamFile);
        {
            std::lock_guard<std::recursive_mutex> files(m_fileMutex);
            m_paramUnread = true;
        }
        InitDefault();
        return -1;
    }
    if (loaded != ORV_XML_LOADED) {
        ORV_LOGE("can't load %s, rebuilding it from the defaults", kParamFile);
        KeepDamagedFile(path);
        RebuildDefaults();
        return -1;
    }

    ST_WORK_PARAM_T block;
    // Defaults first, so any setting the file leaves out keeps its default.
    BuildDefaults(block);
    g_ReadParamFile(doc, &block);

    // Files of older firmware hold the web password in the clear.
    bool migrated = false;
    if (block.account.PASSWD[0] != '\0' && !g_IsPasswordHash(block.account.PASSWD)) {
        char hash[sizeof(block.account.PASSWD)];
        if (g_HashPassword(block.account.PASSWD, hash, sizeof(hash)) != 0) {
            ORV_LOGE("web password hashing failed, stored password cleared");
            // On failure the stored password becomes empty rather than staying in the clear.
            hash[0] = '\0';
        }
        memset(block.account.PASSWD, 0, sizeof(block.account.PASSWD));
        // strlen(hash) + 1 bytes: the hash and its NUL, which fit the zeroed field.
        memcpy(block.account.PASSWD, hash, strlen(hash) + 1);
        migrated = true;
    }
    if (block.net.MAC[0] == '\0') {
        // An empty MAC is filled from the context.
        g_CopyText(block.net.MAC, context->macText);
    }
    {
        CLockGuard lock(&mutex);
        // The whole block is replaced at once, and the context's language follows it.
        m_param = block;
        context->language = m_param.basic.LANGUAGE;
    }
    memset(&block.account, 0, sizeof(block.account));
    if (migrated) {
        ORV_LOGD("web password of %s replaced by its hash", kParamFile);
        // The migrated block is written at once so the clear text leaves the flash.
        SaveParam();
    }
    return 0;
}

// A file that is there but can't be read is kept beside the new one, so that
// the settings a reset is about to replace can still be looked at or restored.
// Only the last damaged file is kept.
bool COrvparam::KeepDamagedFile(const std::string& path)
{
    std::error_code error;
    // False when there is nothing to keep or its existence cannot be checked.
    if (!std::filesystem::exists(path, error)) {
        return false;
    }
    const std::string kept = path + kDamagedSuffix;
    // Renaming onto the existing .bad file replaces it.
    std::filesystem::rename(path, kept, error);
    if (error) {
        ORV_LOGE("can't keep damaged %s as %s%s: %s", kParamFile, kParamFile, kDamagedSuffix, error.message().c_str());
        return false;
    }
    ORV_LOGE("damaged %s kept as %s%s", kParamFile, kParamFile, kDamagedSuffix);
    return true;
}

// Serialises a whole block and writes it with owner-only mode; its callers hold m_fileMutex.
int COrvparam::WriteParamFile(const ST_WORK_PARAM_T& block)
{
    CXmlDocument doc;
    g_WriteParamFile(block, doc);
    return g_SaveXmlFile(doc, CBoardRoot::Map(kParamFile).c_str(), kParamFileMode);
}

// Refuses while an unread file stands. The context's language is copied into m_param first so that
// the live block and the snapshot agree.
bool COrvparam::SnapshotToSave(ST_WORK_PARAM_T* snapshot)
{
    if (m_paramUnread) {
        ORV_LOGE("%s could not be read at start: not saved over", kParamFile);
        return false;
    }
    CLockGuard lock(&mutex);
    m_param.basic.LANGUAGE = context->language;
    *snapshot = m_param;
    return true;
}

// The snapshot is taken under the block mutex and written outside it, so readers are not held
// during the flash write; m_fileMutex keeps writers apart. NoteSave schedules a retry when the
// write fails.
int COrvparam::SaveParam()
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    ST_WORK_PARAM_T snapshot;
    if (!SnapshotToSave(&snapshot)) {
        return -1;
    }
    const int result = WriteParamFile(snapshot);
    memset(&snapshot.account, 0, sizeof(snapshot.account));
    NoteSave(kSaveParamFile, result);
    return result;
}

int COrvparam::SaveChanges(const ST_PARAM_CHANGES_T& changes)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    ST_WORK_PARAM_T snapshot;
    if (!SnapshotToSave(&snapshot)) {
        return -1;
    }
    // A count above ORV_PARAM_CHANGES_MAX fails before anything is applied; the loop stops at the
    // first change that is no setting, and nothing is written unless all of them apply.
    int result = changes.count <= ORV_PARAM_CHANGES_MAX ? 0 : -1;
    for (u32 i = 0; result == 0 && i < changes.count; ++i) {
        const ST_PARAM_CHANGE_T& change = changes.change[i];
        if (!ApplySet(snapshot, change.id, change.data, change.channel)) {
            ORV_LOGE("message %d for channel %d is no setting to save", change.id, change.channel);
            result = -1;
        }
    }
    if (result == 0) {
        result = WriteParamFile(snapshot);
    }
    memset(&snapshot.account, 0, sizeof(snapshot.account));
    if (result != 0) {
        // the sender takes the change back: there is nothing to keep
        ORV_LOGE("%s not saved: the change is not taken", kParamFile);
        return result;
    }
    // the file holds the block as it is, and the changes the sender now sends
    NoteSave(kSaveParamFile, 0);
    return 0;
}

// One bit per file in m_pendingSaves and a single m_retryTick for all of them, so the latest
// failure reschedules every pending file. Success clears the file's bit and, once none are
// pending, resets the delay. Each failure doubles the delay up to kSaveRetryMostTicks: first,
// 2×first, 4×first, and so on, until the cap.
void COrvparam::NoteSave(u32 file, int result)
{
    // The name is used only in log lines.
    const char* name = file == kSaveParamFile ? kParamFile : (file == kSaveCustomFile ? kCustomFile : kUpgradeFile);
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    if (result == 0) {
        if ((m_pendingSaves & file) != 0) {
            m_pendingSaves &= ~file;
            ORV_LOGD("%s saved after all", name);
        }
        if (m_pendingSaves == 0) {
            m_retryTicks = kSaveRetryFirstTicks;
        }
        return;
    }
    u32 tick = 0;
    {
        CLockGuard lock(&mutex);
        tick = m_tickCount;
    }
    if ((m_pendingSaves & file) == 0) {
        // Logged only on the first failure of a file, not on each retry.
        ORV_LOGE("%s not saved: kept, saved again in %u s", name, m_retryTicks);
    }
    m_pendingSaves |= file;
    m_retryTick = tick + m_retryTicks;
    m_retryTicks = m_retryTicks * 2 < kSaveRetryMostTicks ? m_retryTicks * 2 : kSaveRetryMostTicks;
}

// Runs every tick but does nothing until the tick reaches m_retryTick. Each pending file is
// retried by its own writer, which calls NoteSave again and so clears the bit or pushes the next
// attempt further out.
void COrvparam::RetrySaves(u32 tick)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    if (m_pendingSaves == 0 || tick < m_retryTick) {
        return;
    }
    if ((m_pendingSaves & kSaveParamFile) != 0) {
        SaveParam();
    }
    if ((m_pendingSaves & kSaveCustomFile) != 0) {
        // The code is copied out under the block mutex; an empty one falls back to the default
        // customer.
        char cust[sizeof(m_param.basic.CUST)] = {0};
        {
            CLockGuard lock(&mutex);
            memcpy(cust, m_param.basic.CUST, sizeof(cust));
        }
        s32 language = 0;
        bool found = false;
        WriteCustomerChoice(cust[0] != '\0' ? cust : kDefaultCustomer, &language, &found);
        // Only when the file was finally read, it listed the customer, and no language has been
        // set since.
        if (found && m_customerLanguageOwed) {
            // what the choice would have brought had the file been readable
            m_customerLanguageOwed = false;
            CLockGuard lock(&mutex);
            m_param.basic.LANGUAGE = language;
            context->language = language;
        }
    }
    if ((m_pendingSaves & kSaveVersionFile) != 0) {
        // Copied out because a failed retry copies its argument back into m_pendingHwVersion.
        char hardVersion[sizeof(m_pendingHwVersion)];
        memcpy(hardVersion, m_pendingHwVersion, sizeof(hardVersion));
        SaveHwVersion(hardVersion, m_pendingCmpMode);
    }
}

// Builds the defaults, writes them, and only after a successful write puts them in memory and
// removes the overlays. On failure the unread file is put back, and the block, banners and logos
// stay, except what was removed to make room.
int COrvparam::SetDefault()
{
    ORV_LOGD("Resets parameters to default values");
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    ST_WORK_PARAM_T block;
    BuildDefaults(block);
    const std::string path = CBoardRoot::Map(kParamFile);
    // A reset asked for replaces the settings that could not be read at
    // start; they are kept beside the new file, and put back if it fails.
    bool keptUnread = false;
    bool writable = true;
    if (m_paramUnread) {
        std::error_code error;
        keptUnread = KeepDamagedFile(path);
        // Writable only when the unread file was moved aside or is not there, so settings that
        // could not be read are never written over in place.
        writable = keptUnread || !std::filesystem::exists(path, error);
    }
    int result = writable ? WriteParamFile(block) : -1;
    std::vector<std::string> removed;
    std::vector<std::string> kept = {"the settings"};
    // A second attempt happens only when the first write failed and room could be made by removing
    // something.
    if (result != 0 && writable && MakeRoomForDefaults(&removed, &kept)) {
        result = WriteParamFile(block);
    }
    if (result != 0) {
        if (keptUnread) {
            std::error_code error;
            // The unread file returns under its own name, so the next start tries it again.
            std::filesystem::rename(path + kDamagedSuffix, path, error);
        }
        memset(&block.account, 0, sizeof(block.account));
        if (removed.empty()) {
            ORV_LOGE("%s not saved: the settings, banners and logos stay as they are", kParamFile);
        } else {
            // what went to make room for the reset stays gone
            ORV_LOGE("%s not saved: %s stay as they are; removed to make room: %s", kParamFile, Listed(kept).c_str(),
                     Listed(removed).c_str());
        }
        return -1;
    }
    // Saves are allowed again from here on.
    m_paramUnread = false;
    // the defaults bring the customer's own language
    m_customerLanguageOwed = false;
    {
        CLockGuard lock(&mutex);
        m_param = block;
        context->language = m_param.basic.LANGUAGE;
    }
    memset(&block.account, 0, sizeof(block.account));
    NoteSave(kSaveParamFile, 0);
    // Runs only after a successful write.
    RemoveOverlayFolders();
    return 0;
}

// Used when the file loaded but was not usable; m_paramUnread is still false at that point, so the
// save goes through.
void COrvparam::RebuildDefaults()
{
    ORV_LOGD("Resets parameters to default values");
    InitDefault();
    SaveParam();
    RemoveOverlayFolders();
}

// A partition left without the room a save needs (by a firmware that let
// the log or the pictures take it) must not keep the unit from its factory
// settings: what the reset removes anyway, the banners and the logos, goes
// first, with the log's older files. True when something was removed; a
// save that failed for another reason (the file-size limit) removes nothing.
bool COrvparam::MakeRoomForDefaults(std::vector<std::string>* removed, std::vector<std::string>* kept)
{
    ST_FLASH_ROOM_T room;
    // When the room cannot be measured or there is enough, nothing is removed and false is
    // returned.
    if (g_FlashRoom(&room) != 0 || room.free >= room.settings) {
        return false;
    }
    ORV_LOGE("no room on the flash for the defaults (%llu bytes free): banners, logos and older log files go",
             static_cast<unsigned long long>(room.free));
    // True below only when something was added to the list.
    const size_t before = removed->size();
    RemoveOverlayFolders(removed, kept);
    if (zlog_drop_copies() > 0) {
        removed->push_back("the log's older copies");
    }
    return removed->size() > before;
}

// The rendered banners and the uploaded logos go with the settings.
void COrvparam::RemoveOverlayFolders(std::vector<std::string>* removed, std::vector<std::string>* kept)
{
    static const struct {
        const char* folder;
        const char* what;
    } kOverlays[] = {{kMsgFolder, "the banners"}, {kLogoFolder, "the logos"}};
    for (const auto& overlay : kOverlays) {
        std::error_code error;
        // remove_all reports 0 for a folder that is not there, and such a folder is not listed as
        // removed.
        const std::uintmax_t count = std::filesystem::remove_all(CBoardRoot::Map(overlay.folder), error);
        if (error) {
            ORV_LOGE("remove %s failed: %s", overlay.folder, error.message().c_str());
            if (kept != nullptr) {
                kept->push_back(overlay.what);
            }
            continue;
        }
        ORV_LOGD("removed %s", overlay.folder);
        if (removed != nullptr && count > 0) {
            removed->push_back(overlay.what);
        }
    }
}

// Puts the defaults in memory only; nothing is written. Always returns 0.
int COrvparam::InitDefault()
{
    ST_WORK_PARAM_T block;
    BuildDefaults(block);
    CLockGuard lock(&mutex);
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
    // The code comes from the customer file, or from memory while that file cannot be read or a
    // save of it is pending.
    char cust[sizeof(block.basic.CUST)] = {0};
    ReadCustomerCode(cust, sizeof(cust));
    ST_CUSTOMER_INFO_T entry;
    memset(&entry, 0, sizeof(entry));
    // The firmware's table is searched before the customer file.
    GetCustomerInfo(cust, &entry);
    if (entry.CUST[0] == '\0') {
        // A customer that neither the firmware nor the customer file knows
        // gets the first customer's names rather than empty ones.
        ORV_LOGE("customer %s unknown, defaults of %s used", cust, kDefaultCustomer);
        entry = g_CustomerTable[0];
    }
    g_ParamDefaults(entry, &block);

    // What the unit itself decides.
    ST_BASIC_INFO_T& basic = block.basic;
    // CUST keeps the code as read even when the first row's names stood in.
    memcpy(basic.CUST, cust, sizeof(cust));
    // Passing true prints the version banner every time the defaults are built.
    MakeHSVer(basic.HARDVERSION, basic.SOFTVERSION, true);
    g_CopyText(basic.ID, DeviceId(context).c_str());

    g_CopyText(block.account.USER, s_factoryUser.c_str());
    // With no factory user or password, no hash is written and PASSWD stays as g_ParamDefaults
    // left it.
    if (s_factoryUser.empty() || s_factoryPassword.empty()) {
        ORV_LOGE("the build sets no factory web account");
    } else if (g_HashPassword(s_factoryPassword.c_str(), block.account.PASSWD, sizeof(block.account.PASSWD)) != 0) {
        ORV_LOGE("factory web password hashing failed");
    }
}

// Refreshes only CUST from the customer file; the rest of the block is left as it is.
int COrvparam::LoadCustom()
{
    char cust[sizeof(m_param.basic.CUST)] = {0};
    ReadCustomerCode(cust, sizeof(cust));
    CLockGuard lock(&mutex);
    memcpy(m_param.basic.CUST, cust, sizeof(cust));
    return 0;
}

// A pending customer save or an unreadable file gives the code held in memory (-1 when
// unreadable). A missing file, or one without its root, gives the default code and a rebuilt file.
// Otherwise the root's CUST is returned and the two fixed customers are added when they are
// missing.
int COrvparam::ReadCustomerCode(char* cust, size_t size)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    if ((m_pendingSaves & kSaveCustomFile) != 0) {
        // the file does not name the current customer yet
        CLockGuard lock(&mutex);
        g_CopyText(cust, size, m_param.basic.CUST);
        return 0;
    }
    const std::string path = CBoardRoot::Map(kCustomFile);
    CXmlDocument doc;
    const ORV_XML_LOAD loaded = g_LoadXmlFile(doc, path.c_str());
    if (loaded == ORV_XML_UNREADABLE) {
        // the file keeps its list; the customer is the one known so far
        {
            CLockGuard lock(&mutex);
            g_CopyText(cust, size, m_param.basic.CUST[0] != '\0' ? m_param.basic.CUST : kDefaultCustomer);
        }
        ORV_LOGE("can't read %s: customer %s kept", kCustomFile, cust);
        return -1;
    }
    if (loaded != ORV_XML_LOADED || !doc.NextElement("CUSTOMERS")) {
        ORV_LOGD("can't find %s, set custom VELNA\n", kCustomFile);
        g_CopyText(cust, size, kDefaultCustomer);
        s32 language = 0;
        bool found = false;
        WriteCustomerChoice(kDefaultCustomer, &language, &found);
        return 0;
    }
    // The attribute of the CUSTOMERS root.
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
        // A fixed code that appears more than once still counts as present.
        for (size_t i = 0; i < 2; ++i) {
            present[i] = present[i] || code == kFixed[i];
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        const ST_CUSTOMER_INFO_T* row = FindBuiltInCustomer(kFixed[i]);
        // A fixed code is added only if the firmware's table knows it.
        if (!present[i] && row != nullptr) {
            AppendCustomer(doc, *row);
        }
    }
    doc.LeaveElement();
    // The file is written back on every read, even when nothing was added, and the result goes to
    // the retry schedule.
    NoteSave(kSaveCustomFile, g_SaveXmlFile(doc, path.c_str(), kPlainFileMode));
    return 0;
}

// The code goes into memory first, so a retried customer save writes the new choice.
int COrvparam::SetCustomer(const char* code)
{
    if (code == nullptr) {
        return -1;
    }
    char cust[sizeof(m_param.basic.CUST)] = {0};
    g_CopyText(cust, code);
    {
        CLockGuard lock(&mutex);
        memcpy(m_param.basic.CUST, cust, sizeof(cust));
    }
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    s32 language = 0;
    bool found = false;
    const int result = WriteCustomerChoice(cust, &language, &found);
    // a file that could not be read may list the customer: the kept save
    // brings its language when it finds the entry
    m_customerLanguageOwed = !found && result != 0;
    if (found) {
        CLockGuard lock(&mutex);
        m_param.basic.LANGUAGE = language;
        context->language = language;
    }
    return result;
}

// *found and *language are set only when a file that loaded lists the code; a rebuilt file leaves
// *found false.
int COrvparam::WriteCustomerChoice(const char* code, s32* language, bool* found)
{
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    const std::string path = CBoardRoot::Map(kCustomFile);
    CXmlDocument doc;
    *found = false;
    const ORV_XML_LOAD loaded = g_LoadXmlFile(doc, path.c_str());
    if (loaded == ORV_XML_UNREADABLE) {
        // the list it holds is not rebuilt from the firmware's: the choice
        // is kept and written once the file can be read
        ORV_LOGE("can't read %s: customer %s not written yet", kCustomFile, code);
        NoteSave(kSaveCustomFile, -1);
        return -1;
    }
    if (loaded == ORV_XML_LOADED && doc.NextElement("CUSTOMERS")) {
        // The choice is recorded on the root even when no entry matches it.
        doc.SetAttribute(doc.GetCurrentPosition(), "CUST", code);
        doc.EnterElement();
        while (doc.NextElement("CUSTOMER")) {
            if (doc.GetAttribute(doc.GetCurrentPosition(), "CUST") == code) {
                *language = g_ReadParamInt(doc, "LANGUAGE");
                *found = true;
                break;
            }
        }
        doc.LeaveElement();
    } else {
        // Missing, damaged or without its root: rebuilt from the firmware's
        // own list.
        CreateCustomerFile(doc, code);
    }
    const int result = g_SaveXmlFile(doc, path.c_str(), kPlainFileMode);
    NoteSave(kSaveCustomFile, result);
    return result;
}

// Clears the document and builds a root carrying the device ID as SERIALNUMBER and the chosen
// code, with one child per row of the firmware's table.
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

// The firmware's table wins over the file. The file is loaded directly, without the unreadable
// case, and on -1 info is left as it was.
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
        // A customer entry has no defaults: what its element leaves out is
        // empty, not what the caller's record held before.
        g_SetParamDefaults(g_CustomerInfoRecord, info, 0);
        g_ReadParamAttributes(doc, g_CustomerInfoRecord, info, 0);
        return 0;
    }
    return -1;
}

// Gives -1 only for a null buffer; the software version is the constant and the hardware version
// comes from LoadHwVersion, whose failures are not passed on.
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

// A pending save gives the version that is waiting. An unreadable file gives the version held in
// memory, or the default, and -1. A missing or damaged file gets the default written with CMPMODE
// 1. A loaded file without HVER leaves the caller's buffer as it was.
int COrvparam::LoadHwVersion(char* hardVersion)
{
    if (hardVersion == nullptr) {
        return -1;
    }
    const size_t size = sizeof(m_param.basic.HARDVERSION);
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    if ((m_pendingSaves & kSaveVersionFile) != 0) {
        // the file does not hold the current version yet
        g_CopyText(hardVersion, size, m_pendingHwVersion);
        return 0;
    }
    CXmlDocument doc;
    const ORV_XML_LOAD loaded = g_LoadXmlFile(doc, CBoardRoot::Map(kUpgradeFile).c_str());
    if (loaded == ORV_XML_UNREADABLE) {
        // the file keeps the board's version: the one known so far is shown
        {
            CLockGuard lock(&mutex);
            g_CopyText(hardVersion, size,
                       m_param.basic.HARDVERSION[0] != '\0' ? m_param.basic.HARDVERSION : kDefaultHwVersion);
        }
        ORV_LOGE("can't read %s: hardware version %s kept", kUpgradeFile, hardVersion);
        return -1;
    }
    if (loaded == ORV_XML_LOADED) {
        if (doc.NextElement("UPGRADE") && doc.EnterElement()) {
            while (doc.NextElement(nullptr)) {
                if (doc.GetCurrentName() == "HVER") {
                    // Each HVER overwrites the last, so the final one in the file counts.
                    memset(hardVersion, 0, size);
                    g_CopyText(hardVersion, size, doc.GetAttribute(doc.GetCurrentPosition(), "SILK").c_str());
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

// Rewrites the whole file; the version is cut to the size of HARDVERSION.
int COrvparam::WriteHwVersion(const char* hardVersion, int cmpMode)
{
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

// On failure the text and mode are kept for RetrySaves; success clears the version file's pending
// bit.
int COrvparam::SaveHwVersion(const char* hardVersion, int cmpMode)
{
    if (hardVersion == nullptr) {
        return -1;
    }
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    const int result = WriteHwVersion(hardVersion, cmpMode);
    if (result != 0) {
        g_CopyText(m_pendingHwVersion, hardVersion);
        m_pendingCmpMode = cmpMode;
    }
    NoteSave(kSaveVersionFile, result);
    return result;
}

// Nothing is kept for retry when the write fails, and the version in memory stays. Success clears
// any pending save so an older version cannot be written over this one.
int COrvparam::ChangeHwVersion(const char* hardVersion)
{
    char text[sizeof(m_param.basic.HARDVERSION)] = {0};
    g_CopyText(text, hardVersion);
    std::lock_guard<std::recursive_mutex> files(m_fileMutex);
    if (WriteHwVersion(text, 1) != 0) {
        ORV_LOGE("%s not saved: hardware version %s not taken", kUpgradeFile, text);
        return -1;
    }
    // the file now holds the version shown, whatever was kept before
    NoteSave(kSaveVersionFile, 0);
    CopyIn(m_param.basic.HARDVERSION, text);
    return 0;
}

void COrvparam::SetCpuLoad(double load)
{
    CLockGuard lock(&mutex);
    m_param.basic.CPU = load;
}

void COrvparam::GetNetParam(LPST_NET_PARAM_T net)
{
    if (net == nullptr) {
        return;
    }
    CLockGuard lock(&mutex);
    *net = m_param.net;
}

bool COrvparam::IsOsdMessageChanged(int channel)
{
    if (!IsChannel(channel)) {
        return false;
    }
    CLockGuard lock(&mutex);
    return m_param.osd[channel].msg.changed != 0;
}

// The copy and the clearing of changed happen under one lock, so a record set after the take is
// seen by the next check instead of being cleared unseen.
int COrvparam::TakeOsdMessage(int channel, LPST_OSD_PARAM_T msg)
{
    if (!IsChannel(channel) || msg == nullptr) {
        return -1;
    }
    CLockGuard lock(&mutex);
    *msg = m_param.osd[channel].msg;
    m_param.osd[channel].msg.changed = 0;
    return 0;
}

void COrvparam::GetWorkParam(LPST_WORK_PARAM_T param)
{
    if (param == nullptr) {
        return;
    }
    CLockGuard lock(&mutex);
    *param = m_param;
}

// Valid codes 125 to 931 map linearly onto -40 to 125 °C: code 528 gives (528 - 125) / 806 × 165 -
// 40 = 42.5. A code outside that range gives -1, and TEMP keeps its last value.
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
    CLockGuard lock(&mutex);
    m_param.basic.TEMP = celsius;
}

// Null puts back the build's own values; the change shows at the next build of the defaults.
void COrvparam::SetFactoryAccount(const char* user, const char* password)
{
    s_factoryUser = user != nullptr ? user : g_GetFactoryUser();
    s_factoryPassword = password != nullptr ? password : g_GetFactoryPassword();
}
