#ifndef CORE_ORVKV2_H
#define CORE_ORVKV2_H

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "orvbase.h"
#include "orvparamdef.h"

class COrvparam;
class COrvrtcctrl;
class COrvnetworktool;
class COrvupgrade;
class COrvwatchdog;

// One reading of the first line of /proc/stat.
typedef struct ST_CPU_STAT {
    char name[20];
    u32 user;
    u32 nice;
    u32 system;
    u32 idle;
    u32 iowait;
    u32 irq;
    u32 softirq;
} ST_CPU_STAT_T, *LPST_CPU_STAT_T;

// The board supervisor: owns the board-level modules (parameter store,
// watchdog, upgrade, clock, network) and routes their bus messages, follows
// the two HDMI receivers and the reset key on a 1.1-second tick, measures the
// CPU load, keeps the status texts for the web interface and runs the thread
// that renders changed banner texts into pictures.
class COrv_kv2 : public COrvbase
{
public:
    static const size_t kStatusTextLimit = 64;  // queued texts; the oldest goes first
    static const size_t kPopTextSize = 64;      // the web handler's buffer
    static const s32 kResetKeyTicks = 10;       // consecutive pressed ticks for a factory reset

    explicit COrv_kv2(LPST_APP_CONTEXT_T context);
    ~COrv_kv2() override;

    void DelayTaskFunc(int fd, short events) override;
    int OnMessage(int id, void* data, int* arg) override;

    void CheckVideoStatus();
    int TwGetVideoCfg(int channel, LPST_INPUT_STATUS_T status);
    void CheckResetKey();
    int ReadCpuStat(LPST_CPU_STAT_T snapshot);
    static double ComputeCpuLoad(const ST_CPU_STAT_T& older, const ST_CPU_STAT_T& newer);
    void C2PThread();
    void RenderChangedMessages();
    void RenderBanner(int folder, const ST_OSD_PARAM_T& record);

    // The receiver's 12-byte status record as the input status.
    static void DecodeVideoRecord(const u8 record[12], LPST_INPUT_STATUS_T status);
    // True for the ids the router hands to the parameter store.
    static bool IsParamMessage(int id);

    COrvparam* Param() { return param; }
    COrvwatchdog* Watchdog() { return watchdog; }
    COrvnetworktool* Network() { return network; }
    COrvupgrade* Upgrade() { return upgrade; }
    size_t StatusTextCount();
    // Where the CPU readings come from (tests point it elsewhere).
    void SetCpuStatPath(const std::string& path) { cpuStatPath = path; }

private:
    void PushStatusText(const char* text);
    void PopStatusText(char* out);
    void LockC2P();
    s32 MessageAttribute(int channel);

    COrvparam* param;
    COrvrtcctrl* rtc;
    COrvnetworktool* network;
    COrvupgrade* upgrade;
    COrvwatchdog* watchdog;

    int resetKeyFd;
    s32 resetKeyCount;
    int videoFd[ORV_CHANNEL_COUNT];
    ST_INPUT_STATUS_T lastStatus[ORV_CHANNEL_COUNT];

    // Serialises the banner records between the C2P thread and the writers
    // of bus ids 14 and 15; taken before the parameter store's own mutex.
    pthread_mutex_t c2pMutex;

    ST_CPU_STAT_T cpuStat[2];
    bool cpuStatValid[2];
    std::string cpuStatPath;

    std::mutex statusTextLock;
    std::deque<ST_STATUS_TEXT_T> statusTexts;

    u32 tickCount;
    s32 c2pChangeCount;
    std::atomic<bool> c2pStop;
    std::thread c2pThread;
};

#endif
