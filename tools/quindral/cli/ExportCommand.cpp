/*
 * Converts a trace to Chrome JSON or FXT, either for the export subcommand or into a stream
 * another command has opened. Both ways go through one template that settles the process id and
 * name, then lets the analysis drive the chosen exporter. The subcommand also handles the target
 * file: it commits the new file only if writing worked and something could be read, and it reports
 * a trace that broke off midway as a failure even though its export is kept.
 */
#include <memory>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/OutputFiles.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"

namespace {

struct ExportCommandOptions {
    std::string file;
    std::string output;
    std::string format;  // empty: from the output's name
    uint32_t pid = 0;    // 0: the side file's, else 1
};

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string baseName(const std::string& path) {
    // Both kinds of slash separate: "runs/a.trace" gives "a.trace". A path that ends in a slash
    // gives an empty name.
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An Exporter is built from the tracker, the output and the options, and is then driven by
// analyzeFile between begin() and end(). end() runs even when the summary carries an error, so a
// trace that breaks off still gets its closing part.
template <class Exporter>
quindral::reader::TraceSummary exportWith(const ExportCommandOptions& options, quindral::reader::Output& out) {
    using namespace quindral::reader;
    ScopeTracker tracker;
    // The side file, when there is one, names the process and its threads.
    const auto info = loadSideFile(options.file);
    ExportOptions exportOptions{options.pid, baseName(options.file), info.get()};
    // The order is --pid, then the recorded pid, then 1. A recorded pid outside 1 to UINT32_MAX is
    // ignored, as the cast would otherwise turn it into another number.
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

}  // namespace

std::string export_to(const std::string& file, std::FILE* out, bool fxt) {
    ExportCommandOptions options;
    options.file = file;
    quindral::reader::Output output(out);
    const quindral::reader::TraceSummary summary = fxt ? exportWith<quindral::reader::FxtExporter>(options, output)
                                                       : exportWith<quindral::reader::ChromeJsonExporter>(options, output);
    output.flush();
    // A write error is returned in preference to a read error, since it makes the export
    // incomplete whatever the trace holds.
    if (!output.ok()) return "cannot write the export: " + errorText(output.error());
    return summary.error;
}

namespace {

int run_export(const ExportCommandOptions& options) {
    using namespace quindral::reader;
    // An explicit format wins over the name. The test of the name is case-sensitive, and "-" gives
    // JSON.
    const bool fxt = options.format.empty() ? endsWith(options.output, ".fxt")
                                            : CLI::detail::to_lower(options.format) == "fxt";
    const std::string refused = check_input(options.file, options.output);
    if (!refused.empty()) {
        report_error(refused);
        return 1;
    }
    // The export goes to a new file that replaces the target only once it is
    // complete: a failure leaves any earlier file of that name as it was.
    ReplacingOutput target;
    std::string error;
    if (!target.open(options.output, error)) {
        report_error(error);
        return 1;
    }
    TraceSummary summary;
    uint64_t written = 0;
    {
        // The inner block ends the life of `out` before commit(), so nothing is still writing to
        // the target's file when it is put in place.
        Output out(target.file());
        summary = fxt ? exportWith<FxtExporter>(options, out) : exportWith<ChromeJsonExporter>(options, out);
        out.flush();
        written = out.bytesOut();
        if (!out.ok()) {
            // finish_stdout reports a failure of stdout only once per process; for a named file
            // the message is made here.
            if (options.output == "-")
                finish_stdout(out.error());
            else
                report_error(fmt::format("error writing {}: {}", options.output, errorText(out.error())));
            return 1;
        }
    }
    if (summary.bytes == 0 && !summary.error.empty()) {  // nothing could be read: keep the old file
        report_error(options.file + ": " + summary.error);
        return 1;
    }
    if (!target.commit(error)) {
        report_error(error);
        return 1;
    }
    // By now the partial export has been committed. The exit status of 1 tells scripts that it
    // stops short.
    if (!summary.error.empty()) {
        report_error(options.file + ": " + summary.error + " (events before it were exported)");
        return 1;
    }
    if (summary.empty()) report_note(options.file + ": the trace is empty (no records); the export holds no events");
    // `written` is the size of the finished export, so this advice on large JSON files can only be
    // given at the end.
    if (!fxt) {
        const std::string note = largeJsonNote(written, options.output == "-" ? "the export" : options.output);
        if (!note.empty()) report_note(note);
    }
    return 0;
}

}  // namespace

void setup_export(CLI::App& app, int& status) {
    auto options = std::make_shared<ExportCommandOptions>();
    CLI::App* cmd = app.add_subcommand(
        "export", "Convert a trace for Perfetto UI, chrome://tracing or speedscope (Chrome Trace Event Format "
                  "JSON) or to the Fuchsia trace format (FXT).");
    cmd->add_option("FILE", options->file, "Trace file")->required()->type_name("");
    cmd->add_option("-o,--output", options->output,
                    "Output file, replaced only once the export is complete (- for standard output)")
        ->required()
        ->type_name("OUT");
    cmd->add_option("--format", options->format,
                    "json or fxt; without it, an output name ending in .fxt selects fxt, anything else json")
        ->type_name("FORMAT")
        ->check(oneOf({"json", "fxt"}));
    cmd->add_option("--pid", options->pid,
                    "Process id to give the trace's threads in the export (default: the recorded one from the "
                    "trace's side file, else 1)")
        ->type_name("PID");
    cmd->callback([options, &status] { status = run_export(*options); });
}
