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
// bucket holding it, within kRelativeError of the exact value. A scope whose
// durations fall into few buckets keeps just those (bucket, count) pairs;
// past kSparseLimit of them the counts go into an array up to the highest
// bucket used (at most 32 per power of two of the longest duration). So
// memory never grows with the number of calls, and a trace of many names
// with a few calls each costs a few pairs per name.
class DurationHistogram {
public:
    static constexpr unsigned kSubBucketBits = 5;
    static constexpr double kRelativeError = 1.0 / 64;  // 1.6 %
    static constexpr std::size_t kSparseLimit = 16;

    void add(int64_t us) { addToBucket(bucketOf(us < 0 ? 0 : uint64_t(us)), 1); }
    void merge(const DurationHistogram& other);
    uint64_t count() const { return count_; }
    // The nearest-rank percentile (the value at rank ceil(p * count) in
    // sorted order), p in (0, 1], kept within [lowest, highest].
    int64_t percentile(double p, int64_t lowest, int64_t highest) const;

private:
    static constexpr uint64_t kExact = uint64_t(1) << kSubBucketBits;
    struct Pair {
        uint32_t bucket;
        uint64_t count;
    };
    static uint32_t bucketOf(uint64_t v);
    static uint64_t lowerBound(std::size_t bucket);
    void addToBucket(uint32_t bucket, uint64_t n);
    // Calls f(bucket, count) for every bucket in use, lowest first.
    template <class F>
    void forEachBucket(F&& f) const {
        if (dense_.empty()) {
            for (const Pair& e : sparse_) f(std::size_t(e.bucket), e.count);
            return;
        }
        for (std::size_t b = 0; b < dense_.size(); ++b)
            if (dense_[b] != 0) f(b, dense_[b]);
    }

    std::vector<Pair> sparse_;     // by bucket; used while dense_ is empty
    std::vector<uint64_t> dense_;  // counts by bucket, once sparse_ is full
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
    // Adds another slot's figures (the same name under another id).
    void merge(const ScopeStats& other);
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

    // Scopes with at least one call, one per name text (the slots of one text
    // merged), by total time (longest first), then name.
    std::vector<ScopeStats> sorted(const NameTable& names) const;

private:
    std::vector<ScopeStats> scopes_;
};

enum class StatsFormat { Table, Csv, Json };

// Renders the per-scope table, per-thread totals and the trace summary.
// With `info` (the trace's side file) threads and the process are named.
// Names are escaped for a terminal in the table always and in csv when
// `toTerminal`; csv to a file and json keep the text exact (json escapes
// controls by its own rules). The table fits `width` columns (FittedTable);
// to a terminal, names longer than their column are cut in the middle.
std::string formatStats(StatsFormat format, const std::vector<ScopeStats>& scopes,
                        const ScopeTracker& tracker, const TraceSummary& summary, const TraceInfo* info = nullptr,
                        bool toTerminal = false, std::size_t width = 80);

// What stats sorts its scopes by (largest first; Name alphabetically).
enum class StatsSort { Total, Self, Calls, Mean, Median, P90, P99, Min, Max, Cpu, Name };
// The names the option takes, in the order of StatsSort.
const std::vector<std::string>& statsSortNames();
// Sorts `scopes` (filled in by StatsCollector::sorted) by `key`; ties by name.
void sortScopes(std::vector<ScopeStats>& scopes, StatsSort key, const NameTable& names);

}  // namespace quindral::reader
