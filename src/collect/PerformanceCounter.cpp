// Counter reads and the tick-to-microsecond conversion.
#include "PerformanceCounter.h"

#include <cmath>
#include <stdexcept>

#include "Clock.h"

std::int64_t readPerformanceCounter() { return Quindral::platform::counterNow(); }

std::int64_t readPerformanceFrequency() {
    std::int64_t ticksPerSecond = 0;
    if (!Quindral::platform::counterFrequency(ticksPerSecond) || ticksPerSecond <= 0) {
        throw std::runtime_error("High performance counter does not supported");
    }
    return ticksPerSecond;
}

std::int64_t getPerformanceFrequency() {
    // Thread-safe initialisation; a first read that throws leaves the static
    // uninitialised, so the next call reads again.
    static const std::int64_t frequency = readPerformanceFrequency();
    return frequency;
}

std::int32_t ticksToMicrosecondsAtRunTime(std::int64_t ticks) {
    const double seconds = static_cast<double>(ticks) / static_cast<double>(getPerformanceFrequency());
    const double microseconds = std::trunc(seconds * 1000000.0);
    // Within ±2^63 the conversion is exact in its integer part; beyond, clamp
    // rather than invoke undefined behaviour (that is 292,000 years).
    std::int64_t whole;
    if (microseconds >= 9.2e18) {
        whole = INT64_MAX;
    } else if (microseconds <= -9.2e18) {
        whole = INT64_MIN;
    } else {
        whole = static_cast<std::int64_t>(microseconds);
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}
