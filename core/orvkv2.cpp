/*
 * Supervises the board. The constructor opens the reset-key device and both HDMI receivers, then
 * creates the watchdog, parameter store, upgrade, clock and network objects, which this module
 * reaches through its own OnMessage. It then starts the network with the stored settings, a
 * banner-rendering thread and a 1.1 s timer. On each tick it polls both inputs and broadcasts any
 * change, watches the reset key, saves the parameters every 120 ticks and works out the CPU load.
 * Status texts wait in a bounded queue until the web side pops them. c2pMutex lets the rendering
 * thread and the OSD set messages take turns on the store's banner records.
 */
#include "orvkv2.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <event2/event.h>

#include "boarddevice.h"
#include "orvC2P.h"
#include "orvmsg.h"
#include "orvnetworktool.h"
#include "orvparam.h"
#include "orvrtcctrl.h"
#include "orvupgrade.h"
#include "orvwatchdog.h"
#include "sdklog.h"

namespace {

// IT6801 driver: the receiver's status record (12 bytes).
const unsigned long kIt6801GetStates = 0x800C5901;
// Reset-key driver: fills an int, 0 while the key is pressed.
const unsigned long kExtIoGetKey = 0x80046501;

const char* const kResetKeyDevice = "/dev/ext_io";

const char* const kResolutionText[] = {"unknow", "480P", "576P", "720P", "1080i", "1080P"};

// Maps a resolution code to its text; any code outside 0..5 gets the first entry.
const char* ResolutionText(s32 resolution)
{
    if (resolution < 0 || resolution > 5) {
        return kResolutionText[0];
    }
    return kResolutionText[resolution];
}

}  // namespace

COrv_kv2::COrv_kv2(LPST_APP_CONTEXT_T ctx)
    : COrvbase(ctx),
      param(nullptr),
      rtc(nullptr),
      network(nullptr),
      upgrade(nullptr),
      watchdog(nullptr),
      resetKeyFd(-1),
      resetKeyCount(0),
      videoFd{-1, -1},
      cpuStatValid{false, false},
      cpuStatPath("/proc/stat"),
      tickCount(0),
      c2pChangeCount(0),
      c2pStop(false)
{
    memset(lastStatus, 0, sizeof(lastStatus));
    memset(cpuStat, 0, sizeof(cpuStat));
    ORV_LOGD("Create COrv_kv2 class!");
    pthread_mutex_init(&c2pMutex, nullptr);

    // A failed open leaves -1 and is only logged, so later ioctls on that device fail and are
    // handled where they are made.
    resetKeyFd = BoardOpen(kResetKeyDevice, O_RDWR);
    if (resetKeyFd < 0) {
        ORV_LOGE("Can't open [ %s ], error = %s", kResetKeyDevice, strerror(errno));
    }
    for (int i = 0; i < ORV_CHANNEL_COUNT; i++) {
        char path[32];
        snprintf(path, sizeof(path), "/dev/it6801_%d", i + 1);
        videoFd[i] = BoardOpen(path, O_RDWR);
        if (videoFd[i] < 0) {
            ORV_LOGE("Can't open [ %s ], error = %s", path, strerror(errno));
        }
    }

    // The watchdog comes first and network last. The destructor releases these objects in the
    // reverse order.
    watchdog = new COrvwatchdog(context);
    param = new COrvparam(context);
    upgrade = new COrvupgrade(context);
    rtc = new COrvrtcctrl(context);
    network = new COrvnetworktool(context);

    ST_NET_PARAM_T net;
    // The network is started from the settings the store just loaded, so the store must exist
    // before this call.
    param->GetNetParam(&net);
    network->StartNetwork(&net);

    // Starts the rendering thread only after the store exists, since the thread reads the store.
    // The first tick follows 1.1 s later.
    c2pThread = std::thread(&COrv_kv2::C2PThread, this);
    StartDelayTask(1, 100000);
}

