#ifndef CORE_ORVPARAM_H
#define CORE_ORVPARAM_H

#include <mutex>
#include <string>
#include <vector>

#include "orvbase.h"
#include "orvparamdef.h"

class CXmlDocument;

// The parameter store: owns the parameter block, loads it from
// /mnt/mtd/workparam_base.xml at construction, writes it back on request and
// every twelve hours, keeps the customer file /mnt/mtd/custom1.xml and the
// version file /mnt/mtd/upgrade.xml, and counts run time and reads the chip
// temperature once a second. Created by the board supervisor, which routes
// the parameter messages here.
//
// Locking: the block is guarded by the module mutex. Every copy in or out,
// the tick and the snapshot a save takes happen under it; files are read and
// written outside it (a file lock of their own keeps two writers of the same
// file apart). A caller that also holds the supervisor's C2P mutex takes that
// one first.
class COrvparam : public COrvbase
{
public:
    explicit COrvparam(LPST_APP_CONTEXT_T context);
    ~COrvparam() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    // The saves and the operations that write a file (SetDefault,
    // SetCustomer, SaveHwVersion) return 0 when the file holds what was
    // asked, -1 when it does not. A save of what the store holds that did not
    // reach its file is kept and made again by the tick, after 2 s and then
    // at growing intervals up to a minute, and by the next save of the same
    // file, until it does; meanwhile the store answers from what it kept, not
    // from the file.
    int LoadParam();
    int SaveParam();
    // Writes the block as it will be once the set messages are taken, and
    // takes nothing itself: the sender sends them when this returns 0. On
    // failure nothing changes and nothing is kept to be made again.
    int SaveChanges(const ST_PARAM_CHANGES_T& changes);
    // The factory settings, saved before they are taken: when the file
    // cannot hold them, the unit keeps its settings, banners and logos.
    int SetDefault();
    int InitDefault();

    // Customer and version files.
    int LoadCustom();
    int SetCustomer(const char* code);
    int GetCustomerInfo(const char* code, LPST_CUSTOMER_INFO_T info);
    // Both texts are 64-byte fields.
    int MakeHSVer(char* hardVersion, char* softVersion, bool banner);
    int LoadHwVersion(char* hardVersion);
    int SaveHwVersion(const char* hardVersion, int cmpMode);
    // A new hardware version asked for: taken only once the file holds it.
    int ChangeHwVersion(const char* hardVersion);

    // Locked accessors for the supervisor, which owns the store.
    void SetCpuLoad(double load);
    void GetNetParam(LPST_NET_PARAM_T net);
    // True when the channel's banner record is marked changed.
    bool IsOsdMessageChanged(int channel);
    // Copies the channel's banner record and clears the stored `changed`
    // flag in one step. -1 for a channel other than 0 or 1.
    int TakeOsdMessage(int channel, LPST_OSD_PARAM_T msg);
    // A copy of the whole block (diagnostics and tests).
    void GetWorkParam(LPST_WORK_PARAM_T param);

    // The chip's sensor code to degrees Celsius: the low 10 bits, valid from
    // 125 (-40 degrees) to 931 (125 degrees). -1 outside that range.
    static int ConvertTemperature(u32 regValue, float* celsius);

    // The factory web account defaults to the build settings; tests give
    // their own. NULL restores the build setting.
    static void SetFactoryAccount(const char* user, const char* password);

    static const s32 kBuildTime = 1754032061;
    static const u32 kAutoSaveTicks = 43200;
    static const u32 kSaveRetryFirstTicks = 2;
    static const u32 kSaveRetryMostTicks = 64;

private:
    void BuildDefaults(ST_WORK_PARAM_T& block);
    // Start-up without a usable parameter file: the defaults are taken at
    // once, and saved (kept until saved).
    void RebuildDefaults();
    // Removes the banner and logo folders; what went and what stayed (a
    // folder that could not be removed) are added to the lists, in the
    // log's words, when given.
    void RemoveOverlayFolders(std::vector<std::string>* removed = nullptr, std::vector<std::string>* kept = nullptr);
    bool MakeRoomForDefaults(std::vector<std::string>* removed, std::vector<std::string>* kept);
    bool KeepDamagedFile(const std::string& path);
    // The block as it is to be saved, with the language in force; false
    // when the file could not be read at start, and is not written over.
    // With the file lock held.
    bool SnapshotToSave(ST_WORK_PARAM_T* snapshot);
    // The parameter file of block; 0 when the file holds it. The block's
    // account is wiped from the document's copy only.
    int WriteParamFile(const ST_WORK_PARAM_T& block);
    // A set message's record into block; false for an id that is not one of
    // the block's set messages or a channel other than 0 or 1.
    static bool ApplySet(ST_WORK_PARAM_T& block, int id, const void* data, int channel);
    static bool TakesChannel(int id);
    int ReadCustomerCode(char* cust, size_t size);
    // Writes code as the current customer into the file (creating it when
    // it is absent or damaged); *found, with *language, when the file lists
    // that customer. 0, or -1 when the file could not be read or written.
    int WriteCustomerChoice(const char* code, s32* language, bool* found);
    int WriteHwVersion(const char* hardVersion, int cmpMode);
    // The files whose last save failed (kSave... bits), kept to be saved
    // again.
    enum : u32 {
        kSaveParamFile = 1,
        kSaveCustomFile = 2,
        kSaveVersionFile = 4
    };
    void NoteSave(u32 file, int result);
    void RetrySaves(u32 tick);
    void CreateCustomerFile(CXmlDocument& doc, const char* code);
    bool IsChannelArg(int id, const int* arg);
    static bool CarriesData(int id);
    // Whole-record copies under the module mutex.
    template <typename T>
    void CopyOut(void* data, const T& field);
    template <typename T>
    void CopyIn(T& field, const void* data);
    void GetBasicInfo(LPST_BASIC_INFO_T basic);
    void SetAccount(const ST_WEB_ACCOUNT_T* account);
    void ReadTemperature();

    ST_WORK_PARAM_T m_param;
    u32 m_tickCount;
    // Serialises the writers of the store's files; taken before the module
    // mutex, never while holding it.
    std::recursive_mutex m_fileMutex;
    // Under m_fileMutex: the saves kept to be made again, the tick at which
    // they are, and the interval after that one.
    u32 m_pendingSaves;
    u32 m_retryTick;
    u32 m_retryTicks;
    // The version file's text while its save is kept.
    char m_pendingHwVersion[64];
    int m_pendingCmpMode;
    // A customer was chosen while its file could not be read: its language
    // is taken when the kept save finds its entry, unless a language was set
    // since.
    bool m_customerLanguageOwed;
    // The parameter file was there at start but could not be read: the store
    // runs on the defaults and never writes them over it, unless a reset
    // to the defaults is asked for.
    bool m_paramUnread;

    static std::string s_factoryUser;
    static std::string s_factoryPassword;
};

#endif
