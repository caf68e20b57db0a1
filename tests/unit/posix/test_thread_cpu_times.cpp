// Thread CPU times on Linux: the user/kernel split of exact totals, driven with
// made-up readings; and the times that real scopes record, on the real clocks.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/perf_event.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "TraceDataBuffer.h"
#include "ThreadCpuTimes.h"
#include "CpuTimesSetting.h"
#include "EventClock.h"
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

// Any readings at all, sensible or not, and estimates between them as the
// switch watch makes them (totals that go on from the last read and never
// back until the next): the fields never decrease and always add up to the
// highest total seen.
TEST(CpuTimeSplitter, FieldsNeverDecreaseAndSumToTheTotalWhateverTheReadings) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 random(seed);
        CpuTimeSplitter splitter{};
        std::uint64_t total = 0;
        std::uint64_t highest = 0;
        std::uint64_t lastRead = 0;
        ThreadTimes last{};
        ThreadTimes kernelView{};
        for (int step = 0; step < 5000; ++step) {
            ThreadTimes got{};
            if (step > 0 && random() % 3 == 0) {
                // An estimate: up to 1 ms past the last read, never back
                // from the last estimate.
                total = std::max(total, lastRead + random() % 10000);
                highest = std::max(highest, total);
                got = splitter.recordWithoutReading(total);
            } else {
                // Mostly forward, in steps of up to 3 ms; now and then back a little.
                const std::uint64_t move = random() % 30000;
                total = random() % 20 == 0 && total > move ? total - move : total + move;
                highest = std::max(highest, total);
                lastRead = total;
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
                got = splitter.record(total, reading ? &*reading : nullptr);
            }
            ASSERT_GE(got.kernel, last.kernel) << "step " << step;
            ASSERT_GE(got.user, last.user) << "step " << step;
            ASSERT_EQ(got.kernel + got.user, highest) << "step " << step;
            last = got;
        }
    }
}

