// Thin wrappers over the futex system call, shared by the POSIX lock and event.
#ifndef QUINDRAL_PLATFORM_POSIX_FUTEX_H
#define QUINDRAL_PLATFORM_POSIX_FUTEX_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace Quindral {
namespace posix {

// Sleeps while *word == expected, at most `timeout` (null: no limit; the kernel
// measures it on CLOCK_MONOTONIC). Returns early on a wake, a signal or a
// spurious wake-up; callers re-check their condition.
inline void futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                      const timespec* timeout = nullptr) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            timeout, nullptr, 0);
}

inline void futexWake(std::atomic<std::uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline std::int64_t monotonicNanoseconds(clockid_t clock = CLOCK_MONOTONIC) {
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace posix
}  // namespace Quindral

#endif
