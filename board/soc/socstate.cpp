/*
 * Holds the media system's shared state under one lock: a bounded journal of calls, faults
 * injected per call name, the buffer-pool and system lifecycle flags with their configurations,
 * the bind table, and the teardown and reset hooks that other units register. Each entry point
 * first passes through Enter, which journals the call and may return an injected error code
 * instead. Buffer pools must be configured and initialised before the system is, and the system
 * must exit before the pools; binds need a ready system. The test interface reads the journal,
 * sets faults and resets everything.
 */
#include "socstate.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "boardsoc.h"
#include "hi_comm_sys.h"
#include "hi_comm_vb.h"
#include "mpi_sys.h"
#include "mpi_vb.h"
#include "socframe.h"

namespace {

// The journal keeps the latest 20000 calls; older ones are dropped from the front.
const size_t kJournalMax = 20000;

struct ST_FAULT_T {
    HI_S32 code;
    // Calls left to fail. A positive count runs down and removes the fault at zero; a negative one
    // never does, so the call fails until the fault is cleared.
    int times;
};

struct ST_BIND_T {
    MPP_CHN_S src;
    MPP_CHN_S dest;
};

struct ST_SOC_SYS_T {
    std::mutex mutex;
    std::deque<std::string> journal;
    std::map<std::string, ST_FAULT_T> faults;
    bool vbConfigured = false;
    bool vbReady = false;
    bool sysConfigured = false;
    bool sysReady = false;
    VB_CONF_S vbConf{};
    MPP_SYS_CONF_S sysConf{};
    std::vector<ST_BIND_T> binds;
    std::vector<std::function<void()>> teardowns;
    std::vector<std::function<void()>> resets;
};

ST_SOC_SYS_T& Sys()
{
    // Never destroyed: capture threads may still run while the process exits.
    static ST_SOC_SYS_T* s_sys = new ST_SOC_SYS_T;
    return *s_sys;
}

MPP_CHN_S NormaliseDest(const MPP_CHN_S& dest)
{
    MPP_CHN_S out = dest;
    // A VPSS destination is keyed by group alone, and VENC or AENC by channel alone. Binding into
    // VPSS group 2 channel 1 therefore occupies group 2, and a later bind into group 2 channel 0
    // is refused as existing.
    if (out.enModId == HI_ID_VPSS)
        out.s32ChnId = 0;
    if (out.enModId == HI_ID_VENC || out.enModId == HI_ID_AENC)
        out.s32DevId = 0;
    return out;
}

// A VI channel is one source whatever device number the caller names.
MPP_CHN_S NormaliseSrc(const MPP_CHN_S& src)
{
    MPP_CHN_S out = src;
    if (out.enModId == HI_ID_VI)
        out.s32DevId = 0;
    return out;
}

bool SameChn(const MPP_CHN_S& a, const MPP_CHN_S& b)
{
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Which source module may feed which destination module.
bool BindAllowed(const MPP_CHN_S& src, const MPP_CHN_S& dest)
{
    // Negative device or channel numbers at either end are refused before the module pairs are
    // checked.
    if (src.s32DevId < 0 || src.s32ChnId < 0 || dest.s32DevId < 0 || dest.s32ChnId < 0)
        return false;
    switch (src.enModId) {
    case HI_ID_VI:
        return dest.enModId == HI_ID_VPSS || dest.enModId == HI_ID_VENC;
    case HI_ID_VPSS:
        return dest.enModId == HI_ID_VENC;
    case HI_ID_AI:
        return dest.enModId == HI_ID_AENC || dest.enModId == HI_ID_AO;
    case HI_ID_ADEC:
        return dest.enModId == HI_ID_AO;
    default:
        return false;
    }
}

std::string ChnText(const MPP_CHN_S* chn)
{
    if (chn == nullptr)
        return "null";
    // The text is "module,device,channel", so a call is journaled even when a pointer is null.
    return std::to_string(chn->enModId) + "," + std::to_string(chn->s32DevId) + "," + std::to_string(chn->s32ChnId);
}

}  // namespace

HI_S32 CSocState::Enter(const char* name, const std::string& args)
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.journal.push_back(args.empty() ? std::string(name) : std::string(name) + " " + args);
    if (sys.journal.size() > kJournalMax)
        sys.journal.pop_front();
    auto it = sys.faults.find(name);
    if (it == sys.faults.end())
        return 0;
    HI_S32 code = it->second.code;
    // With times 2, the first two calls return the code and the fault is then erased, so the third
    // call proceeds.
    if (it->second.times > 0 && --it->second.times == 0)
        sys.faults.erase(it);
    return code;
}

