// Feeds arbitrary configuration texts to the parser and formats a line with
// every format it accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zlogconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZlogConf conf;
    std::string error;
    if (conf.Parse(std::string(reinterpret_cast<const char*>(data), size), &error) == 0) {
        ZlogEvent ev{"sdk", "f.cpp", 5, "fn", 2, 1, 20, "m"};
        for (const auto& f : conf.formats) {
            ZlogFormatEvent(f.pattern, ev);
        }
        ZlogFormatEvent(conf.defaultFormat, ev);
    }
    return 0;
}
