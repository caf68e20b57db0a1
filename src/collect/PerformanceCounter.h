// The high-resolution counter that times every event, and the conversion of
// counter ticks to microseconds.
#ifndef QUINDRAL_COLLECT_PERFORMANCECOUNTER_H
#define QUINDRAL_COLLECT_PERFORMANCECOUNTER_H

#include <cstdint>

// The counter's current value, in ticks of getPerformanceFrequency().
std::int64_t readPerformanceCounter();
// Ticks per second, read from the system; throws std::runtime_error("High
// performance counter does not supported") when it cannot be read.
std::int64_t readPerformanceFrequency();
// The frequency, read once per process on the first successful call.
std::int64_t getPerformanceFrequency();
// A counter difference in microseconds, truncated toward zero. Past 2^31 µs the
// result wraps modulo 2^32 (it is the low 32 bits of the exact value), the same
// for every event, so readers can unwrap a stream whose times never decrease.
std::int32_t ticksToMicroseconds(std::int64_t ticks);

#endif
