// Thread CPU times on Linux: the user/kernel split of exact totals, driven with
// made-up readings; and the times that real scopes record, on the real clocks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "TraceDataBuffer.h"
#include "ThreadCpuTimes.h"
#include "CpuTimesSetting.h"
#include "ThreadTimesCache.h"
#include "TraceEvent.h"
#include "quindral/TraceScope.h"

using Quindral::platform::ThreadTimes;
using Quindral::posix::CpuTimeSplitter;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// The split, on made-up readings (all in 100 ns units).

struct SplitStep {
    std::uint64_t total;
    std::optional<ThreadTimes> split;  // {kernel, user} read with this event
    std::uint64_t kernel;              // expected fields
    std::uint64_t user;
};

struct SplitCase {
    const char* what;
    std::vector<SplitStep> steps;
};

TEST(CpuTimeSplitter, AppliesTheKernelsSplitToExactTotals) {
    const SplitCase cases[] = {
        {"the kernel's share of its last increase goes to the time it has not accounted yet",
         {{1000, ThreadTimes{0, 800}, 0, 1000},
          // Increase 5000 kernel + 5000 user: half of the 1200 unaccounted is kernel.
          {12000, ThreadTimes{5000, 5800}, 5600, 6400},
          // No reading: the same split aims further.
          {13000, std::nullopt, 6100, 6900}}},
        {"neither field goes back when the kernel's split turns the other way",
         {{10000, ThreadTimes{8000, 0}, 10000, 0},
          // The kernel now says less kernel time than recorded: kernel waits.
          {20500, ThreadTimes{8000, 10000}, 10000, 10500},
          {30000, ThreadTimes{8000, 20000}, 10000, 20000},
          // Once the kernel's own split passes the recorded kernel, it is followed
          // again: its increase was all kernel, and so is the unaccounted rest.
          {42000, ThreadTimes{20000, 20000}, 22000, 20000}}},
        {"a reading ahead of the total (a tick between the reads) still sums to the total",
         {{1000, ThreadTimes{600, 600}, 500, 500}}},
        {"a total below the last one recorded is taken as the last one",
         {{5000, ThreadTimes{0, 5000}, 0, 5000}, {4000, std::nullopt, 0, 5000}, {5200, std::nullopt, 0, 5200}}},
        {"without any reading all time is user time, as the kernel counts an unsampled thread",
         {{700, std::nullopt, 0, 700}, {1400, std::nullopt, 0, 1400}}},
    };
    for (const SplitCase& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        CpuTimeSplitter splitter{};
        for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
            const SplitStep& step = testCase.steps[i];
            const ThreadTimes got = splitter.record(step.total, step.split ? &*step.split : nullptr);
            EXPECT_EQ(got.kernel, step.kernel) << "step " << i;
            EXPECT_EQ(got.user, step.user) << "step " << i;
        }
    }
}

TEST(CpuTimeSplitter, WantsAReadingFirstAndThenOncePerMillisecondOfCpuTime) {
    CpuTimeSplitter splitter{};
    EXPECT_TRUE(splitter.wantsSplitReading()) << "a thread's first event";
    const ThreadTimes reading{100, 400};
    splitter.record(500, &reading);
    EXPECT_FALSE(splitter.wantsSplitReading());
    splitter.record(500 + CpuTimeSplitter::kSplitReadingInterval - 1, nullptr);
    EXPECT_FALSE(splitter.wantsSplitReading());
    splitter.record(500 + CpuTimeSplitter::kSplitReadingInterval, nullptr);
    EXPECT_TRUE(splitter.wantsSplitReading()) << "1 ms of CPU time after the last reading";
    splitter.record(600 + CpuTimeSplitter::kSplitReadingInterval, &reading);
    EXPECT_FALSE(splitter.wantsSplitReading()) << "counted again from the new reading";
    splitter.reset();
    EXPECT_TRUE(splitter.wantsSplitReading()) << "reset: a thread that has recorded nothing";
}

