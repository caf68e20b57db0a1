#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"

namespace {

enum class ExportFormat { Auto, Json, Fxt };

struct ExportCommandOptions {
    std::string file;
    std::string output;
    ExportFormat format = ExportFormat::Auto;
    uint32_t pid = 0;  // 0: the side file's, else 1
};

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

template <class Exporter>
quindral::reader::TraceSummary exportWith(const ExportCommandOptions& options, quindral::reader::Output& out) {
    using namespace quindral::reader;
    ScopeTracker tracker;
    // The side file, when there is one, names the process and its threads.
    const auto info = loadSideFile(options.file);
    ExportOptions exportOptions{options.pid, baseName(options.file), info.get()};
    if (info && options.pid == 0 && info->pid > 0 && info->pid <= int64_t(UINT32_MAX))
        exportOptions.pid = uint32_t(info->pid);
    if (info && !info->processName.empty()) exportOptions.processName = info->processName;
    if (exportOptions.pid == 0) exportOptions.pid = 1;
    Exporter exporter(tracker, out, exportOptions);
    exporter.begin();
    const TraceSummary summary = analyzeFile(options.file, tracker, exporter);
    exporter.end(summary);
    return summary;
}

int run_export(const ExportCommandOptions& options) {
    using namespace quindral::reader;
    ExportFormat format = options.format;
    if (format == ExportFormat::Auto) format = endsWith(options.output, ".fxt") ? ExportFormat::Fxt : ExportFormat::Json;

    std::FILE* file = options.output == "-" ? binaryStdout() : std::fopen(options.output.c_str(), "wb");
    if (!file) {
        report_error(fmt::format("cannot create {}: {}", options.output, std::strerror(errno)));
        return 1;
    }
    Output out(file);
    const TraceSummary summary =
        format == ExportFormat::Fxt ? exportWith<FxtExporter>(options, out) : exportWith<ChromeJsonExporter>(options, out);
    out.flush();
    const bool written = out.ok() && (file == stdout || std::fclose(file) == 0);
    if (!written) {
        report_error(fmt::format("error writing {}", options.output));
        return 1;
    }
    if (!summary.error.empty()) {
        report_error(options.file + ": " + summary.error + " (events before it were exported)");
        return 1;
    }
    return 0;
}

}  // namespace

void setup_export(CLI::App& app, int& status) {
    auto options = std::make_shared<ExportCommandOptions>();
    CLI::App* cmd = app.add_subcommand(
        "export", "Convert a trace for Perfetto UI, chrome://tracing or speedscope (Chrome Trace Event Format "
                  "JSON) or to the Fuchsia trace format (FXT).");
    cmd->add_option("FILE", options->file, "Trace file")->required();
    cmd->add_option("-o,--output", options->output, "Output file (- for standard output)")->required();
    const std::map<std::string, ExportFormat> formats{{"json", ExportFormat::Json}, {"fxt", ExportFormat::Fxt}};
    cmd->add_option("--format", options->format,
                    "json or fxt; without it, an output name ending in .fxt selects fxt, anything else json")
        ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case));
    cmd->add_option("--pid", options->pid,
                    "Process id to give the trace's threads in the export (default: the recorded one from the "
                    "trace's side file, else 1)");
    cmd->callback([options, &status] { status = run_export(*options); });
}
