// The platform layer's Windows backend: thread priority, clock reads, the
// mutex's critical section.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Clock.h"
#include "SignalEvent.h"
#include "Thread.h"
#include "TestSupport.h"
#include "quindral/Mutex.h"

#include "WindowsSupport.h"

using testing_support::finishesWithin;

namespace {

// Runs whatever body holds on the library's thread. A test sets body before start, because the new
// thread reads it without a lock.
class ProbeThread : public Quindral::Thread {
public:
    std::function<std::uint32_t()> body = [] { return 0u; };

protected:
    std::uint32_t run() override { return body(); }
};

}  // namespace

TEST(WindowsThread, RunsAtThePriorityOfTheConstructingThread) {
    const int startingPriority = GetThreadPriority(GetCurrentThread());
    std::unique_ptr<ProbeThread> thread;
    int constructingPriority = 0;
    // The object is built on a thread of lower priority that has ended before start is called from
    // the test's thread. The two priorities differ, so the body's priority tells which of the two
    // moments counted.
    std::thread constructor([&] {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
        constructingPriority = GetThreadPriority(GetCurrentThread());
        thread = std::make_unique<ProbeThread>();
    });
    constructor.join();
    // If the test already ran at below normal, both priorities would be equal and the checks below
    // would prove nothing.
    ASSERT_NE(constructingPriority, startingPriority);
    // -100 lies outside the range of Windows thread priorities, so a body that never ran cannot
    // pass for one that did.
    std::atomic<int> bodyPriority{-100};
    thread->body = [&] {
        bodyPriority = GetThreadPriority(GetCurrentThread());
        return 0u;
    };
    thread->start();
    ASSERT_TRUE(thread->wait(INFINITE));
    EXPECT_EQ(bodyPriority, constructingPriority);
    // Starting the thread must not leave the caller's own priority changed.
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), startingPriority);
}

TEST(WindowsThread, AnEndedThreadCanBeWaitedForAgainAndDestroyed) {
    auto thread = std::make_unique<ProbeThread>();
    thread->body = [] { return 3u; };
    thread->start();
    EXPECT_TRUE(finishesWithin([&] {
        // The first wait must not use up the ended state: the second, with a timeout of 0, has to
        // succeed at once.
        EXPECT_TRUE(thread->wait(INFINITE));
        EXPECT_TRUE(thread->wait(0));
    }));
    thread.reset();  // closes the handle and the events
}

TEST(WindowsClock, ReadsTheSystemsCounterTickCountThreadIdAndTimes) {
    namespace platform = Quindral::platform;
    std::int64_t frequency = 0;
    ASSERT_TRUE(platform::counterFrequency(frequency));
    LARGE_INTEGER systemFrequency;
    QueryPerformanceFrequency(&systemFrequency);
    EXPECT_EQ(frequency, systemFrequency.QuadPart);
    const std::int64_t first = platform::counterNow();
    // Two reads in a row may give the same count, so equality is allowed.
    EXPECT_GE(platform::counterNow(), first);

    EXPECT_EQ(platform::currentThreadId(), GetCurrentThreadId());
    std::uint32_t otherId = 0;
    std::thread([&] { otherId = platform::currentThreadId(); }).join();
    // Windows reuses the id of an ended thread, but never that of one still running, so the two
    // must differ.
    EXPECT_NE(otherId, platform::currentThreadId());

    const std::uint32_t before = platform::tickCount();
    // The tick count moves in steps of several milliseconds, and 50 ms spans more than one.
    // Testing for a difference also holds when the 32-bit count wraps to 0.
    Sleep(50);
    EXPECT_NE(platform::tickCount(), before);

    // Burn some user time: the thread's CPU time must grow.
    const auto times = platform::currentThreadTimes();
    // volatile keeps the compiler from dropping the additions.
    volatile double sink = 0;
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < spinUntil) sink = sink + 1.0;
    const auto later = platform::currentThreadTimes();
    // CPU times advance in coarse steps too, hence the 100 ms of spinning. User and kernel time
    // are summed, as either may be charged.
    EXPECT_GT(later.user + later.kernel, times.user + times.kernel);
}

TEST(WindowsMutex, IsACriticalSectionThatOthersWaitOn) {
    Quindral::Mutex mutex;
    mutex.lock();
    // The owner may lock again without blocking, and each lock needs its own unlock before another
    // thread gets in.
    mutex.lock();
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        mutex.lock();
        acquired = true;
        mutex.unlock();
    });
    // The pause gives the other thread time to reach its lock. If it is slow to start, the check
    // still holds, so a loaded machine causes no false failure.
    Sleep(20);
    EXPECT_FALSE(acquired);
    mutex.unlock();
    Sleep(20);
    EXPECT_FALSE(acquired) << "still owned one level deep";
    mutex.unlock();
    other.join();
    EXPECT_TRUE(acquired);
}
