// Logo files arrive by upload and reach both picture readers unfiltered: load
// any bytes as a BMP image, as an overlay picture (BMP or PNG by its magic)
// and, with a PNG signature in front, through libpng; draw what loads.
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

const char* const kPicture = "/var/fuzz.pic";

std::string Root()
{
    static std::string root;
    if (root.empty()) {
        char dir[] = "/tmp/orv-picture-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            abort();
        }
        root = dir;
        std::string var = root + "/var";
        mkdir(var.c_str(), 0700);
        CBoardRoot::SetRoot(root);
        // the readers' messages are not what is under test
        if (freopen("/dev/null", "w", stdout) == nullptr) {
            abort();
        }
    }
    return root;
}

void Write(const std::vector<uint8_t>& bytes)
{
    FILE* file = fopen((Root() + kPicture).c_str(), "wb");
    if (file == nullptr) {
        abort();
    }
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

void LoadAndDraw(LPST_APP_CONTEXT_T context)
{
    CBmpImage image;
    if (image.LoadFromFile(kPicture)) {
        image.PixelAt(image.GetWidth() - 1, image.GetHeight() - 1).Red ^= 1;
    }
    std::vector<uint16_t> pixels(64 * 16);
    ST_OSD_CANVAS_T canvas = {8, 64, 16, pixels.data()};
    COrvBmp picture(context, kPicture, 64 * 2);
    picture.DrawToCanvas(canvas, 0, 64, 16);
    picture.DrawToCanvas(canvas, 3, 1000, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ST_APP_CONTEXT_T context;
    Root();
    std::vector<uint8_t> bytes(data, data + size);
    Write(bytes);
    LoadAndDraw(&context);

    static const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    bytes.insert(bytes.begin(), kPngSignature, kPngSignature + sizeof(kPngSignature));
    Write(bytes);
    LoadAndDraw(&context);
    return 0;
}