// Estimates between reads divide as the kernel's latest increase did, going
// on from where the last read put the boundary; the next read aims again.
TEST(CpuTimeSplitter, EstimatesBetweenReadsDivideInTheKernelsLatestShare) {
    CpuTimeSplitter splitter{};
    const ThreadTimes quarterKernel{2500, 7500};
    ThreadTimes got = splitter.record(10000, &quarterKernel);
    EXPECT_EQ(got.kernel, 2500u);
    got = splitter.recordWithoutReading(14000);
    EXPECT_EQ(got.kernel, 3500u);
    EXPECT_EQ(got.user, 10500u);
    // The kernel now says half of its increase was kernel time.
    const ThreadTimes halfKernel{7500, 12500};
    got = splitter.record(21000, &halfKernel);
    EXPECT_EQ(got.kernel, 8000u);
    got = splitter.recordWithoutReading(23000);
    EXPECT_EQ(got.kernel, 9000u);
    EXPECT_EQ(got.user, 14000u);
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

// The thread clock read together with the event counter and the calling
// thread's switch-watch head before and after (when it has a watch).
struct ClockReading {
    bool watched;
    std::uint64_t headBefore;
    std::int64_t counter;
    std::int64_t cpu;
    std::uint64_t headAfter;
};

bool watchedThread() {
    return Quindral::platform::posix_detail::threadCpu.method == Quindral::platform::posix_detail::ThreadMethod::watch;
}
std::uint64_t switchWatchHeadOfThisThread() {
    return watchedThread() ? Quindral::posix::switchWatchHead(Quindral::platform::posix_detail::threadCpu.watchPage) : 0;
}

ClockReading readClocks() {
    ClockReading reading;
    reading.watched = watchedThread();
    reading.headBefore = switchWatchHeadOfThisThread();
    reading.counter = Quindral::platform::counterNow();
    reading.cpu = threadCpuNanoseconds();
    reading.headAfter = switchWatchHeadOfThisThread();
    return reading;
}

// How far the thread clock and the counter disagreed from `from` to `to`,
// when the thread kept its core all along (0 when it switched). Between exact
// reads the switch watch takes the counter's growth for CPU time, which holds
// while the thread runs; yet on a virtual machine the two part now and then
// without a switch the thread could see. A host that takes the CPU away
// (steal) stops the thread clock and not the counter; the thread clock is
// kept by the scheduler's clock (kvm-clock as the guest's sched_clock), which
// steps ahead of the TSC: on a loaded host here, by 3-18 us within 1 us of
// wall time in about 1 of 300 short windows. /proc/stat counts steal in
// 10 ms ticks of all CPUs, too coarse to see such gaps.
std::int64_t clocksDisagreedBetween(const ClockReading& from, const ClockReading& to) {
    if (!from.watched || !to.watched || from.headBefore != to.headAfter) return 0;
    return std::abs((to.cpu - from.cpu) - (to.counter - from.counter));
}

// One scope's CPU time as the test measures it: from just outside the scope
// (before the enter, after the exit) and from just inside it. The events' reads
// lie between the two, so the recorded time must too (up to the 100 ns units).
// `clocksDisagreed` is how far the thread clock and the counter parted while
// the thread kept its core, from 1 ms before the scope's last reading on (an
// estimate builds on an exact read at most 1 ms old): by so much an estimated
// event may be off the clock.
struct MeasuredScope {
    std::int64_t outside;
    std::int64_t inside;
    std::int64_t clocksDisagreed;
};

// The calling thread's recent readings around its scopes of `owner`, oldest
// first.
struct RecentReadings {
    const void* owner = nullptr;
    std::deque<ClockReading> readings;
};
thread_local RecentReadings recentReadings;

// Adds the readings of one scope and returns how far the clocks disagreed in
// the last 1 ms up to them (the window of an estimate, and 100 us more).
std::int64_t noteReadings(const void* owner, std::initializer_list<ClockReading> readings) {
    if (recentReadings.owner != owner) recentReadings = RecentReadings{owner, {}};
    std::deque<ClockReading>& recent = recentReadings.readings;
    recent.insert(recent.end(), readings.begin(), readings.end());
    const std::int64_t from = recent.back().counter - 1100000;
    // One reading older than the window stays: the window's first span.
    while (recent.size() > 2 && recent[1].counter < from) recent.pop_front();
    std::int64_t disagreed = 0;
    for (std::size_t k = 1; k < recent.size(); ++k) disagreed += clocksDisagreedBetween(recent[k - 1], recent[k]);
    return disagreed;
}

// Runs `work` in a scope of `recorded` and measures it both ways.
template <typename Work>
MeasuredScope measureScope(RecordedScopes& recorded, Work work) {
    const ClockReading before = readClocks();
    ClockReading insideBefore{};
    ClockReading insideAfter{};
    {
        TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
        insideBefore = readClocks();
        work();
        insideAfter = readClocks();
    }
    const ClockReading after = readClocks();
    const std::int64_t disagreed = noteReadings(&recorded, {before, insideBefore, insideAfter, after});
    return MeasuredScope{after.cpu - before.cpu, insideAfter.cpu - insideBefore.cpu, disagreed};
}

// Sanitizers make every event and system call several times slower, which
// lands in what the thread clock measures around a scope.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kSanitizerCostNs = 200000;
#else
constexpr std::int64_t kSanitizerCostNs = 0;
#endif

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
    return 100 + kSanitizerCostNs + (estimatesBetweenReads() ? 5000 + measured / 100 : 0);
}

// Time a hypervisor took the machine's CPUs away (steal), in the kernel's
// ticks, from /proc/stat; 0 where it is not told.
std::uint64_t stealTicks() {
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256] = {};
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    unsigned long long field[8] = {};
    if (got <= 0 || std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1], &field[2],
                                &field[3], &field[4], &field[5], &field[6], &field[7]) != 8) {
        return 0;
    }
    return field[7];
}

// How many of a test's scopes may miss their bound. Between exact reads the
// switch watch takes wall time for CPU time, and a hypervisor that takes the
// CPU away causes no switch the thread could see: on a virtual machine whose
// host is busy (steal time grows while the test runs) an estimate can carry
// that time. The test then allows 2 % of its scopes (at least one) to miss;
// otherwise none.
class MissesAllowed {
public:
    MissesAllowed() : stealAtStart_(stealTicks()) {}
    std::size_t of(std::size_t scopes) const {
        if (!estimatesBetweenReads() || stealTicks() == stealAtStart_) return 0;
        return std::max<std::size_t>(1, scopes / 50);
    }

private:
    std::uint64_t stealAtStart_;
};