// Any readings at all, sensible or not: the fields never decrease and always
// add up to the highest total seen.
TEST(CpuTimeSplitter, FieldsNeverDecreaseAndSumToTheTotalWhateverTheReadings) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        CpuTimeSplitter splitter{};
        std::uint64_t total = 0;
        std::uint64_t highest = 0;
        ThreadTimes last{};
        ThreadTimes kernelView{};
        for (int step = 0; step < 5000; ++step) {
            // Mostly forward, in steps of up to 3 ms; now and then back a little.
            const std::uint64_t move = random() % 30000;
            total = random() % 20 == 0 && total > move ? total - move : total + move;
            highest = std::max(highest, total);
            std::optional<ThreadTimes> reading;
            switch (random() % 4) {
                case 0: break;  // no reading for this event
                case 1:         // a lagging, growing view like the kernel's
                    kernelView.kernel += random() % 20000;
                    kernelView.user += random() % 20000;
                    reading = kernelView;
                    break;
                case 2: reading = ThreadTimes{random() % (total + 1), random() % (total + 1)}; break;
                default: reading = ThreadTimes{random() % 100000000, 0}; break;  // nonsense
            }
            const ThreadTimes got = splitter.record(total, reading ? &*reading : nullptr);
            ASSERT_GE(got.kernel, last.kernel) << "step " << step;
            ASSERT_GE(got.user, last.user) << "step " << step;
            ASSERT_EQ(got.kernel + got.user, highest) << "step " << step;
            last = got;
        }
    }
}

// ---------------------------------------------------------------------------
// Real scopes on the real clocks. The test measures each scope's CPU time
// around it with the thread CPU clock; CPU time, unlike wall time, does not
// grow while a loaded machine keeps the thread waiting.

std::int64_t threadCpuNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Busy in user mode for `duration` of wall time. The deadline is on the
// monotonic clock: reading the thread CPU clock would bring the kernel's
// accounting up to date, which an ordinary busy scope never does.
void spin(std::chrono::nanoseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    volatile double sink = 0;
    do {
        for (int i = 0; i < 500; ++i) sink = sink + 1.0;
    } while (std::chrono::steady_clock::now() < until);
}

