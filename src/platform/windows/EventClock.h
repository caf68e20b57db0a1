// The two reads every event takes (see the POSIX backend's EventClock.h): on
// Windows the counter and the CPU times are read by the functions of Clock.h.
#ifndef QUINDRAL_PLATFORM_WINDOWS_EVENTCLOCK_H
#define QUINDRAL_PLATFORM_WINDOWS_EVENTCLOCK_H

#include <cstdint>

#include "Clock.h"

namespace Quindral {
namespace platform {

inline std::int64_t eventCounter() { return counterNow(); }
inline ThreadTimes eventThreadTimes(std::int64_t counter) { return currentThreadTimes(counter); }
// The forms that say when they would need a call: on Windows the reads are
// calls, and always succeed.
inline bool tryEventCounterQuickly(std::int64_t& counter) {
    counter = counterNow();
    return true;
}
inline bool tryEventThreadTimesQuickly(std::int64_t counter, ThreadTimes& times) {
    times = currentThreadTimes(counter);
    return true;
}

}  // namespace platform
}  // namespace Quindral

#endif
