// The every:N rule for thread CPU times (CpuTimesSetting.h): a thread re-reads its CPU
// times only when enough time has passed on the event counter since its last
// read, and otherwise reports the values of that read.
//
// Trade-off: with an interval of N µs, an event's CPU times may lag the
// thread's real ones by up to N µs of wall time (so by at most N µs of CPU
// time), and consecutive events within N µs carry equal CPU times; in exchange
// most events skip the system calls. An interval of 0 (the default build) reads
// fresh values for every event. A read is the one of ThreadCpuTimes.h, so the
// values recorded keep its guarantees: neither field ever decreases, and the
// two add up to the thread's exact CPU time at the read.
#ifndef QUINDRAL_PLATFORM_THREADTIMESCACHE_H
#define QUINDRAL_PLATFORM_THREADTIMESCACHE_H

#include <cstdint>

#include "Clock.h"

namespace Quindral {
namespace platform {

// One thread's last read. Zero-initialised state means "never read".
struct ThreadTimesCache {
    std::int64_t readAtNs;
    ThreadTimes times;
    bool valid;
};

// The times to record at `nowNs` (monotonic nanoseconds): a fresh `read()` when
// the interval is 0, when `cache` holds no read, or when at least `intervalNs`
// have passed since the cached read; the cached values otherwise. A clock seen
// going back counts as "not yet", never as a reason to read.
template <typename Read>
inline ThreadTimes refreshThreadTimes(ThreadTimesCache& cache, std::int64_t nowNs,
                                                std::int64_t intervalNs, Read read) {
    if (intervalNs <= 0 || !cache.valid || nowNs - cache.readAtNs >= intervalNs) {
        cache.times = read();
        cache.readAtNs = nowNs;
        cache.valid = true;
    }
    return cache.times;
}

}  // namespace platform
}  // namespace Quindral

#endif
