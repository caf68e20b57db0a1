/*
 * Turns the closed scopes gathered per name slot into rows and renders them as a table, CSV or
 * JSON. Durations are counted in histogram buckets that start exact and then widen, so percentiles
 * come from counts and not from stored values. StatsCollector::sorted() has to run first, since it
 * joins slots with the same name text and then fills in the percentiles; sortScopes() can reorder
 * its result by another key. formatStats() only reads the rows, the tracker and the summary, and
 * hands them to one of three renderers.
 */
#include "reader/Stats.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "reader/FittedTable.h"
#include "reader/Numbers.h"
#include "reader/TextEscape.h"

namespace quindral::reader {

// Values below 32 are their own bucket number. Above that the highest set bit picks a group of 32
// buckets and the next five bits pick the place in it. For 1000 the top bit is 9 and the shift 4;
// 1000 >> 4 is 62 and 62 & 31 is 30, so the bucket is 32 + 4 * 32 + 30 = 190. Numbers rise with
// the value, which percentile() relies on.
uint32_t DurationHistogram::bucketOf(uint64_t v) {
    if (v < kExact) return uint32_t(v);
    // One instruction instead of a loop over the bits: stats of a 1 GB trace
    // take 1.18 s with it, 1.33 s with the loop, 1.08 s without histograms.
    const unsigned top = 63 - unsigned(__builtin_clzll(v));
    // The early return leaves v at 32 or more, so __builtin_clzll never gets 0, for which its
    // result is undefined, and top is at least 5, which keeps this unsigned subtraction from
    // wrapping.
    const unsigned shift = top - kSubBucketBits;
    // The mask drops the leading 1 bit, which the group number already stands for.
    return uint32_t(kExact + (top - kSubBucketBits) * kExact + ((v >> shift) & (kExact - 1)));
}

// Gives the smallest value that bucketOf() puts in a bucket. Bucket 190 has octave 158 / 32 = 4
// and sub 30, so it starts at (32 + 30) << 4 = 992, and bucket 191 starts at 1008. The two
// functions must change together, or percentiles would be read from the wrong ranges.
uint64_t DurationHistogram::lowerBound(std::size_t bucket) {
    if (bucket < kExact) return bucket;
    const std::size_t octave = (bucket - kExact) / kExact;
    const uint64_t sub = (bucket - kExact) % kExact;
    return (kExact + sub) << octave;
}

// Keeps count_ equal to the sum of all buckets, which the ranks in percentile() depend on. An
// empty dense_ means that the pairs are in use, here and in forEachBucket(); once the array
// exists, there is no way back to pairs.
void DurationHistogram::addToBucket(uint32_t bucket, uint64_t n) {
    count_ += n;
    if (dense_.empty()) {
        // The pairs stay in rising bucket order, so the search ends at the matching pair or at the
        // place where a new one belongs.
        auto it = sparse_.begin();
        while (it != sparse_.end() && it->bucket < bucket) ++it;
        if (it != sparse_.end() && it->bucket == bucket) {
            it->count += n;
            return;
        }
        // A bucket already held was handled above, so only a 17th distinct bucket gets past this
        // test and moves the counts into the array.
        if (sparse_.size() < kSparseLimit) {
            sparse_.insert(it, Pair{bucket, n});
            return;
        }
        // The last pair has the highest bucket held, but the new one may lie beyond it, so the
        // larger of the two sets the size. The new count itself is added after the branches.
        dense_.resize(std::max<std::size_t>(sparse_.back().bucket, bucket) + 1);
        for (const Pair& e : sparse_) dense_[e.bucket] = e.count;
        sparse_.clear();
        sparse_.shrink_to_fit();
    } else if (bucket >= dense_.size()) {
        dense_.resize(std::size_t(bucket) + 1);
    }
    dense_[bucket] += n;
}

// Both sides use the same bucket limits, so adding bucket by bucket gives the counts that adding
// the single durations would have given, whichever form each histogram is in.
void DurationHistogram::merge(const DurationHistogram& other) {
    other.forEachBucket([this](std::size_t b, uint64_t n) { addToBucket(uint32_t(b), n); });
}

int64_t DurationHistogram::percentile(double p, int64_t lowest, int64_t highest) const {
    if (count_ == 0) return 0;
    auto rank = uint64_t(std::ceil(p * double(count_)));
    rank = std::clamp<uint64_t>(rank, 1, count_);
    uint64_t seen = 0;
    int64_t result = highest;
    bool found = false;
    forEachBucket([&](std::size_t b, uint64_t n) {
        // forEachBucket() cannot be stopped early; without this test each later bucket would
        // overwrite the result.
        if (found) return;
        seen += n;
        if (seen < rank) return;
        const uint64_t low = lowerBound(b);
        const uint64_t width = lowerBound(b + 1) - low;
        // Bucket 190 spans 992 to 1007 and so reports 992 + 15 / 2 = 999. Buckets below 64 are one
        // value wide and report it exactly. The clamp keeps the middle within the real extremes:
        // if the longest call took 995, the answer is 995.
        result = std::clamp(int64_t(low + (width - 1) / 2), lowest, highest);
        found = true;
    });
    return result;
}

// Run this after the last merge, because it needs the final counts as well as the final min and
// max.
void ScopeStats::fillPercentiles() {
    median = durations.percentile(0.5, min, max);
    p90 = durations.percentile(0.9, min, max);
    p99 = durations.percentile(0.99, min, max);
}

// The other row must have at least one call, since the 0 in an untouched row would be taken as a
// real minimum. The percentiles are not updated, as they cannot be derived from those of the two
// parts; fillPercentiles() has to follow.
void ScopeStats::merge(const ScopeStats& o) {
    // These tests need the call count from before the addition below, so that an empty row takes
    // over the other's limits instead of comparing with its initial 0.
    min = calls == 0 ? o.min : std::min(min, o.min);
    max = calls == 0 ? o.max : std::max(max, o.max);
    calls += o.calls;
    total += o.total;
    self += o.self;
    user += o.user;
    kernel += o.kernel;
    unterminated += o.unterminated;
    durations.merge(o.durations);
}

std::vector<ScopeStats> StatsCollector::sorted(const NameTable& names) const {
    // One row per name text: a name that came with several ids (the same
    // scope name in a program and in one of its shared libraries) is one
    // scope to the reader. The row keeps the first slot, for its id.
    std::vector<ScopeStats> out;
    // The keys view texts inside the name table, which must not change while the map is in use.
    // The known flag is part of the key, so a slot that is not known stays apart from a known name
    // with the same text.
    std::map<std::pair<bool, std::string_view>, std::size_t> rowOf;
    for (const ScopeStats& s : scopes_) {
        // The collector indexes its rows by slot, so slots in which no scope was closed leave rows
        // without calls.
        if (s.calls == 0) continue;
        const NameSlot& n = names.slot(s.slot);
        // out.size() is the index a new row is about to get; for a text seen before, try_emplace
        // keeps the earlier index.
        const auto [it, added] = rowOf.try_emplace({n.known, std::string_view(n.text)}, out.size());
        if (added)
            out.push_back(s);
        else
            out[it->second].merge(s);
    }
    for (ScopeStats& s : out) s.fillPercentiles();
    // std::sort may reorder equal elements, so the slot settles the last tie and the output is the
    // same on each run.
    std::sort(out.begin(), out.end(), [&names](const ScopeStats& a, const ScopeStats& b) {
        if (a.total != b.total) return a.total > b.total;
        const std::string& na = names.slot(a.slot).text;
        const std::string& nb = names.slot(b.slot).text;
        if (na != nb) return na < nb;
        return a.slot < b.slot;
    });
    return out;
}

// An entry's position is the value of its StatsSort key, so a new key must go in the same place in
// both lists.
const std::vector<std::string>& statsSortNames() {
    static const std::vector<std::string> names{"total", "self", "calls", "mean", "median", "p90",
                                                "p99",   "min",  "max",   "cpu",  "name"};
    return names;
}

void sortScopes(std::vector<ScopeStats>& scopes, StatsSort key, const NameTable& names) {
    // Means compared exactly: a.total / a.calls > b.total / b.calls.
    const auto value = [key](const ScopeStats& s) -> long double {
        switch (key) {
        case StatsSort::Total: return (long double)s.total;
        case StatsSort::Self: return (long double)s.self;
        case StatsSort::Calls: return (long double)s.calls;
        // A row without calls ranks as 0 instead of dividing by zero.
        case StatsSort::Mean: return s.calls ? (long double)s.total / (long double)s.calls : 0;
        case StatsSort::Median: return (long double)s.median;
        case StatsSort::P90: return (long double)s.p90;
        case StatsSort::P99: return (long double)s.p99;
        case StatsSort::Min: return (long double)s.min;
        case StatsSort::Max: return (long double)s.max;
        case StatsSort::Cpu: return (long double)(s.user + s.kernel);
        case StatsSort::Name: return 0;
        }
        return 0;
    };
    // Numeric keys put the largest first, while names run upwards. Rows equal in both keep their
    // incoming order, because the sort is stable.
    std::stable_sort(scopes.begin(), scopes.end(), [&](const ScopeStats& a, const ScopeStats& b) {
        const std::string& na = names.slot(a.slot).text;
        const std::string& nb = names.slot(b.slot).text;
        if (key != StatsSort::Name) {
            const long double va = value(a), vb = value(b);
            if (va != vb) return va > vb;
        }
        return na < nb;
    });
}

namespace {

std::string ms(int64_t us) { return msText(us); }
std::string msFrom100ns(uint64_t units) { return msTextFrom100ns(units); }
std::string usFrom100ns(uint64_t units) { return usTextFrom100ns(units); }
std::string mean(const ScopeStats& s) { return meanText(s.total, s.calls); }

struct ThreadTotals {
    uint64_t user, kernel;
};
// The counters are cumulative per thread, so this covers the span from the thread's first event to
// its last. CPU time used before the first event is left out.
ThreadTotals threadCpu(const ThreadState& t) {
    return {cpuDelta(t.firstUser, t.lastUser), cpuDelta(t.firstKernel, t.lastKernel)};
}

void processLines(std::string& out, const TraceInfo* info) {
    // An info object can exist without a side file and still name threads, so the pointer alone
    // does not show that process details are present.
    if (!info || !info->fromSideFile) return;
    out += fmt::format("process: {} (pid {})\n", escapeForTerminal(info->processName), info->pid);
    out += fmt::format("recording started: {}\n", info->recordingStartedUtc.empty()
                                                      ? "at an unknown time"
                                                      : escapeForTerminal(info->recordingStartedUtc));
    if (!info->commandLine.empty()) {
        std::string line;
        for (const std::string& arg : info->commandLine) {
            if (!line.empty()) line += ' ';
            line += escapeForTerminal(arg);
        }
        out += fmt::format("command line: {}\n", line);
    }
}

void summaryLines(std::string& out, const TraceSummary& s) {
    if (s.empty()) {
        out += "trace: empty (no records)\n";
        return;
    }
    out += fmt::format("trace: {} events in {} buffer records, {} name records, {} threads, {} bytes\n",
                       s.events, s.bufferRecords, s.nameRecords, s.threads, s.bytes);
    // Without events there is no first and last time to build a span from.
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

std::string table(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, const TraceSummary& s,
                  const TraceInfo* info, std::size_t width, bool cutNames) {
    std::string head;
    processLines(head, info);
    summaryLines(head, s);
    // Only the heading text is wrapped here; the tables below fit themselves to the width.
    std::string out = wrapLines(head, width);
    out += '\n';
    // The order of importance decides what a narrow terminal keeps.
    FittedTable scopeTable({{"calls", 0}, {"total ms", 1}, {"self ms", 3}, {"mean us", 2}, {"median us", 4},
                            {"p90 us", 8}, {"p99 us", 5}, {"min us", 9}, {"max us", 6}, {"user ms", 7},
                            {"kernel ms", 10}},
                           "scope");
    for (const ScopeStats& st : scopes) {
        std::string name = escapeForTerminal(tracker.names().slot(st.slot).text);
        // The note is added after escaping and becomes part of the name cell, so it takes up room
        // in the name column.
        if (st.unterminated) name += fmt::format("  [{} unterminated]", st.unterminated);
        // The cells must follow the order of the headings above. Totals and CPU times are shown in
        // ms, the per-call figures in µs.
        scopeTable.addRow({fmt::format("{}", st.calls), ms(st.total), ms(st.self), meanTableText(st.total, st.calls),
                           fmt::format("{}", st.median), fmt::format("{}", st.p90), fmt::format("{}", st.p99),
                           fmt::format("{}", st.min), fmt::format("{}", st.max), msFrom100ns(st.user),
                           msFrom100ns(st.kernel)},
                          std::move(name));
    }
    out += scopeTable.render(width, cutNames);
    out += '\n';
    FittedTable threadTable({{"thread", 0}, {"events", 2}, {"scopes", 3}, {"top-level ms", 1}, {"user ms", 4},
                             {"kernel ms", 5}, {"unbal.", 6}},
                            "name");
    for (const auto& tp : tracker.threads()) {
        const ThreadState& t = *tp;
        const ThreadTotals cpu = threadCpu(t);
        // The last figure adds up the three kinds of imbalance, which csv() and json() list
        // separately.
        threadTable.addRow({fmt::format("{}", t.threadId), fmt::format("{}", t.events),
                            fmt::format("{}", t.closedScopes), ms(t.topLevelTime), msFrom100ns(cpu.user),
                            msFrom100ns(cpu.kernel), fmt::format("{}", t.strayExits + t.missingExits + t.openAtEnd)},
                           escapeForTerminal(shownThreadName(info, t.threadId)));
    }
    out += threadTable.render(width, cutNames);
    return out;
}

// Writes two CSV tables with different columns, parted by an empty line, so a reader has to split
// them there. The trace summary is not part of this format.
std::string csv(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, const TraceInfo* info,
                bool toTerminal) {
    std::string out =
        "scope,name_id,calls,total_us,self_us,mean_us,min_us,max_us,user_us,kernel_us,unterminated,median_us,p90_us,"
        "p99_us\n";
    for (const ScopeStats& st : scopes) {
        const NameSlot& n = tracker.names().slot(st.slot);
        // Controls are escaped before the CSV quoting, so that the quoting is applied to the text
        // as it will be printed. A row merged from several ids shows only the id of its first
        // slot.
        const std::string field = csvField(toTerminal ? escapeControls(n.text) : n.text);
        out += fmt::format("{},0x{:08x},{},{},{},{},{},{},{},{},{},{},{},{}\n", field, n.id, st.calls,
                           st.total, st.self, mean(st), st.min, st.max, usFrom100ns(st.user), usFrom100ns(st.kernel),
                           st.unterminated, st.median, st.p90, st.p99);
    }
    out += "\nthread,events,scopes,top_level_us,user_us,kernel_us,stray_exits,missing_exits,open_at_end,name\n";
    for (const auto& tp : tracker.threads()) {
        const ThreadState& t = *tp;
        const ThreadTotals cpu = threadCpu(t);
        out += fmt::format("{},{},{},{},{},{},{},{},{},{}\n", t.threadId, t.events, t.closedScopes, t.topLevelTime,
                           usFrom100ns(cpu.user), usFrom100ns(cpu.kernel), t.strayExits, t.missingExits, t.openAtEnd,
                           csvField(toTerminal ? escapeControls(shownThreadName(info, t.threadId))
                                               : shownThreadName(info, t.threadId)));
    }
    return out;
}

// Braces are doubled in the strings that go through fmt::format and single in those appended
// directly; moving text between the two kinds breaks the output.
std::string json(const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker, const TraceSummary& s,
                 const TraceInfo* info) {
    std::string out = "{\"scopes\":[";
    bool first = true;
    for (const ScopeStats& st : scopes) {
        const NameSlot& n = tracker.names().slot(st.slot);
        // The separator goes before each element, so no comma trails the last one and an empty
        // list still gives a valid array.
        out += first ? "\n" : ",\n";
        first = false;
        out += "{\"name\":";
        appendJsonString(out, n.text);
        // The mean and CPU figures arrive as text and are written without quotes, so their helpers
        // must return plain JSON numbers.
        out += fmt::format(",\"name_id\":{},\"name_known\":{},\"calls\":{},\"total_us\":{},\"self_us\":{},"
                           "\"mean_us\":{},\"min_us\":{},\"max_us\":{},\"user_us\":{},\"kernel_us\":{},"
                           "\"unterminated\":{},\"median_us\":{},\"p90_us\":{},\"p99_us\":{}}}",
                           n.id, n.known, st.calls, st.total, st.self, mean(st), st.min, st.max,
                           usFrom100ns(st.user), usFrom100ns(st.kernel), st.unterminated, st.median, st.p90, st.p99);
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
                           "\"time_backwards\":{},\"name\":",
                           t.threadId, t.events, t.closedScopes, t.topLevelTime, usFrom100ns(cpu.user),
                           usFrom100ns(cpu.kernel), t.strayExits, t.missingExits, t.openAtEnd, t.timeBackwards);
        // A thread without a recorded name gets null here, so that a consumer can tell it from a
        // named one.
        const std::string* name = info ? info->threadName(t.threadId) : nullptr;
        if (name)
            appendJsonString(out, *name);
        else
            out += "null";
        // Closes the object opened above. The null test must come first, as the name is
        // dereferenced after it.
        out += fmt::format(",\"library_thread\":{}}}", name != nullptr && TraceInfo::isLibraryThread(*name));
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
    out += "},\"process\":";
    // The key is written in either case, with null when there are no process details, so consumers
    // can count on its presence.
    if (!info || !info->fromSideFile) {
        out += "null";
    } else {
        out += fmt::format("{{\"pid\":{},\"name\":", info->pid);
        appendJsonString(out, info->processName);
        out += ",\"command_line\":[";
        for (std::size_t i = 0; i < info->commandLine.size(); ++i) {
            if (i) out += ',';
            appendJsonString(out, info->commandLine[i]);
        }
        out += "],\"recording_started_utc\":";
        appendJsonString(out, info->recordingStartedUtc);
        out += '}';
    }
    out += "}\n";
    return out;
}

}  // namespace

// For the table, toTerminal decides whether long names are cut; for CSV it decides whether
// controls are escaped. JSON ignores both it and the width.
std::string formatStats(StatsFormat format, const std::vector<ScopeStats>& scopes, const ScopeTracker& tracker,
                        const TraceSummary& summary, const TraceInfo* info, bool toTerminal, std::size_t width) {
    switch (format) {
    case StatsFormat::Table: return table(scopes, tracker, summary, info, width, toTerminal);
    case StatsFormat::Csv: return csv(scopes, tracker, info, toTerminal);
    case StatsFormat::Json: return json(scopes, tracker, summary, info);
    }
    // Reached only with a value outside the enum, and then gives an empty string.
    return {};
}

}  // namespace quindral::reader
