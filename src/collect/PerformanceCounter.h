// The high-resolution counter that times every event, and the conversion of
// counter ticks to microseconds.
#ifndef QUINDRAL_COLLECT_PERFORMANCECOUNTER_H
#define QUINDRAL_COLLECT_PERFORMANCECOUNTER_H

#include <cstdint>

#include "Clock.h"
#include "EventClock.h"

// The counter's current value, in ticks of getPerformanceFrequency(). Inline:
// every event takes one.
inline std::int64_t readPerformanceCounter() { return Quindral::platform::eventCounter(); }
// Ticks per second, read from the system; throws std::runtime_error("High
// performance counter does not supported") when it cannot be read.
std::int64_t readPerformanceFrequency();
// The frequency, read once per process on the first successful call.
std::int64_t getPerformanceFrequency();
// A counter difference in microseconds, truncated toward zero. Past 2^31 µs the
// result wraps modulo 2^32 (it is the low 32 bits of the exact value), the same
// for every event, so readers can unwrap a stream whose times never decrease.
inline std::int32_t ticksToMicroseconds(std::int64_t ticks);
// The same, with the frequency read at run time.
std::int32_t ticksToMicrosecondsAtRunTime(std::int64_t ticks);
// The same for a counter of `ticksPerSecond` (> 0), in integers only: exact
// for every tick count, where a double's rounding made some values 1 us low.
std::int32_t ticksToMicrosecondsAt(std::int64_t ticks, std::int64_t ticksPerSecond);

namespace detail {
// Both conversions below: with a build-time frequency, an integer division by
// a constant, which truncates toward zero as the run-time path does, without
// its divisions by a variable.
template <typename Ticks>
inline std::int32_t ticksToMicrosecondsOf(Ticks ticks) {
    constexpr std::int64_t frequency = Quindral::platform::kCounterFrequencyAtBuild;
    if constexpr (frequency > 0 && frequency % 1000000 == 0) {
        const Ticks whole = ticks / static_cast<Ticks>(frequency / 1000000);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
    } else {
        return ticksToMicrosecondsAtRunTime(static_cast<std::int64_t>(ticks));
    }
}
}  // namespace detail

inline std::int32_t ticksToMicroseconds(std::int64_t ticks) { return detail::ticksToMicrosecondsOf(ticks); }

// ticksToMicroseconds for ticks known not to be negative: the division is
// unsigned, two instructions less on the event's path.
inline std::int32_t ticksSinceBeginToMicroseconds(std::uint64_t ticks) {
    return detail::ticksToMicrosecondsOf(ticks);
}

#endif
