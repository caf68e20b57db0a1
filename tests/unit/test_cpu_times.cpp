// The CPU-times refresh rule: with an interval, a thread re-reads its CPU
// times only once the interval has passed on the monotonic clock since its
// last read, and records that read's values in between.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "Clock.h"
#include "CpuTimesSetting.h"
#include "TestSeams.h"
#include "ThreadTimesCache.h"

using Quindral::platform::ThreadTimes;

namespace {

constexpr std::int64_t kMicrosecond = 1000;

// A read that counts itself and returns its own ordinal as the times.
struct CountingRead {
    // A pointer, so the count stays with the caller even if the functor is copied.
    int* reads;
    ThreadTimes operator()() const {
        ++*reads;
        // The first read gives kernel 1 and user 10, the second 2 and 20, so a test can tell which
        // read a value came from and that the two fields were not mixed up.
        return ThreadTimes{static_cast<std::uint64_t>(*reads), static_cast<std::uint64_t>(10 * *reads)};
    }
};

TEST(ThreadTimesRefresh, ReadsAgainOnlyOnceTheIntervalHasPassed) {
    Quindral::platform::ThreadTimesCache cache{};
    int reads = 0;
    const std::int64_t interval = 50 * kMicrosecond;
    const std::int64_t start = 1000000;

    EXPECT_EQ(Quindral::platform::refreshThreadTimes(cache, start, interval, CountingRead{&reads}).kernel, 1u)
        << "the first event of a thread reads";
    // One nanosecond short of the interval: the read was at 1,000,000, this call is at 1,049,999,
    // and the next read is due at 1,050,000.
    const ThreadTimes cached =
        Quindral::platform::refreshThreadTimes(cache, start + interval - 1, interval, CountingRead{&reads});
    EXPECT_EQ(reads, 1) << "within the interval nothing is read";
    EXPECT_EQ(cached.kernel, 1u);
    EXPECT_EQ(cached.user, 10u) << "the last read's values are recorded";
    EXPECT_EQ(Quindral::platform::refreshThreadTimes(cache, start + interval, interval, CountingRead{&reads}).kernel,
              2u)
        << "a full interval after the last read, it reads again";
    // 50,010 ns after the first read but only 10 ns after the second, so this call would read
    // again if the interval still counted from the first.
    Quindral::platform::refreshThreadTimes(cache, start + interval + 10, interval, CountingRead{&reads});
    EXPECT_EQ(reads, 2) << "the interval counts from the latest read";
}

TEST(ThreadTimesRefresh, AZeroIntervalReadsForEveryEvent) {
    Quindral::platform::ThreadTimesCache cache{};
    int reads = 0;
    // The time stays at 5, so no time passes between the calls; with a zero interval that is
    // already enough for a new read.
    for (int i = 0; i < 3; ++i) Quindral::platform::refreshThreadTimes(cache, 5, 0, CountingRead{&reads});
    EXPECT_EQ(reads, 3);
}

// These live at namespace scope because the seams take plain functions, which can't capture a
// test's state. They are atomic because the tests use them from a second thread.
std::atomic<std::int64_t> fakeNow{1000000};
std::atomic<int> platformReads{0};
std::int64_t readFakeNow() { return fakeNow.load(); }
ThreadTimes countPlatformRead() {
    // The increment's own result is used, so each call gets a different ordinal even if threads
    // call at once.
    const int ordinal = ++platformReads;
    return ThreadTimes{static_cast<std::uint64_t>(ordinal), 0};
}

// Drives the clock and the underlying CPU-times read of the platform layer.
class PlatformThreadTimes : public ::testing::Test {
protected:
    void SetUp() override {
        // Both values outlast a single test, so each one starts by resetting them.
        fakeNow = 1000000;
        platformReads = 0;
        Quindral::seams::counterNow = &readFakeNow;
        Quindral::seams::threadTimes = &countPlatformRead;
    }
    void TearDown() override {
        // Without this, later tests in the same process would keep running on a clock that stands
        // still.
        Quindral::seams::counterNow = nullptr;
        Quindral::seams::threadTimes = nullptr;
    }
};

// Holds for the interval this run is configured with, 0 (no every:N) included.
TEST_F(PlatformThreadTimes, FollowsTheConfiguredInterval) {
    const Quindral::platform::CpuTimesSetting setting = Quindral::platform::cpuTimesSetting();
    if (setting.method == Quindral::platform::CpuTimesSetting::Method::off) GTEST_SKIP() << "QUINDRAL_CPU_TIMES=off";
    // The setting is in microseconds and the clock in nanoseconds: every:100 gives 100,000. The
    // other methods count as an interval of 0, meaning a read on each call.
    const std::int64_t interval = setting.method == Quindral::platform::CpuTimesSetting::Method::every
                                      ? std::int64_t{setting.everyMicroseconds} * 1000
                                      : 0;
    // A new thread: nothing cached from earlier tests.
    std::thread([&] {
        Quindral::platform::currentThreadTimes();
        EXPECT_EQ(platformReads, 1);
        // With every:100 the calls come at 1,000,000, 1,099,999 and 1,100,000, and only the first
        // and last read. With no interval the clock stays put here and each of the three calls
        // reads.
        fakeNow += interval > 0 ? interval - 1 : 0;
        Quindral::platform::currentThreadTimes();
        EXPECT_EQ(platformReads, interval > 0 ? 1 : 2);
        fakeNow += 1;
        Quindral::platform::currentThreadTimes();
        EXPECT_EQ(platformReads, interval > 0 ? 2 : 3);
    }).join();
}

TEST_F(PlatformThreadTimes, AChildAfterForkReadsItsOwnTimes) {
    if (Quindral::platform::cpuTimesSetting().method == Quindral::platform::CpuTimesSetting::Method::off) {
        GTEST_SKIP() << "QUINDRAL_CPU_TIMES=off reads nothing";
    }
    std::thread([&] {
        Quindral::platform::currentThreadTimes();  // cached in the parent
        // Taken before the fork, so that parent and child share the same starting count; after it,
        // the child's reads change only its own copy.
        const int readsBefore = platformReads;
        // Only the calling thread goes on in the child, with a copy of this thread's cached times.
        // With an every:N interval that copy would still look fresh; without one, the child reads
        // in any case.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // Same clock reading: only a forgotten cache makes this read.
            Quindral::platform::currentThreadTimes();
            // The child reports through its exit status, since a failed expectation in its copy of
            // the process would not reach the parent. _exit ends it at once, without running exit
            // handlers or the remaining tests.
            _exit(platformReads == readsBefore + 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WEXITSTATUS has a meaning only for a child that exited normally, so a child killed by a
        // signal must stop the test here.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child recorded the parent's CPU times";
    }).join();
}


TEST(CpuTimesSetting, ParsesEachFormAndRefusesEverythingElse) {
    using Method = Quindral::platform::CpuTimesSetting::Method;
    struct Case {
        const char* text;
        bool valid;
        Method method;
        std::uint32_t every;
    };
    // An interval may run from 1 to 1,000,000,000 us. The row of nines exceeds 64 bits and must be
    // refused, not wrapped to some number in range. Matching is exact: upper case, a trailing
    // space or a unit is refused.
    const Case cases[] = {
        {"exact", true, Method::exact, 0},
        {"syscall", true, Method::syscall, 0},
        {"off", true, Method::off, 0},
        {"every:1", true, Method::every, 1},
        {"every:100", true, Method::every, 100},
        {"every:1000000000", true, Method::every, 1000000000},
        {"every:1000000001", false, Method::exact, 0},
        {"every:99999999999999999999999", false, Method::exact, 0},
        {"every:0", false, Method::exact, 0},
        {"every:", false, Method::exact, 0},
        {"every:-5", false, Method::exact, 0},
        {"every:10us", false, Method::exact, 0},
        {"every", false, Method::exact, 0},
        {"EXACT", false, Method::exact, 0},
        {"exact ", false, Method::exact, 0},
        {"", false, Method::exact, 0},
    };
    for (const Case& c : cases) {
        Quindral::platform::CpuTimesSetting setting;
        // A method that no refused row names, so writing exact before refusing the text would
        // show.
        setting.method = Method::off;  // untouched when refused
        const bool valid = Quindral::platform::parseCpuTimesSetting(c.text, setting);
        EXPECT_EQ(valid, c.valid) << '"' << c.text << '"';
        if (!valid) {
            EXPECT_EQ(setting.method, Method::off) << '"' << c.text << '"';
            continue;
        }
        EXPECT_EQ(setting.method, c.method) << c.text;
        EXPECT_EQ(setting.everyMicroseconds, c.every) << c.text;
    }
}

TEST(CpuTimesSetting, ABadValueSaysSoOnOneLineAndGivesTheDefault) {
    using Method = Quindral::platform::CpuTimesSetting::Method;
    testing::internal::CaptureStderr();
    // The second argument is the build's interval in microseconds; 0 means none, and the fallback
    // is then exact.
    const auto bad = Quindral::platform::cpuTimesSettingFor("sometimes", 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.method, Method::exact);
    EXPECT_NE(said.find("QUINDRAL_CPU_TIMES"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // The previous capture has ended by now, as it must: Google Test allows one stderr capture at
    // a time.
    testing::internal::CaptureStderr();
    // every:0 is refused by the parser, so the build's 250 us applies, again with a message.
    const auto buildDefault = Quindral::platform::cpuTimesSettingFor("every:0", 250);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(buildDefault.method, Method::every) << "a build's interval is its default";
    EXPECT_EQ(buildDefault.everyMicroseconds, 250u);
    testing::internal::CaptureStderr();
    const auto unset = Quindral::platform::cpuTimesSettingFor(nullptr, 0);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty()) << "unset is not an error";
    EXPECT_EQ(unset.method, Method::exact);
}

}  // namespace
