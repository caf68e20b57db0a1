#include "reader/Stats.h"

#include <algorithm>

#include <fmt/format.h>

#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

std::vector<ScopeStats> StatsCollector::sorted(const NameTable& names) const {
    std::vector<ScopeStats> out;
    for (const ScopeStats& s : scopes_)
        if (s.calls != 0) out.push_back(s);
    std::sort(out.begin(), out.end(), [&names](const ScopeStats& a, const ScopeStats& b) {
        if (a.total != b.total) return a.total > b.total;
        const std::string& na = names.slot(a.slot).text;
        const std::string& nb = names.slot(b.slot).text;
        if (na != nb) return na < nb;
        return a.slot < b.slot;
    });
    return out;
}

namespace {

std::string ms(int64_t us) { return fmt::format("{:.3f}", double(us) / 1000.0); }
std::string msFrom100ns(uint64_t units) { return fmt::format("{:.3f}", double(units) / 10000.0); }
std::string usFrom100ns(uint64_t units) {
    std::string s;
    appendMicrosFrom100ns(s, units);
    return s;
}
int64_t mean(const ScopeStats& s) { return s.calls ? s.total / int64_t(s.calls) : 0; }

struct ThreadTotals {
    uint64_t user, kernel;
};
ThreadTotals threadCpu(const ThreadState& t) {
    return {cpuDelta(t.firstUser, t.lastUser), cpuDelta(t.firstKernel, t.lastKernel)};
}

void summaryLines(std::string& out, const TraceSummary& s) {
    if (s.empty()) {
        out += "trace: empty (no records)\n";
        return;
    }
    out += fmt::format("trace: {} events in {} buffer records, {} name records, {} threads, {} bytes\n",
                       s.events, s.bufferRecords, s.nameRecords, s.threads, s.bytes);
    if (s.events != 0)
        out += fmt::format("time span: {} ms ({} .. {} us after the begin tick)\n", ms(s.maxTime - s.minTime),
                           s.minTime, s.maxTime);
    if (s.unbalanced() != 0)
        out += fmt::format("unbalanced: {} exits without an open enter, {} scopes without their exit "
                           "(closed by an enclosing exit), {} scopes open at the end (closed at the last "
                           "time stamp)\n",
                           s.strayExits, s.missingExits, s.openAtEnd);
    if (s.otherTypes != 0) out += fmt::format("events of other types than enter/exit: {}\n", s.otherTypes);
    if (s.idsUsedBeforeDefinition != 0)
        out += fmt::format("name ids used before any name record defined them: {} (shown as <unknown 0x...>)\n",
                           s.idsUsedBeforeDefinition);
    if (s.conflictingDefinitions != 0)
        out += fmt::format("name ids redefined with a different text: {} (each text listed separately)\n",
                           s.conflictingDefinitions);
    if (s.timeWraps != 0) out += fmt::format("32-bit time field wrapped {} times (unwrapped)\n", s.timeWraps);
    if (s.timeBackwards != 0)
        out += fmt::format("time went backwards on a thread: {} events (taken at the thread's previous time)\n",
                           s.timeBackwards);
}

std::string table(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, const TraceSummary& s) {
    std::string out;
    summaryLines(out, s);
    out += '\n';
    out += fmt::format("{:>10} {:>12} {:>12} {:>11} {:>11} {:>11} {:>11} {:>11}  {}\n", "calls", "total ms",
                       "self ms", "mean us", "min us", "max us", "user ms", "kernel ms", "scope");
    for (const ScopeStats& st : scopes) {
        std::string name = escapeForTerminal(tracker.names().slot(st.slot).text);
        if (st.unterminated) name += fmt::format("  [{} unterminated]", st.unterminated);
        out += fmt::format("{:>10} {:>12} {:>12} {:>11} {:>11} {:>11} {:>11} {:>11}  {}\n", st.calls, ms(st.total),
                           ms(st.self), mean(st), st.min, st.max, msFrom100ns(st.user), msFrom100ns(st.kernel),
                           name);
    }
    out += '\n';
    out += fmt::format("{:>10} {:>10} {:>10} {:>14} {:>11} {:>11} {:>9}\n", "thread", "events", "scopes",
                       "top-level ms", "user ms", "kernel ms", "unbal.");
    for (const auto& tp : tracker.threads()) {
        const ThreadState& t = *tp;
        const ThreadTotals cpu = threadCpu(t);
        out += fmt::format("{:>10} {:>10} {:>10} {:>14} {:>11} {:>11} {:>9}\n", t.threadId, t.events, t.closedScopes,
                           ms(t.topLevelTime), msFrom100ns(cpu.user), msFrom100ns(cpu.kernel),
                           t.strayExits + t.missingExits + t.openAtEnd);
    }
    return out;
}

std::string csv(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, bool toTerminal) {
    std::string out = "scope,name_id,calls,total_us,self_us,mean_us,min_us,max_us,user_us,kernel_us,unterminated\n";
    for (const ScopeStats& st : scopes) {
        const NameSlot& n = tracker.names().slot(st.slot);
        const std::string field = csvField(toTerminal ? escapeControls(n.text) : n.text);
        out += fmt::format("{},0x{:08x},{},{},{},{},{},{},{},{},{}\n", field, n.id, st.calls, st.total,
                           st.self, mean(st), st.min, st.max, usFrom100ns(st.user), usFrom100ns(st.kernel),
                           st.unterminated);
    }
    out += "\nthread,events,scopes,top_level_us,user_us,kernel_us,stray_exits,missing_exits,open_at_end\n";
    for (const auto& tp : tracker.threads()) {
        const ThreadState& t = *tp;
        const ThreadTotals cpu = threadCpu(t);
        out += fmt::format("{},{},{},{},{},{},{},{},{}\n", t.threadId, t.events, t.closedScopes, t.topLevelTime,
                           usFrom100ns(cpu.user), usFrom100ns(cpu.kernel), t.strayExits, t.missingExits,
                           t.openAtEnd);
    }
    return out;
}

std::string json(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, const TraceSummary& s) {
    std::string out = "{\"scopes\":[";
    bool first = true;
    for (const ScopeStats& st : scopes) {
        const NameSlot& n = tracker.names().slot(st.slot);
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"name\":";
        appendJsonString(out, n.text);
        out += fmt::format(",\"name_id\":{},\"name_known\":{},\"calls\":{},\"total_us\":{},\"self_us\":{},"
                           "\"mean_us\":{},\"min_us\":{},\"max_us\":{},\"user_us\":{},\"kernel_us\":{},"
                           "\"unterminated\":{}}}",
                           n.id, n.known, st.calls, st.total, st.self, mean(st), st.min, st.max,
                           usFrom100ns(st.user), usFrom100ns(st.kernel), st.unterminated);
    }
    out += "\n],\"threads\":[";
    first = true;
    for (const auto& tp : tracker.threads()) {
        const ThreadState& t = *tp;
        const ThreadTotals cpu = threadCpu(t);
        out += first ? "\n" : ",\n";
        first = false;
        out += fmt::format("{{\"thread_id\":{},\"events\":{},\"scopes\":{},\"top_level_us\":{},\"user_us\":{},"
                           "\"kernel_us\":{},\"stray_exits\":{},\"missing_exits\":{},\"open_at_end\":{},"
                           "\"time_backwards\":{}}}",
                           t.threadId, t.events, t.closedScopes, t.topLevelTime, usFrom100ns(cpu.user),
                           usFrom100ns(cpu.kernel), t.strayExits, t.missingExits, t.openAtEnd, t.timeBackwards);
    }
    out += fmt::format("\n],\"summary\":{{\"bytes\":{},\"events\":{},\"name_records\":{},\"buffer_records\":{},"
                       "\"threads\":{},\"min_time_us\":{},\"max_time_us\":{},\"stray_exits\":{},"
                       "\"missing_exits\":{},\"open_at_end\":{},\"other_event_types\":{},"
                       "\"names_used_before_definition\":{},\"repeated_name_definitions\":{},"
                       "\"conflicting_name_definitions\":{},\"time_wraps\":{},\"time_backwards\":{},\"error\":",
                       s.bytes, s.events, s.nameRecords, s.bufferRecords, s.threads, s.minTime, s.maxTime,
                       s.strayExits, s.missingExits, s.openAtEnd, s.otherTypes, s.idsUsedBeforeDefinition,
                       s.repeatedDefinitions, s.conflictingDefinitions, s.timeWraps, s.timeBackwards);
    if (s.error.empty())
        out += "null";
    else
        appendJsonString(out, s.error);
    out += "}}\n";
    return out;
}

}  // namespace

std::string formatStats(StatsFormat format, const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker,
                        const TraceSummary& summary, bool toTerminal) {
    switch (format) {
    case StatsFormat::Table: return table(scopes, tracker, summary);
    case StatsFormat::Csv: return csv(scopes, tracker, toTerminal);
    case StatsFormat::Json: return json(scopes, tracker, summary);
    }
    return {};
}

}  // namespace quindral::reader
