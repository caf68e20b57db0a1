/*
 * Prints the records of one trace to stdout as they are decoded. The decoder passes what it reads
 * to the printer, which writes through a buffered output that is flushed before any error is
 * reported.
 */
#include <memory>

#include "cli/Commands.h"
#include "cli/Platform.h"
#include "reader/Analysis.h"
#include "reader/DumpPrinter.h"

namespace {

struct DumpOptions {
    std::string file;
};

int run_dump(const DumpOptions& options) {
    using namespace quindral::reader;
    const std::string refused = check_input(options.file, "-");
    if (!refused.empty()) {
        report_error(refused);
        return 1;
    }
    Output out(stdout);
    const auto info = loadSideFile(options.file);
    // Width 0 is passed when stdout is not a terminal, so piped output does not depend on
    // $COLUMNS.
    DumpPrinter printer(out, info.get(), stdoutIsTerminal() ? outputWidth() : 0);
    StreamDecoder decoder(printer);
    // File errors are returned here, while malformed data is kept in the decoder, so both are
    // checked below.
    const std::string readError = decodeFile(options.file, decoder);
    out.flush();
    if (!finish_stdout(out.ok() ? 0 : out.error())) return 1;
    if (!readError.empty()) {
        report_error(readError);
        return 1;
    }
    if (decoder.error()) {
        report_error(options.file + ": " + decoder.error()->describe());
        return 1;
    }
    if (decoder.bytesConsumed() == 0) report_note(options.file + ": the trace is empty (no records)");
    return 0;
}

}  // namespace

void setup_dump(CLI::App& app, int& status) {
    auto options = std::make_shared<DumpOptions>();
    CLI::App* cmd = app.add_subcommand("dump", "Print every record of a trace as text, with byte offsets.");
    cmd->add_option("FILE", options->file, "Trace file")->required()->type_name("");
    cmd->callback([options, &status] { status = run_dump(*options); });
}
