#include <map>
#include <memory>

#include "cli/Commands.h"
#include "reader/Analysis.h"
#include "reader/Stats.h"

namespace {

using quindral::reader::StatsFormat;

struct StatsOptions {
    std::string file;
    StatsFormat format = StatsFormat::Table;
};

int run_stats(const StatsOptions& options) {
    using namespace quindral::reader;
    ScopeTracker tracker;
    StatsCollector collector;
    const TraceSummary summary = analyzeFile(options.file, tracker, collector);
    const auto info = loadSideFile(options.file);
    const std::string text =
        formatStats(options.format, collector.sorted(tracker.names()), tracker, summary, info.get());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!summary.error.empty()) {
        report_error(options.file + ": " + summary.error);
        return 1;
    }
    return 0;
}

}  // namespace

void addTableFormatOption(CLI::App& cmd, StatsFormat& format) {
    const std::map<std::string, StatsFormat> formats{
        {"table", StatsFormat::Table}, {"csv", StatsFormat::Csv}, {"json", StatsFormat::Json}};
    cmd.add_option("--format", format, "Output format: table, csv or json")
        ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case))
        ->default_str("table");
}

void setup_stats(CLI::App& app, int& status) {
    auto options = std::make_shared<StatsOptions>();
    CLI::App* cmd = app.add_subcommand(
        "stats", "Per-scope calls, total/self wall time, mean/median/p90/p99/min/max and CPU time, sorted by "
                 "total time; per-thread totals. Percentiles come from a log-bucketed histogram per scope and lie "
                 "within 1.6 % of the exact value.");
    cmd->add_option("FILE", options->file, "Trace file")->required();
    addTableFormatOption(*cmd, options->format);
    cmd->callback([options, &status] { status = run_stats(*options); });
}
