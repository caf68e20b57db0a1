// The TSC-based counter: the calibration's decisions on made-up pairs, and the
// real counter against CLOCK_MONOTONIC and across threads.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Clock.h"
#include "TscClock.h"

using Quindral::posix::TscCalibration;
using Quindral::posix::TscScale;

namespace {

std::int64_t monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

TEST(TscScale, ConvertsWithAMultiplyAndAShiftAndSignedDifferences) {
    TscScale scale;
    scale.baseTsc = 1000000;
    scale.baseNs = 5000;
    scale.nsPerTickQ32 = std::uint64_t{1} << 31;  // 0.5 ns a tick (2 GHz)
    EXPECT_EQ(Quindral::posix::tscToNanoseconds(scale, 1000000), 5000);
    EXPECT_EQ(Quindral::posix::tscToNanoseconds(scale, 1002000), 6000);
    EXPECT_EQ(Quindral::posix::tscToNanoseconds(scale, 998000), 4000) << "a TSC just before the anchor's";
    // Hours of ticks do not overflow: 10^13 ticks at 0.5 ns.
    EXPECT_EQ(Quindral::posix::tscToNanoseconds(scale, 1000000 + 10000000000000ULL), 5000 + 5000000000000LL);
}

// A made-up 3 GHz TSC, paired exactly with the nanoseconds.
struct PairAt {
    std::uint64_t tsc;
    std::int64_t ns;
};
PairAt at3GHz(std::int64_t ns) { return {static_cast<std::uint64_t>(ns) * 3 + 777, ns}; }

TEST(TscCalibration, HasNoRateForTheFirstMillisecondThenAnchorsAtShortIntervals) {
    TscCalibration calibration;
    std::uint64_t nextTsc = 0;
    std::int64_t nextNs = 0;
    PairAt pair = at3GHz(1000000000);
    TscScale scale = calibration.anchor(pair.tsc, pair.ns, nextTsc, nextNs);
    EXPECT_EQ(scale.nsPerTickQ32, 0u) << "no rate from one pair";
    EXPECT_EQ(nextNs, pair.ns + 1000000) << "the rate is due after 1 ms";
    EXPECT_EQ(nextTsc, UINT64_MAX);
    pair = at3GHz(1000000000 + 500000);
    EXPECT_EQ(calibration.anchor(pair.tsc, pair.ns, nextTsc, nextNs).nsPerTickQ32, 0u) << "0.5 ms is too short";
    pair = at3GHz(1000000000 + 1000000);
    scale = calibration.anchor(pair.tsc, pair.ns, nextTsc, nextNs);
    const double nsPerTick = static_cast<double>(scale.nsPerTickQ32) / 4294967296.0;
    EXPECT_NEAR(nsPerTick, 1.0 / 3.0, 1e-9);
    EXPECT_EQ(nextNs - pair.ns, 1000000 / 16) << "1/16 of the baseline";
    EXPECT_NEAR(static_cast<double>(nextTsc - pair.tsc), 3.0 * 1000000 / 16, 2);
    // Later anchors: at most 10 ms apart; the scale reproduces the pair.
    for (std::int64_t ns = 1002000000; ns < 1000000000 + 5000000000LL; ns += 7000000) {
        pair = at3GHz(ns);
        scale = calibration.anchor(pair.tsc, pair.ns, nextTsc, nextNs);
        ASSERT_LE(nextNs - pair.ns, 10000000);
        ASSERT_EQ(Quindral::posix::tscToNanoseconds(scale, pair.tsc), pair.ns);
        ASSERT_NEAR(Quindral::posix::tscToNanoseconds(scale, pair.tsc + 30000000), pair.ns + 10000000, 1);
    }
}

// The rate follows the monotonic clock when its own rate changes (time
// synchronisation slews it): after a change of 100 ppm, within 2-3 s the
// scale's rate is the new one.
TEST(TscCalibration, TheRateFollowsAChangeInTheMonotonicClocksRate) {
    TscCalibration calibration;
    std::uint64_t nextTsc = 0;
    std::int64_t nextNs = 0;
    // 3 ticks a ns for 5 s, then 3.0003 (the clock runs 100 ppm slower).
    std::uint64_t tsc = 1000;
    std::int64_t ns = 0;
    TscScale scale;
    for (int step = 0; step < 1000; ++step) {  // 10 ms steps, 10 s in all
        scale = calibration.anchor(tsc, ns, nextTsc, nextNs);
        tsc += step < 500 ? 30000000 : 30003000;
        ns += 10000000;
    }
    const double nsPerTick = static_cast<double>(scale.nsPerTickQ32) / 4294967296.0;
    EXPECT_NEAR(nsPerTick, 10000000.0 / 30003000.0, 1e-10);
}

TEST(TscClock, StaysWithinMicrosecondsOfTheMonotonicClock) {
    if (!Quindral::posix::tscClockInUse()) {
        GTEST_SKIP() << "the counter is CLOCK_MONOTONIC here (clock source not tsc, or the TSC not invariant)";
    }
    // Past the first millisecond's calibration, for 300 ms: each counter read
    // between two monotonic reads, within 2 us of them (a loaded machine may
    // stretch the bracket; such samples are left out).
    const std::int64_t start = monotonicNow();
    int compared = 0;
    std::int64_t worst = 0;
    while (monotonicNow() - start < 300000000) {
        const std::int64_t before = monotonicNow();
        const std::int64_t counter = Quindral::platform::counterNow();
        const std::int64_t after = monotonicNow();
        if (after - before > 1000) continue;
        if (after - start < 5000000) continue;
        ++compared;
        const std::int64_t off = counter < before ? before - counter : counter > after ? counter - after : 0;
        worst = std::max(worst, off);
    }
    ASSERT_GT(compared, 1000);
    EXPECT_LT(worst, 2000) << "ns off the monotonic clock";
}

TEST(TscClock, ReadingsNeverGoBackOnAnyThread) {
    std::atomic<bool> wentBack{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::int64_t last = Quindral::platform::counterNow();
            for (int i = 0; i < 2000000; ++i) {
                const std::int64_t now = Quindral::platform::counterNow();
                if (now < last) wentBack = true;
                last = now;
                if (i % 100000 == 0) std::this_thread::yield();  // and onto other CPUs
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wentBack.load());
}

}  // namespace
