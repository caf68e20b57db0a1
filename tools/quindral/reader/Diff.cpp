/*
 * Matches the scopes of two traces by name and writes the outcome as a table, CSV or JSON.
 * diffScopes folds each trace's statistics into a map keyed by name text, then joins the two maps
 * into sorted rows. relativeChange and DiffFilter read those rows through metricNanos, which puts
 * totals, means and medians in one unit so the same arithmetic serves all three. formatDiff passes
 * the rows on in the order it gets them: the writers neither sort nor filter, so a caller does
 * both beforehand.
 */
#include "reader/Diff.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "reader/FittedTable.h"
#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

namespace {

// Running sums for one name text. While calls is zero, min and max hold no real duration.
struct Merged {
    uint64_t calls = 0;
    int64_t total = 0, min = 0, max = 0;
    uint64_t cpu = 0;
    DurationHistogram durations;
};

// Two slots named alike with 3 calls in 30 µs and 5 calls in 50 µs become one entry with 8 calls
// and 80 µs.
std::map<std::string, Merged> byName(const std::vector<ScopeStats>& scopes, const NameTable& names) {
    std::map<std::string, Merged> out;
    for (const ScopeStats& s : scopes) {
        Merged& m = out[names.slot(s.slot).text];
        // Both tests read m.calls before this slot's calls are added, so the addition must stay
        // below them. Otherwise the initial zero would win every minimum.
        m.min = m.calls == 0 ? s.min : std::min(m.min, s.min);
        m.max = m.calls == 0 ? s.max : std::max(m.max, s.max);
        m.calls += s.calls;
        m.total += s.total;
        m.cpu += s.user + s.kernel;
        // Medians can't be combined from two slots' medians, so the histograms are merged and the
        // median is taken later, in side().
        m.durations.merge(s.durations);
    }
    return out;
}

// The mean comes from the merged sums, so slots weigh by their calls: one call of 10 µs and three
// of 2 µs give 16 / 4 = 4 µs, stored as 4000 ns, not the 6 µs that averaging the slot means would
// give.
DiffSide side(const Merged& m) {
    DiffSide d;
    d.calls = m.calls;
    d.total = m.total;
    d.mean = meanNanos(m.total, m.calls);
    d.median = m.durations.percentile(0.5, m.min, m.max);
    d.cpu = m.cpu;
    return d;
}

std::string ms(int64_t us) { return msText(us); }
std::string msFrom100ns(uint64_t units) { return msTextFrom100ns(units); }
std::string usFrom100ns(uint64_t units) { return usTextFrom100ns(units); }
// Three decimals of a µs reach down to the ns: 1234 ns prints as 1.234.
std::string meanUs(int64_t ns) { return fmt::format("{:.3f}", double(ns) / 1000.0); }
std::string meanField(int64_t ns) {
    std::string s;
    appendMicrosFromNanos(s, ns);
    return s;
}

// "+12.5%", "-3.0%"; "new" or "gone" for a scope in one trace only; "" when
// the base is zero.
std::string changeText(const DiffRow& r, DiffMetric metric) {
    // Presence is tested first because relativeChange also returns false for a scope in one trace
    // only, which would then print as blank.
    if (!r.inBase) return "new";
    if (!r.inNew) return "gone";
    double change;
    if (!relativeChange(r, metric, change)) return "";
    return fmt::format("{:+.1f}%", change * 100.0);
}

// A fraction, not a percentage: 0.125 where the table shows +12.5%. Without a usable base the
// value is null, which keeps the field in every row.
std::string jsonChange(const DiffRow& r, DiffMetric metric) {
    double change;
    return relativeChange(r, metric, change) ? fmt::format("{:.6g}", change) : "null";
}

std::string table(const std::vector<DiffRow>& rows, DiffMetric metric, std::size_t width, bool cutNames) {
    // The judged measure and its change come first; the others fill a wider
    // terminal.
    const std::string what = metricName(metric);
    // Each metric is stored in its own unit: totals in µs are shown as ms, means in ns as µs, and
    // medians are already µs. unit() below must agree with this.
    const auto value = [](const DiffSide& d, DiffMetric m) {
        if (m == DiffMetric::Total) return ms(d.total);
        if (m == DiffMetric::Mean) return meanUs(d.mean);
        return fmt::format("{}", d.median);
    };
    const auto unit = [](DiffMetric m) { return m == DiffMetric::Total ? " ms" : " us"; };
    std::vector<DiffMetric> others;
    for (DiffMetric m : {DiffMetric::Total, DiffMetric::Mean, DiffMetric::Median})
        if (m != metric) others.push_back(m);
    // The number is the column's priority: FittedTable admits 0 first and 6 last, so a narrow
    // terminal loses the CPU times before the judged metric. Columns still print in the order
    // listed, and addRow's cells must follow that same order because they are paired by position.
    FittedTable t({{"calls", 1},
                   {"new calls", 2},
                   {what + unit(metric), 0},
                   {"new " + what, 0},
                   {what + " chg", 0},
                   {"total chg ms", 3},
                   {std::string(metricName(others[0])) + unit(others[0]), 4},
                   {"new " + std::string(metricName(others[0])), 4},
                   {std::string(metricName(others[1])) + unit(others[1]), 5},
                   {"new " + std::string(metricName(others[1])), 5},
                   {"cpu ms", 6},
                   {"new cpu ms", 6}},
                  "scope");
    for (const DiffRow& r : rows) {
        // A dash tells an absent scope from a measured zero. The calls and CPU columns don't use
        // it and show 0 for the absent side.
        const auto side = [&](const DiffSide& d, bool present, DiffMetric m) {
            return present ? value(d, m) : std::string("-");
        };
        t.addRow({fmt::format("{}", r.base.calls), fmt::format("{}", r.now.calls), side(r.base, r.inBase, metric),
                  side(r.now, r.inNew, metric), changeText(r, metric),
                  fmt::format("{:+.3f}", double(r.totalChange()) / 1000.0), side(r.base, r.inBase, others[0]),
                  side(r.now, r.inNew, others[0]), side(r.base, r.inBase, others[1]), side(r.now, r.inNew, others[1]),
                  msFrom100ns(r.base.cpu), msFrom100ns(r.now.cpu)},
                 escapeForTerminal(r.name));
    }
    return t.render(width, cutNames);
}

// An absent side is written as zeros, so in_base and in_new are what tell it from a real zero.
// Control characters are escaped before csvField, so that quoting is decided on the final text.
std::string csv(const std::vector<DiffRow>& rows, bool toTerminal) {
    std::string out =
        "scope,in_base,in_new,base_calls,new_calls,base_total_us,new_total_us,total_change_us,base_mean_us,"
        "new_mean_us,base_median_us,new_median_us,base_cpu_us,new_cpu_us\n";
    for (const DiffRow& r : rows)
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                           csvField(toTerminal ? escapeControls(r.name) : r.name), int(r.inBase), int(r.inNew),
                           r.base.calls, r.now.calls, r.base.total, r.now.total, r.totalChange(), meanField(r.base.mean),
                           meanField(r.now.mean), r.base.median, r.now.median, usFrom100ns(r.base.cpu),
                           usFrom100ns(r.now.cpu));
    return out;
}