std::string CSocState::Args(std::initializer_list<long long> values)
{
    std::string text;
    for (long long v : values) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(v);
    }
    // Values are joined by single spaces: {3, 16} gives "3 16".
    return text;
}

bool CSocState::SysReady()
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    return sys.sysReady;
}

bool CSocState::FindSource(const MPP_CHN_S& dest, MPP_CHN_S* src)
{
    ST_SOC_SYS_T& sys = Sys();
    MPP_CHN_S key = NormaliseDest(dest);
    std::lock_guard<std::mutex> lock(sys.mutex);
    // Bind keeps normalised destinations unique, so the first match is the only one.
    for (const ST_BIND_T& b : sys.binds) {
        if (SameChn(b.dest, key)) {
            *src = b.src;
            return true;
        }
    }
    return false;
}

std::vector<MPP_CHN_S> CSocState::FindDests(const MPP_CHN_S& src)
{
    ST_SOC_SYS_T& sys = Sys();
    std::vector<MPP_CHN_S> out;
    // A source may feed several destinations, so every match is returned in bind order.
    MPP_CHN_S key = NormaliseSrc(src);
    std::lock_guard<std::mutex> lock(sys.mutex);
    for (const ST_BIND_T& b : sys.binds) {
        if (SameChn(b.src, key))
            out.push_back(b.dest);
    }
    return out;
}

void CSocState::AddTeardown(std::function<void()> fn)
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.teardowns.push_back(std::move(fn));
}

void CSocState::RunTeardowns()
{
    std::vector<std::function<void()>> fns;
    {
        ST_SOC_SYS_T& sys = Sys();
        std::lock_guard<std::mutex> lock(sys.mutex);
        // The hooks are copied and run outside the lock, so a hook may call back into functions
        // that take it. The list itself is kept and runs again on each call.
        fns = sys.teardowns;
    }
    for (auto& fn : fns)
        fn();
}

void CSocState::AddReset(std::function<void()> fn)
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.resets.push_back(std::move(fn));
}

void CSocState::RunResets()
{
    std::vector<std::function<void()>> fns;
    {
        ST_SOC_SYS_T& sys = Sys();
        std::lock_guard<std::mutex> lock(sys.mutex);
        // Run like the teardowns: copied, then called without the lock.
        fns = sys.resets;
    }
    for (auto& fn : fns)
        fn();
}

void CSocState::ResetSys()
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // The configurations stay stored, but with the flags cleared GetConf reports them as not
    // configured; registered hooks are kept.
    sys.vbConfigured = sys.vbReady = sys.sysConfigured = sys.sysReady = false;
    sys.binds.clear();
    sys.journal.clear();
    sys.faults.clear();
}

uint64_t SocNowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- test interface ----

std::vector<std::string> BoardSocJournal()
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    return std::vector<std::string>(sys.journal.begin(), sys.journal.end());
}

void BoardSocClearJournal()
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.journal.clear();
}

void BoardSocFailCall(const char* name, HI_S32 code, int times)
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // A count of 0 removes the name's fault; any other count replaces what was set before.
    if (times == 0)
        sys.faults.erase(name);
    else
        sys.faults[name] = ST_FAULT_T{code, times};
}

void BoardSocClearFailures()
{
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.faults.clear();
}