// The worker threads end and are joined before anything they use goes away.
COrv_kv2::~COrv_kv2()
{
    // Stops the timer first, so that no tick runs while the objects below are released. Then it
    // joins the thread before destroying the mutex it locks and the store it reads.
    StopDelayTask();
    c2pStop = true;
    if (c2pThread.joinable()) {
        c2pThread.join();
    }
    pthread_mutex_destroy(&c2pMutex);
    {
        std::lock_guard<std::mutex> lock(statusTextLock);
        statusTexts.clear();
    }
    COrvbase* children[] = {network, rtc, upgrade, param, watchdog};
    for (COrvbase* child : children) {
        if (child != nullptr) {
            child->Release();
        }
    }
    network = nullptr;
    rtc = nullptr;
    upgrade = nullptr;
    param = nullptr;
    watchdog = nullptr;
    for (int i = 0; i < ORV_CHANNEL_COUNT; i++) {
        if (videoFd[i] >= 0) {
            BoardClose(videoFd[i]);
            videoFd[i] = -1;
        }
    }
    if (resetKeyFd >= 0) {
        BoardClose(resetKeyFd);
        resetKeyFd = -1;
    }
    ORV_LOGD("Destroy COrv_kv2 class!");
}

// Lists the message ids passed whole to the parameter store. Any other id goes to the switch in
// OnMessage.
bool COrv_kv2::IsParamMessage(int id)
{
    switch (id) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 17:
    case 20:
    case 21:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 48:
    case 51:
    case 54:
    case 55:
    case 58:
    case 59:
    case 60:
    case 62:
    case 63:
    case 64:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
        return true;
    default:
        return false;
    }
}

int COrv_kv2::OnMessage(int id, void* data, int* arg)
{
    if (IsParamMessage(id)) {
        // Before the store exists these ids are answered with 0 and nothing is filled in.
        if (param == nullptr) {
            return 0;
        }
        // These two sets block on c2pMutex, so a record is never replaced while the rendering
        // thread takes it.
        if (id == ORV_MSG_SET_OSD_MSG_PARAM || id == ORV_MSG_SET_OSD_LOGO_PARAM) {
            // never while the C2P thread reads and clears the banner records
            pthread_mutex_lock(&c2pMutex);
            param->OnMessage(id, data, arg);
            pthread_mutex_unlock(&c2pMutex);
        } else {
            param->OnMessage(id, data, arg);
        }
        // The store's own answer is dropped, so this module answers 0 to every message. A later
        // module's non-negative answer still wins the broadcast.
        return 0;
    }
    switch (id) {
    case ORV_MSG_REBOOT_SYSTEM:
        // The network is told to stop before the watchdog handles the reboot.
        if (network != nullptr) {
            network->SetStopFlag();
        }
        if (watchdog != nullptr) {
            watchdog->OnMessage(id, data, arg);
        }
        break;
    case ORV_MSG_START_UPGRADE:
        upgrade->OnMessage(id, data, arg);
        break;
    case ORV_MSG_PUSH_STATUS_TEXT:
        PushStatusText(static_cast<const char*>(data));
        break;
    case ORV_MSG_POP_STATUS_TEXT:
        PopStatusText(static_cast<char*>(data));
        break;
    default:
        break;
    }
    return 0;
}

void COrv_kv2::DelayTaskFunc(int /*fd*/, short /*events*/)
{
    CheckVideoStatus();
    CheckResetKey();
    // tickCount starts at 0, so the first tick saves, and saves then follow every 120 ticks, about
    // every 132 s.
    if (tickCount % 120 == 0) {
        OnMessage(ORV_MSG_SAVE_PARAM, nullptr, nullptr);
    }
    // Even ticks fill slot 0 and odd ticks fill slot 1. Load is computed on odd ticks from the two
    // most recent readings. A failed read marks its slot as invalid, so that pair is skipped.
    int slot = tickCount & 1;
    cpuStatValid[slot] = ReadCpuStat(&cpuStat[slot]) == 0;
    if (slot == 1 && cpuStatValid[0] && cpuStatValid[1]) {
        double load = ComputeCpuLoad(cpuStat[0], cpuStat[1]);
        // an unreadable or idle counter keeps the last load
        if (load >= 0.0 && param != nullptr) {
            param->SetCpuLoad(load);
        }
    }
    // The timer is one-shot, so it is armed again here. The next tick comes 1.1 s after this
    // tick's work ends, not after it began.
    StartDelayTask(1, 100000);
    tickCount++;
}

