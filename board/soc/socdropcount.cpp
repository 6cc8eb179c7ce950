#include "socdropcount.h"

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
    long long now = CBoardJournal::NowMs();
    if (now - m_toldMs >= 1000)
        Flush();
}

void CSocDropCount::Flush()
{
    if (m_untold == 0)
        return;
    m_toldMs = CBoardJournal::NowMs();
    CBoardJournal::Write(m_unit, "%d drop %llu total %llu of %llu", m_chn, static_cast<unsigned long long>(m_untold),
                         static_cast<unsigned long long>(m_dropped.load()),
                         static_cast<unsigned long long>(m_taken.load()));
    m_untold = 0;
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
