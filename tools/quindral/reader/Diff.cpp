#include "reader/Diff.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

namespace {

struct Merged {
    uint64_t calls = 0;
    int64_t total = 0, min = 0, max = 0;
    uint64_t cpu = 0;
    DurationHistogram durations;
};

std::map<std::string, Merged> byName(const std::vector<ScopeStats>& scopes, const NameTable& names) {
    std::map<std::string, Merged> out;
    for (const ScopeStats& s : scopes) {
        Merged& m = out[names.slot(s.slot).text];
        m.min = m.calls == 0 ? s.min : std::min(m.min, s.min);
        m.max = m.calls == 0 ? s.max : std::max(m.max, s.max);
        m.calls += s.calls;
        m.total += s.total;
        m.cpu += s.user + s.kernel;
        m.durations.merge(s.durations);
    }
    return out;
}

DiffSide side(const Merged& m) {
    DiffSide d;
    d.calls = m.calls;
    d.total = m.total;
    d.mean = m.calls ? m.total / int64_t(m.calls) : 0;
    d.median = m.durations.percentile(0.5, m.min, m.max);
    d.cpu = m.cpu;
    return d;
}

std::string ms(int64_t us) { return msText(us); }
std::string msFrom100ns(uint64_t units) { return msTextFrom100ns(units); }
std::string usFrom100ns(uint64_t units) { return usTextFrom100ns(units); }

// "+12.5%", "-3.0%"; "new" or "gone" for a scope in one trace only; "" when
// the base is zero.
std::string changeText(const DiffRow& r, DiffMetric metric) {
    if (!r.inBase) return "new";
    if (!r.inNew) return "gone";
    double change;
    if (!relativeChange(r, metric, change)) return "";
    return fmt::format("{:+.1f}%", change * 100.0);
}

std::string jsonChange(const DiffRow& r, DiffMetric metric) {
    double change;
    return relativeChange(r, metric, change) ? fmt::format("{:.6g}", change) : "null";
}

std::string table(const std::vector<DiffRow>& rows) {
    std::string out = fmt::format("{:>9} {:>9} {:>12} {:>12} {:>12} {:>8} {:>10} {:>10} {:>10} {:>10} {:>11} {:>11}  {}\n",
                                  "calls", "new calls", "total ms", "new total", "change ms", "change", "mean us",
                                  "new mean", "median us", "new median", "cpu ms", "new cpu ms", "scope");
    for (const DiffRow& r : rows) {
        out += fmt::format("{:>9} {:>9} {:>12} {:>12} {:>12} {:>8} {:>10} {:>10} {:>10} {:>10} {:>11} {:>11}  {}\n",
                           r.base.calls, r.now.calls, ms(r.base.total), ms(r.now.total),
                           fmt::format("{:+.3f}", double(r.totalChange()) / 1000.0), changeText(r, DiffMetric::Total),
                           r.base.mean, r.now.mean, r.base.median, r.now.median, msFrom100ns(r.base.cpu),
                           msFrom100ns(r.now.cpu), escapeForTerminal(r.name));
    }
    return out;
}

std::string csv(const std::vector<DiffRow>& rows, bool toTerminal) {
    std::string out =
        "scope,in_base,in_new,base_calls,new_calls,base_total_us,new_total_us,total_change_us,base_mean_us,"
        "new_mean_us,base_median_us,new_median_us,base_cpu_us,new_cpu_us\n";
    for (const DiffRow& r : rows)
        out += fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n",
                           csvField(toTerminal ? escapeControls(r.name) : r.name), int(r.inBase), int(r.inNew),
                           r.base.calls, r.now.calls, r.base.total, r.now.total, r.totalChange(), r.base.mean,
                           r.now.mean, r.base.median, r.now.median, usFrom100ns(r.base.cpu), usFrom100ns(r.now.cpu));
    return out;
}

std::string json(const std::vector<DiffRow>& rows) {
    std::string out = "{\"scopes\":[";
    bool first = true;
    const auto sideJson = [](const DiffSide& d, bool present) {
        if (!present) return std::string("null");
        return fmt::format("{{\"calls\":{},\"total_us\":{},\"mean_us\":{},\"median_us\":{},\"cpu_us\":{}}}", d.calls,
                           d.total, d.mean, d.median, usFrom100ns(d.cpu));
    };
    for (const DiffRow& r : rows) {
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
        if (a.count(name)) continue;
        DiffRow r;
        r.name = name;
        r.inNew = true;
        r.now = side(m);
        rows.push_back(std::move(r));
    }
    std::sort(rows.begin(), rows.end(), [](const DiffRow& x, const DiffRow& y) {
        if (x.totalChange() != y.totalChange()) return x.totalChange() > y.totalChange();
        return x.name < y.name;
    });
    return rows;
}

int64_t metricValue(const DiffSide& d, DiffMetric metric) {
    switch (metric) {
    case DiffMetric::Total: return d.total;
    case DiffMetric::Mean: return d.mean;
    case DiffMetric::Median: return d.median;
    }
    return 0;
}

bool relativeChange(const DiffRow& row, DiffMetric metric, double& change) {
    if (!row.inBase || !row.inNew) return false;
    const int64_t before = metricValue(row.base, metric), after = metricValue(row.now, metric);
    if (before <= 0) return false;
    change = double(after - before) / double(before);
    return true;
}

std::string formatDiff(StatsFormat format, const std::vector<DiffRow>& rows, bool toTerminal) {
    switch (format) {
    case StatsFormat::Table: return table(rows);
    case StatsFormat::Csv: return csv(rows, toTerminal);
    case StatsFormat::Json: return json(rows);
    }
    return {};
}

}  // namespace quindral::reader
