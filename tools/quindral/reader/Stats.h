#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Analysis.h"
#include "reader/Numbers.h"
#include "reader/ScopeTracker.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {

// Counts of wall times (µs) in buckets that are exact below 32 µs and above
// split every power of two into 32 equal parts, so a bucket is never wider
// than 1/32 of its lower bound. A percentile is reported as the middle of the
// bucket holding it, within kRelativeError of the exact value. Memory grows
// with the logarithm of the longest duration, not with the number of calls.
class DurationHistogram {
public:
    static constexpr unsigned kSubBucketBits = 5;
    static constexpr double kRelativeError = 1.0 / 64;  // 1.6 %

    void add(int64_t us) {
        const std::size_t b = bucketOf(us < 0 ? 0 : uint64_t(us));
        if (b >= counts_.size()) counts_.resize(b + 1);
        ++counts_[b];
        ++count_;
    }
    void merge(const DurationHistogram& other);
    uint64_t count() const { return count_; }
    // The nearest-rank percentile (the value at rank ceil(p * count) in
    // sorted order), p in (0, 1], kept within [lowest, highest].
    int64_t percentile(double p, int64_t lowest, int64_t highest) const;

private:
    static constexpr uint64_t kExact = uint64_t(1) << kSubBucketBits;
    static std::size_t bucketOf(uint64_t v);
    static uint64_t lowerBound(std::size_t bucket);

    std::vector<uint64_t> counts_;
    uint64_t count_ = 0;
};

struct ScopeStats {
    uint32_t slot = 0;
    uint64_t calls = 0;
    int64_t total = 0;  // µs of wall time, recursive calls counted at every level
    int64_t self = 0;   // µs not spent in traced child scopes
    int64_t min = 0, max = 0;
    uint64_t user = 0, kernel = 0;  // CPU time inside, 100 ns units
    uint64_t unterminated = 0;      // closes made by the reader (included above)
    DurationHistogram durations;
    // Filled in by StatsCollector::sorted(), from `durations`.
    int64_t median = 0, p90 = 0, p99 = 0;

    void fillPercentiles();
};

// ScopeTracker consumer that aggregates closed scopes per name slot.
class StatsCollector {
public:
    void threadStarted(const ThreadState&) {}
    void scopeEntered(const TimedEvent&, const ThreadState&) {}
    void strayExit(const TimedEvent&, const ThreadState&) {}
    void otherEvent(const TimedEvent&, const ThreadState&) {}
    void scopeClosed(const ScopeClose& c) {
        const uint32_t s = c.frame.slot;
        if (s >= scopes_.size()) scopes_.resize(std::size_t(s) + 1);
        ScopeStats& st = scopes_[s];
        st.slot = s;
        if (st.calls == 0 || c.duration < st.min) st.min = c.duration;
        if (st.calls == 0 || c.duration > st.max) st.max = c.duration;
        ++st.calls;
        st.total += c.duration;
        st.self += c.selfTime;
        st.user += cpuDelta(c.frame.userTime, c.endUser);
        st.kernel += cpuDelta(c.frame.kernelTime, c.endKernel);
        st.unterminated += c.kind != CloseKind::Matched;
        st.durations.add(c.duration);
    }

    // Scopes with at least one call, by total time (longest first), then name.
    std::vector<ScopeStats> sorted(const NameTable& names) const;

private:
    std::vector<ScopeStats> scopes_;
};

enum class StatsFormat { Table, Csv, Json };

// Renders the per-scope table, per-thread totals and the trace summary.
// With `info` (the trace's side file) threads and the process are named.
std::string formatStats(StatsFormat format, const std::vector<ScopeStats>& scopes,
                        const ScopeTracker& tracker, const TraceSummary& summary, const TraceInfo* info = nullptr);

}  // namespace quindral::reader
