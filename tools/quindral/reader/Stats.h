#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reader/Analysis.h"
#include "reader/Numbers.h"
#include "reader/ScopeTracker.h"

namespace quindral::reader {

struct ScopeStats {
    uint32_t slot = 0;
    uint64_t calls = 0;
    int64_t total = 0;  // µs of wall time, recursive calls counted at every level
    int64_t self = 0;   // µs not spent in traced child scopes
    int64_t min = 0, max = 0;
    uint64_t user = 0, kernel = 0;  // CPU time inside, 100 ns units
    uint64_t unterminated = 0;      // closes made by the reader (included above)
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
    }

    // Scopes with at least one call, by total time (longest first), then name.
    std::vector<ScopeStats> sorted(const NameTable& names) const;

private:
    std::vector<ScopeStats> scopes_;
};

enum class StatsFormat { Table, Csv, Json };

// Renders the per-scope table, per-thread totals and the trace summary.
// Names are escaped for a terminal in the table always and in csv when
// `toTerminal`; csv to a file and json keep the text exact (json escapes
// controls by its own rules).
std::string formatStats(StatsFormat format, const std::vector<ScopeStats>& scopes,
                        const ScopeTracker& tracker, const TraceSummary& summary, bool toTerminal = false);

}  // namespace quindral::reader