std::string json(const std::vector<DiffRow>& rows) {
    std::string out = "{\"scopes\":[";
    bool first = true;
    const auto sideJson = [](const DiffSide& d, bool present) {
        if (!present) return std::string("null");
        return fmt::format("{{\"calls\":{},\"total_us\":{},\"mean_us\":{},\"median_us\":{},\"cpu_us\":{}}}", d.calls,
                           d.total, meanField(d.mean), d.median, usFrom100ns(d.cpu));
    };
    for (const DiffRow& r : rows) {
        // The separator goes before each row but the first, so no comma trails and an empty diff
        // still gives a valid empty array.
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"name\":";
        appendJsonString(out, r.name);
        out += fmt::format(",\"base\":{},\"new\":{},\"total_change_us\":{},\"total_change\":{},\"mean_change\":{},"
                           "\"median_change\":{}}}",
                           sideJson(r.base, r.inBase), sideJson(r.now, r.inNew), r.totalChange(),
                           jsonChange(r, DiffMetric::Total), jsonChange(r, DiffMetric::Mean),
                           jsonChange(r, DiffMetric::Median));
    }
    out += "\n]}\n";
    return out;
}

}  // namespace

std::vector<DiffRow> diffScopes(const std::vector<ScopeStats>& base, const NameTable& baseNames,
                                const std::vector<ScopeStats>& now, const NameTable& newNames) {
    const std::map<std::string, Merged> a = byName(base, baseNames);
    const std::map<std::string, Merged> b = byName(now, newNames);
    std::vector<DiffRow> rows;
    for (const auto& [name, m] : a) {
        DiffRow r;
        r.name = name;
        r.inBase = true;
        r.base = side(m);
        const auto other = b.find(name);
        if (other != b.end()) {
            r.inNew = true;
            r.now = side(other->second);
        }
        rows.push_back(std::move(r));
    }
    for (const auto& [name, m] : b) {
        // Names in both traces were joined in the first pass; this one adds just those new to the
        // second trace.
        if (a.count(name)) continue;
        DiffRow r;
        r.name = name;
        r.inNew = true;
        r.now = side(m);
        rows.push_back(std::move(r));
    }
    // A new scope counts with its whole total and a gone one with its negated total. Names are
    // unique here, so the tie-break makes the order the same on every run.
    std::sort(rows.begin(), rows.end(), [](const DiffRow& x, const DiffRow& y) {
        if (x.totalChange() != y.totalChange()) return x.totalChange() > y.totalChange();
        return x.name < y.name;
    });
    return rows;
}

