#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Stats.h"

namespace quindral::reader {

// One scope's figures in one trace. Scopes are matched between traces by
// their name text (name ids are addresses in the traced process and differ
// between runs); several name slots with one text count as one scope.
struct DiffSide {
    uint64_t calls = 0;
    int64_t total = 0;   // µs of wall time
    int64_t mean = 0;    // ns: total / calls exactly, rounded to the ns
    int64_t median = 0;  // µs, within DurationHistogram::kRelativeError (exact below 32 µs)
    uint64_t cpu = 0;    // user + kernel CPU time inside, 100 ns units
};

struct DiffRow {
    std::string name;
    bool inBase = false, inNew = false;
    DiffSide base, now;

    int64_t totalChange() const { return now.total - base.total; }
};

// Every scope of either trace, by the change in total wall time (largest
// increase first), then name.
std::vector<DiffRow> diffScopes(const std::vector<ScopeStats>& base, const NameTable& baseNames,
                                const std::vector<ScopeStats>& now, const NameTable& newNames);

enum class DiffMetric { Total, Mean, Median };

// The metric in ns (the mean's exact value; totals and medians are whole µs).
int64_t metricNanos(const DiffSide& side, DiffMetric metric);
// "mean", "median" or "total".
const char* metricName(DiffMetric metric);

// Relative change of `metric` from base to new (0.25: 25 % more), for scopes
// present in both traces with a base value above zero; otherwise false.
bool relativeChange(const DiffRow& row, DiffMetric metric, double& change);

// Which scopes a diff compares. A scope is kept when its name contains a
// match of `only` (if given) and at least one trace has it with `minCalls`
// calls or more and a `metric` of `minUs` µs or more. A kept scope present in
// both traces is judged (by --fail-above) when both have `minCalls` calls.
struct DiffFilter {
    double minUs = 0;
    uint64_t minCalls = 0;
    DiffMetric metric = DiffMetric::Mean;
    bool kept(const DiffRow& row) const;
    bool judged(const DiffRow& row) const;
};

// Names are escaped for a terminal as formatStats does (csv when `toTerminal`).
// The table's change column is the relative change of `metric`, the measure
// --fail-on judges; it fits `width` columns as the stats table does.
std::string formatDiff(StatsFormat format, const std::vector<DiffRow>& rows, bool toTerminal = false,
                       DiffMetric metric = DiffMetric::Mean, std::size_t width = 80);

}  // namespace quindral::reader
