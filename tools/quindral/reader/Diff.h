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
    int64_t mean = 0;    // µs
    int64_t median = 0;  // µs, within DurationHistogram::kRelativeError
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

int64_t metricValue(const DiffSide& side, DiffMetric metric);

// Relative change of `metric` from base to new (0.25: 25 % more), for scopes
// present in both traces with a base value above zero; otherwise false.
bool relativeChange(const DiffRow& row, DiffMetric metric, double& change);

// Names are escaped for a terminal as formatStats does (csv when `toTerminal`).
std::string formatDiff(StatsFormat format, const std::vector<DiffRow>& rows, bool toTerminal = false);

}  // namespace quindral::reader
