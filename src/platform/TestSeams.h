// Switches through which tests and benchmarks replace operating-system reads
// and provoke failures. They exist only in the objects built with
// QUINDRAL_TEST_SEAMS (the static libraries of the tests and benchmarks); in the
// shipped library every accessor below is a constant and the code around it
// folds away. Not part of the library's interface.
#ifndef QUINDRAL_PLATFORM_TESTSEAMS_H
#define QUINDRAL_PLATFORM_TESTSEAMS_H

#include <atomic>
#include <cstdint>

#include "Clock.h"

namespace Quindral {
namespace seams {

using TickCountRead = std::uint32_t (*)();
using CounterRead = std::int64_t (*)();
using ThreadTimesRead = platform::ThreadTimes (*)();

#ifdef QUINDRAL_TEST_SEAMS

// When set, replaces platform::tickCount() (file names).
extern std::atomic<TickCountRead> tickCount;
// When set, replaces platform::counterNow().
extern std::atomic<CounterRead> counterNow;
// When set, replaces the platform's read of the thread's CPU times.
extern std::atomic<ThreadTimesRead> threadTimes;
// When true, platform::counterFrequency() fails.
extern std::atomic<bool> frequencyUnreadable;
// When true, Thread::start() fails as if the system made no thread.
extern std::atomic<bool> threadCreationFails;

inline TickCountRead tickCountReplacement() { return tickCount.load(std::memory_order_relaxed); }
inline CounterRead counterNowReplacement() { return counterNow.load(std::memory_order_relaxed); }
inline ThreadTimesRead threadTimesReplacement() { return threadTimes.load(std::memory_order_relaxed); }
inline bool frequencyIsUnreadable() { return frequencyUnreadable.load(std::memory_order_relaxed); }
inline bool threadCreationIsFailing() { return threadCreationFails.load(std::memory_order_relaxed); }

#else

constexpr TickCountRead tickCountReplacement() { return nullptr; }
constexpr CounterRead counterNowReplacement() { return nullptr; }
constexpr ThreadTimesRead threadTimesReplacement() { return nullptr; }
constexpr bool frequencyIsUnreadable() { return false; }
constexpr bool threadCreationIsFailing() { return false; }

#endif

}  // namespace seams
}  // namespace Quindral

#endif
