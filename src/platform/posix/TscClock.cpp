// The TSC-based monotonic clock: detection, the published scale, anchoring.
#include "TscClock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "Futex.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace Quindral {
namespace posix {

TscScale TscCalibration::anchor(std::uint64_t tsc, std::int64_t ns, std::uint64_t& nextAnchorTsc,
                                std::int64_t& nextAnchorNs) {
    TscScale scale;
    scale.baseTsc = tsc;
    scale.baseNs = ns;
    if (!hasReference_ || tsc <= referenceTsc_ || ns <= referenceNs_) {
        // The first pair (or one that contradicts the reference: start over).
        hasReference_ = true;
        hasCandidate_ = false;
        referenceTsc_ = tsc;
        referenceNs_ = ns;
        nextAnchorTsc = UINT64_MAX;
        nextAnchorNs = ns + kFirstRateAfterNs;
        return scale;
    }
    const std::int64_t baselineNs = ns - referenceNs_;
    const std::uint64_t baselineTicks = tsc - referenceTsc_;
    if (baselineNs < kFirstRateAfterNs) {
        nextAnchorTsc = UINT64_MAX;
        nextAnchorNs = referenceNs_ + kFirstRateAfterNs;
        return scale;
    }
    scale.nsPerTickQ32 = static_cast<std::uint64_t>((static_cast<UInt128>(baselineNs) << 32) / baselineTicks);
    std::int64_t intervalNs = baselineNs / 16;
    if (intervalNs > kLongestAnchorNs) intervalNs = kLongestAnchorNs;
    const auto intervalTicks = static_cast<std::uint64_t>(static_cast<UInt128>(intervalNs) * baselineTicks /
                                                           static_cast<std::uint64_t>(baselineNs));
    nextAnchorTsc = tsc + intervalTicks;
    nextAnchorNs = ns + intervalNs;
    // The rate follows CLOCK_MONOTONIC's (which time synchronisation adjusts)
    // over the last 1-2 s.
    if (baselineNs >= 2 * kRateBaselineNs && hasCandidate_) {
        referenceTsc_ = candidateTsc_;
        referenceNs_ = candidateNs_;
        hasCandidate_ = false;
    }
    if (!hasCandidate_ && ns - referenceNs_ >= kRateBaselineNs) {
        candidateTsc_ = tsc;
        candidateNs_ = ns;
        hasCandidate_ = true;
    }
    return scale;
}

namespace {

#if defined(__x86_64__)

bool tscIsInvariant() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) < 0x80000007u) return false;
    __cpuid(0x80000007, eax, ebx, ecx, edx);
    return (edx & (1u << 8)) != 0;  // what the kernel reports as constant_tsc and nonstop_tsc
}

#else

bool tscIsInvariant() { return false; }

#endif

bool kernelKeepsTimeWithTsc() {
    const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32] = {};
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    return got >= 3 && std::strncmp(text, "tsc", 3) == 0 && (got == 3 || text[3] == '\n');
}

}  // namespace

PublishedScale publishedScale;

namespace {

// Every reader goes through publishedScale; the short name keeps the
// anchoring code readable.
PublishedScale& published = publishedScale;
// Held by the one thread that anchors; the others go on with the old scale.
std::atomic<bool> anchoring{false};
// Touched only by the thread holding `anchoring`.
TscCalibration calibration;

// Decided once by the first reader; readers meanwhile read the kernel's
// clock, so no thread ever waits for the decision (nor a forked child for a
// parent's thread that was deciding).
enum : int { kUndecided = 0, kDeciding = 1, kTsc = 2, kMonotonic = 3 };
std::atomic<int> clockKind{kUndecided};

// Pairs a TSC value with CLOCK_MONOTONIC, the TSC read on both sides of the
// clock read; false when no try came out tight (the thread was interrupted).
bool readPair(std::uint64_t& tsc, std::int64_t& ns) {
    constexpr std::uint64_t kTightestTicks = 20000;  // some µs at any rate a TSC has
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t before = readTsc();
        const std::int64_t now = monotonicNanoseconds();
        const std::uint64_t after = readTsc();
        if (after >= before && after - before <= kTightestTicks) {
            tsc = before + (after - before) / 2;
            ns = now;
            return true;
        }
    }
    return false;
}

