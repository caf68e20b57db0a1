// How events read the thread's CPU times, chosen per run with
// QUINDRAL_CPU_TIMES (read once, at a process's first event):
//   exact      the cheapest exact method the system allows (the default)
//   syscall    the system's read of the thread's CPU clock for every event
//   every:N    a fresh read at most every N µs of wall time, the last values
//              in between (a build's QUINDRAL_CPU_TIMES_REFRESH_US makes
//              every:N its default)
//   off        no reads: zeros
#ifndef QUINDRAL_PLATFORM_CPUTIMESSETTING_H
#define QUINDRAL_PLATFORM_CPUTIMESSETTING_H

#include <cstdint>

namespace Quindral {
namespace platform {

struct CpuTimesSetting {
    enum class Method : std::uint8_t { exact, syscall, every, off };
    Method method = Method::exact;
    std::uint32_t everyMicroseconds = 0;  // every:N only, N >= 1
};

// Parses a value of QUINDRAL_CPU_TIMES; false (and `setting` untouched) when
// it is none of the forms above. N is a decimal from 1 to 10^9.
bool parseCpuTimesSetting(const char* text, CpuTimesSetting& setting);

// What a run without the variable uses: every:N for a build with a refresh
// interval of N µs, exact otherwise.
CpuTimesSetting defaultCpuTimesSetting(std::uint32_t buildRefreshMicroseconds);

// The setting for a run: `value` is the variable's (null when unset); a bad
// value writes one line to stderr and gives the default.
CpuTimesSetting cpuTimesSettingFor(const char* value, std::uint32_t buildRefreshMicroseconds);

// The process's setting, decided at the first call from QUINDRAL_CPU_TIMES and
// the build's interval. No call waits for another.
CpuTimesSetting cpuTimesSetting();

// The variable's value, null when unset (each platform's Clock.cpp reads it,
// on Linux with secure_getenv).
const char* cpuTimesVariable();

}  // namespace platform
}  // namespace Quindral

#endif
