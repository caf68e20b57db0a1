// `quindral record`: saves live trace streams to files, from a program
// started elsewhere or from every traced process of a program it starts.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/LiveEndpoint.h"
#include "cli/LiveView.h"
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
    bool top = false;                  // the live view instead of the progress line
    std::vector<std::string> program;  // empty: wait for a program started elsewhere
};

using Clock = std::chrono::steady_clock;

// True when anything, a dangling link included, is at `path`.
bool pathExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

std::string busyMessage(const EndpointAddress& address) {
    return fmt::format("endpoint {} is busy: a traced program is already being recorded by another reader; "
                       "nothing recorded",
                       address.socket);
}

// Confirms a busy endpoint over a few probes, in case its reader is just
// leaving.
constexpr int kBusyProbes = 3;
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// Longest wait for bytes in one turn of the loop, in milliseconds: stop
// requests, new endpoints and the side files are looked at this often.
constexpr int kReadWaitMs = 100;
// How long a stopped recording goes on reading, at most, for the record in
// progress to end.
constexpr auto kStopGrace = std::chrono::seconds(1);

// Whether the recorder stops reading now. Standing alone, any stop request
// ends it. With a launched program, Ctrl-C reaches the program too: the
// recording goes on until its streams end, so that whatever it still writes
// is kept; a second Ctrl-C, SIGTERM or SIGHUP stops at once.
bool stopNow(const ChildProgram* program) {
    if (program == nullptr) return StopRequests::requested();
    return StopRequests::terminated() || StopRequests::interrupts() >= 2;
}