void COrv_kv2::DecodeVideoRecord(const u8 record[12], LPST_INPUT_STATUS_T status)
{
    // A zero first byte means no signal: the status is cleared, marked as lost and given 48000 Hz
    // audio.
    if (record[0] == 0) {
        memset(status, 0, sizeof(*status));
        status->vloss = 1;
        status->audioSR = 48000;
        return;
    }
    s16 height;
    s16 rate;
    u32 audio;
    // memcpy reads the packed fields at offsets 4, 6 and 8 without alignment demands, in host byte
    // order.
    memcpy(&height, record + 4, sizeof(height));
    memcpy(&rate, record + 6, sizeof(rate));
    memcpy(&audio, record + 8, sizeof(audio));

    status->vloss = 0;
    status->interlace = record[1];
    // Example: a rate of 29 gives 30 fps and 45 gives 50. Rates of 35–40 or up to 20 leave fps as
    // the caller set it, which is 0 in CheckVideoStatus.
    if (rate > 50) {
        status->fps = 60;
    } else if (rate >= 41) {
        status->fps = 50;
    } else if (rate >= 21 && rate <= 26) {
        status->fps = 25;
    } else if (rate >= 27 && rate <= 34) {
        status->fps = 30;
    }
    // A height of 1080 always gives 5, interlaced or not; the interlace flag is kept separately
    // and 4 is never set here.
    switch (height) {
    case 480:
        status->resolution = 1;
        break;
    case 576:
        status->resolution = 2;
        break;
    case 720:
        status->resolution = 3;
        break;
    case 1080:
        status->resolution = 5;
        break;
    default:
        status->resolution = 0;
        break;
    }
    status->audioSR = static_cast<s32>(audio);
}

int COrv_kv2::TwGetVideoCfg(int channel, LPST_INPUT_STATUS_T status)
{
    u8 record[12];
    memset(record, 0, sizeof(record));
    // On failure the status only gets vloss set, with its other fields as the caller left them.
    // CheckVideoStatus ignores the return value, so a failed read counts as signal loss.
    if (BoardIoctl(videoFd[channel], kIt6801GetStates, record) < 0) {
        int error = errno;
        ORV_LOGE("video-%d IT6801_GET_STATES  error!", channel);
        status->vloss = 1;
        return error != 0 ? error : -1;
    }
    DecodeVideoRecord(record, status);
    return 0;
}

void COrv_kv2::CheckVideoStatus()
{
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        ST_INPUT_STATUS_T status;
        memset(&status, 0, sizeof(status));
        TwGetVideoCfg(channel, &status);
        // Only a change is logged, stored and broadcast.
        if (g_IsSameInputStatus(status, lastStatus[channel])) {
            continue;
        }
        ORV_LOGD("video-%d vloss:%d,%s : %s fps:%d audioSR:%d", channel, status.vloss,
                 ResolutionText(status.resolution), status.interlace ? "I" : "P", status.fps, status.audioSR);
        lastStatus[channel] = status;

        int arg = channel;
        if (param != nullptr) {
            // The store is told directly because the broadcast below skips this module as the
            // sender, and the store is reached only through this module.
            param->OnMessage(ORV_MSG_SET_INPUT_STATUS, &status, &arg);
        }
        SendMessage(ORV_MSG_SET_INPUT_STATUS, &status, &arg);

        char text[64];
        if (status.vloss) {
            snprintf(text, sizeof(text), "Channel%d signal loss.\r\n", channel);
        } else {
            snprintf(text, sizeof(text), "Channel%d signal in, v:%s(%dfps), a:%dHz.\r\n", channel,
                     ResolutionText(status.resolution), status.fps, status.audioSR);
        }
        // Queues the status text through this module's own handler, so it takes the same lock as
        // texts pushed over the bus.
        OnMessage(ORV_MSG_PUSH_STATUS_TEXT, text, nullptr);
    }
}

