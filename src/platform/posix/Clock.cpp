// Clock, thread-id and CPU-time reads on Linux.
#include "Clock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Futex.h"
#include "TestSeams.h"
#include "ThreadCpuTimes.h"
#include "ThreadTimesCache.h"

#ifndef QUINDRAL_CPU_TIMES_REFRESH_US
#define QUINDRAL_CPU_TIMES_REFRESH_US 0
#endif

namespace Quindral {
namespace platform {
namespace {

// The calling thread's kernel id, 0 until first read. Initial-exec TLS keeps
// the read a single load, also in the shared object.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t cachedThreadId = 0;

// Minimum age, in nanoseconds, of a thread's last CPU-times read before it is
// read again; 0 reads on every event.
constexpr std::int64_t kThreadTimesRefreshNs = std::int64_t{QUINDRAL_CPU_TIMES_REFRESH_US} * 1000;
static_assert(kThreadTimesRefreshNs >= 0, "QUINDRAL_CPU_TIMES_REFRESH_US must not be negative");

// The calling thread's last CPU-times read (used only with a refresh interval).
// Zero-initialised, so the read is a plain initial-exec TLS access.
__attribute__((tls_model("initial-exec"))) thread_local posix::ThreadTimesCache threadTimesCache{};

// Only the forking thread lives on in the child, and it runs this handler: its
// cached id and CPU times belong to the parent (the child's thread starts with
// no CPU time of its own) and must be read again.
void forgetThreadIdInChild() {
    cachedThreadId = 0;
    threadTimesCache.valid = false;
    posix::forgetThreadCpuTimes();
}

struct ForkHandlerInstaller {
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild); }
};
const ForkHandlerInstaller forkHandlerInstaller;

}  // namespace

std::int64_t counterNow() {
    if (auto replacement = seams::counterNowReplacement()) return replacement();
    return posix::monotonicNanoseconds();
}

bool counterFrequency(std::int64_t& ticksPerSecond) {
    if (seams::frequencyIsUnreadable()) return false;
    ticksPerSecond = kCounterFrequencyAtBuild;
    return true;
}

std::uint32_t tickCount() {
    if (auto replacement = seams::tickCountReplacement()) return replacement();
    // The coarse clock is a few nanoseconds to read and ticks every few
    // milliseconds, ample for a 1000 ms hand-over age.
    return static_cast<std::uint32_t>(posix::monotonicNanoseconds(CLOCK_MONOTONIC_COARSE) /
                                      1000000);
}

std::uint32_t currentThreadId() {
    std::uint32_t id = cachedThreadId;
    if (id == 0) {
        id = static_cast<std::uint32_t>(syscall(SYS_gettid));
        cachedThreadId = id;
    }
    return id;
}

namespace {

ThreadTimes readThreadTimes() {
    if (auto replacement = seams::threadTimesReplacement()) return replacement();
    return posix::readThreadCpuTimes();
}

}  // namespace

ThreadTimes currentThreadTimes(std::int64_t counter) {
    if constexpr (kThreadTimesRefreshNs == 0) {
        (void)counter;
        return readThreadTimes();
    } else {
        // The counter is the monotonic clock in nanoseconds.
        return posix::refreshThreadTimes(threadTimesCache, counter, kThreadTimesRefreshNs,
                                         &readThreadTimes);
    }
}

}  // namespace platform

namespace posix {

std::int64_t threadTimesRefreshNanoseconds() { return platform::kThreadTimesRefreshNs; }

}  // namespace posix
}  // namespace Quindral