// A miss fails the test at once where none is allowed, with its details.
#define ADD_FAILURE_IF_NONE_ALLOWED(allowed, scopes) \
    if ((allowed).of(scopes) == 0) ADD_FAILURE()

void expectBetweenTheMeasurements(const std::vector<std::int64_t>& recorded, const std::vector<MeasuredScope>& measured,
                                  const MissesAllowed& allowed) {
    ASSERT_EQ(recorded.size(), measured.size());
    std::size_t misses = 0;
    std::string first;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        const bool below = recorded[i] < measured[i].inside - 100 - measured[i].clocksDisagreed;
        const bool above =
            recorded[i] > measured[i].outside + aboveTheClockAllowed(measured[i].outside) + measured[i].clocksDisagreed;
        if (!below && !above) continue;
        if (misses++ == 0) {
            first = "scope " + std::to_string(i) + ": " + std::to_string(recorded[i]) + " ns recorded, thread clock " +
                    std::to_string(measured[i].inside) + " inside, " + std::to_string(measured[i].outside) +
                    " outside, " + std::to_string(measured[i].clocksDisagreed) + " of the clocks' disagreement";
        }
    }
    EXPECT_LE(misses, allowed.of(recorded.size())) << "scopes out of bounds; the first: " << first;
}

// Measured from outside only: a read of the thread CPU clock inside the scope
// would bring the kernel's accounting up to date for the exit.
TEST(RecordedCpuTimes, ABusyScopeRecordsTheCpuTimeItSpent) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    const MissesAllowed allowed;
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
    std::size_t misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::int64_t tolerance = std::max<std::int64_t>(measured[i] / 20, 50000);
        // The events are read inside the measured span.
        const bool miss = std::abs(got[i] - measured[i]) > tolerance || got[i] > measured[i] + aboveTheClockAllowed(measured[i]);
        if (miss) ADD_FAILURE_IF_NONE_ALLOWED(allowed, got.size()) << "scope " << i << ": " << got[i] << " vs " << measured[i];
        misses += miss ? 1 : 0;
    }
    EXPECT_LE(misses, allowed.of(got.size()));
}

// `count` scopes that sleep 2 ms each: what the thread clock charged around
// each one. On a virtual machine whose host is overloaded, the thread clock
// itself charged single sleeps with 450-650 us; the scopes must record no
// more than that.
std::vector<std::int64_t> sleepingScopes(RecordedScopes& recorded, int count) {
    std::vector<std::int64_t> charged;
    for (int i = 0; i < count; ++i) {
        const std::int64_t before = threadCpuNanoseconds();
        {
            TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
            std::this_thread::sleep_for(2ms);
        }
        charged.push_back(threadCpuNanoseconds() - before);
    }
    return charged;
}

TEST(RecordedCpuTimes, ASleepingScopeRecordsAlmostNone) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    spin(5ms);  // CPU time of its own before, which must not land in the scopes
    const std::vector<std::int64_t> charged = sleepingScopes(recorded, 5);
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    ASSERT_EQ(got.size(), charged.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_LT(got[i], std::max<std::int64_t>(100000 + kSanitizerCostNs, charged[i] + aboveTheClockAllowed(charged[i])))
            << "ns in scope " << i << ", the thread clock charged " << charged[i] << " ns around it";
    }
}

// Scopes this short are the size of a few event reads, which fall half inside
// and half outside what the events cover. So the sum is compared with the
// middle of the test's two measurements, where the reads' costs cancel.
TEST(RecordedCpuTimes, ManyShortScopesAddUpToTheCpuTimeSpentInThem) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    const MissesAllowed allowed;
    std::vector<MeasuredScope> measured;
    for (int i = 0; i < 1000; ++i) measured.push_back(measureScope(recorded, [] { spin(20us); }));
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    expectBetweenTheMeasurements(got, measured, allowed);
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
    SKIP_UNLESS_EVERY_EVENT_READS();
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
    if (Quindral::platform::cpuTimesSetting().method == Quindral::platform::CpuTimesSetting::Method::off) {
        GTEST_SKIP() << "QUINDRAL_CPU_TIMES=off reads nothing";
    }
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