void COrv_kv2::CheckResetKey()
{
    int value = -1;
    // If the ioctl fails, value stays -1 and the key counts as released.
    BoardIoctl(resetKeyFd, kExtIoGetKey, &value);
    if (value != 0) {
        resetKeyCount = 0;
        return;
    }
    resetKeyCount++;
    // The key must be held for kResetKeyTicks ticks in a row, about 1.1 s each; any released tick
    // starts the count again.
    if (resetKeyCount >= kResetKeyTicks) {
        ORV_LOGE("Detect reset key press, set default system param!");
        // A reset the flash could not take leaves the unit as it was: a
        // reboot would only bring the same settings back.
        int saved = -1;
        // saved starts at -1, so a store that reports nothing also means no reboot.
        OnMessage(ORV_MSG_SET_DEFAULT, nullptr, &saved);
        if (saved == 0) {
            OnMessage(ORV_MSG_REBOOT_SYSTEM, nullptr, nullptr);
        } else {
            ORV_LOGE("factory settings not saved: no reboot");
        }
        // Clearing the count means a key still held must complete a full count again before the
        // next reset.
        resetKeyCount = 0;
    }
}

int COrv_kv2::ReadCpuStat(LPST_CPU_STAT_T snapshot)
{
    // Only the first line is read: the totals for all CPUs together.
    FILE* f = fopen(cpuStatPath.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    bool ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    ST_CPU_STAT_T reading;
    memset(&reading, 0, sizeof(reading));
    // All eight fields must parse; %19s bounds the name. On failure the caller's snapshot is left
    // unchanged.
    if (!ok || sscanf(line, "%19s %u %u %u %u %u %u %u", reading.name, &reading.user, &reading.nice, &reading.system,
                      &reading.idle, &reading.iowait, &reading.irq, &reading.softirq) != 8) {
        return -1;
    }
    *snapshot = reading;
    return 0;
}

// busy / total over the interval; -1 when the counters did not move.
double COrv_kv2::ComputeCpuLoad(const ST_CPU_STAT_T& older, const ST_CPU_STAT_T& newer)
{
    // Unsigned subtraction stays right across one counter wrap: 4294967290 to 5 gives 11. Example:
    // busy 30 out of total 120 gives 0.25.
    u32 busy = (newer.user - older.user) + (newer.nice - older.nice) + (newer.system - older.system);
    u32 total = busy + (newer.idle - older.idle) + (newer.iowait - older.iowait) + (newer.irq - older.irq) +
                (newer.softirq - older.softirq);
    if (total == 0) {
        return -1.0;
    }
    return static_cast<double>(busy) / static_cast<double>(total);
}

void COrv_kv2::PushStatusText(const char* text)
{
    if (text == nullptr) {
        return;
    }
    ST_STATUS_TEXT_T entry;
    memset(&entry, 0, sizeof(entry));
    entry.time = static_cast<u32>(g_GetTimeUs());
    // At most text size minus 1 bytes are copied. The entry was zeroed, so the text stays
    // terminated and a longer input is cut.
    size_t len = strnlen(text, sizeof(entry.text) - 1);
    memcpy(entry.text, text, len);
    std::lock_guard<std::mutex> lock(statusTextLock);
    // Nobody may read them for a long time: the oldest text makes room.
    while (statusTexts.size() >= kStatusTextLimit) {
        statusTexts.pop_front();
    }
    statusTexts.push_back(entry);
}

void COrv_kv2::PopStatusText(char* out)
{
    if (out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(statusTextLock);
    if (statusTexts.empty()) {
        out[0] = '\0';
        return;
    }
    // The web handler's buffer takes 64 bytes; every text the supervisor
    // queues is shorter, a longer one is cut.
    const char* text = statusTexts.front().text;
    // kPopTextSize bounds the copy. An empty queue gives an empty string.
    size_t len = strnlen(text, kPopTextSize - 1);
    memcpy(out, text, len);
    out[len] = '\0';
    statusTexts.pop_front();
}

size_t COrv_kv2::StatusTextCount()
{
    std::lock_guard<std::mutex> lock(statusTextLock);
    return statusTexts.size();
}

void COrv_kv2::LockC2P()
{
    // Waits by polling trylock with 5 µs sleeps.
    while (pthread_mutex_trylock(&c2pMutex) != 0) {
        usleep(5);
    }
}

s32 COrv_kv2::MessageAttribute(int channel)
{
    ST_OSD_PARAM_T record;
    memset(&record, 0, sizeof(record));
    // Set to -1 first, so a record the store leaves untouched matches neither the shared value 0
    // nor the per-channel value 1.
    record.ATTRIBUTE = -1;
    int arg = channel;
    LockC2P();
    param->OnMessage(ORV_MSG_GET_OSD_MSG_PARAM, &record, &arg);
    pthread_mutex_unlock(&c2pMutex);
    return record.ATTRIBUTE;
}

void COrv_kv2::C2PThread()
{
    ORV_LOGD("Start C2PThread thread.");
    prctl(PR_SET_NAME, "C2PThread");
    // Checks the stop flag after every 300 ms sleep, so a join waits at most one sleep plus one
    // render.
    while (context->exitFlag == 0 && !c2pStop) {
        g_SleepMs(300);
        if (c2pStop) {
            break;
        }
        RenderChangedMessages();
    }
    ORV_LOGD("Exit C2PThread thread.");
}

// A change is rendered once it was seen on two passes in a row, 300 ms apart,
// so a burst of edits is rendered once.
void COrv_kv2::RenderChangedMessages()
{
    if (param == nullptr) {
        return;
    }
    LockC2P();
    bool changed = param->IsOsdMessageChanged(0) || param->IsOsdMessageChanged(1);
    pthread_mutex_unlock(&c2pMutex);
    if (!changed) {
        // A pass that finds no change resets the count, so a change must be seen on two passes in
        // a row.
        c2pChangeCount = 0;
        return;
    }
    c2pChangeCount++;
    // Counts 1, 3, 5 and so on wait; counts 2, 4 and so on render.
    if (c2pChangeCount % 2 == 1) {
        return;
    }

    for (int channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        // Channels that show the shared banner (attribute 0) are paused before any rendering.
        if (MessageAttribute(channel) == 0) {
            SendMessage(ORV_MSG_PAUSE_OSD, nullptr, &channel);
        }
    }
    bool sharedDone = false;
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        ST_OSD_PARAM_T copy;
        LockC2P();
        // The record is taken under the lock. A nonzero return or an unchanged record skips the
        // channel.
        int taken = param->TakeOsdMessage(channel, &copy);
        pthread_mutex_unlock(&c2pMutex);
        if (taken != 0 || !copy.changed) {
            continue;
        }
        copy.changed = 0;
        // Attribute 1 renders the channel's own banner into its own folder and pauses only that
        // channel. Attribute 0 renders the shared banner once into folder 0 from the first changed
        // record. Any other value renders nothing.
        if (copy.ATTRIBUTE == 1) {
            SendMessage(ORV_MSG_PAUSE_OSD, nullptr, &channel);
            RenderBanner(channel, copy);
            SendMessage(ORV_MSG_RESUME_OSD, nullptr, &channel);
        } else if (copy.ATTRIBUTE == 0 && !sharedDone) {
            RenderBanner(0, copy);
            sharedDone = true;
        }
    }
    // The attribute is read again here, and each channel with attribute 0 is resumed.
    for (int channel = 0; channel < ORV_CHANNEL_COUNT; channel++) {
        if (MessageAttribute(channel) == 0) {
            SendMessage(ORV_MSG_RESUME_OSD, nullptr, &channel);
        }
    }
}

// A banner the flash has no room for is not stored (the banner before stays):
// the page's status messages say so.
void COrv_kv2::RenderBanner(int folder, const ST_OSD_PARAM_T& record)
{
    // Constructing COrvC2P does the rendering. The unique_ptr frees it when this method returns.
    std::unique_ptr<COrvC2P> rendering(new COrvC2P(folder, record));
    if (rendering->NoRoom()) {
        char text[64];
        snprintf(text, sizeof(text), "Channel%d banner not stored: the flash is full.\r\n", folder);
        // The text goes into the status queue, so the web page can show that the banner was not
        // stored.
        OnMessage(ORV_MSG_PUSH_STATUS_TEXT, text, nullptr);
    }
}