// Waits for the launched program to end. Ctrl-C reaches it directly; a
// SIGTERM or SIGHUP for the recorder is passed on once.
int waitForProgram(ChildProgram& program) {
    bool passedOn = false;
    for (;;) {
        if (const std::optional<int> status = program.exitStatus()) return *status;
        if (StopRequests::terminated() && !passedOn) {
            program.terminate(StopRequests::terminatingSignal());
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

// The name of the n-th recording (n >= 2) of one run: ".n" before the first
// recording's extension, "run.trace" -> "run.2.trace", "run" -> "run.2".
std::string numberedPath(const std::string& first, int n) {
    const std::size_t slash = first.find_last_of("/\\");
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = first.rfind('.');
    if (dot == std::string::npos || dot <= nameStart) return fmt::format("{}.{}", first, n);
    return fmt::format("{}.{}{}", first.substr(0, dot), n, first.substr(dot));
}

// One traced process being recorded into a file of its own.
struct ProcessRecording {
    explicit ProcessRecording(LiveView* view) : sink(view), decoder(sink) {}

    EndpointAddress address;
    LiveConnection connection;
    std::unique_ptr<RecordFile> file = std::make_unique<RecordFile>();
    std::unique_ptr<quindral::reader::SideFileRecorder> sideFile;
    LiveViewSink sink;  // counts records; feeds the live view, if any
    quindral::reader::StreamDecoder decoder;
    std::optional<int64_t> pid;
    std::optional<std::string> image;  // its program file when it connected
    std::optional<std::string> imageAtEnd;  // and when its stream ended, if it sent nothing
    Clock::time_point started = Clock::now(), ended;
    uint64_t bytes = 0;
    std::string failure;       // a failed read or write, one line
    bool open = true;          // still receiving
    bool interrupted = false;  // stopped before its stream ended
    const char* stoppedBy = "signal";
    // Once stopping: the time by which it stops, at the next record boundary
    // or else there.
    std::optional<Clock::time_point> stopBy;
};

// Everything one `record` run receives: one recording standing alone, or one
// per traced process of the launched program.
class Recording {
public:
    Recording(const RecordOptions& options, ChildProgram* program, LiveView* view)
        : options_(options), program_(program), view_(view) {}

    // Starts recording a connected endpoint into `file`.
    ProcessRecording& add(std::unique_ptr<ProcessRecording> added) {
        ProcessRecording& s = *added;
        // Nothing beside a descriptor or device: no side file then.
        s.sideFile = std::make_unique<quindral::reader::SideFileRecorder>(
            s.file->writesThrough() ? std::string() : s.file->path(), options_.force);
        const std::optional<pid_t> peer = s.connection.peerPid();
        if (peer) s.pid = int64_t(*peer);
        s.sideFile->onConnected(s.pid ? *s.pid : -1);
        if (s.pid) s.image = programImageOf(*s.pid);
        s.sink.setProcess(s.pid ? *s.pid : -1, s.sideFile.get());
        if (view_ != nullptr) view_->processStarted(s.pid ? *s.pid : -1);
        recordings_.push_back(std::move(added));
        return s;
    }

    bool anyOpen() const {
        for (const auto& s : recordings_)
            if (s->open) return true;
        return false;
    }

    // One turn: waits up to kReadWaitMs for bytes on any open recording and
    // saves what arrived. With `programEnded`, a recording that is quiet for a
    // turn is finished: a child of the program may keep its stream open
    // without writing.
    void receive(bool programEnded) {
        std::vector<LiveConnection*> open;
        for (const auto& s : recordings_)
            if (s->open) open.push_back(&s->connection);
        const bool waitHere = LiveConnection::canWaitForAny() || open.size() != 1;
        if (waitHere) LiveConnection::waitForAny(open, kReadWaitMs);
        for (const auto& s : recordings_) {
            if (!s->open) continue;
            std::size_t n = 0;
            const LiveConnection::Read read = s->connection.read(buf_.data(), buf_.size(), waitHere ? 0 : kReadWaitMs, n);
            if (read == LiveConnection::Read::ended) {
                finish(*s, false);  // the traced process closed the stream
            } else if (read == LiveConnection::Read::failed) {
                s->failure = s->connection.error();
                finish(*s, false);
            } else if (read == LiveConnection::Read::data) {
                if (!s->file->write(buf_.data(), n, s->failure)) {
                    finish(*s, false);
                    continue;
                }
                s->bytes += uint64_t(n);
                s->decoder.feed(buf_.data(), n);  // tells the side file the threads with events
                s->sideFile->dataArrived();
            } else if (programEnded) {
                finish(*s, s->stopBy.has_value());  // quiet: stopped, or left open by a child
            }
            if (s->open && s->stopBy && (s->decoder.atRecordBoundary() || Clock::now() >= *s->stopBy))
                finish(*s, true);
            if (s->open) s->sideFile->poll();
        }
    }

    // Stops every recording at its stream's next record boundary, so that
    // the trace ends whole, or after kStopGrace if no boundary comes. `by`:
    // what stopped it, for the summary ("signal", "q").
    void stopAll(const char* by) {
        for (const auto& s : recordings_) {
            if (!s->open) continue;
            s->stoppedBy = by;
            s->stopBy = Clock::now() + kStopGrace;
            if (s->decoder.atRecordBoundary()) finish(*s, true);
        }
    }

    // The progress line (on a terminal): all recordings together.
    void showProgress() const {
        uint64_t bytes = 0, events = 0, names = 0;
        for (const auto& s : recordings_) bytes += s->bytes, events += s->decoder.events(), names += s->decoder.nameRecords();
        const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        const std::string processes =
            recordings_.size() > 1 ? fmt::format("{} processes, ", recordings_.size()) : std::string();
        fmt::print(stderr, "\rrecording: {}{}, {} events, {} names, {}/s\033[K", processes, megabytes(double(bytes)),
                   events, names, megabytes(secs > 0 ? double(bytes) / secs : 0.0));
    }

    std::vector<std::unique_ptr<ProcessRecording>>& recordings() { return recordings_; }

private:
    void finish(ProcessRecording& s, bool interrupted) {
        s.open = false;
        s.interrupted = interrupted;
        s.ended = Clock::now();
        if (s.bytes == 0 && s.pid) s.imageAtEnd = programImageOf(*s.pid);
        s.sideFile->finish();
        // The process's later writes fail rather than wait for a reader that
        // has stopped reading.
        s.connection.close();
        std::string error;
        if (!s.file->close(error) && s.failure.empty()) s.failure = error;
        s.decoder.finish();
        if (view_ != nullptr) view_->processEnded(s.pid ? *s.pid : -1);
    }

    const RecordOptions& options_;
    ChildProgram* program_;
    LiveView* view_;
    std::vector<std::unique_ptr<ProcessRecording>> recordings_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(256 * 1024);
    Clock::time_point start_ = Clock::now();
};

// Whether the endpoint stays held over a few probes: a program that ends its
// stream releases its lock a moment later.
bool stillHeld(const EndpointAddress& address) {
    for (int probe = 0; probe < kBusyProbes; ++probe) {
        if (!endpointHeld(address)) return false;
        pauseFor(kRetryPause * 2);
    }
    return true;
}

// Why a process sent nothing, for its "nothing recorded" line.
std::string nothingSentReason(const ProcessRecording& s) {
    if (s.pid && s.image) {
        const std::optional<std::string>& now = s.imageAtEnd;
        if (now && *now != *s.image)
            return fmt::format("process {} replaced itself with {} (exec) before its tracing was closed, so its "
                               "last buffer was never written; close tracing (TraceManager::close(), or "
                               "quindral_close() from C) before exec",
                               *s.pid, *now);
    }
    return "its tracing was probably never closed (no TraceManagerFinalizer and no TraceManager::close(), or "
           "quindral_close() from C), so its last buffer was never written";
}

std::string processLabel(const ProcessRecording& s) {
    if (!s.pid) return "the traced program";
    const std::string& name = s.sideFile->info().processName;
    return name.empty() ? fmt::format("process {}", *s.pid) : fmt::format("process {} ({})", *s.pid, name);
}

// Reports one process's recording; its exit status (0, or 1 when nothing usable was
// recorded). `several`: the run recorded more than one process, so each
// line names its process.
int reportRecording(ProcessRecording& s, const RecordOptions& options, bool launching, bool several, bool& printedTable) {
    const std::string who = several ? processLabel(s) + ": " : std::string();
    if (!s.failure.empty()) {
        report_error(who + s.failure + fmt::format(" ({} bytes saved in {})", s.bytes, s.file->path()));
        return 1;
    }
    if (s.bytes == 0) {
        s.file->discard();
        s.sideFile->discard();
        if (s.interrupted)
            report_error(who + "interrupted before the traced program sent any data; nothing recorded");
        else if (!launching && !s.address.lock.empty() && stillHeld(s.address))
            report_error(busyMessage(s.address));  // taken by another reader between our connect and its accept
        else
            report_error(who + "the traced program ended its stream without sending any data: " +
                         nothingSentReason(s) + "; nothing recorded");
        return 1;
    }
    if (options.quiet) return 0;
    const double secs = std::chrono::duration<double>(s.ended - s.started).count();
    std::string line = fmt::format("recorded {} bytes ({} events, {} names){} to {} in {:.1f} s{}", s.bytes,
                                   s.decoder.events(), s.decoder.nameRecords(),
                                   several ? " from " + processLabel(s) : std::string(), s.file->path(), secs,
                                   s.interrupted ? fmt::format(", stopped by {}", s.stoppedBy) : std::string());
    if (s.decoder.error()) line += "; note: " + s.decoder.error()->describe();
    report_note(line);
    if (launching && !options.top && !s.file->writesThrough()) {
        if (several) fmt::print("{}{}:\n", printedTable ? "\n" : "", s.file->path());
        printedTable = true;
        return show_stats(s.file->path());
    }
    return 0;
}

// Opens the file for the n-th process of the run (n >= 2).
bool openNumbered(RecordFile& file, const std::string& first, int n, bool force, std::string& error) {
    const std::string path = numberedPath(first, n);
    if (!force && pathExists(quindral::reader::traceInfoPath(path))) {
        error = fmt::format("{} exists already (the side file of an earlier recording)",
                            quindral::reader::traceInfoPath(path));
        return false;
    }
    return file.open(path, force, error);
}

int run_record(const RecordOptions& options) {
    using namespace quindral::reader;
    std::string error;
    const bool launching = !options.program.empty();

    // A launched program gets a private endpoint folder of its own, so that
    // every traced process of it is found there and no other program is
    // recorded; where the system has none, it serves the default endpoint.
    EndpointFolder folder;
    const bool ownFolder = launching && options.endpoint.empty() && folder.create(error);
    if (!error.empty()) {
        report_error(error);
        return 1;
    }
    EndpointAddress address;
    if (!ownFolder) {
        if (!options.endpoint.empty())
            address = endpointAt(options.endpoint);
        else if (!defaultEndpoint(address, error)) {
            report_error(error);
            return 1;
        }
        if (launching && endpointHeld(address)) {
            report_error(fmt::format("another traced program holds the endpoint {}; {} would run untraced",
                                     address.socket, options.program[0]));
            return 1;
        }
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
    auto first = std::make_unique<RecordFile>();
    if (!(options.output.empty() ? first->openDefault(error) : first->open(options.output, options.force, error))) {
        report_error(error);
        return 1;
    }
    if (launching && first->throughDescriptor()) {
        report_error(fmt::format("cannot record {} to {}: the program's own output would go into the trace; name a file "
                                 "or pipe instead", options.program[0], first->path()));
        return 2;
    }
    const std::string firstPath = first->path();
    // Further processes are numbered beside a file; a device or pipe takes one.
    const bool firstWritesThrough = first->writesThrough();
    StopRequests stopRequests;
    const bool progress = !options.quiet && !options.top && stderrIsTerminal();
    std::unique_ptr<LiveView> view;
    if (options.top) {
        view = LiveView::open(error);
        if (!view) {
            first->discard();
            report_error(error);
            return 1;
        }
    }

    ChildProgram program;
    ChildProgram* const launched = launching ? &program : nullptr;
    std::vector<std::string> environment;
    if (ownFolder) environment.push_back(std::string(kEndpointVariable) + "=" + folder.path());
    if (launching && !program.start(options.program, environment, error)) {
        first->discard();
        if (view) view->close();
        report_error(fmt::format("cannot start {}: {}", options.program[0], error));
        return 127;
    }

    Recording recording(options, launched, view.get());
    // Endpoints found but not yet listening (bound a moment before), tried again.
    std::vector<EndpointAddress> pending;
    int busySeen = 0;
    std::string connectFailure;
    std::optional<int> programStatus;
    const auto start = Clock::now();
    auto lastProgress = start;
    if (progress && !ownFolder) fmt::print(stderr, "waiting for a traced program on {}...\n", address.socket);

    // The folder is looked into every kRetryPause at most, and once more
    // after the program has ended.
    Clock::time_point lastScan;
    bool finalScanDone = false;

    // Connects to what serves now; false when the run cannot go on.
    const auto connectNew = [&]() -> bool {
        std::vector<EndpointAddress> candidates;
        if (ownFolder) {
            const auto now = Clock::now();
            const bool finalScan = programStatus && !finalScanDone;
            if (!finalScan && now - lastScan < kRetryPause) return true;
            lastScan = now;
            finalScanDone = finalScanDone || finalScan;
            candidates = std::move(pending);
            pending.clear();
            for (EndpointAddress& a : folder.newEndpoints()) candidates.push_back(std::move(a));
        } else if (recording.recordings().empty()) {
            candidates.push_back(address);
        }
        for (const EndpointAddress& candidate : candidates) {
            auto next = std::make_unique<ProcessRecording>(view.get());
            next->address = candidate;
            const LiveConnection::Connect attempt = next->connection.connect(candidate);
            if (attempt == LiveConnection::Connect::failed) {
                if (!ownFolder) {
                    connectFailure = next->connection.error();
                    return false;
                }
                report_error(next->connection.error());  // that process runs on untraced
                continue;
            }
            if (attempt == LiveConnection::Connect::busy) {
                if (!ownFolder && ++busySeen == kBusyProbes) {
                    connectFailure = busyMessage(candidate);
                    return false;
                }
                continue;
            }
            busySeen = 0;
            if (attempt == LiveConnection::Connect::notThereYet) {
                if (ownFolder && pathExists(candidate.socket)) pending.push_back(candidate);
                continue;
            }
            const std::size_t n = recording.recordings().size() + 1;
            if (n == 1) {
                next->file = std::move(first);
            } else if (firstWritesThrough) {
                report_error(fmt::format("{} is no file that further traces can be numbered beside; a further "
                                         "traced process of {} is not recorded",
                                         firstPath, options.program[0]));
                continue;
            } else if (!openNumbered(*next->file, firstPath, int(n), options.force, error)) {
                report_error(error + "; not recorded");  // that process runs on untraced
                continue;
            }
            recording.add(std::move(next));
        }
        return true;
    };

    bool stopped = false;
    for (;;) {
        if (stopped) {  // finishing the records in progress
            if (!recording.anyOpen()) break;
            recording.receive(true);
            continue;
        }
        if (stopNow(launched)) {
            stopped = true;
            recording.stopAll("signal");
            continue;
        }
        if (launched != nullptr && !programStatus) programStatus = program.exitStatus();
        // Once the program has ended, one last look into the folder: a
        // process of its tree still waiting for its reader is connected, so
        // that none waits for ever.
        if (!connectNew()) break;
        const bool waitingForFirst = recording.recordings().empty();
        if (waitingForFirst) {
            if (programStatus) break;
            const double waited = std::chrono::duration<double>(Clock::now() - start).count();
            if (options.waitTimeout >= 0 && waited >= options.waitTimeout) break;
            if (view) {
                view->refresh();
                if (view->quitRequested()) {
                    stopped = true;
                    break;
                }
            }
            pauseFor(kRetryPause);
            continue;
        }
        if (!recording.anyOpen()) {
            if (!ownFolder || programStatus) break;
            pauseFor(kRetryPause);  // between two processes of the program
        } else {
            recording.receive(programStatus.has_value());
        }
        const auto now = Clock::now();
        if (progress && now - lastProgress >= std::chrono::milliseconds(200)) {
            recording.showProgress();
            lastProgress = now;
        }
        if (view) {
            view->refresh();
            if (view->quitRequested()) {
                recording.stopAll("q");
                stopped = true;
                if (launched != nullptr) program.terminate();  // q ends the run, the program with it
            }
        }
    }
    if (view) view->close();
    if (progress && !recording.recordings().empty()) {
        recording.showProgress();
        fmt::print(stderr, "\n");
    }

    std::vector<std::unique_ptr<ProcessRecording>>& recordings = recording.recordings();
    if (recordings.empty()) {
        if (first) first->discard();
        if (!connectFailure.empty()) report_error(connectFailure);
        const bool timedOut = !connectFailure.empty() ? false : !programStatus && !stopped;
        if (stopped && connectFailure.empty())
            report_error("interrupted before a traced program appeared; nothing recorded");
        const std::string where = ownFolder ? folder.path() : address.socket;
        if (!launching) {
            if (timedOut)
                report_error(fmt::format("no traced program appeared on {} within {} s; nothing recorded", where,
                                         options.waitTimeout));
            return 1;
        }
        if (timedOut) {
            report_error(fmt::format("no traced program appeared within {} s; stopping {} (SIGTERM) and exiting "
                                     "with status 1; nothing recorded",
                                     options.waitTimeout, options.program[0]));
            program.terminate();
            waitForProgram(program);
            return 1;
        }
        if (!connectFailure.empty() || stopped) {
            program.terminate();
            const int status = waitForProgram(program);
            return status != 0 ? status : 1;
        }
        const int status = waitForProgram(program);
        report_error(fmt::format("{} ended ({}) without serving a trace; nothing recorded",
                                 commandText(options.program), describeExitStatus(status)));
        return status != 0 ? status : 1;
    }

    const int status = launching ? waitForProgram(program) : 0;
    bool failed = false, printedTable = false;
    for (const auto& s : recordings)
        if (reportRecording(*s, options, launching, recordings.size() > 1, printedTable) != 0) failed = true;
    // A failed recording exits 1, or with the launched program's failure.
    if (status != 0) return status;
    return failed ? 1 : 0;
}

}  // namespace

namespace {

void addRecordOptions(CLI::App* cmd, const std::shared_ptr<RecordOptions>& options) {
    cmd->add_option("-o,--output", options->output,
                    "Trace file to create, or - for standard output (default: a new "
                    "quindral-YYYYMMDD-HHMMSS.mmm.trace); further processes of PROGRAM go to FILE with .2, .3, ... "
                    "before its extension")
        ->type_name("FILE");
    cmd->add_flag("-f,--force", options->force,
                  "Replace an existing output file (only once the first bytes arrive)");
    cmd->add_option("--endpoint", options->endpoint,
                    fmt::format("The {} a traced program serves (default: this user's)", endpointKind()))
        ->type_name("PATH");
    cmd->add_option("--wait-timeout", options->waitTimeout,
                    "Give up after this many seconds without a traced program (default: wait without limit); "
                    "a launched PROGRAM is then stopped (SIGTERM) and the exit status is 1")
        ->type_name("SECONDS")
        ->check(nonNegativeNumber("number of seconds"))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    cmd->add_flag("-q,--quiet", options->quiet, "No progress line and no summary; errors only");
    cmd->add_option("PROGRAM", options->program,
                    "After --: the program to start and record, with its arguments; its exit status becomes "
                    "quindral's")
        ->type_name("");
}

}  // namespace

void setup_record(CLI::App& app, int& status) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand(
        "record", "Save a traced program's live trace stream to a file: wait for a program started elsewhere, or "
                  "start PROGRAM and record every traced process of it until it ends.");
    addRecordOptions(cmd, options);
    cmd->add_flag("--top", options->top,
                  "Show the live view of 'quindral top' while recording (needs a terminal; q stops)");
    cmd->callback([options, &status] { status = run_record(*options); });
}

void setup_top(CLI::App& app, int& status) {
    auto options = std::make_shared<RecordOptions>();
    options->top = true;
    CLI::App* cmd = app.add_subcommand(
        "top", "Record like 'record', showing the hottest scopes and threads live on the terminal (at most two "
               "redraws a second); q or Ctrl-C stops, the trace is kept whole.");
    addRecordOptions(cmd, options);
    cmd->callback([options, &status] { status = run_record(*options); });
}
