// What the Windows counter's rate is known to be at build time.
#ifndef QUINDRAL_PLATFORM_WINDOWS_CLOCKRATE_H
#define QUINDRAL_PLATFORM_WINDOWS_CLOCKRATE_H

#include <cstdint>

namespace Quindral {
namespace platform {

// Ticks per second of counterNow(), or 0 where the rate is known only at run
// time: the performance counter's frequency is the system's choice.
constexpr std::int64_t kCounterFrequencyAtBuild = 0;

}  // namespace platform
}  // namespace Quindral

#endif