// Busy mostly in the kernel for `duration` of wall time: reads of /dev/zero.
void readZeros(std::chrono::nanoseconds duration) {
    const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> block(1 << 16);
    const auto until = std::chrono::steady_clock::now() + duration;
    do {
        ASSERT_EQ(::read(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    } while (std::chrono::steady_clock::now() < until);
    ::close(fd);
}

std::uint64_t kernelOf(const TraceEvent& event) {
    return std::uint64_t{event.kernelTime.high} << 32 | event.kernelTime.low;
}
std::uint64_t userOf(const TraceEvent& event) { return std::uint64_t{event.userTime.high} << 32 | event.userTime.low; }
std::uint64_t totalOf(const TraceEvent& event) { return kernelOf(event) + userOf(event); }

// With every:N (a build's refresh interval, or QUINDRAL_CPU_TIMES), events
// within the interval repeat older times by design, and off records zeros, so
// exact per-scope figures are not expected.
#define SKIP_UNLESS_EVERY_EVENT_READS()                                                                   \
    if (Quindral::platform::cpuTimesSetting().method != Quindral::platform::CpuTimesSetting::Method::exact && \
        Quindral::platform::cpuTimesSetting().method != Quindral::platform::CpuTimesSetting::Method::syscall)  \
    GTEST_SKIP() << "CPU times are not exact for every event in this run (every:N or off)"

const char kScope[] = "cpu-times scope";
bool kScopeFirstUse = true;

// A manager of its own whose hand-overs the test keeps. It is opened, and has
// recorded one scope on the calling thread, before the test's own scopes: the
// first event's one-off work stays out of their measurements.
class RecordedScopes {
public:
    // Warm-up scopes fill the thread's first, small buffer, so that the
    // buffers the test's scopes go into are made before them.
    static constexpr std::size_t kWarmUpScopes = kTraceBufferStartCapacity / 2;

    RecordedScopes() {
        manager.open();
        for (std::size_t i = 0; i < kWarmUpScopes; ++i) TraceManagerGuard warmUp(manager, kScope, kScopeFirstUse);
    }

    // Closes the manager: every event recorded so far, in recording order.
    std::vector<TraceEvent> events() {
        manager.close();
        std::vector<TraceEvent> all;
        std::lock_guard<std::mutex> lock(flusher.mutex);
        for (const auto& handOver : flusher.handOvers) all.insert(all.end(), handOver.events.begin(), handOver.events.end());
        return all;
    }
    // The CPU time (exit total - enter total, in ns) of each of the test's
    // scopes, which must not nest.
    std::vector<std::int64_t> scopeCpuNanoseconds() {
        const std::vector<TraceEvent> all = events();
        std::vector<std::int64_t> result;
        for (std::size_t i = 2 * kWarmUpScopes; i + 1 < all.size(); i += 2) {
            EXPECT_EQ(all[i].type, TraceEnter);
            EXPECT_EQ(all[i + 1].type, TraceExit);
            result.push_back(static_cast<std::int64_t>(totalOf(all[i + 1]) - totalOf(all[i])) * 100);
        }
        return result;
    }

    testing_support::RecordingFlusher flusher;
    TraceManager manager{&flusher};
};

// One scope's CPU time as the test measures it: from just outside the scope
// (before the enter, after the exit) and from just inside it. The events' reads
// lie between the two, so the recorded time must too (up to the 100 ns units).
struct MeasuredScope {
    std::int64_t outside;
    std::int64_t inside;
};

// Runs `work` in a scope of `recorded` and measures it both ways.
template <typename Work>
MeasuredScope measureScope(RecordedScopes& recorded, Work work) {
    const std::int64_t before = threadCpuNanoseconds();
    std::int64_t insideBefore = 0;
    std::int64_t insideAfter = 0;
    {
        TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
        insideBefore = threadCpuNanoseconds();
        work();
        insideAfter = threadCpuNanoseconds();
    }
    return MeasuredScope{threadCpuNanoseconds() - before, insideAfter - insideBefore};
}

// True when the calling thread's events take their CPU time from the switch
// watch: between exact reads it grows as wall time, which also counts the
// interrupts the kernel does not charge to the thread.
bool estimatesBetweenReads() {
    return std::strstr(Quindral::platform::cpuTimesMethodOfThisThread(), "switch watch") != nullptr;
}

// What a scope may record above the thread clock's own reading around it: its
// 100 ns units, and with estimates the interrupts that hit the scope, allowed
// 5 us + 1 %.
std::int64_t aboveTheClockAllowed(std::int64_t measured) {
    return 100 + (estimatesBetweenReads() ? 5000 + measured / 100 : 0);
}

void expectBetweenTheMeasurements(const std::vector<std::int64_t>& recorded, const std::vector<MeasuredScope>& measured) {
    ASSERT_EQ(recorded.size(), measured.size());
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        EXPECT_GE(recorded[i], measured[i].inside - 100) << "scope " << i;
        EXPECT_LE(recorded[i], measured[i].outside + aboveTheClockAllowed(measured[i].outside)) << "scope " << i;
    }
}

// Measured from outside only: a read of the thread CPU clock inside the scope
// would bring the kernel's accounting up to date for the exit.
TEST(RecordedCpuTimes, ABusyScopeRecordsTheCpuTimeItSpent) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    std::vector<std::int64_t> measured;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t before = threadCpuNanoseconds();
        {
            TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
            spin(2ms);
        }
        measured.push_back(threadCpuNanoseconds() - before);
    }
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    ASSERT_EQ(got.size(), measured.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::int64_t tolerance = std::max<std::int64_t>(measured[i] / 20, 50000);
        EXPECT_NEAR(got[i], measured[i], tolerance) << "scope " << i;
        EXPECT_LE(got[i], measured[i] + aboveTheClockAllowed(measured[i]))
            << "scope " << i << ": the events are read inside the measured span";
    }
}

TEST(RecordedCpuTimes, ASleepingScopeRecordsAlmostNone) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    spin(5ms);  // CPU time of its own before, which must not land in the scopes
    for (int i = 0; i < 5; ++i) {
        TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
        std::this_thread::sleep_for(2ms);
    }
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    ASSERT_EQ(got.size(), 5u);
    for (const std::int64_t cpu : got) EXPECT_LT(cpu, 100000) << "ns";
}

// Scopes this short are the size of a few event reads, which fall half inside
// and half outside what the events cover. So the sum is compared with the
// middle of the test's two measurements, where the reads' costs cancel.
TEST(RecordedCpuTimes, ManyShortScopesAddUpToTheCpuTimeSpentInThem) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    std::vector<MeasuredScope> measured;
    for (int i = 0; i < 1000; ++i) measured.push_back(measureScope(recorded, [] { spin(20us); }));
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    expectBetweenTheMeasurements(got, measured);
    double sum = 0;
    double middle = 0;
    for (const std::int64_t cpu : got) sum += static_cast<double>(cpu);
    for (const MeasuredScope& scope : measured) middle += static_cast<double>(scope.outside + scope.inside) / 2;
    EXPECT_NEAR(sum, middle, 0.05 * middle);
}

