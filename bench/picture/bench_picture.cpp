// Prints how long the overlay's picture loader takes for an RGB PNG of each
// size, as written and with 1 GB of zeros more in its image data: a picture
// costs what its rows cost, whatever follows them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boardroot.h"
#include "loadbmp.h"

namespace {

typedef std::vector<unsigned char> Bytes;

void PutBe32(Bytes& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

void PutChunk(Bytes& out, const char* type, const Bytes& data)
{
    PutBe32(out, static_cast<uint32_t>(data.size()));
    size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, static_cast<uint32_t>(crc32(0, &out[from], static_cast<uInt>(out.size() - from))));
}

// Deflates input with flush; after a full flush the compressor starts afresh,
// so the same input gives the same bytes again.
Bytes Deflate(z_stream& z, const Bytes& input, int flush)
{
    Bytes out;
    Bytes piece(1 << 16);
    z.next_in = const_cast<unsigned char*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    do {
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        deflate(&z, flush);
        out.insert(out.end(), piece.data(), piece.data() + (piece.size() - z.avail_out));
    } while (z.avail_out == 0);
    return out;
}

// An RGB PNG of side x side grey pixels, with extraMb megabytes of zeros
// after its rows in the same image data.
Bytes MakePng(int side, int extraMb)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    deflateInit(&z, Z_BEST_COMPRESSION);
    Bytes rows;
    for (int y = 0; y < side; y++) {
        rows.push_back(0);  // filter type: none
        rows.insert(rows.end(), static_cast<size_t>(side) * 3, static_cast<unsigned char>(y));
    }
    Bytes data = Deflate(z, rows, Z_FULL_FLUSH);
    if (extraMb > 0) {
        Bytes megabyte = Deflate(z, Bytes(1 << 20, 0), Z_FULL_FLUSH);
        for (int i = 0; i < extraMb; i++) {
            data.insert(data.end(), megabyte.begin(), megabyte.end());
        }
    }
    Bytes end = Deflate(z, Bytes(), Z_FINISH);
    data.insert(data.end(), end.begin(), end.end());
    deflateEnd(&z);

    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    PutBe32(header, static_cast<uint32_t>(side));
    PutBe32(header, static_cast<uint32_t>(side));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // depth, RGB, deflate, filter, no interlace
    PutChunk(png, "IHDR", header);
    for (size_t at = 0; at < data.size(); at += 1 << 16) {
        size_t n = std::min(data.size() - at, static_cast<size_t>(1 << 16));
        PutChunk(png, "IDAT", Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    }
    PutChunk(png, "IEND", Bytes());
    return png;
}

}  // namespace

int main()
{
    char dir[] = "/tmp/orv-bench-picture-XXXXXX";
    if (mkdtemp(dir) == nullptr || CBoardRoot::SetRoot(dir) != 0) {
        fprintf(stderr, "no board root\n");
        return 1;
    }
    const std::string path = "/logo.png";
    ST_APP_CONTEXT_T context;
    g_ResetAppContext(&context);
    printf("%-6s %-10s %12s %10s\n", "side", "extra", "file bytes", "load ms");
    for (int side : {256, 1024, 4096}) {
        for (int extraMb : {0, 1024}) {
            Bytes png = MakePng(side, extraMb);
            std::ofstream(CBoardRoot::Map(path), std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
            double best = 1e9;
            for (int run = 0; run < 3; run++) {
                // the loader's console lines go to a file, not between the figures
                fflush(stdout);
                int saved = dup(1);
                int console = open(CBoardRoot::Map("/console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(console, 1);
                auto start = std::chrono::steady_clock::now();
                COrvBmp picture(&context, path.c_str(), side * 2);
                std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
                fflush(stdout);
                dup2(saved, 1);
                close(saved);
                close(console);
                if (!picture.IsLoaded()) {
                    fprintf(stderr, "%d x %d not loaded\n", side, side);
                }
                best = std::min(best, spent.count());
            }
            printf("%-6d %-10s %12zu %10.1f\n", side, extraMb == 0 ? "none" : "1 GB", png.size(), best * 1000);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