// --- Accuracy on the real clocks, with whatever method this run uses (the
// suite also runs with QUINDRAL_CPU_TIMES=syscall and in a child that may not
// open perf events). Bounds have slack for a loaded machine; each says why.

// Whether this process may open the switch watch's perf event; the reason when not.
bool perfEventAllowed(std::string& why) {
    perf_event_attr attr{};
    attr.size = sizeof(attr);
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_DUMMY;
    attr.context_switch = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) {
        why = std::string("perf_event_open fails here (") + std::strerror(errno) + ")";
        return false;
    }
    ::close(static_cast<int>(fd));
    return true;
}

// Busy in user mode until the thread's CPU clock has advanced by `duration`
// (not wall time: on a loaded machine the thread waits for a core).
void spinOnCpu(std::chrono::nanoseconds duration) {
    const std::int64_t until = threadCpuNanoseconds() + duration.count();
    volatile double sink = 0;
    do {
        for (int i = 0; i < 500; ++i) sink = sink + 1.0;
    } while (threadCpuNanoseconds() < until);
}

bool exactMethodChosen() {
    return Quindral::platform::cpuTimesSetting().method == Quindral::platform::CpuTimesSetting::Method::exact;
}

// The first event of a thread chooses the cheapest exact method the system
// allows: the switch watch where the perf event opens, the CPU clock where not.
TEST(CpuTimeAccuracy, AThreadUsesTheSwitchWatchExactlyWhereThePerfEventOpens) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    std::string why;
    const bool allowed = perfEventAllowed(why);
    std::string method;
    std::thread([&] {
        Quindral::platform::currentThreadTimes();
        method = Quindral::platform::cpuTimesMethodOfThisThread();
    }).join();
    if (exactMethodChosen() && allowed) {
        EXPECT_NE(method.find("switch watch"), std::string::npos) << method;
    } else {
        EXPECT_NE(method.find("CPU clock read for every event"), std::string::npos) << method;
    }
    if (!allowed) std::printf("note: %s, so this run checks the system-call method\n", why.c_str());
}

TEST(CpuTimeAccuracy, ATwoMillisecondBusyScopeIsWithinTwoPercentOfTheThreadClock) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    const MissesAllowed allowed;
    std::vector<std::int64_t> measured;
    for (int i = 0; i < 10; ++i) {
        const std::int64_t before = threadCpuNanoseconds();
        {
            TraceManagerGuard guard(recorded.manager, kScope, kScopeFirstUse);
            spinOnCpu(2ms);
        }
        measured.push_back(threadCpuNanoseconds() - before);
    }
    const std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    ASSERT_EQ(got.size(), measured.size());
    std::size_t misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool miss = std::abs(got[i] - measured[i]) > measured[i] / 50 + kSanitizerCostNs;
        if (miss) ADD_FAILURE_IF_NONE_ALLOWED(allowed, got.size()) << "scope " << i << ": " << got[i] << " vs " << measured[i];
        misses += miss ? 1 : 0;
    }
    EXPECT_LE(misses, allowed.of(got.size()));
}

TEST(CpuTimeAccuracy, ATwoMillisecondSleepRecordsUnderFiftyMicroseconds) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    RecordedScopes recorded;
    spin(3ms);  // CPU time before, which must not land in the scopes
    std::vector<std::int64_t> charged = sleepingScopes(recorded, 10);
    // The median under 50 us beyond the thread clock's. Each scope under 1 ms
    // beyond it, far from the 2 ms a sleep taken for CPU time would show.
    std::vector<std::int64_t> got = recorded.scopeCpuNanoseconds();
    ASSERT_EQ(got.size(), charged.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(got[i], charged[i] + 1000000) << "ns in scope " << i;
    std::sort(got.begin(), got.end());
    std::sort(charged.begin(), charged.end());
    EXPECT_LT(got[got.size() / 2], charged[charged.size() / 2] + 50000 + kSanitizerCostNs) << "ns, the median";
}

