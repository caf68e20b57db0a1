/*
 * Implements the comparison of two traces. Both inputs are checked, then each is analysed on its
 * own, and the two sets of statistics are joined by scope name into rows. The rows are filtered
 * once, and the same rows feed both the printed table and the threshold check, so a scope left out
 * of the table cannot fail the run. Output errors come first, then incomplete traces, then the
 * verdict on slower scopes.
 */
#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/Diff.h"
#include "reader/Stats.h"

namespace {

using quindral::reader::DiffMetric;
using quindral::reader::StatsFormat;

// Exit statuses of diff, besides 0 and the usage errors of the parser.
constexpr int kSlowerThanAllowed = 1;
constexpr int kUnreadableTrace = 3;

struct DiffOptions {
    std::string base, now;
    StatsFormat format = StatsFormat::Table;
    // A ratio, not a percentage: 0.1 allows a scope to get 10 % slower.
    double failAbove = -1;  // negative: no threshold
    DiffMetric failOn = DiffMetric::Mean;
    double minUs = 0;
    uint64_t minCalls = 0;
    ScopeFilter only;
};

std::string microseconds(int64_t ns) { return fmt::format("{:.3f} us", double(ns) / 1000.0); }

// Results of one trace. The collector's rows are sorted and named with the help of the tracker's
// names, so the two must stay together and never be mixed with those of the other trace.
struct Analysed {
    quindral::reader::ScopeTracker tracker;
    quindral::reader::StatsCollector collector;
    quindral::reader::TraceSummary summary;
};

std::unique_ptr<Analysed> analyse(const std::string& path) {
    auto a = std::make_unique<Analysed>();
    a->summary = quindral::reader::analyzeFile(path, a->tracker, a->collector);
    return a;
}

int run_diff(const DiffOptions& options) {
    using namespace quindral::reader;
    // Both paths are checked before either is analysed, so a bad second path is reported without
    // first reading through the first trace. Passing "-" as the output also refuses an input that
    // stdout is redirected to.
    for (const std::string* path : {&options.base, &options.now}) {
        const std::string refused = check_input(*path, "-");
        if (!refused.empty()) {
            report_error(refused);
            return 3;
        }
    }
    const auto base = analyse(options.base);
    const auto now = analyse(options.now);
    // A trace that failed before its first byte stops the run here, before a table is printed. One
    // that failed later is still compared, and its error is reported after the table.
    for (const auto& [path, a] : {std::pair{&options.base, base.get()}, std::pair{&options.now, now.get()}}) {
        if (a->summary.bytes == 0 && !a->summary.error.empty()) {  // nothing read at all
            report_error(*path + ": " + a->summary.error);
            return kUnreadableTrace;
        }
    }
    std::vector<DiffRow> rows = diffScopes(base->collector.sorted(base->tracker.names()), base->tracker.names(),
                                           now->collector.sorted(now->tracker.names()), now->tracker.names());
    // The filter has two uses: `kept` decides which rows are shown, and `judged` below decides
    // which of those count for the threshold.
    const DiffFilter filter{options.minUs, options.minCalls, options.failOn};
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const DiffRow& r) { return !options.only.matches(r.name) || !filter.kept(r); }),
               rows.end());
    const std::string text = formatDiff(options.format, rows, stdoutIsTerminal(), options.failOn, outputWidth());
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A table that could not be written ends the run with 1, before the traces' own errors or the
    // threshold are looked at.
    if (!finish_stdout()) return 1;
    bool unreadable = false;
    for (const auto& [path, a] : {std::pair{&options.base, base.get()}, std::pair{&options.now, now.get()}}) {
        if (a->summary.error.empty()) continue;
        report_error(*path + ": " + a->summary.error + " (compared what came before it)");
        unreadable = true;
    }
    // An incomplete trace outranks the threshold: its figures cover only part of the run, so no
    // verdict is given even if a scope looks slower.
    if (unreadable) return kUnreadableTrace;
    if (options.failAbove < 0) return 0;
    int slower = 0, judged = 0;
    for (const DiffRow& r : rows) {
        double change;
        if (!filter.judged(r)) continue;
        // Counted before the change is worked out, so a row for which no relative change can be
        // given still counts as compared.
        ++judged;
        // The limit itself is allowed. With a limit of 0.1, a change of 0.1 passes, while 0.15 is
        // reported as "+15.0% > +10.0%".
        if (!relativeChange(r, options.failOn, change) || change <= options.failAbove) continue;
        report_error(fmt::format("slower than allowed: {}: {} {} -> {} ({:+.1f}% > {:+.1f}%)", r.name,
                                 metricName(options.failOn), microseconds(metricNanos(r.base, options.failOn)),
                                 microseconds(metricNanos(r.now, options.failOn)), change * 100.0,
                                 options.failAbove * 100.0));
        ++slower;
    }
    // A check that compared nothing proves nothing: a new trace that lost
    // every scope, or holds none, fails it.
    if (judged == 0) {
        // Picks the most telling reason: the new trace has no events, or some rows left after
        // filtering come from the base but none could be judged, or no row from the base is left.
        const bool baseHasScopes = std::any_of(rows.begin(), rows.end(), [](const DiffRow& r) { return r.inBase; });
        if (now->summary.events == 0)
            report_error(fmt::format("{} holds no scopes{}; nothing to compare", options.now,
                                     now->summary.empty() ? " (the trace is empty)" : ""));
        else if (baseHasScopes)
            report_error(fmt::format("none of the scopes of {} compared is in {} with enough calls; nothing to compare",
                                     options.base, options.now));
        else
            report_error("no scope is present in both traces (after --only, --min-us and --min-calls); nothing to "
                         "compare");
        return kSlowerThanAllowed;
    }
    return slower ? kSlowerThanAllowed : 0;
}

}  // namespace

