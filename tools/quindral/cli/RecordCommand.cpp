#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/LiveEndpoint.h"
#include "cli/OutputFiles.h"
#include "cli/Platform.h"
#include "reader/ProcessInfo.h"
#include "reader/StreamDecoder.h"

namespace {

struct RecordOptions {
    std::string output;    // empty: a new quindral-YYYYMMDD-HHMMSS.mmm.trace
    std::string endpoint;  // empty: this user's default endpoint
    double waitTimeout = -1;  // seconds; negative waits without limit
    bool quiet = false;
    bool force = false;
    std::vector<std::string> program;  // empty: wait for a program started elsewhere
};

using Clock = std::chrono::steady_clock;

// True when anything, a dangling link included, is at `path`.
bool pathExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Counts records as they stream by and tells the side file which threads
// have events; keeps nothing else.
class CountingSink final : public quindral::reader::DecodeSink {
public:
    explicit CountingSink(quindral::reader::SideFileRecorder& sideFile) : sideFile_(sideFile) {}
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const quindral::reader::Event* events, std::size_t count, uint64_t) override {
        for (std::size_t i = 0; i < count; ++i) sideFile_.threadSeen(events[i].threadId);
    }

private:
    quindral::reader::SideFileRecorder& sideFile_;
};

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

std::string busyMessage(const EndpointAddress& address) {
    return fmt::format("endpoint {} is busy: a traced program is already being recorded by another reader; "
                       "nothing recorded",
                       address.socket);
}

// Confirms a busy endpoint over a few probes: a program that has just taken
// its lock holds it a moment before its socket appears.
constexpr int kBusyProbes = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

// Whether the recorder stops reading now. Standing alone, any stop request
// ends it. With a launched program, Ctrl-C reaches the program too: the
// recording goes on until its stream ends, so that whatever it still writes
// is kept; a second Ctrl-C or SIGTERM stops at once.
bool stopNow(const ChildProgram* program) {
    if (program == nullptr) return StopRequests::requested();
    return StopRequests::terminated() || StopRequests::interrupts() >= 2;
}

enum class Wait { connected, failed, programEnded };

// Waits for the endpoint to accept a connection; reports why not. With a
// launched program, also ends when it does.
Wait connectWhenThere(LiveConnection& connection, const EndpointAddress& address, const RecordOptions& options,
                      ChildProgram* program, bool progress) {
    const auto start = Clock::now();
    if (progress) fmt::print(stderr, "waiting for a traced program on {}...\n", address.socket);
    int busySeen = 0;
    for (;;) {
        const LiveConnection::Connect attempt = connection.connect(address);
        if (attempt == LiveConnection::Connect::connected) return Wait::connected;
        if (attempt == LiveConnection::Connect::failed) {
            report_error(connection.error());
            return Wait::failed;
        }
        busySeen = attempt == LiveConnection::Connect::busy ? busySeen + 1 : 0;
        if (busySeen == kBusyProbes) {
            report_error(busyMessage(address));
            return Wait::failed;
        }
        if (program != nullptr && program->exitStatus()) return Wait::programEnded;
        if (stopNow(program)) {
            report_error("interrupted before a traced program appeared; nothing recorded");
            return Wait::failed;
        }
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (options.waitTimeout >= 0 && waited >= options.waitTimeout) {
            report_error(fmt::format("no traced program appeared on {} within {} s; nothing recorded",
                                     address.socket, options.waitTimeout));
            return Wait::failed;
        }
        pauseFor(kRetryPause);
    }
}

// What one recording received.
struct Received {
    uint64_t bytes = 0;
    std::string failure;       // a failed read or write, one line
    bool interrupted = false;  // stopped by the user before the stream ended
};

