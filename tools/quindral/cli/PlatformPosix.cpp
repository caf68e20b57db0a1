#include "cli/Platform.h"

#include <csignal>

#include <time.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void requestStop(int) { stopRequested = 1; }

struct sigaction oldInt {}, oldTerm {};

}  // namespace

// No SA_RESTART, so a blocking call returns EINTR and the loops notice the request.
StopRequests::StopRequests() {
    stopRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = requestStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
}

StopRequests::~StopRequests() {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

bool StopRequests::requested() { return stopRequested != 0; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    timespec ts{time_t(duration.count() / 1000), long(duration.count() % 1000) * 1000000L};
    ::nanosleep(&ts, nullptr);  // a stop signal cuts it short, which is wanted
}

std::FILE* binaryStdout() { return stdout; }
