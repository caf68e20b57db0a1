// The two reads every event takes, inline on their common path: the counter
// from the TSC with its published scale, and the CPU times estimated while the
// thread has kept its core (see Clock.cpp for the methods). Anything else (a
// thread's first event, a switch, an anchor due, another method, a test's
// replacement) goes to counterNow() and currentThreadTimes(), whose results
// these always equal.
#ifndef QUINDRAL_PLATFORM_POSIX_EVENTCLOCK_H
#define QUINDRAL_PLATFORM_POSIX_EVENTCLOCK_H

#include <cstdint>

#include "Clock.h"
#include "SwitchWatch.h"
#include "TestSeams.h"
#include "ThreadCpuTimes.h"
#include "ThreadTimesCache.h"
#include "TscClock.h"

namespace Quindral {
namespace platform {
namespace posix_detail {

// How the calling thread reads its CPU times, chosen at its first event.
enum class ThreadMethod : std::uint8_t { undecided = 0, watch, syscall, every, off };

// A thread's CPU-times state; zero-initialised means "no event yet", so the
// reads are plain initial-exec TLS accesses. Owned by its thread.
struct ThreadCpuState {
    const void* watchPage;          // the switch watch's control page (watch only)
    std::uint64_t seenHead;         // its head at the last exact read
    std::int64_t exactAtCounter;    // the counter (ns) just after that read
    std::uint64_t exactTotalNs;     // the CPU total that read gave
    std::int64_t everyIntervalNs;   // every:N only
    ThreadMethod method;
};
__attribute__((tls_model("initial-exec"))) inline thread_local ThreadCpuState threadCpu{};

// The calling thread's last read under every:N.
__attribute__((tls_model("initial-exec"))) inline thread_local ThreadTimesCache threadTimesCache{};

// The largest counter reading the calling thread has had from the TSC clock,
// which an anchor may put a few ns back: readings never go back per thread.
__attribute__((tls_model("initial-exec"))) inline thread_local std::int64_t latestCounter = 0;

// Without a switch, CPU time is taken as grown like wall time for at most
// this long after an exact read (1 ms): interrupt and steal time stay small
// in so short a window, and the kernel/user split is read about as often.
constexpr std::int64_t kLongestEstimateNs = 1000000;

// The full reads, out of line (Clock.cpp).
std::int64_t counterNowOtherwise();
ThreadTimes currentThreadTimesOtherwise(std::int64_t counter);

}  // namespace posix_detail

// counterNow(), inline where the TSC clock needs no anchor.
inline std::int64_t eventCounter() {
    // A test's replacement first: one predictable branch, and in the shipped
    // library none.
    if (const seams::CounterRead replacement = seams::counterNowReplacement()) return replacement();
    std::int64_t now = 0;
    if (!posix::tryReadTscClockQuickly(now)) return posix_detail::counterNowOtherwise();
    if (now < posix_detail::latestCounter) now = posix_detail::latestCounter;
    posix_detail::latestCounter = now;
    return now;
}

// currentThreadTimes(counter), inline while the switch watch says the thread
// has kept its core for less than 1 ms since its last exact read: its CPU time
// then grew as the counter did. One load and the counter the event already
// has (11.7 ns here, where the CPU clock's read costs ~300 ns).
inline ThreadTimes eventThreadTimes(std::int64_t counter) {
    if (const seams::ThreadTimesRead replacement = seams::threadTimesReplacement()) {
        // Where every event reads, the replacement is the read; the first
        // event (which chooses the method), every:N and off as without one.
        const posix_detail::ThreadMethod method = posix_detail::threadCpu.method;
        if (method == posix_detail::ThreadMethod::watch || method == posix_detail::ThreadMethod::syscall) {
            return replacement();
        }
        return posix_detail::currentThreadTimesOtherwise(counter);
    }
    const posix_detail::ThreadCpuState& state = posix_detail::threadCpu;
    switch (state.method) {
        case posix_detail::ThreadMethod::watch: {
            const std::uint64_t head = posix::switchWatchHead(state.watchPage);
            const std::int64_t sinceExact = counter - state.exactAtCounter;
            if (head == state.seenHead && sinceExact >= 0 && sinceExact < posix_detail::kLongestEstimateNs) {
                return posix::recordThreadCpuTotalInline(
                    (state.exactTotalNs + static_cast<std::uint64_t>(sinceExact)) / 100);
            }
            break;
        }
        // off and every:N between reads inline too: a call less, 34.5 to 32.2
        // and 36.3 to 33.5 ns a scope by CPU time (one run).
        case posix_detail::ThreadMethod::off: return ThreadTimes{};
        case posix_detail::ThreadMethod::every: {
            const ThreadTimesCache& cache = posix_detail::threadTimesCache;
            if (cache.valid && state.everyIntervalNs > 0 && counter - cache.readAtNs < state.everyIntervalNs) {
                return cache.times;
            }
            break;
        }
        case posix_detail::ThreadMethod::undecided:
        case posix_detail::ThreadMethod::syscall: break;
    }
    return posix_detail::currentThreadTimesOtherwise(counter);
}

}  // namespace platform
}  // namespace Quindral

#endif
