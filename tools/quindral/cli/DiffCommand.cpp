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
    double failAbove = -1;  // negative: no threshold
    DiffMetric failOn = DiffMetric::Mean;
};

const char* metricName(DiffMetric m) {
    switch (m) {
    case DiffMetric::Total: return "total";
    case DiffMetric::Mean: return "mean";
    case DiffMetric::Median: return "median";
    }
    return "";
}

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
    for (const std::string* path : {&options.base, &options.now}) {
        const std::string refused = check_input(*path, "-");
        if (!refused.empty()) {
            report_error(refused);
            return 3;
        }
    }
    const auto base = analyse(options.base);
    const auto now = analyse(options.now);
    const std::vector<DiffRow> rows = diffScopes(base->collector.sorted(base->tracker.names()), base->tracker.names(),
                                                 now->collector.sorted(now->tracker.names()), now->tracker.names());
    const std::string text = formatDiff(options.format, rows, stdoutIsTerminal());
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!finish_stdout()) return 1;
    bool unreadable = false;
    for (const auto& [path, a] : {std::pair{&options.base, base.get()}, std::pair{&options.now, now.get()}}) {
        if (a->summary.error.empty()) continue;
        report_error(*path + ": " + a->summary.error + " (compared what came before it)");
        unreadable = true;
    }
    if (unreadable) return kUnreadableTrace;
    if (options.failAbove < 0) return 0;
    int slower = 0;
    for (const DiffRow& r : rows) {
        double change;
        if (!relativeChange(r, options.failOn, change) || change <= options.failAbove) continue;
        report_error(fmt::format("slower than allowed: {}: {} {} us -> {} us ({:+.1f}% > {:+.1f}%)", r.name,
                                 metricName(options.failOn), metricValue(r.base, options.failOn),
                                 metricValue(r.now, options.failOn), change * 100.0, options.failAbove * 100.0));
        ++slower;
    }
    return slower ? kSlowerThanAllowed : 0;
}

}  // namespace

void setup_diff(CLI::App& app, int& status) {
    auto options = std::make_shared<DiffOptions>();
    CLI::App* cmd = app.add_subcommand(
        "diff", "Compare two traces scope by scope (matched by name): calls, total, mean and median wall time and "
                "CPU time of both, and the change, sorted by the change in total time. Exit status: 0, or 1 when "
                "--fail-above is given and a scope got slower by more than it, 3 when a trace could not be read "
                "to its end.");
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
               failOn = lower == "total" ? DiffMetric::Total : lower == "median" ? DiffMetric::Median : DiffMetric::Mean;
           },
           "What --fail-above compares: mean (wall time per call, the default), median (within 1.6 %) or total")
        ->type_name("WHAT")
        ->check(oneOf({"mean", "median", "total"}));
    cmd->callback([options, &status] { status = run_diff(*options); });
}
