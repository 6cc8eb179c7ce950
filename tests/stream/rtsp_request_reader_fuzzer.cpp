// Feeds the RTSP request reader arbitrary bytes, cut into the pieces the
// input's first byte chooses: what it frames must not depend on how the
// reads cut the stream, a complete request holds its Content-Length body
// within the bound, and it never holds more than its bounds allow.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "rtsprequestreader.h"

namespace {

const size_t kBody = 4096;
const size_t kMostHeld = CRtspRequestReader::kMaxHeadBytes + 65535;

std::vector<std::string> Frame(const uint8_t* data, size_t size, size_t piece)
{
    CRtspRequestReader reader(kBody);
    std::vector<std::string> items;
    size_t at = 0;
    while (at < size && !reader.Stopped()) {
        const size_t n = piece == 0 ? size - at : std::min(piece, size - at);
        const size_t taken = reader.Take(reinterpret_cast<const char*>(data) + at, n);
        if (reader.Held() > kMostHeld) {
            __builtin_trap();
        }
        at += taken;
        if (reader.Ready()) {
            CRtspRequestReader::ST_ITEM_T item = reader.Next();
            if (item.type == CRtspRequestReader::ITEM_REQUEST && item.body.size() > kBody) {
                __builtin_trap();
            }
            if (item.type == CRtspRequestReader::ITEM_REFUSED && item.status != 400 && item.status != 413) {
                __builtin_trap();
            }
            items.push_back(std::to_string(item.type) + "|" + item.method + "|" + item.uri + "|" + item.version + "|" +
                            std::to_string(item.headers.size()) + "|" + item.body + "|" + std::to_string(item.channel) +
                            "|" + std::to_string(item.status) + "|" + item.cseq);
        } else if (taken < n && !reader.Stopped()) {
            __builtin_trap();  // bytes left over with nothing to hand out
        }
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const size_t piece = data[0] % 32;
    if (Frame(data + 1, size - 1, 0) != Frame(data + 1, size - 1, piece)) {
        __builtin_trap();
    }
    return 0;
}
