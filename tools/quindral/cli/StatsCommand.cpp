#include <memory>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/Stats.h"

namespace {

using quindral::reader::StatsFormat;

struct StatsOptions {
    std::string file;
    std::string format = "table";
};

StatsFormat formatNamed(const std::string& name) {
    const std::string lower = CLI::detail::to_lower(name);
    return lower == "csv" ? StatsFormat::Csv : lower == "json" ? StatsFormat::Json : StatsFormat::Table;
}

int run_stats(const std::string& file, StatsFormat format) {
    using namespace quindral::reader;
    const std::string refused = check_input(file, "-");
    if (!refused.empty()) {
        report_error(refused);
        return 1;
    }
    ScopeTracker tracker;
    StatsCollector collector;
    const TraceSummary summary = analyzeFile(file, tracker, collector);
    if (summary.bytes == 0 && !summary.error.empty()) {  // nothing read at all
        report_error(file + ": " + summary.error);
        return 1;
    }
    const std::string text =
        formatStats(format, collector.sorted(tracker.names()), tracker, summary, stdoutIsTerminal());
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!finish_stdout()) return 1;
    if (!summary.error.empty()) {
        report_error(file + ": " + summary.error);
        return 1;
    }
    if (summary.empty() && format != StatsFormat::Table) report_note(file + ": the trace is empty (no records)");
    return 0;
}

}  // namespace

int show_stats(const std::string& file) { return run_stats(file, StatsFormat::Table); }

void setup_stats(CLI::App& app, int& status) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "stats", "Per-scope calls, total/self wall time, mean/min/max and CPU time, sorted by total time; "
                 "per-thread totals.");
    cmd->add_option("FILE", options->file, "Trace file")->required()->type_name("");
    cmd->add_option("--format", options->format, "Output format: table (default), csv or json")
        ->type_name("FORMAT")
        ->check(oneOf({"table", "csv", "json"}));
    cmd->callback([options, &status] { status = run_stats(options->file, formatNamed(options->format)); });
}
