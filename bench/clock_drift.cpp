// A long check of the event counter against CLOCK_MONOTONIC: for the given
// number of seconds (default 600), reads the counter between two monotonic
// reads every millisecond, and, between bursts, sleeps (so the counter also
// goes unread for a while, as between a program's scopes). Prints the largest
// distance from the bracket, in ns, each minute and at the end; exits 1 when
// it passed 2 us.
//   build-bench/bench/quindral_clock_drift [seconds]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Clock.h"
#include "TscClock.h"

namespace {

std::int64_t monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const long seconds = argc > 1 ? std::atol(argv[1]) : 600;
    std::printf("counter from the %s\n", Quindral::posix::tscClockInUse() ? "TSC" : "monotonic clock (no TSC)");
    const std::int64_t start = monotonicNow();
    std::int64_t worst = 0;
    std::int64_t worstThisMinute = 0;
    long samples = 0;
    int minute = 0;
    while (monotonicNow() - start < seconds * 1000000000LL) {
        for (int i = 0; i < 100; ++i) {
            const std::int64_t before = monotonicNow();
            const std::int64_t counter = Quindral::platform::counterNow();
            const std::int64_t after = monotonicNow();
            if (after - before > 1000 || after - start < 5000000) continue;  // interrupted, or calibrating
            const std::int64_t off = counter < before ? before - counter : counter > after ? counter - after : 0;
            worstThisMinute = std::max(worstThisMinute, off);
            ++samples;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Unread for a while, as a program between bursts of scopes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if ((monotonicNow() - start) / 60000000000LL > minute) {
            ++minute;
            std::printf("minute %2d: largest distance %lld ns\n", minute, static_cast<long long>(worstThisMinute));
            std::fflush(stdout);
            worst = std::max(worst, worstThisMinute);
            worstThisMinute = 0;
        }
    }
    worst = std::max(worst, worstThisMinute);
    std::printf("%ld samples over %ld s: largest distance from CLOCK_MONOTONIC %lld ns (at most 2000)\n", samples,
                seconds, static_cast<long long>(worst));
    return worst <= 2000 ? 0 : 1;
}
