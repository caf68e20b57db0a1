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
// time stamp): the methods that go without a read while the thread keeps its
// core, or re-read only after an interval, measure time with it instead of
// reading the clock a second time. The method is chosen at the thread's
// first call (CpuTimesSetting.h); the fields never decrease.
ThreadTimes currentThreadTimes(std::int64_t counter);
inline ThreadTimes currentThreadTimes() { return currentThreadTimes(counterNow()); }
// How the calling thread reads its CPU times, in words (for reports and tests).
const char* cpuTimesMethodOfThisThread();

}  // namespace platform
}  // namespace Quindral

#endif
