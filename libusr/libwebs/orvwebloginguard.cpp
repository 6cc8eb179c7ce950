/*
 * Counts failed logins for each client address. Once an address's failures reach the free
 * allowance, it is held for a time that doubles with each further failure. OnFailure records a
 * failure and may set a hold, IsHeld compares the hold with the clock member, and OnSuccess
 * forgets the address. When a new address arrives, stale entries are pruned and, if the table is
 * full, the entry whose last failure is oldest is evicted.
 */
#include "orvwebloginguard.h"

#include <time.h>

namespace {

u64 MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1000ULL + static_cast<u64>(now.tv_nsec) / 1000000ULL;
}

}  // namespace

// Time is read through the clock member, which starts as the monotonic millisecond clock.
COrvWebLoginGuard::COrvWebLoginGuard() : clock(MonotonicMs)
{
}

bool COrvWebLoginGuard::IsHeld(const std::string& address)
{
    auto it = addresses.find(address);
    // An unknown address is never held, and a hold ends exactly at heldUntil.
    return it != addresses.end() && clock() < it->second.heldUntil;
}

void COrvWebLoginGuard::OnFailure(const std::string& address)
{
    const u64 now = clock();
    auto it = addresses.find(address);
    if (it == addresses.end()) {
        // An address quiet for longer than the longest hold has served its
        // time; the others give way to the one that failed longest ago.
        for (auto old = addresses.begin(); old != addresses.end();) {
            // Stale entries are pruned only when a new address is added, not on every failure.
            if (now >= old->second.heldUntil && now - old->second.lastFailure > kMaxDelayMs) {
                old = addresses.erase(old);
            } else {
                ++old;
            }
        }
        // After pruning, a full table gives up the entry with the oldest failure, which may still
        // be held.
        if (addresses.size() >= kMaxAddresses) {
            auto oldest = addresses.begin();
            for (auto entry = addresses.begin(); entry != addresses.end(); ++entry) {
                if (entry->second.lastFailure < oldest->second.lastFailure) {
                    oldest = entry;
                }
            }
            addresses.erase(oldest);
        }
        it = addresses.emplace(address, Entry()).first;
    }
    Entry& entry = it->second;
    // If the address is not held and has been quiet longer than kMaxDelayMs, its count starts
    // again from zero.
    if (now >= entry.heldUntil && now - entry.lastFailure > kMaxDelayMs) {
        entry.failures = 0;
    }
    entry.failures++;
    entry.lastFailure = now;
    if (entry.failures < kFreeFailures) {
        return;
    }
    u64 delay = kFirstDelayMs;
    // The failure that reaches kFreeFailures gets kFirstDelayMs, the next gets twice that, then
    // four times, and so on up to kMaxDelayMs. The loop stops once the cap is reached, so the
    // doubling cannot overflow.
    for (unsigned extra = entry.failures - kFreeFailures; extra > 0 && delay < kMaxDelayMs; --extra) {
        delay *= 2;
    }
    entry.heldUntil = now + (delay < kMaxDelayMs ? delay : kMaxDelayMs);
}

void COrvWebLoginGuard::OnSuccess(const std::string& address)
{
    addresses.erase(address);
}
