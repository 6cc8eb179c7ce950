#include "file.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "boardroot.h"

#define OFFSET(x) offsetof(FileContext, x)
#define E AV_OPT_FLAG_ENCODING_PARAM
#define D AV_OPT_FLAG_DECODING_PARAM

static const AVOption g_FileOptions[] = {
    {"truncate", "truncate existing files on write", OFFSET(truncate), AV_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, E, nullptr},
    {"blocksize",
     "set I/O operation maximum block size",
     OFFSET(blocksize),
     AV_OPT_TYPE_INT,
     {.i64 = INT_MAX},
     1,
     INT_MAX,
     E,
     nullptr},
    {"follow", "Follow a file as it is being written", OFFSET(follow), AV_OPT_TYPE_INT, {.i64 = 0}, 0, 1, D, nullptr},
    {nullptr, nullptr, 0, AV_OPT_TYPE_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

static AVClass MakeFileClass()
{
    AVClass c = {};
    c.class_name = "file";
    c.item_name = av_default_item_name;
    c.option = g_FileOptions;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

static const AVClass g_FileClass = MakeFileClass();

const AVClass* COrvFileProtocol::Class()
{
    return &g_FileClass;
}

COrvFileProtocol::COrvFileProtocol()
{
    memset(&m_Ctx, 0, sizeof(m_Ctx));
    m_Ctx.avClass = &g_FileClass;
    av_opt_set_defaults(&m_Ctx);
}

COrvFileProtocol::~COrvFileProtocol()
{
    if (m_Avio) {
        avio_flush(m_Avio.get());
        m_Avio.reset();
    }
    if (m_Fd >= 0) {
        close(m_Fd);
    }
}

int COrvFileProtocol::Open(const char* url, AVDictionary** options, PFN_SINK_USER_CALLBACK callback, void* callbackArg,
                           std::unique_ptr<COrvFileProtocol>* out)
{
    std::unique_ptr<COrvFileProtocol> sink(new COrvFileProtocol());
    if (options && *options) {
        int ret = av_opt_set_dict(&sink->m_Ctx, options);
        if (ret < 0) {
            return ret;
        }
    }
    sink->m_Callback = callback;
    sink->m_CallbackArg = callbackArg;

    const char* path = url;
    if (!strncmp(path, "file:", 5)) {
        path += 5;
    }
    // An absolute path names a place on the board, like every path of the device.
    const std::string mapped = CBoardRoot::Map(path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (sink->m_Ctx.truncate ? O_TRUNC : 0);
    sink->m_Fd = open(mapped.c_str(), flags, 0644);
    if (sink->m_Fd < 0) {
        return AVERROR(errno);
    }
    const int bufferSize = 32768;
    OrvBufferPtr buffer(static_cast<uint8_t*>(av_malloc(bufferSize)));
    if (!buffer) {
        return AVERROR(ENOMEM);
    }
    sink->m_Avio.reset(avio_alloc_context(buffer.get(), bufferSize, 1, sink.get(), nullptr, AvioWrite, nullptr));
    if (!sink->m_Avio) {
        return AVERROR(ENOMEM);
    }
    buffer.release();  // the byte channel's now
    *out = std::move(sink);
    return 0;
}

// Writes the whole block, through short and interrupted writes. 0 or a negative error code.
static int WriteAll(int fd, const uint8_t* data, int size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return AVERROR(errno);
        }
        if (n == 0) {
            return AVERROR(EIO);
        }
        data += n;
        size -= (int)n;
    }
    return 0;
}

int COrvFileProtocol::Write(const uint8_t* data, int size)
{
    // The library takes any count it is given back from a custom sink as the
    // whole write and never comes back for the rest: every byte goes out
    // here, blocksize bytes at a time, and the callback sees each block.
    int done = 0;
    while (done < size) {
        int block = std::min(size - done, m_Ctx.blocksize);
        int ret = WriteAll(m_Fd, data + done, block);
        if (m_Callback) {
            m_Callback(data + done, block, m_CallbackArg);
        }
        if (ret < 0) {
            return ret;
        }
        done += block;
    }
    return done;
}

int COrvFileProtocol::AvioWrite(void* opaque, uint8_t* buf, int size)
{
    return static_cast<COrvFileProtocol*>(opaque)->Write(buf, size);
}
