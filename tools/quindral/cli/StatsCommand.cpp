/*
 * Turns a trace into per-scope timing statistics on standard output, as a table, CSV or JSON.
 * Analyzing the trace fills a tracker, which supplies the scope names, and a collector, which
 * supplies the figures; the rows are then filtered, sorted and cut before they are formatted. On
 * the command line, parsing fills a shared options object, and the subcommand's callback runs the
 * report from it and passes the exit status out through a reference.
 */
#include <algorithm>
#include <memory>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/Stats.h"

namespace {

using quindral::reader::StatsFormat;

struct StatsOptions {
    std::string file;
    StatsFormat format = StatsFormat::Table;
    std::size_t top = 0;  // 0: every scope
    quindral::reader::StatsSort sort = quindral::reader::StatsSort::Total;
    ScopeFilter only;
};

int run_stats(const StatsOptions& options) {
    using namespace quindral::reader;
    const std::string& file = options.file;
    const StatsFormat format = options.format;
    const std::string refused = check_input(file, "-");
    if (!refused.empty()) {
        report_error(refused);
        return 1;
    }
    ScopeTracker tracker;
    StatsCollector collector;
    const TraceSummary summary = analyzeFile(file, tracker, collector);
    // An error after some bytes were read does not stop here: the figures gathered so far are
    // still printed, and the error is reported after them with status 1.
    if (summary.bytes == 0 && !summary.error.empty()) {  // nothing read at all
        report_error(file + ": " + summary.error);
        return 1;
    }
    const auto info = loadSideFile(file);
    std::vector<ScopeStats> scopes = collector.sorted(tracker.names());
    // Filtering comes before the cut below, so --top 5 gives five matching scopes if there are
    // that many, not the matches among the first five.
    scopes.erase(std::remove_if(scopes.begin(), scopes.end(),
                                [&](const ScopeStats& s) { return !options.only.matches(tracker.names().slot(s.slot).text); }),
                 scopes.end());
    sortScopes(scopes, options.sort, tracker.names());
    if (options.top != 0 && scopes.size() > options.top) scopes.resize(options.top);
    const std::string text = formatStats(format, scopes, tracker, summary, info.get(), stdoutIsTerminal(), outputWidth());
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!finish_stdout()) return 1;
    if (!summary.error.empty()) {
        report_error(file + ": " + summary.error);
        return 1;
    }
    // The note goes out only for CSV and JSON, and the status stays 0: an empty trace is not a
    // failure.
    if (summary.empty() && format != StatsFormat::Table) report_note(file + ": the trace is empty (no records)");
    return 0;
}

}  // namespace

int show_stats(const std::string& file) {
    StatsOptions options;
    options.file = file;
    return run_stats(options);
}

void addTableFormatOption(CLI::App& cmd, StatsFormat& format) {
    cmd.add_option_function<std::string>(
           "--format",
           [&format](const std::string& value) {
               const std::string lower = CLI::detail::to_lower(value);
               format = lower == "csv" ? StatsFormat::Csv : lower == "json" ? StatsFormat::Json : StatsFormat::Table;
           },
           "Output format: table (default), csv or json")
        ->type_name("FORMAT")
        ->check(oneOf({"table", "csv", "json"}));
}

void setup_stats(CLI::App& app, int& status) {
    // The callback's copy of this pointer keeps the options alive after setup returns; the option
    // handlers hold plain references into the object.
    auto options = std::make_shared<StatsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "stats", "Per-scope calls, total/self wall time, mean/median/p90/p99/min/max and CPU time, sorted by "
                 "total time; per-thread totals. Percentiles come from a log-bucketed histogram per scope and lie "
                 "within 1.6 % of the exact value.");
    cmd->add_option("FILE", options->file, "Trace file")->required()->type_name("");
    addTableFormatOption(*cmd, options->format);
    cmd->add_option("--top", options->top, "Show only the first N scopes (after --sort and --only)")
        ->type_name("N");
    quindral::reader::StatsSort& sort = options->sort;
    cmd->add_option_function<std::string>(
           "--sort",
           [&sort](const std::string& value) {
               const auto& names = quindral::reader::statsSortNames();
               const auto at = std::find(names.begin(), names.end(), CLI::detail::to_lower(value));
               // The position in the name list becomes the enum value, so index 2 gives
               // StatsSort(2): the list and the enumerators must stay in the same order. An
               // unlisted name would give an index one past the end, which is why the check below
               // matters.
               sort = quindral::reader::StatsSort(at - names.begin());
           },
           "Sort scopes by total (default), self, calls, mean, median, p90, p99, min, max, cpu (largest first) or "
           "name")
        ->type_name("FIELD")
        ->check(oneOf(quindral::reader::statsSortNames()));
    addScopeFilterOption(*cmd, options->only);
    cmd->callback([options, &status] { status = run_stats(*options); });
}