void BoardSocReset()
{
    // Units release their resources first and the reset hooks run next. Only then are the flags,
    // binds, journal, faults and registers cleared, so anything the hooks journal is cleared too.
    CSocState::RunTeardowns();
    CSocState::RunResets();
    CSocState::ResetSys();
    CSocState::ResetRegisters();
}

// ---- system ----

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pstSysConf)
{
    SOC_ENTER("HI_MPI_SYS_SetConf");
    if (pstSysConf == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // The configuration is fixed once the system is initialised, and the alignment may only be 16,
    // 32 or 64.
    if (sys.sysReady)
        return HI_ERR_SYS_NOT_PERM;
    HI_U32 align = pstSysConf->u32AlignWidth;
    if (align != 16 && align != 32 && align != 64)
        return HI_ERR_SYS_ILLEGAL_PARAM;
    sys.sysConf = *pstSysConf;
    sys.sysConfigured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S* pstSysConf)
{
    SOC_ENTER("HI_MPI_SYS_GetConf");
    if (pstSysConf == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (!sys.sysConfigured)
        return HI_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_CONFIG);
    *pstSysConf = sys.sysConf;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Init(HI_VOID)
{
    SOC_ENTER("HI_MPI_SYS_Init");
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // Init needs its own configuration and initialised buffer pools; a second Init while ready
    // succeeds again.
    if (!sys.sysConfigured)
        return HI_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_CONFIG);
    if (!sys.vbReady)
        return HI_ERR_SYS_NOT_PERM;
    sys.sysReady = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Exit(HI_VOID)
{
    SOC_ENTER("HI_MPI_SYS_Exit");
    // The teardowns run before the lock is taken, because RunTeardowns locks the same std::mutex,
    // which is not recursive. Exit succeeds even when the system was not ready, and the buffer
    // pools stay ready.
    CSocState::RunTeardowns();
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    sys.sysReady = false;
    sys.binds.clear();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn)
{
    HI_S32 fault = CSocState::Enter("HI_MPI_SYS_Bind", ChnText(pstSrcChn) + " " + ChnText(pstDestChn));
    if (fault != 0)
        return fault;
    if (pstSrcChn == nullptr || pstDestChn == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // Only a ready system binds. The module pair must be allowed and the normalised destination
    // free, and both ends are stored normalised.
    if (!sys.sysReady)
        return HI_ERR_SYS_NOTREADY;
    if (!BindAllowed(*pstSrcChn, *pstDestChn))
        return HI_ERR_SYS_ILLEGAL_PARAM;
    MPP_CHN_S dest = NormaliseDest(*pstDestChn);
    for (const ST_BIND_T& b : sys.binds) {
        if (SameChn(b.dest, dest))
            return HI_ERR_SYS_EXIST;
    }
    sys.binds.push_back(ST_BIND_T{NormaliseSrc(*pstSrcChn), dest});
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* pstSrcChn, const MPP_CHN_S* pstDestChn)
{
    HI_S32 fault = CSocState::Enter("HI_MPI_SYS_UnBind", ChnText(pstSrcChn) + " " + ChnText(pstDestChn));
    if (fault != 0)
        return fault;
    if (pstSrcChn == nullptr || pstDestChn == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (!sys.sysReady)
        return HI_ERR_SYS_NOTREADY;
    MPP_CHN_S dest = NormaliseDest(*pstDestChn);
    for (auto it = sys.binds.begin(); it != sys.binds.end(); ++it) {
        // Both ends must match after normalising; a bound destination named with a different
        // source is reported as not existing.
        if (SameChn(it->dest, dest) && SameChn(it->src, NormaliseSrc(*pstSrcChn))) {
            sys.binds.erase(it);
            return HI_SUCCESS;
        }
    }
    return HI_ERR_SYS_UNEXIST;
}

HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S* pstDestChn, MPP_CHN_S* pstSrcChn)
{
    SOC_ENTER("HI_MPI_SYS_GetBindbyDest");
    if (pstSrcChn == nullptr || pstDestChn == nullptr)
        return HI_ERR_SYS_NULL_PTR;
    if (!CSocState::SysReady())
        return HI_ERR_SYS_NOTREADY;
    return CSocState::FindSource(*pstDestChn, pstSrcChn) ? HI_SUCCESS : HI_ERR_SYS_UNEXIST;
}

// ---- video buffers ----

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* pstVbConf)
{
    SOC_ENTER("HI_MPI_VB_SetConf");
    if (pstVbConf == nullptr)
        return HI_ERR_VB_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (sys.vbReady)
        return HI_ERR_VB_NOT_PERM;
    // The configuration needs between 1 and VB_MAX_COMM_POOLS pools, each with a non-zero block
    // size and count, and it is refused once the pools are initialised.
    if (pstVbConf->u32MaxPoolCnt == 0 || pstVbConf->u32MaxPoolCnt > VB_MAX_COMM_POOLS)
        return HI_ERR_VB_ILLEGAL_PARAM;
    for (HI_U32 i = 0; i < pstVbConf->u32MaxPoolCnt; ++i) {
        if (pstVbConf->astCommPool[i].u32BlkSize == 0 || pstVbConf->astCommPool[i].u32BlkCnt == 0)
            return HI_ERR_VB_ILLEGAL_PARAM;
    }
    sys.vbConf = *pstVbConf;
    sys.vbConfigured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_GetConf(VB_CONF_S* pstVbConf)
{
    SOC_ENTER("HI_MPI_VB_GetConf");
    if (pstVbConf == nullptr)
        return HI_ERR_VB_NULL_PTR;
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (!sys.vbConfigured)
        return HI_ERR_VB_NOT_CONFIG;
    *pstVbConf = sys.vbConf;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Init(HI_VOID)
{
    SOC_ENTER("HI_MPI_VB_Init");
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    if (!sys.vbConfigured)
        return HI_ERR_VB_NOT_CONFIG;
    if (sys.vbReady)
        return HI_ERR_VB_NOT_PERM;
    sys.vbReady = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Exit(HI_VOID)
{
    SOC_ENTER("HI_MPI_VB_Exit");
    ST_SOC_SYS_T& sys = Sys();
    std::lock_guard<std::mutex> lock(sys.mutex);
    // The pools stay while the media system uses them.
    if (sys.sysReady)
        return HI_ERR_VB_NOT_PERM;
    // vbConfigured stays set, so Init may follow again without a new SetConf.
    sys.vbReady = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_ExitModCommPool(VB_UID_E enVbUid)
{
    SOC_ENTER("HI_MPI_VB_ExitModCommPool", enVbUid);
    // Only the range of the user id is checked; nothing is kept per user.
    if (enVbUid < 0 || enVbUid >= VB_MAX_USER)
        return HI_ERR_VB_ILLEGAL_PARAM;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_DestroyPool(VB_POOL Pool)
{
    SOC_ENTER("HI_MPI_VB_DestroyPool", Pool);
    // Out-of-range pools are illegal, and any pool in range is reported as not existing.
    if (Pool >= VB_MAX_POOLS)
        return HI_ERR_VB_ILLEGAL_PARAM;
    // Only common pools exist here, and those are not destroyed one by one.
    return HI_ERR_VB_UNEXIST;
}

void CSocState::BecomeUnitThread(const char* name)
{
    // Linux accepts names of at most 15 characters. The result is not checked, so a longer name
    // leaves the thread's name as it was.
    pthread_setname_np(pthread_self(), name);
    // On Linux the nice value is the calling thread's own.
    errno = 0;
    // errno is cleared first because getpriority may return -1 as a valid nice value, so the
    // result is used only when errno is still 0. A negative nice value, meaning raised priority,
    // is brought back to 0; zero or positive values are kept.
    int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && nice < 0)
        setpriority(PRIO_PROCESS, 0, 0);
}