int64_t metricNanos(const DiffSide& d, DiffMetric metric) {
    switch (metric) {
    case DiffMetric::Total: return d.total * 1000;
    case DiffMetric::Mean: return d.mean;
    case DiffMetric::Median: return d.median * 1000;
    }
    return 0;
}

const char* metricName(DiffMetric metric) {
    switch (metric) {
    case DiffMetric::Total: return "total";
    case DiffMetric::Mean: return "mean";
    case DiffMetric::Median: return "median";
    }
    return "";
}

// From 200 to 250 gives 50 / 200 = 0.25. `change` is left untouched on false, so callers must test
// the result before reading it.
bool relativeChange(const DiffRow& row, DiffMetric metric, double& change) {
    if (!row.inBase || !row.inNew) return false;
    const int64_t before = metricNanos(row.base, metric), after = metricNanos(row.now, metric);
    if (before <= 0) return false;
    change = double(after - before) / double(before);
    return true;
}

// One side must pass both limits by itself. With minCalls 10 and minUs 5 on the mean, 12 calls at
// 4 µs in one trace and 3 calls at 9 µs in the other don't keep the scope.
bool DiffFilter::kept(const DiffRow& row) const {
    const auto enough = [this](const DiffSide& d, bool present) {
        return present && d.calls >= minCalls && double(metricNanos(d, metric)) >= minUs * 1000.0;
    };
    return enough(row.base, row.inBase) || enough(row.now, row.inNew);
}

// minCalls is needed on both sides but minUs on one, so a scope that grows from below minUs to
// above it is still judged.
bool DiffFilter::judged(const DiffRow& row) const {
    return kept(row) && row.inBase && row.inNew && row.base.calls >= minCalls && row.now.calls >= minCalls;
}

// toTerminal acts per format: it lets the table cut names and the CSV escape control characters,
// while JSON ignores it. Only the table uses width and metric.
std::string formatDiff(StatsFormat format, const std::vector<DiffRow>& rows, bool toTerminal, DiffMetric metric,
                       std::size_t width) {
    switch (format) {
    case StatsFormat::Table: return table(rows, metric, width, toTerminal);
    case StatsFormat::Csv: return csv(rows, toTerminal);
    case StatsFormat::Json: return json(rows);
    }
    return {};
}

}  // namespace quindral::reader
