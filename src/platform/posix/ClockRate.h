// What the POSIX counter's rate is known to be at build time.
#ifndef QUINDRAL_PLATFORM_POSIX_CLOCKRATE_H
#define QUINDRAL_PLATFORM_POSIX_CLOCKRATE_H

#include <cstdint>

namespace Quindral {
namespace platform {

// Ticks per second of counterNow() (the monotonic clock in nanoseconds), or 0
// where the rate is known only at run time.
constexpr std::int64_t kCounterFrequencyAtBuild = 1000000000;

}  // namespace platform
}  // namespace Quindral

#endif
