#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/Commands.h"
#include "cli/LiveEndpoint.h"
#include "reader/StreamDecoder.h"

namespace {

struct RecordOptions {
    std::string output;  // empty: quindral-YYYYMMDD-HHMMSS.trace
    std::string endpoint = kDefaultEndpointName;
    double waitTimeout = -1;  // seconds; negative waits without limit
    bool quiet = false;
};

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

// Installs SIGINT/SIGTERM handlers for the life of the object. No SA_RESTART,
// so a blocking call returns EINTR and the loops notice the request.
class StopSignals {
public:
    StopSignals() {
        stopRequested = 0;
        struct sigaction sa {};
        sa.sa_handler = requestStop;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        sigaction(SIGTERM, &sa, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    struct sigaction oldInt_ {}, oldTerm_ {};
};

// Counts records as they stream by; keeps nothing.
class CountingSink final : public quindral::reader::DecodeSink {
public:
    void onName(uint64_t, uint32_t, std::string_view) override {}
    void onEvents(const quindral::reader::Event*, std::size_t, uint64_t) override {}
};

std::string defaultOutputName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "quindral-%Y%m%d-%H%M%S.trace", &local);
    return buf;
}

std::string megabytes(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
    while (size != 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

void sleepFor(std::chrono::milliseconds ms) {
    timespec ts{0, long(ms.count()) * 1000000L};
    ::nanosleep(&ts, nullptr);  // a stop signal cuts it short, which is wanted
}

// Waits for the endpoint to accept a connection. Returns the socket, or -1
// after reporting why not.
int connectWhenThere(const RecordOptions& options, bool progress) {
    const auto start = Clock::now();
    if (progress) fmt::print(stderr, "waiting for a traced program on endpoint '{}'...\n", options.endpoint);
    for (;;) {
        const int fd = connectToEndpoint(options.endpoint);
        if (fd >= 0) return fd;
        if (!endpointNotThereYet(errno)) {
            report_error(fmt::format("cannot connect to endpoint '{}': {}", options.endpoint, std::strerror(errno)));
            return -1;
        }
        if (stopRequested) {
            report_error("interrupted before a traced program appeared; nothing recorded");
            return -1;
        }
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (options.waitTimeout >= 0 && waited >= options.waitTimeout) {
            report_error(fmt::format("no traced program appeared on endpoint '{}' within {} s; nothing recorded",
                                     options.endpoint, options.waitTimeout));
            return -1;
        }
        sleepFor(std::chrono::milliseconds(50));
    }
}

int run_record(const RecordOptions& options) {
    using namespace quindral::reader;
    const std::string path = options.output.empty() ? defaultOutputName() : options.output;
    if (options.endpoint.empty() || options.endpoint.size() > maxEndpointNameLength()) {
        report_error(fmt::format("endpoint name must have 1 to {} bytes", maxEndpointNameLength()));
        return 1;
    }
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) {
        report_error(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
        return 1;
    }
    StopSignals signals;
    const bool progress = !options.quiet && ::isatty(STDERR_FILENO);

    const int sock = connectWhenThere(options, progress);
    if (sock < 0) {
        ::close(file);
        ::unlink(path.c_str());
        return 1;
    }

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
        if (stopRequested) {
            interrupted = true;
            break;
        }
        pollfd pfd{sock, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR) {
            failure = fmt::format("waiting for data: {}", std::strerror(errno));
            break;
        }
        if (ready > 0) {
            const ssize_t n = ::read(sock, buf.data(), buf.size());
            if (n == 0) break;  // the traced program closed the stream
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (errno == ECONNRESET) break;
                failure = fmt::format("reading from endpoint: {}", std::strerror(errno));
                break;
            }
            if (!writeAll(file, buf.data(), std::size_t(n))) {
                failure = fmt::format("writing {}: {}", path, std::strerror(errno));
                break;
            }
            bytes += uint64_t(n);
            decoder.feed(buf.data(), std::size_t(n));
        }
        const auto now = Clock::now();
        if (progress && now - lastProgress >= std::chrono::milliseconds(200)) {
            showProgress(now);
            lastProgress = now;
        }
    }
    ::close(sock);
    if (::close(file) != 0 && failure.empty()) failure = fmt::format("writing {}: {}", path, std::strerror(errno));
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
        ::unlink(path.c_str());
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
    cmd->add_option("--endpoint", options->endpoint, "Name of the abstract Unix socket the traced program serves")
        ->default_str(kDefaultEndpointName);
    cmd->add_option("--wait-timeout", options->waitTimeout,
                    "Give up after this many seconds without a traced program (default: wait forever)")
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("-q,--quiet", options->quiet, "No progress line and no summary; errors only");
    cmd->callback([options, &status] { status = run_record(*options); });
}
