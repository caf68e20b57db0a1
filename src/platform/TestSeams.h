// Switches through which tests and benchmarks replace operating-system reads
// and provoke failures. Not part of the library's interface: the symbols are
// hidden in the shared object and reached only by code that links the library's
// objects directly. Each costs a relaxed load and a predicted branch.
#ifndef QUINDRAL_PLATFORM_TESTSEAMS_H
#define QUINDRAL_PLATFORM_TESTSEAMS_H

#include <atomic>
#include <cstdint>

#include "Clock.h"

namespace Quindral {
namespace seams {

// When set, replaces platform::tickCount() (hand-over age, file names).
extern std::atomic<std::uint32_t (*)()> tickCount;
// When set, replaces platform::counterNow().
extern std::atomic<std::int64_t (*)()> counterNow;
// When set, replaces platform::currentThreadTimes().
extern std::atomic<platform::ThreadTimes (*)()> threadTimes;
// When true, platform::counterFrequency() fails.
extern std::atomic<bool> frequencyUnreadable;
// When true, Thread::start() fails as if the system made no thread.
extern std::atomic<bool> threadCreationFails;

}  // namespace seams
}  // namespace Quindral

#endif
