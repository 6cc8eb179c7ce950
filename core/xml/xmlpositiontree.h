// Element index of an XML document: one fixed-size record per element, kept
// in segments of 65536 records so growing never moves more than one segment.
#ifndef ORV_XML_XMLPOSITIONTREE_H
#define ORV_XML_XMLPOSITIONTREE_H

#include <cstdint>
#include <memory>

// The packed tag lengths bound what one record can describe.
#define XML_MAX_START_TAG 0x3FFFFF
#define XML_MAX_END_TAG 0x3FF

#define XML_ELEM_UNENDED 0x01u
#define XML_ELEM_ILLFORMED 0x02u

class CXmlElementRecord
{
public:
    int32_t nStart;        // offset of the element's '<'
    int32_t nLength;       // to the end of the end tag, or of the start tag without one
    uint32_t nTagLengths;  // bits 0-21 start-tag length, bits 22-31 end-tag length
    uint32_t nFlags;
    int32_t nParent;
    int32_t nFirstChild;
    int32_t nNext;
    int32_t nPrev;  // on a first child: the last child

    int32_t StartTagLength() const { return (int32_t)(nTagLengths & XML_MAX_START_TAG); }
    int32_t EndTagLength() const { return (int32_t)(nTagLengths >> 22); }
    void SetStartTagLength(int32_t n)
    {
        nTagLengths = (nTagLengths & ~(uint32_t)XML_MAX_START_TAG) | ((uint32_t)n & XML_MAX_START_TAG);
    }
    void SetEndTagLength(int32_t n)
    {
        nTagLengths = (nTagLengths & XML_MAX_START_TAG) | (((uint32_t)n & XML_MAX_END_TAG) << 22);
    }
};

class CXmlPositionTree
{
public:
    static const int32_t SEGMENT_BITS = 16;
    static const int32_t SEGMENT_SIZE = 1 << SEGMENT_BITS;

    CXmlPositionTree() = default;
    CXmlPositionTree(const CXmlPositionTree&) = delete;
    CXmlPositionTree& operator=(const CXmlPositionTree&) = delete;

    // Makes room for at least n records, adding at most one segment a call.
    void Grow(int32_t n);
    void Release();
    int32_t GetCount() const { return m_count; }
    CXmlElementRecord& At(int32_t i) { return m_segments[i >> SEGMENT_BITS][i & (SEGMENT_SIZE - 1)]; }
    const CXmlElementRecord& At(int32_t i) const { return m_segments[i >> SEGMENT_BITS][i & (SEGMENT_SIZE - 1)]; }

private:
    std::unique_ptr<std::unique_ptr<CXmlElementRecord[]>[]> m_segments;
    int32_t m_count = 0;
    int32_t m_capacity = 0;  // entries of the segment table
};

#endif
