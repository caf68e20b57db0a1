// Clock, thread-id and CPU-time reads on Linux.
#include "Clock.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CpuTimesSetting.h"
#include "EventClock.h"
#include "Futex.h"
#include "SwitchWatch.h"
#include "TestSeams.h"
#include "ThreadCpuTimes.h"
#include "ThreadTimesCache.h"
#include "TscClock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Quindral {
namespace platform {
namespace {

// The calling thread's kernel id, 0 until first read. Initial-exec TLS keeps
// the read a single load, also in the shared object.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t cachedThreadId = 0;

using posix_detail::kLongestEstimateNs;
using posix_detail::latestCounter;
using posix_detail::threadCpu;
using posix_detail::ThreadCpuState;
using posix_detail::ThreadMethod;

using posix_detail::threadTimesCache;

// Only the forking thread lives on in the child, and it runs this handler: its
// cached id and CPU times belong to the parent (the child's thread starts with
// no CPU time of its own) and must be read again; fork did not copy its watch.
void forgetThreadIdInChild() {
    cachedThreadId = 0;
    latestCounter = 0;
    threadTimesCache.valid = false;
    threadCpu = ThreadCpuState{};
    posix::forgetThreadCpuTimes();
    posix::forgetSwitchWatchInChild();
    posix::restartTscClockInChild();
}

struct ForkHandlerInstaller {
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild); }
};
const ForkHandlerInstaller forkHandlerInstaller;

ThreadTimes readThreadTimes() {
    if (auto replacement = seams::threadTimesReplacement()) return replacement();
    return posix::readThreadCpuTimes();
}

// Called on the thread as it exits, before its watch is unmapped: any later
// event of the thread reads the CPU clock.
void stopWatching() {
    threadCpu.watchPage = nullptr;
    threadCpu.method = ThreadMethod::syscall;
}

const char* settingName(const CpuTimesSetting& setting) {
    switch (setting.method) {
        case CpuTimesSetting::Method::exact: return "exact";
        case CpuTimesSetting::Method::syscall: return "syscall";
        case CpuTimesSetting::Method::every: return "every:N";
        case CpuTimesSetting::Method::off: return "off";
    }
    return "";
}

const char* refusalText(posix::SwitchWatchRefusal refusal) {
    switch (refusal) {
        case posix::SwitchWatchRefusal::kNone: return "";
        case posix::SwitchWatchRefusal::kRefused: return "the perf event was refused";
        case posix::SwitchWatchRefusal::kNoBudget: return "no locked-memory budget left for perf events";
        case posix::SwitchWatchRefusal::kThreadLimit: return "too many threads watched at once";
    }
    return "";
}

// An exact read that took longer than this (5 us; it costs 0.3-1.5 us here)
// gives no base for estimates.
constexpr std::int64_t kLongestBaseReadNs = 5000;

// One exact read, and a new base for the estimates after it.
[[gnu::noinline]] ThreadTimes readExactAndRebase(ThreadCpuState& state, std::uint64_t head) {
    std::uint64_t totalNs = 0;
    const std::int64_t before = counterNow();
    const ThreadTimes times = posix::readThreadCpuTimes(&totalNs);
    const std::int64_t after = counterNow();
    state.seenHead = head;
    state.exactTotalNs = totalNs;
    // The counter after the read, so the estimate adds no time spent before it.
    state.exactAtCounter = after;
    // The clock is sampled somewhere inside the system call; the kernel's
    // work on the way back to user space (task work, interrupts) runs as the
    // thread's CPU time after the sample, and an estimate from `after` would
    // miss it: on a loaded machine here, up to 18 us without a switch. A read
    // that took long is no base, and the next event reads exactly again.
    if (after - before > kLongestBaseReadNs) state.exactAtCounter = after - kLongestEstimateNs;
    return times;
}

}  // namespace

const char* cpuTimesVariable() { return ::secure_getenv("QUINDRAL_CPU_TIMES"); }

namespace {

// The thread's first event: chooses its method, never again on the hot path.
[[gnu::noinline]] void chooseThreadMethod(ThreadCpuState& state) {
    const CpuTimesSetting setting = cpuTimesSetting();
    posix::SwitchWatchRefusal refusal = posix::SwitchWatchRefusal::kNone;
    switch (setting.method) {
        case CpuTimesSetting::Method::exact:
            state.watchPage = posix::openSwitchWatch(refusal, &stopWatching);
            state.method = state.watchPage != nullptr ? ThreadMethod::watch : ThreadMethod::syscall;
            break;
        case CpuTimesSetting::Method::syscall: state.method = ThreadMethod::syscall; break;
        case CpuTimesSetting::Method::every:
            state.method = ThreadMethod::every;
            state.everyIntervalNs = std::int64_t{setting.everyMicroseconds} * 1000;
            break;
        case CpuTimesSetting::Method::off: state.method = ThreadMethod::off; break;
    }
    // With the variable set, the first thread to choose says what it chose.
    static std::atomic<bool> reported{false};
    if (cpuTimesVariable() != nullptr && !reported.exchange(true, std::memory_order_relaxed)) {
        const char* detail = refusalText(refusal);
        std::fprintf(stderr, "quindral: CPU times: %s: %s%s%s\n", settingName(setting), cpuTimesMethodOfThisThread(),
                     *detail ? "; " : "", detail);
    }
}

}  // namespace

ThreadTimes posix_detail::currentThreadTimesOtherwise(std::int64_t counter) {
    ThreadCpuState& state = threadCpu;
    if (state.method == ThreadMethod::undecided) chooseThreadMethod(state);
    switch (state.method) {
        case ThreadMethod::watch:
            // With a replaced read (tests) every event takes it; otherwise the
            // thread has switched or run for 1 ms since the last exact read.
            if (seams::threadTimesReplacement()) return readThreadTimes();
            return readExactAndRebase(state, posix::switchWatchHead(state.watchPage));
        case ThreadMethod::every: {
            // The counter is the monotonic clock in nanoseconds.
            const ThreadTimes times =
                refreshThreadTimes(threadTimesCache, counter, state.everyIntervalNs, &readThreadTimes);
            state.everyReadUntil = state.everyIntervalNs > 0 ? threadTimesCache.readAtNs + state.everyIntervalNs : 0;
            return times;
        }
        case ThreadMethod::off: return ThreadTimes{};
        case ThreadMethod::undecided:
        case ThreadMethod::syscall: break;
    }
    return readThreadTimes();
}

std::int64_t posix_detail::counterNowOtherwise() {
    if (auto replacement = seams::counterNowReplacement()) return replacement();
    if (!posix::tscClockInUse()) return posix::monotonicNanoseconds();
    std::int64_t now = posix::readTscClock();
    if (now < latestCounter) now = latestCounter;
    latestCounter = now;
    return now;
}

std::int64_t counterNow() { return eventCounter(); }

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

ThreadTimes currentThreadTimes(std::int64_t counter) { return eventThreadTimes(counter); }

const char* cpuTimesMethodOfThisThread() {
    switch (threadCpu.method) {
        case ThreadMethod::undecided: return "not chosen yet (no event on this thread)";
        case ThreadMethod::watch: return "the switch watch (a perf event) and the TSC between exact reads";
        case ThreadMethod::syscall: return "the thread CPU clock read for every event";
        case ThreadMethod::every: return "a read at most every N us, the last values in between";
        case ThreadMethod::off: return "none, zeros";
    }
    return "";
}

}  // namespace platform

}  // namespace Quindral