// Saves the stream until the traced program closes it, the user stops the
// recording, or (with a launched program) the program has ended and sends
// nothing more.
Received receive(LiveConnection& connection, RecordFile& file, quindral::reader::StreamDecoder& decoder,
                 quindral::reader::SideFileRecorder& sideFile, ChildProgram* program, bool progress) {
    Received got;
    std::vector<unsigned char> buf(256 * 1024);
    const auto start = Clock::now();
    auto lastProgress = start;
    const auto showProgress = [&](Clock::time_point now) {
        const double secs = std::chrono::duration<double>(now - start).count();
        fmt::print(stderr, "\rrecording: {}, {} events, {} names, {}/s\033[K", megabytes(double(got.bytes)),
                   decoder.events(), decoder.nameRecords(), megabytes(secs > 0 ? double(got.bytes) / secs : 0.0));
    };
    for (;;) {
        if (stopNow(program)) {
            got.interrupted = true;
            break;
        }
        std::size_t n = 0;
        const LiveConnection::Read read = connection.read(buf.data(), buf.size(), 100, n);
        if (read == LiveConnection::Read::ended) break;  // the traced program closed the stream
        if (read == LiveConnection::Read::failed) {
            got.failure = connection.error();
            break;
        }
        if (read == LiveConnection::Read::data) {
            if (!file.write(buf.data(), n, got.failure)) break;
            got.bytes += uint64_t(n);
            decoder.feed(buf.data(), n);
            sideFile.dataArrived();
        } else if (program != nullptr && program->exitStatus()) {
            break;  // ended, and a child of its own keeps the stream open without writing
        }
        sideFile.poll();  // the read above waits at most 100 ms
        const auto now = Clock::now();
        if (progress && now - lastProgress >= std::chrono::milliseconds(200)) {
            showProgress(now);
            lastProgress = now;
        }
    }
    sideFile.finish();
    // The program's later writes fail rather than wait for a reader that
    // has stopped reading.
    connection.close();
    if (progress) {
        showProgress(Clock::now());
        fmt::print(stderr, "\n");
    }
    return got;
}

// Waits for the launched program to end. Ctrl-C reaches it directly; a
// SIGTERM for the recorder is passed on once.
int waitForProgram(ChildProgram& program) {
    bool passedOn = false;
    for (;;) {
        if (const std::optional<int> status = program.exitStatus()) return *status;
        if (StopRequests::terminated() && !passedOn) {
            program.terminate();
            passedOn = true;
        }
        pauseFor(kRetryPause);
    }
}