// Anchors when no other thread does (false when one does); the new scale is
// published whole.
bool anchorNow() {
    if (anchoring.exchange(true, std::memory_order_acquire)) return false;
    std::uint64_t tsc = 0;
    std::int64_t ns = 0;
    std::uint64_t nextTsc = 0;
    std::int64_t nextNs = 0;
    TscScale scale;
    if (readPair(tsc, ns)) {
        scale = calibration.anchor(tsc, ns, nextTsc, nextNs);
    } else {
        // Keep the scale, try again in a millisecond.
        scale.baseTsc = published.baseTsc.load(std::memory_order_relaxed);
        scale.baseNs = published.baseNs.load(std::memory_order_relaxed);
        scale.nsPerTickQ32 = published.nsPerTickQ32.load(std::memory_order_relaxed);
        const std::uint64_t now = readTsc();
        nextTsc = scale.nsPerTickQ32 == 0 ? UINT64_MAX : now + (std::uint64_t{1000000} << 32) / scale.nsPerTickQ32;
        nextNs = monotonicNanoseconds() + 1000000;
    }
    // Each field's release store keeps the odd count before it; a reader that
    // sees a new field value then sees the count changed. (Orderings on the
    // fields, not fences: ThreadSanitizer follows these, and on x86 they cost
    // nothing.)
    const std::uint32_t sequence = published.sequence.load(std::memory_order_relaxed);
    published.sequence.store(sequence + 1, std::memory_order_relaxed);
    published.baseTsc.store(scale.baseTsc, std::memory_order_release);
    published.baseNs.store(scale.baseNs, std::memory_order_release);
    published.nsPerTickQ32.store(scale.nsPerTickQ32, std::memory_order_release);
    published.nextAnchorTsc.store(nextTsc, std::memory_order_release);
    published.nextAnchorNs.store(nextNs, std::memory_order_release);
    published.quickTicks.store(scale.nsPerTickQ32 == 0 || nextTsc < scale.baseTsc ? 0 : nextTsc - scale.baseTsc,
                               std::memory_order_release);
    published.sequence.store(sequence + 2, std::memory_order_release);
    anchoring.store(false, std::memory_order_release);
    return true;
}

void decide() {
    const bool usable = tscIsInvariant() && kernelKeepsTimeWithTsc();
    if (usable) anchorNow();
    clockKind.store(usable ? kTsc : kMonotonic, std::memory_order_release);
}


}  // namespace

bool tscClockInUse() {
    int kind = clockKind.load(std::memory_order_acquire);
    if (kind == kUndecided) {
        int expected = kUndecided;
        if (clockKind.compare_exchange_strong(expected, kDeciding, std::memory_order_acq_rel)) decide();
        kind = clockKind.load(std::memory_order_acquire);
    }
    return kind == kTsc;
}

std::int64_t readTscClock() {
    // An anchoring thread keeps the count odd for a few stores; a reader that
    // keeps meeting it (the anchoring thread was preempted) reads the kernel.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::uint32_t sequence = published.sequence.load(std::memory_order_acquire);
        if ((sequence & 1) != 0) {
            cpuRelax();
            continue;
        }
        // Acquire loads: the count's second load cannot move before them.
        TscScale scale;
        scale.baseTsc = published.baseTsc.load(std::memory_order_acquire);
        scale.baseNs = published.baseNs.load(std::memory_order_acquire);
        scale.nsPerTickQ32 = published.nsPerTickQ32.load(std::memory_order_acquire);
        const std::uint64_t nextAnchorTsc = published.nextAnchorTsc.load(std::memory_order_acquire);
        const std::int64_t nextAnchorNs = published.nextAnchorNs.load(std::memory_order_acquire);
        if (published.sequence.load(std::memory_order_relaxed) != sequence) continue;
        if (scale.nsPerTickQ32 == 0) {
            // No rate yet: the kernel's clock, and the first rate when due.
            const std::int64_t now = monotonicNanoseconds();
            if (now >= nextAnchorNs) anchorNow();
            return now;
        }
        const std::uint64_t tsc = readTsc();
        if (tsc >= nextAnchorTsc && anchorNow()) continue;
        return tscToNanoseconds(scale, tsc);
    }
    return monotonicNanoseconds();
}

void restartTscClockInChild() {
    if (clockKind.load(std::memory_order_relaxed) == kDeciding) clockKind.store(kUndecided, std::memory_order_relaxed);
    if (clockKind.load(std::memory_order_relaxed) != kTsc) return;
    published.sequence.store(0, std::memory_order_relaxed);
    anchoring.store(false, std::memory_order_relaxed);
    calibration = TscCalibration{};
    anchorNow();
}

}  // namespace posix
}  // namespace Quindral
