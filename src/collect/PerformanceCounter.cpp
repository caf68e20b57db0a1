// Counter reads and the tick-to-microsecond conversion.
#include "PerformanceCounter.h"

#include <stdexcept>

#include "Clock.h"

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

std::int32_t ticksToMicrosecondsAt(std::int64_t ticks, std::int64_t ticksPerSecond) {
    // |ticks| = q * f + r with 0 <= r < f, so |ticks| * 10^6 / f truncates to
    // q * 10^6 + r * 10^6 / f, where r * 10^6 < f * 10^6 fits 64 bits for any
    // rate below 9 THz. The whole part is only needed modulo 2^32, so unsigned
    // arithmetic, which wraps, gives the low 32 bits exactly for every input.
    const auto frequency = static_cast<std::uint64_t>(ticksPerSecond);
    const std::uint64_t magnitude =
        ticks < 0 ? 0 - static_cast<std::uint64_t>(ticks) : static_cast<std::uint64_t>(ticks);
    const std::uint64_t whole = magnitude / frequency * 1000000 + magnitude % frequency * 1000000 / frequency;
    const std::uint64_t truncated = ticks < 0 ? 0 - whole : whole;  // toward zero, as the division is
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(truncated));
}

std::int32_t ticksToMicrosecondsAtRunTime(std::int64_t ticks) {
    return ticksToMicrosecondsAt(ticks, getPerformanceFrequency());
}
