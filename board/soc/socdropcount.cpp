/*
 * Counts one channel's work units. Done and Drop both add to the taken total, so taken is done
 * plus dropped once a call returns. Drops and late deliveries are gathered and journaled
 * separately, each at most once a second, and Flush writes whatever is still gathered.
 */
#include "socdropcount.h"

#include <algorithm>

#include "boardjournal.h"

void CSocDropCount::Done(uint64_t n)
{
    m_done += n;
    m_taken += n;
}

void CSocDropCount::Drop(uint64_t n)
{
    if (n == 0)
        return;
    m_dropped += n;
    m_taken += n;
    m_untold += n;
    // The second is checked only when a drop arrives, so drops that stop within a second are
    // written at the next drop or at Flush.
    if (CBoardJournal::NowMs() - m_toldMs >= 1000)
        FlushDrops();
}

void CSocDropCount::Late(uint64_t us)
{
    ++m_lateUntold;
    m_lateWorstUs = std::max(m_lateWorstUs, us);
    if (CBoardJournal::NowMs() - m_lateToldMs >= 1000)
        FlushLate();
}

void CSocDropCount::Flush()
{
    FlushDrops();
    FlushLate();
}

void CSocDropCount::FlushDrops()
{
    if (m_untold == 0)
        return;
    m_toldMs = CBoardJournal::NowMs();
    CBoardJournal::Write(m_unit, "%d drop %llu total %llu of %llu", m_chn, static_cast<unsigned long long>(m_untold),
                         static_cast<unsigned long long>(m_dropped.load()),
                         static_cast<unsigned long long>(m_taken.load()));
    m_untold = 0;
}

void CSocDropCount::FlushLate()
{
    if (m_lateUntold == 0)
        return;
    m_lateToldMs = CBoardJournal::NowMs();
    // Rounded up: a unit told late is never told 0 ms late.
    CBoardJournal::Write(m_unit, "%d late %llu worst %llu ms", m_chn, m_lateUntold,
                         static_cast<unsigned long long>((m_lateWorstUs + 999) / 1000));
    m_lateUntold = 0;
    // The worst lateness restarts with each line, so every line reports the worst since the line
    // before.
    m_lateWorstUs = 0;
}

ST_BOARD_SOC_COUNTS_T CSocDropCount::Counts() const
{
    // Read while the channel runs, the three may be a picture apart.
    ST_BOARD_SOC_COUNTS_T c;
    c.taken = m_taken;
    c.done = m_done;
    c.dropped = m_dropped;
    return c;
}
