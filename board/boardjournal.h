#ifndef BOARD_BOARDJOURNAL_H
#define BOARD_BOARDJOURNAL_H

// The board's request journal, <root>/log/board.log: one line per device
// request, "<ms> <device> <request> <args>", e.g. "1765700000123 wdt timeout 2".
// Tests read it to see what the appliance asked of its devices.
class CBoardJournal
{
public:
    // Appends one line (device, then the formatted request and arguments).
    static void Write(const char* device, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Wall-clock milliseconds, the journal's time stamp.
    static long long NowMs();
};

#endif