// Threads that mix user work, kernel work, sleeps and yields, so that the
// kernel's split moves under them: on every thread both fields never decrease.
TEST(RecordedCpuTimes, NeitherFieldEverDecreasesOnAnyThread) {
    RecordedScopes recorded;
    constexpr int kThreads = 4;
    constexpr int kScopesPerThread = 50000;  // 100,000 events each
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ids[t] = Quindral::platform::currentThreadId();
            for (int i = 0; i < kScopesPerThread; ++i) {
                TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
                switch ((i + t) % 5000) {
                    case 0: readZeros(300us); break;
                    case 1000: std::this_thread::sleep_for(200us); break;
                    case 2000: std::this_thread::yield(); break;
                    case 3000: spin(300us); break;
                    default: break;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> lastByThread;
    std::map<std::uint32_t, int> eventsByThread;
    for (const TraceEvent& event : recorded.events()) {
        auto& last = lastByThread[event.threadId];
        ASSERT_GE(kernelOf(event), last.first) << "thread " << event.threadId << ", event " << eventsByThread[event.threadId];
        ASSERT_GE(userOf(event), last.second) << "thread " << event.threadId << ", event " << eventsByThread[event.threadId];
        last = {kernelOf(event), userOf(event)};
        ++eventsByThread[event.threadId];
    }
    for (const std::uint32_t id : ids) EXPECT_EQ(eventsByThread[id], 2 * kScopesPerThread) << "thread " << id;
}

std::uint64_t rusageUnits(const timeval& value) {
    return (static_cast<std::uint64_t>(value.tv_sec) * 1000000 + static_cast<std::uint64_t>(value.tv_usec)) * 10;
}

// The split follows the kernel's own accounting: kernel work shows as kernel
// time, user work as user time, each within a few ms of what getrusage says.
TEST(RecordedCpuTimes, TheSplitFollowsTheKernelsAccounting) {
    std::thread([] {
        RecordedScopes recorded;
        auto check = [&](const char* phase) {
            SCOPED_TRACE(phase);
            const ThreadTimes times = Quindral::posix::readThreadCpuTimes();
            rusage usage;
            ASSERT_EQ(getrusage(RUSAGE_THREAD, &usage), 0);
            const std::uint64_t kernel = rusageUnits(usage.ru_stime);
            const std::uint64_t user = rusageUnits(usage.ru_utime);
            // getrusage lags the exact total by up to a scheduler tick; allow
            // that lag and 5 ms more for the split's own delay.
            const std::uint64_t lag = times.kernel + times.user - std::min(times.kernel + times.user, kernel + user);
            const double tolerance = static_cast<double>(lag + 50000);
            EXPECT_NEAR(static_cast<double>(times.kernel), static_cast<double>(kernel), tolerance);
            EXPECT_NEAR(static_cast<double>(times.user), static_cast<double>(user), tolerance);
        };
        for (int i = 0; i < 200; ++i) {
            TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
            readZeros(500us);
        }
        check("after 100 ms (wall) of kernel work");
        for (int i = 0; i < 200; ++i) {
            TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
            spin(500us);
        }
        check("after 100 ms (wall) more of user work");
    }).join();
}

// The child of fork starts its thread's CPU time afresh; the parent's recorded
// times must not hold the child's back.
TEST(RecordedCpuTimes, AForkedChildRecordsItsOwnCpuTime) {
    std::thread([] {
        spin(20ms);
        const ThreadTimes parent = Quindral::platform::currentThreadTimes();
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            const ThreadTimes own = Quindral::platform::currentThreadTimes();
            const std::int64_t clock = threadCpuNanoseconds() / 100;
            // The child's total is its own clock's, far below the parent's 20 ms.
            const bool fresh = own.kernel + own.user <= static_cast<std::uint64_t>(clock) &&
                               own.kernel + own.user < parent.kernel + parent.user;
            _exit(fresh ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child recorded the parent's CPU times";
    }).join();
}

}  // namespace
