/*
 * Grows the element index to a requested record count in segments of 65536 records, where each
 * segment is sized to the records it holds and only the last one is reallocated. Release frees
 * everything at once. Records are moved with memcpy, so they must stay trivially copyable.
 */
#include "xmlpositiontree.h"

#include <cstring>

void CXmlPositionTree::Grow(int32_t n)
{
    if (n <= m_count)
        return;
    // Example: from 0 records, Grow(100000) stops at 65536; a second call reaches 100000 with a
    // second segment of 34464 records.
    int32_t lastSeg = m_count > 0 ? (m_count - 1) >> SEGMENT_BITS : -1;
    // One segment a call: stop at the end of the segment after the last one.
    int32_t limit = (lastSeg + 2) * SEGMENT_SIZE;
    if (n > limit)
        n = limit;
    int32_t needSegs = ((n - 1) >> SEGMENT_BITS) + 1;
    if (needSegs > m_capacity) {
        int32_t capacity = 2 * (needSegs + 2);
        std::unique_ptr<std::unique_ptr<CXmlElementRecord[]>[]> table(
            new std::unique_ptr<CXmlElementRecord[]>[capacity]);
        for (int32_t i = 0; i < m_capacity; ++i)
            table[i] = std::move(m_segments[i]);
        m_segments = std::move(table);
        m_capacity = capacity;
    }
    int32_t newLast = needSegs - 1;
    if (lastSeg >= 0 && newLast > lastSeg) {
        // The old last segment becomes full before a new one follows it.
        int32_t held = m_count - lastSeg * SEGMENT_SIZE;
        if (held < SEGMENT_SIZE) {
            std::unique_ptr<CXmlElementRecord[]> full(new CXmlElementRecord[SEGMENT_SIZE]);
            memcpy(full.get(), m_segments[lastSeg].get(), sizeof(CXmlElementRecord) * held);
            m_segments[lastSeg] = std::move(full);
        }
    }
    int32_t held = 0;
    if (lastSeg == newLast)
        held = m_count - newLast * SEGMENT_SIZE;
    int32_t want = n - newLast * SEGMENT_SIZE;
    // These records are default-initialized, so their fields hold no set values; callers must set
    // every field before reading it.
    std::unique_ptr<CXmlElementRecord[]> seg(new CXmlElementRecord[want]);
    if (held > 0)
        memcpy(seg.get(), m_segments[newLast].get(), sizeof(CXmlElementRecord) * held);
    m_segments[newLast] = std::move(seg);
    m_count = n;
}

void CXmlPositionTree::Release()
{
    m_segments.reset();
    m_count = 0;
    m_capacity = 0;
}
