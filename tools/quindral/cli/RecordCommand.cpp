#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/LiveEndpoint.h"
#include "cli/Platform.h"
#include "reader/ProcessInfo.h"
#include "reader/StreamDecoder.h"

namespace {

struct RecordOptions {
    std::string output;  // empty: quindral-YYYYMMDD-HHMMSS.trace
    std::string endpoint = kDefaultEndpointName;
    double waitTimeout = -1;  // seconds; negative waits without limit
    bool quiet = false;
};

using Clock = std::chrono::steady_clock;

// Counts records as they stream by; keeps nothing.
class CountingSink final : public quindral::reader::DecodeSink {
public:
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const quindral::reader::Event*, std::size_t, uint64_t) override {}
};

std::string defaultOutputName() {
    const std::tm local = localTime(std::time(nullptr));
    char buf[64];
    std::strftime(buf, sizeof buf, "quindral-%Y%m%d-%H%M%S.trace", &local);
    return buf;
}

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// Every byte reaches the file at once, so that what was received survives
// the recorder being killed.
bool writeAll(std::FILE* file, const unsigned char* data, std::size_t size) {
    return std::fwrite(data, 1, size, file) == size && std::fflush(file) == 0;
}

// Waits for the endpoint to accept a connection. Returns false after
// reporting why not.
bool connectWhenThere(LiveConnection& connection, const RecordOptions& options, bool progress) {
    const auto start = Clock::now();
    if (progress) fmt::print(stderr, "waiting for a traced program on endpoint '{}'...\n", options.endpoint);
    for (;;) {
        const LiveConnection::Connect attempt = connection.connect(options.endpoint);
        if (attempt == LiveConnection::Connect::connected) return true;
        if (attempt == LiveConnection::Connect::failed) {
            report_error(fmt::format("cannot connect to endpoint '{}': {}", options.endpoint, connection.error()));
            return false;
        }
        if (StopRequests::requested()) {
            report_error("interrupted before a traced program appeared; nothing recorded");
            return false;
        }
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (options.waitTimeout >= 0 && waited >= options.waitTimeout) {
            report_error(fmt::format("no traced program appeared on endpoint '{}' within {} s; nothing recorded",
                                     options.endpoint, options.waitTimeout));
            return false;
        }
        pauseFor(std::chrono::milliseconds(50));
    }
}

int run_record(const RecordOptions& options) {
    using namespace quindral::reader;
    const std::string path = options.output.empty() ? defaultOutputName() : options.output;
    if (options.endpoint.empty() || options.endpoint.size() > maxEndpointNameLength()) {
        report_error(fmt::format("endpoint name must have 1 to {} bytes", maxEndpointNameLength()));
        return 1;
    }
    std::FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        report_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
        return 1;
    }
    StopRequests stopRequests;
    const bool progress = !options.quiet && stderrIsTerminal();

    LiveConnection connection;
    if (!connectWhenThere(connection, options, progress)) {
        std::fclose(file);
        std::remove(path.c_str());
        return 1;
    }

    SideFileRecorder sideFile(path);
    sideFile.onConnected(connection.peerProcessId());
    CountingSink counter;
    StreamDecoder decoder(counter);
    std::vector<unsigned char> buf(256 * 1024);
    const auto start = Clock::now();
    auto lastProgress = start;
    uint64_t bytes = 0;
    std::string failure;
    bool interrupted = false;
    const auto showProgress = [&](Clock::time_point now) {
        const double secs = std::chrono::duration<double>(now - start).count();
        fmt::print(stderr, "\rrecording: {}, {} events, {} names, {}/s\033[K", megabytes(double(bytes)),
                   decoder.events(), decoder.nameRecords(), megabytes(secs > 0 ? double(bytes) / secs : 0.0));
    };

    for (;;) {
        if (StopRequests::requested()) {
            interrupted = true;
            break;
        }
        std::size_t n = 0;
        const LiveConnection::Read got = connection.read(buf.data(), buf.size(), 100, n);
        if (got == LiveConnection::Read::ended) break;  // the traced program closed the stream
        if (got == LiveConnection::Read::failed) {
            failure = connection.error();
            break;
        }
        if (got == LiveConnection::Read::data) {
            if (!writeAll(file, buf.data(), n)) {
                failure = fmt::format("writing {}: {}", path, std::strerror(errno));
                break;
            }
            bytes += uint64_t(n);
            decoder.feed(buf.data(), n);
        }
        sideFile.poll();  // the read above waits at most 100 ms
        const auto now = Clock::now();
        if (progress && now - lastProgress >= std::chrono::milliseconds(200)) {
            showProgress(now);
            lastProgress = now;
        }
    }
    sideFile.finish();
    if (!sideFile.error().empty()) report_error("note: " + sideFile.error());
    if (std::fclose(file) != 0 && failure.empty()) failure = fmt::format("writing {}: {}", path, std::strerror(errno));
    decoder.finish();

    if (progress) {
        showProgress(Clock::now());
        fmt::print(stderr, "\n");
    }
    if (!failure.empty()) {
        report_error(failure + fmt::format(" ({} bytes saved in {})", bytes, path));
        return 1;
    }
    if (bytes == 0 && !interrupted) {
        std::remove(path.c_str());
        sideFile.discard();
        report_error(fmt::format("the traced program on endpoint '{}' closed the connection without sending data "
                                 "(it admits one reader at a time, of its own user); nothing recorded",
                                 options.endpoint));
        return 1;
    }
    if (!options.quiet) {
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::string line = fmt::format("quindral: recorded {} bytes ({} events, {} names) to {} in {:.1f} s{}", bytes,
                                       decoder.events(), decoder.nameRecords(), path, secs,
                                       interrupted ? ", stopped by signal" : "");
        if (decoder.error())
            line += "; note: " + decoder.error()->describe();
        fmt::print(stderr, "{}\n", line);
    }
    return 0;
}

}  // namespace

void setup_record(CLI::App& app, int& status) {
    auto options = std::make_shared<RecordOptions>();
    CLI::App* cmd = app.add_subcommand(
        "record", "Connect to a traced program's live endpoint (waiting for it to appear) and save the raw trace "
                  "stream until it ends or Ctrl-C.");
    cmd->add_option("-o,--output", options->output, "Trace file to write (default: quindral-YYYYMMDD-HHMMSS.trace)");
    cmd->add_option("--endpoint", options->endpoint, fmt::format("Name of the {} the traced program serves", endpointKind()))
        ->default_str(kDefaultEndpointName);
    cmd->add_option("--wait-timeout", options->waitTimeout,
                    "Give up after this many seconds without a traced program (default: wait forever)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("-q,--quiet", options->quiet, "No progress line and no summary; errors only");
    cmd->callback([options, &status] { status = run_record(*options); });
}
