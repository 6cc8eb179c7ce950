#ifndef BOARD_SOC_SOCDROPCOUNT_H
#define BOARD_SOC_SOCDROPCOUNT_H

#include <atomic>
#include <cstdint>

#include "boardsoc.h"

// What one channel of a capture or encoding unit took in, did and dropped,
// readable from any thread. Like the hardware's, a unit that cannot keep its
// moment loses the picture (or audio frame) instead of falling behind; the
// board's journal tells of it with at most one line a second while drops go
// on ("vi 0 drop 3 total 12 of 250"), and the rest when the channel ends.
// What a unit delivers later than the hardware would (a stand-in on a busy
// machine codes slowly) is told the same way, with the worst of it
// ("venc 1 late 3 worst 76 ms"): a receiver sees it as the board falling
// behind, though nothing was lost.
class CSocDropCount
{
public:
    CSocDropCount(const char* unit, int chn) : m_unit(unit), m_chn(chn) {}
    ~CSocDropCount() { Flush(); }
    CSocDropCount(const CSocDropCount&) = delete;
    CSocDropCount& operator=(const CSocDropCount&) = delete;

    // Called by the one thread that owns the channel's work at a time.
    void Done(uint64_t n = 1);
    void Drop(uint64_t n = 1);
    // One unit delivered this long after its moment had passed.
    void Late(uint64_t us);
    // Journals the drops and late deliveries not told yet.
    void Flush();

    ST_BOARD_SOC_COUNTS_T Counts() const;

private:
    void FlushDrops();
    void FlushLate();

    const char* m_unit;
    int m_chn;
    std::atomic<unsigned long long> m_taken{0};
    std::atomic<unsigned long long> m_done{0};
    std::atomic<unsigned long long> m_dropped{0};
    unsigned long long m_untold = 0;
    long long m_toldMs = 0;
    unsigned long long m_lateUntold = 0;
    uint64_t m_lateWorstUs = 0;
    long long m_lateToldMs = 0;
};

#endif
