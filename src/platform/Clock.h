// The operating-system reads that every event needs: the high-resolution
// counter, the millisecond tick count, the thread id and the thread's CPU times.
#ifndef QUINDRAL_PLATFORM_CLOCK_H
#define QUINDRAL_PLATFORM_CLOCK_H

#include <cstdint>

#include "ClockRate.h"

namespace Quindral {
namespace platform {

// A monotonic high-resolution counter, in ticks of counterFrequency().
std::int64_t counterNow();
// Ticks per second of counterNow(); false when it cannot be read.
bool counterFrequency(std::int64_t& ticksPerSecond);
// Milliseconds on a monotonic clock, as 32 bits: wraps after 2^32 ms.
std::uint32_t tickCount();
// The kernel's id of the calling thread (cached per thread; right after fork).
std::uint32_t currentThreadId();

// The calling thread's CPU time so far, in 100 ns units.
struct ThreadTimes {
    std::uint64_t kernel = 0;
    std::uint64_t user = 0;
};
// `counter` is a counterNow() reading the caller has just taken (an event's
// time stamp): a build that re-reads CPU times only after an interval tests
// the interval against it instead of reading the clock a second time.
ThreadTimes currentThreadTimes(std::int64_t counter);
inline ThreadTimes currentThreadTimes() { return currentThreadTimes(counterNow()); }

}  // namespace platform
}  // namespace Quindral

#endif
