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
    // every:N: the counter reading up to which the last read stands (0: read
    // at the next event), so that an event between reads tests one value
    // (the shipped library with every:100, one run: 27.95 to 27.6 ns a scope).
    std::int64_t everyReadUntil;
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

// ns / 100 as a multiply and shifts, as the compiler writes it where it
// optimises for speed: on the estimate's path it emitted a 64-bit division
// (45.4 to 40.1 ns a scope where it did, one run).
inline std::uint64_t hundredsOfNanoseconds(std::uint64_t ns) {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<std::uint64_t>((static_cast<Wide>(ns >> 2) * 0x28F5C28F5C28F5C3u) >> 64) >> 2;
}

// The full reads, out of line (Clock.cpp).
std::int64_t counterNowOtherwise();
ThreadTimes currentThreadTimesOtherwise(std::int64_t counter);

}  // namespace posix_detail

// counterNow() where it needs no call (a test's replacement aside): false,
// with nothing changed, where the TSC clock is not in use or wants an anchor.
inline __attribute__((always_inline)) bool tryEventCounterQuickly(std::int64_t& counter) {
    // A test's replacement first: one predictable branch, and in the shipped
    // library none.
    if (const seams::CounterRead replacement = seams::counterNowReplacement()) {
        counter = replacement();
        return true;
    }
    std::int64_t now = 0;
    if (!posix::tryReadTscClockQuickly(now)) return false;
    if (now < posix_detail::latestCounter) now = posix_detail::latestCounter;
    posix_detail::latestCounter = now;
    counter = now;
    return true;
}

// counterNow(), inline where the TSC clock needs no anchor.
inline std::int64_t eventCounter() {
    std::int64_t counter = 0;
    if (!tryEventCounterQuickly(counter)) return posix_detail::counterNowOtherwise();
    return counter;
}

// currentThreadTimes(counter) where it needs no call: while the switch watch
// says the thread has kept its core for less than 1 ms since its last exact
// read, its CPU time grew as the counter did; off, and every:N between reads,
// need no read at all. False, with nothing changed, anywhere else (a thread's
// first event, a switch, the syscall method, a test's replacement). One load
// and the counter the event already has (11.7 ns here, where the CPU clock's
// read costs ~300 ns).
inline __attribute__((always_inline)) bool tryEventThreadTimesQuickly(std::int64_t counter, ThreadTimes& times) {
    if (const seams::ThreadTimesRead replacement = seams::threadTimesReplacement()) {
        // Where every event reads, the replacement is the read; the first
        // event (which chooses the method), every:N and off as without one.
        const posix_detail::ThreadMethod method = posix_detail::threadCpu.method;
        if (method != posix_detail::ThreadMethod::watch && method != posix_detail::ThreadMethod::syscall) return false;
        times = replacement();
        return true;
    }
    // The thread's state by name, not through references: under UBSan, GCC
    // 12's null check of a reference to a thread-local variable here tested
    // the flags of an earlier comparison and reported a null pointer.
    using posix_detail::threadCpu;
    using posix_detail::threadTimesCache;
    // The switch watch first, the default: a switch would test it third.
    const posix_detail::ThreadMethod method = threadCpu.method;
    if (__builtin_expect(method == posix_detail::ThreadMethod::watch, 1)) {
        const std::uint64_t head = posix::switchWatchHead(threadCpu.watchPage);
        const std::int64_t sinceExact = counter - threadCpu.exactAtCounter;
        if (head != threadCpu.seenHead || sinceExact < 0 || sinceExact >= posix_detail::kLongestEstimateNs) {
            return false;
        }
        times = posix::recordThreadCpuTotalInline(
            posix_detail::hundredsOfNanoseconds(threadCpu.exactTotalNs + static_cast<std::uint64_t>(sinceExact)));
        return true;
    }
    // off and every:N between reads inline too: a call less, 34.5 to 32.2
    // and 36.3 to 33.5 ns a scope by CPU time (one run).
    if (method == posix_detail::ThreadMethod::off) {
        times = ThreadTimes{};
        return true;
    }
    if (method == posix_detail::ThreadMethod::every && counter < threadCpu.everyReadUntil) {
        times = threadTimesCache.times;
        return true;
    }
    return false;
}

// currentThreadTimes(counter), inline where it needs no call.
inline ThreadTimes eventThreadTimes(std::int64_t counter) {
    ThreadTimes times{};
    if (tryEventThreadTimesQuickly(counter, times)) return times;
    return posix_detail::currentThreadTimesOtherwise(counter);
}

}  // namespace platform
}  // namespace Quindral

#endif
