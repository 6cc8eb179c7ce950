// Logo files arrive by upload and reach both picture readers unfiltered: load
// any bytes as a BMP image and as an overlay picture (BMP or PNG by its
// magic), then again behind a BMP magic and behind a PNG signature, so that
// the headers are reached from the first run; draw what loads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bmpimage.h"
#include "boardroot.h"
#include "loadbmp.h"

namespace {

// One file, removed after each input, right under the board root: on tmpfs
// where there is one, since every input is written three times.
const std::string& Picture()
{
    static std::string picture;
    if (picture.empty()) {
        struct stat st;
        CBoardRoot::SetRoot(stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp");
        picture = "/orv-picture-fuzz-" + std::to_string(getpid()) + ".pic";
        // the readers' messages are not what is under test
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            abort();
        }
    }
    return picture;
}

void Write(const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen(CBoardRoot::Map(Picture()).c_str(), "wb");
    if (file == nullptr) {
        abort();
    }
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

void LoadAndDraw(LPST_APP_CONTEXT_T context)
{
    CBmpImage image;
    if (image.LoadFromFile(Picture().c_str())) {
        image.PixelAt(image.GetWidth() - 1, image.GetHeight() - 1).Red ^= 1;
    }
    std::vector<uint16_t> pixels(64 * 16);
    ST_OSD_CANVAS_T canvas = {8, 64, 16, pixels.data()};
    COrvBmp picture(context, Picture().c_str(), 64 * 2);
    picture.DrawToCanvas(canvas, 0, 64, 16);
    picture.DrawToCanvas(canvas, 3, 1000, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ST_APP_CONTEXT_T context;
    static const std::vector<uint8_t> kMagics[] = {{}, {'B', 'M'}, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}};
    for (const std::vector<uint8_t>& magic : kMagics) {
        std::vector<uint8_t> bytes(magic);
        bytes.insert(bytes.end(), data, data + size);
        Write(bytes);
        LoadAndDraw(&context);
    }
    unlink(CBoardRoot::Map(Picture()).c_str());
    return 0;
}