// The CPUs this process may run on.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

bool pinCallingThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

// Each scope's recorded CPU time against the thread clock's readings around
// it, within 5 us + 1 %: no less than the reading just inside the scope, no
// more than the one just outside (which also holds the library's work after
// the exit event, e.g. waits for a lane another thread on the CPU holds).
void expectWithinFiveMicrosecondsAndOnePercent(const std::vector<std::int64_t>& got,
                                               const std::vector<MeasuredScope>& measured, const MissesAllowed& allowed) {
    ASSERT_EQ(got.size(), measured.size());
    std::size_t misses = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const std::int64_t tolerance = 5000 + measured[i].outside / 100 + kSanitizerCostNs + measured[i].clocksDisagreed;
        const bool miss = got[i] < measured[i].inside - tolerance || got[i] > measured[i].outside + tolerance;
        if (miss) {
            ADD_FAILURE_IF_NONE_ALLOWED(allowed, got.size())
                << "scope " << i << ": " << got[i] << " ns recorded, thread clock " << measured[i].inside << " inside, "
                << measured[i].outside << " outside, " << measured[i].clocksDisagreed << " of the clocks' disagreement";
        }
        misses += miss ? 1 : 0;
    }
    EXPECT_LE(misses, allowed.of(got.size()));
}

// Two threads on one CPU take turns inside their scopes (each yields to the
// other mid-scope), so every scope spans switches out and in: a method that
// took wall time for CPU time would count the other thread's turns.
TEST(CpuTimeAccuracy, TwoThreadsTakingTurnsOnOneCpuEachRecordTheirOwnTime) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    const std::vector<int> cpus = allowedCpus();
    if (cpus.empty()) GTEST_SKIP() << "no CPU affinity on this system";
    RecordedScopes recorded;
    const MissesAllowed allowed;
    constexpr int kScopes = 40;
    std::vector<MeasuredScope> measured[2];
    std::vector<std::uint32_t> ids(2);
    std::atomic<int> ready{0};
    bool pinned[2] = {false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            pinned[t] = pinCallingThread(cpus.front());
            ids[t] = Quindral::platform::currentThreadId();
            // The thread's first events (its lane, its buffers, its method)
            // before the measured scopes.
            for (std::size_t i = 0; i < RecordedScopes::kWarmUpScopes; ++i) {
                TraceManagerGuard warmUp(recorded.manager, kScope, kScopeFirstUse);
            }
            ++ready;
            while (ready < 2) std::this_thread::yield();
            for (int i = 0; i < kScopes; ++i) {
                measured[t].push_back(measureScope(recorded, [] {
                    spin(200us);
                    sched_yield();
                    spin(200us);
                }));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(pinned[0] && pinned[1]) << "could not pin the threads to CPU " << cpus.front();
    std::map<std::uint32_t, std::vector<TraceEvent>> byThread;
    for (const TraceEvent& event : recorded.events()) byThread[event.threadId].push_back(event);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const std::vector<TraceEvent>& events = byThread[ids[t]];
        ASSERT_EQ(events.size(), 2u * (kScopes + RecordedScopes::kWarmUpScopes));
        std::vector<std::int64_t> got;
        for (std::size_t i = 2 * RecordedScopes::kWarmUpScopes; i + 1 < events.size(); i += 2) {
            got.push_back(static_cast<std::int64_t>(totalOf(events[i + 1]) - totalOf(events[i])) * 100);
        }
        expectWithinFiveMicrosecondsAndOnePercent(got, measured[t], allowed);
    }
}

// A thread moved to another CPU mid-scope: the move is a switch, and the
// scope is timed on two CPUs' TSCs.
TEST(CpuTimeAccuracy, AThreadMovedToAnotherCpuMidScopeRecordsItsTime) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    const std::vector<int> cpus = allowedCpus();
    if (cpus.size() < 2) GTEST_SKIP() << "one CPU only: no other CPU to move to";
    std::thread([&] {
        RecordedScopes recorded;
        const MissesAllowed allowed;
        std::vector<MeasuredScope> measured;
        bool moved = true;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(pinCallingThread(cpus[i % 2]));
            measured.push_back(measureScope(recorded, [&] {
                spin(300us);
                moved = moved && pinCallingThread(cpus[(i + 1) % 2]);
                spin(300us);
            }));
        }
        ASSERT_TRUE(moved) << "could not move the thread";
        expectWithinFiveMicrosecondsAndOnePercent(recorded.scopeCpuNanoseconds(), measured, allowed);
    }).join();
}

