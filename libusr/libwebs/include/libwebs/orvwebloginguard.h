#ifndef LIBUSR_LIBWEBS_ORVWEBLOGINGUARD_H
#define LIBUSR_LIBWEBS_ORVWEBLOGINGUARD_H

#include <stddef.h>

#include <functional>
#include <map>
#include <string>

#include "orvtypes.h"

// Failed logins by client address. Verifying a password costs a full hash on
// the CPU the multiplexers need, so an address whose passwords keep failing
// is answered without a check for a while: after kFreeFailures failures in a
// row, 1 s, doubling with every further failure up to 60 s. A login that
// succeeds clears its address, and so does a minute without failures after
// its hold; other addresses are never held up. The table
// is bounded: a full one forgets the address that failed longest ago. Runs on
// the main thread only.
class COrvWebLoginGuard
{
public:
    static constexpr unsigned kFreeFailures = 5;
    static constexpr u64 kFirstDelayMs = 1000;
    static constexpr u64 kMaxDelayMs = 60000;
    static constexpr size_t kMaxAddresses = 256;

    // Milliseconds of a monotonic clock (tests give their own).
    typedef std::function<u64()> ClockFunction;

    COrvWebLoginGuard();
    void SetClock(ClockFunction clockFunction) { clock = std::move(clockFunction); }

    // True while the address is held off: its request is refused unchecked.
    bool IsHeld(const std::string& address);
    void OnFailure(const std::string& address);
    void OnSuccess(const std::string& address);
    size_t GetAddressCount() const { return addresses.size(); }

private:
    struct Entry {
        unsigned failures = 0;
        u64 lastFailure = 0;
        u64 heldUntil = 0;
    };

    std::map<std::string, Entry> addresses;
    ClockFunction clock;
};

#endif
