// The system's own file byte channel: the library's file output with the same
// typed byte callback as the udp channel. No channel output opens one today.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <memory>

#include "ffowner.h"
#include "udp.h"

typedef struct FileContext {
    const AVClass* avClass;
    int truncate;
    int blocksize;
    int follow;
} FileContext;

class COrvFileProtocol
{
public:
    ~COrvFileProtocol();

    // Opens "file:path" or a plain path for writing (created 0644, emptied
    // unless truncate is 0); an absolute path is a path on the board. 0 or a
    // negative error code.
    static int Open(const char* url, AVDictionary** options, PFN_SINK_USER_CALLBACK callback, void* callbackArg,
                    std::unique_ptr<COrvFileProtocol>* out);

    // Writes every byte, at most blocksize bytes a call; the callback sees
    // each block. The size, or a negative error code.
    int Write(const uint8_t* data, int size);
    int GetFileHandle() const { return m_Fd; }
    AVIOContext* Avio() const { return m_Avio.get(); }

    static const AVClass* Class();

    COrvFileProtocol(const COrvFileProtocol&) = delete;
    COrvFileProtocol& operator=(const COrvFileProtocol&) = delete;

private:
    COrvFileProtocol();
    static int AvioWrite(void* opaque, uint8_t* buf, int size);

    FileContext m_Ctx;
    int m_Fd = -1;
    PFN_SINK_USER_CALLBACK m_Callback = nullptr;
    void* m_CallbackArg = nullptr;
    OrvAvioPtr m_Avio;
};