void setup_diff(CLI::App& app, int& status) {
    // The callback holds a share of the options, which keeps them alive after this function
    // returns. The references taken below to the metric and the name filter point into the same
    // object and rely on that.
    auto options = std::make_shared<DiffOptions>();
    CLI::App* cmd = app.add_subcommand(
        "diff", "Compare two traces scope by scope (matched by name): calls, total, mean and median wall time and "
                "CPU time of both, and the change of the measure --fail-on names, sorted by the change in total "
                "time. Exit status: 0, or 1 when --fail-above is given and a scope got slower by more than it or "
                "no scope could be compared, 3 when a trace could not be read to its end.");
    cmd->add_option("BASE", options->base, "Trace of the reference run")->required()->type_name("");
    cmd->add_option("NEW", options->now, "Trace of the run to compare with it")->required()->type_name("");
    addTableFormatOption(*cmd, options->format);
    cmd->add_option("--fail-above", options->failAbove,
                    "Exit 1 when a scope present in both traces got slower by more than this ratio of its base value "
                    "(0.1: 10 %); the scopes are listed on stderr")
        ->type_name("RATIO")
        ->check(nonNegativeNumber("ratio"));
    DiffMetric& failOn = options->failOn;
    cmd->add_option_function<std::string>(
           "--fail-on",
           [&failOn](const std::string& value) {
               const std::string lower = CLI::detail::to_lower(value);
               // The validator accepts any case but does not change the value, hence the lowering.
               // After it, whatever is neither "total" nor "median" can only be "mean".
               failOn = lower == "total" ? DiffMetric::Total : lower == "median" ? DiffMetric::Median : DiffMetric::Mean;
           },
           "What --fail-above compares: mean (wall time per call, the default), median (within 1.6 %) or total")
        ->type_name("WHAT")
        ->check(oneOf({"mean", "median", "total"}));
    cmd->add_option("--min-us", options->minUs,
                    "Leave out scopes whose measure (--fail-on's) is below this many us in both traces; short "
                    "scopes vary most from run to run")
        ->type_name("US")
        ->check(nonNegativeNumber("number of microseconds"));
    cmd->add_option("--min-calls", options->minCalls,
                    "Leave out scopes with fewer calls than this in both traces, and judge only scopes with at "
                    "least this many calls in each")
        ->type_name("N");
    addScopeFilterOption(*cmd, options->only);
    cmd->callback([options, &status] { status = run_diff(*options); });
}