// A thread that finds no descriptor free for its perf event reads the CPU
// clock instead; the process's other threads are not affected.
TEST(CpuTimeAccuracy, AThreadWithoutAFreeDescriptorReadsTheCpuClock) {
    SKIP_UNLESS_EVERY_EVENT_READS();
    if (!exactMethodChosen()) GTEST_SKIP() << "only exact chooses per thread";
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The thread starts first and waits, and ends once the descriptors
        // are back, so that its start and end (where a sanitizer may want a
        // descriptor) are done with some free.
        struct Recorder {
            std::atomic<int> stage{0};
            std::string method;
            std::uint64_t first = 0;
            std::uint64_t second = 0;
        } shared;
        std::thread recorder([&shared] {
            shared.stage = 1;
            while (shared.stage.load() != 2) std::this_thread::yield();
            const ThreadTimes a = Quindral::platform::currentThreadTimes();
            spinOnCpu(2ms);
            const ThreadTimes b = Quindral::platform::currentThreadTimes();
            shared.first = a.kernel + a.user;
            shared.second = b.kernel + b.user;
            shared.method = Quindral::platform::cpuTimesMethodOfThisThread();
            shared.stage = 3;
            while (shared.stage.load() != 4) std::this_thread::yield();
        });
        std::atomic<int>& stage = shared.stage;
        while (stage.load() != 1) std::this_thread::yield();
        rlimit limit{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(120);
        std::vector<int> held;
        int ends[2];
        while (pipe(ends) == 0) {
            held.push_back(ends[0]);
            held.push_back(ends[1]);
        }
        if (errno != EMFILE || held.empty()) _exit(121);
        // A last free descriptor, too few for a pipe.
        while (true) {
            const int copy = dup(held.front());
            if (copy < 0) break;
            held.push_back(copy);
        }
        if (errno != EMFILE) _exit(121);
        stage = 2;
        while (stage.load() != 3) std::this_thread::yield();
        for (const int fd : held) ::close(fd);
        stage = 4;
        recorder.join();
        if (shared.method.find("CPU clock read for every event") == std::string::npos) _exit(122);
        if (shared.second < shared.first + 19000) _exit(123);  // 2 ms of CPU time, in 100 ns units, less 0.1 ms
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 121) << "could not use up the descriptors";
    EXPECT_NE(WEXITSTATUS(status), 122) << "the thread did not fall back to the CPU clock";
    EXPECT_NE(WEXITSTATUS(status), 123) << "the fallback's CPU times are not the thread's";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The suite's CPU-time tests again, in a child whose seccomp filter answers
// perf_event_open with EPERM, as a container's profile may: every thread
// there must take the CPU clock, and every bound must hold as well.
TEST(CpuTimeAccuracy, ThePerfEventRefusedBySeccompLeavesCpuTimesExact) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_perf_event_open, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(120);
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(121);
        errno = 0;
        if (syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0) != -1 || errno != EPERM) _exit(122);
        const char* argv[] = {"/proc/self/exe",
                              "--gtest_filter=CpuTimeAccuracy.*:RecordedCpuTimes.*:-*RefusedBySeccomp*", nullptr};
        execv(argv[0], const_cast<char**>(argv));
        _exit(123);
    }
    // The child's tests take a few seconds; a hang fails after 300 s.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child's tests did not end within 300 s";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 120 || WEXITSTATUS(status) == 121) {
        GTEST_SKIP() << "this system does not let a process install a seccomp filter (no_new_privs or "
                        "PR_SET_SECCOMP refused), so the refusal cannot be made here";
    }
    EXPECT_NE(WEXITSTATUS(status), 122) << "the filter did not refuse perf_event_open";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the CPU-time tests failed without perf events (output above)";
}

}  // namespace