std::string commandText(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

int run_record(const RecordOptions& options) {
    using namespace quindral::reader;
    std::string error;
    EndpointAddress address;
    if (!options.endpoint.empty())
        address = endpointAt(options.endpoint);
    else if (!defaultEndpoint(address, error)) {
        report_error(error);
        return 1;
    }
    const bool launching = !options.program.empty();
    if (launching && endpointHeld(address)) {
        report_error(fmt::format("another traced program holds the endpoint {}; {} would run untraced",
                                 address.socket, options.program[0]));
        return 1;
    }

    // A side file without its trace belongs to an earlier recording: its
    // names would be read as this one's.
    if (!options.output.empty() && options.output != "-" && !options.force &&
        pathExists(traceInfoPath(options.output))) {
        report_error(fmt::format("{} exists already (the side file of an earlier recording); remove it, or "
                                 "replace both with --force",
                                 traceInfoPath(options.output)));
        return 1;
    }
    RecordFile file;
    if (!(options.output.empty() ? file.openDefault(error) : file.open(options.output, options.force, error))) {
        report_error(error);
        return 1;
    }
    if (launching && file.throughDescriptor()) {
        report_error(fmt::format("cannot record {} to {}: the program's own output would go into the trace; name a file "
                                 "or pipe instead", options.program[0], file.path()));
        return 2;
    }
    StopRequests stopRequests;
    // The launched program shares the terminal, so no progress line then.
    const bool progress = !options.quiet && !launching && stderrIsTerminal();

    ChildProgram program;
    ChildProgram* const launched = launching ? &program : nullptr;
    if (launching && !program.start(options.program, error)) {
        file.discard();
        report_error(fmt::format("cannot start {}: {}", options.program[0], error));
        return 127;
    }

    LiveConnection connection;
    const Wait waited = connectWhenThere(connection, address, options, launched, progress);
    if (waited != Wait::connected) {
        file.discard();
        if (!launching) return 1;
        if (waited == Wait::failed) program.terminate();
        const int status = waitForProgram(program);
        if (waited == Wait::programEnded)
            report_error(fmt::format("{} ended (exit status {}) without serving a trace on {}; nothing recorded",
                                     commandText(options.program), status, address.socket));
        return status != 0 ? status : 1;
    }
    // The side file beside the trace names the connected program's process
    // and threads.
    // Nothing beside a descriptor or device: no side file then.
    SideFileRecorder sideFile(file.writesThrough() ? std::string() : file.path(), options.force);
    sideFile.onConnected(connection.peerPid() ? int64_t(*connection.peerPid()) : -1);

    CountingSink counter(sideFile);
    StreamDecoder decoder(counter);
    const auto start = Clock::now();
    Received got = receive(connection, file, decoder, sideFile, launched, progress);
    if (!sideFile.error().empty()) report_note(sideFile.error());
    if (!file.close(error) && got.failure.empty()) got.failure = error;
    decoder.finish();
    const int programStatus = launching ? waitForProgram(program) : 0;
    // A failed recording exits 1, or with the launched program's failure.
    const int failureStatus = launching && programStatus != 0 ? programStatus : 1;

    if (!got.failure.empty()) {
        report_error(got.failure + fmt::format(" ({} bytes saved in {})", got.bytes, file.path()));
        return failureStatus;
    }
    if (got.bytes == 0 && !got.interrupted) {
        file.discard();
        sideFile.discard();
        if (endpointHeld(address))  // taken by another reader between our connect and its accept
            report_error(busyMessage(address));
        else
            report_error("the traced program ended its stream without sending any data: its tracing was probably "
                         "never closed (no TraceManagerFinalizer and no TraceManager::close()), so its last buffer "
                         "was never written; nothing recorded");
        return failureStatus;
    }
    if (got.bytes == 0) {
        file.discard();
        sideFile.discard();
        report_error("interrupted before the traced program sent any data; nothing recorded");
        return failureStatus;
    }
    if (!options.quiet) {
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::string line = fmt::format("recorded {} bytes ({} events, {} names) to {} in {:.1f} s{}", got.bytes,
                                       decoder.events(), decoder.nameRecords(), file.path(), secs,
                                       got.interrupted ? ", stopped by signal" : "");
        if (decoder.error()) line += "; note: " + decoder.error()->describe();
        report_note(line);
        if (launching && !file.writesThrough()) {
            const int shown = show_stats(file.path());
            if (shown != 0 && programStatus == 0) return shown;
        }
    }
    return programStatus;
}

}  // namespace

void setup_record(CLI::App& app, int& status) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand(
        "record", "Save a traced program's live trace stream to a file: wait for a program started elsewhere, or "
                  "start PROGRAM and record it until it ends.");
    cmd->add_option("-o,--output", options->output,
                    "Trace file to create, or - for standard output (default: a new "
                    "quindral-YYYYMMDD-HHMMSS.mmm.trace)")
        ->type_name("FILE");
    cmd->add_flag("-f,--force", options->force,
                  "Replace an existing output file (only once the first bytes arrive)");
    cmd->add_option("--endpoint", options->endpoint,
                    fmt::format("The {} a traced program serves (default: this user's)", endpointKind()))
        ->type_name("PATH");
    cmd->add_option("--wait-timeout", options->waitTimeout,
                    "Give up after this many seconds without a traced program (default: wait without limit)")
        ->type_name("SECONDS")
        ->check(nonNegativeNumber("number of seconds"))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    cmd->add_flag("-q,--quiet", options->quiet, "No progress line and no summary; errors only");
    cmd->add_option("PROGRAM", options->program,
                    "After --: the program to start and record, with its arguments; its exit status becomes "
                    "quindral's")
        ->type_name("");
    cmd->callback([options, &status] { status = run_record(*options); });
}
