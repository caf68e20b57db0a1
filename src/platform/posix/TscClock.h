// The monotonic clock in nanoseconds, read from the CPU's time-stamp counter
// where that is as good as the kernel's own read and cheaper: the kernel keeps
// time with the TSC (clock source `tsc`) and the TSC runs at one rate in every
// power state (invariant: the kernel's constant_tsc and nonstop_tsc). One
// rdtsc and an integer multiply and shift cost ~8 ns where clock_gettime
// costs ~25 ns here.
//
// The scale is calibrated against CLOCK_MONOTONIC: the first reads of a
// process (and of a forked child) return CLOCK_MONOTONIC itself while the rate
// is unknown; after 1 ms the rate is measured, and from then on the reading
// is re-anchored to CLOCK_MONOTONIC at intervals of 1/16 of the rate's
// baseline, at most 10 ms, with the rate taken over the last 1-2 s. Between
// anchors a reading strays from CLOCK_MONOTONIC by the rate's error times the
// time since the anchor: with ~50 ns of jitter in a paired read, a few ns.
// An anchor may put the reading a few ns back; callers that need readings
// that never go back keep the largest they have returned (Clock.cpp does, per
// thread).
#ifndef QUINDRAL_PLATFORM_POSIX_TSCCLOCK_H
#define QUINDRAL_PLATFORM_POSIX_TSCCLOCK_H

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace Quindral {
namespace posix {

// 128-bit products (GCC and Clang on 64-bit targets).
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// ns = baseNs + ((tsc - baseTsc) * nsPerTickQ32) >> 32, in 128-bit products,
// with the difference signed (a core's TSC read just before the anchor's).
struct TscScale {
    std::uint64_t baseTsc = 0;
    std::int64_t baseNs = 0;
    std::uint64_t nsPerTickQ32 = 0;  // nanoseconds per tick, times 2^32; 0 while unknown
};

inline std::int64_t tscToNanoseconds(const TscScale& scale, std::uint64_t tsc) {
    const auto ticks = static_cast<std::int64_t>(tsc - scale.baseTsc);
    const Int128 scaled = static_cast<Int128>(ticks) * static_cast<Int128>(scale.nsPerTickQ32);
    return scale.baseNs + static_cast<std::int64_t>(scaled >> 32);
}

// The calibration's decisions, without clocks, so tests can drive them: fed
// paired readings (a TSC value and the CLOCK_MONOTONIC nanoseconds at it), it
// says which scale to use from that pair on and when to anchor again.
class TscCalibration {
public:
    static constexpr std::int64_t kFirstRateAfterNs = 1000000;        // 1 ms
    static constexpr std::int64_t kLongestAnchorNs = 10000000;        // 10 ms
    static constexpr std::int64_t kRateBaselineNs = 1000000000;       // 1-2 s once that old

    // Takes a pair and returns the scale from it on; `nextAnchorTsc` gets the
    // TSC value from which the next pair is due (in warm-up, when the scale
    // has no rate yet, `nextAnchorNs` says it on the monotonic clock instead).
    TscScale anchor(std::uint64_t tsc, std::int64_t ns, std::uint64_t& nextAnchorTsc, std::int64_t& nextAnchorNs);

private:
    bool hasReference_ = false;
    bool hasCandidate_ = false;
    std::uint64_t referenceTsc_ = 0;
    std::int64_t referenceNs_ = 0;
    std::uint64_t candidateTsc_ = 0;
    std::int64_t candidateNs_ = 0;
};

// The CPU's time-stamp counter (0 where there is none to read).
inline std::uint64_t readTsc() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

// The published scale, under a sequence count that is odd while it changes.
// Every field is atomic so that a reader racing an anchor reads a stale or a
// torn value, never undefined behaviour, and the count tells it to read again.
// Written only by the one thread that anchors (TscClock.cpp); the rate stays 0
// unless the TSC clock is in use and has a rate.
struct PublishedScale {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint64_t> baseTsc{0};
    std::atomic<std::int64_t> baseNs{0};
    std::atomic<std::uint64_t> nsPerTickQ32{0};
    std::atomic<std::uint64_t> nextAnchorTsc{0};
    std::atomic<std::int64_t> nextAnchorNs{0};
    // Ticks past baseTsc that read without a call: up to the next anchor, and
    // none while the rate is unknown. One unsigned test in place of three
    // (with the unsigned product, 5 instructions less an event).
    std::atomic<std::uint64_t> quickTicks{0};
};
extern PublishedScale publishedScale;

// readTscClock()'s common case inline: the scale has a rate, no anchor is due
// and no anchor raced the read. False otherwise (also while the TSC clock is
// not in use), and the caller takes the full read.
inline __attribute__((always_inline)) bool tryReadTscClockQuickly(std::int64_t& nanoseconds) {
    const std::uint64_t tsc = readTsc();
    const std::uint32_t sequence = publishedScale.sequence.load(std::memory_order_acquire);
    const std::uint64_t baseTsc = publishedScale.baseTsc.load(std::memory_order_acquire);
    const std::int64_t baseNs = publishedScale.baseNs.load(std::memory_order_acquire);
    const std::uint64_t nsPerTickQ32 = publishedScale.nsPerTickQ32.load(std::memory_order_acquire);
    const std::uint64_t quickTicks = publishedScale.quickTicks.load(std::memory_order_acquire);
    // Unsigned: a TSC behind the base (another core's, read just before the
    // anchor's) is far past quickTicks and takes the full read too.
    const std::uint64_t ticks = tsc - baseTsc;
    if ((sequence & 1) != 0 || ticks >= quickTicks ||
        publishedScale.sequence.load(std::memory_order_relaxed) != sequence) {
        return false;
    }
    nanoseconds = baseNs + static_cast<std::int64_t>((static_cast<UInt128>(ticks) * nsPerTickQ32) >> 32);
    return true;
}

// True when readings come from the TSC (decided at the first read, once per
// process): the clock source is `tsc` and the TSC is invariant.
bool tscClockInUse();
// The monotonic clock, in nanoseconds, from the TSC; only when tscClockInUse().
std::int64_t readTscClock();
// The forked child's one thread calls it: a parent's thread may have been
// anchoring at the fork, so the child calibrates afresh.
void restartTscClockInChild();

}  // namespace posix
}  // namespace Quindral

#endif
