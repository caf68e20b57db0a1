// The platform layer: re-entrant mutex, manual-reset event, worker thread.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Clock.h"
#include "ScopedLock.h"
#include "SignalEvent.h"
#include "TestSeams.h"
#include "Thread.h"
#include "TestSupport.h"
#include "quindral/Mutex.h"

using namespace std::chrono_literals;
using Quindral::INFINITE;
using Quindral::Mutex;
using Quindral::ScopedLock;
using Quindral::SignalEvent;
using testing_support::finishesWithin;

// Checks locking, signalling and the start and end of threads with real threads. Much of the work
// that a fault could hang runs inside finishesWithin, so that a deadlock or a lost wake-up turns
// into a failed assertion. The thread tests go through ProbeThread, whose body has to be set
// before start; two of them let it block on a SignalEvent, so the test decides when the body may
// end.
TEST(Mutex, OwnerRelocksAndOthersWaitForTheLastUnlock) {
    Mutex mutex;
    mutex.lock();
    mutex.lock();  // re-entrant: must not block
    std::atomic<bool> acquired{false};
    // Started only once both levels are held, so the lock in this thread has to wait whatever the
    // scheduling.
    std::thread other([&] {
        ScopedLock lock(mutex);
        acquired = true;
    });
    mutex.unlock();
    // Gives the other thread time to get in wrongly after one unlock. If it starts late the check
    // still passes, so the sleep cannot fail a correct mutex.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired) << "the owner still holds one level";
    mutex.unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(Mutex, ExcludesUnderContention) {
    Mutex mutex;
    // A plain long on purpose: only the mutex protects it, so a gap in the exclusion can show as a
    // lost increment. The full count is 8 * 20000 = 160000.
    long counter = 0;
    constexpr int kThreads = 8;
    constexpr int kIterations = 20000;
    ASSERT_TRUE(finishesWithin([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kIterations; ++i) {
                    ScopedLock outer(mutex);
                    // Leaving the scope releases this level first, and the mutex must then still
                    // be held through outer.
                    ScopedLock inner(mutex);
                    ++counter;
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }));
    EXPECT_EQ(counter, long{kThreads} * kIterations);
}

TEST(Mutex, SleepingWaitersAreAllWokenInTurn) {
    // Each holder keeps the lock far longer than waiters spin, so they sleep;
    // a lost wake-up would leave one asleep for good.
    Mutex mutex;
    constexpr int kThreads = 6;
    constexpr int kRounds = 10;
    int inside = 0;
    bool overlapped = false;
    ASSERT_TRUE(finishesWithin([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int round = 0; round < kRounds; ++round) {
                    ScopedLock lock(mutex);
                    // Both variables are plain and guarded by the mutex under test. A second
                    // holder would raise inside from 1 to 2 and set the flag, which is never
                    // cleared.
                    if (++inside != 1) overlapped = true;
                    std::this_thread::sleep_for(1ms);
                    --inside;
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }));
    EXPECT_FALSE(overlapped);
}

TEST(ScopedLock, ReleasesWhenLeftByAnException) {
    Mutex mutex;
    try {
        ScopedLock lock(mutex);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    std::atomic<bool> acquired{false};
    ASSERT_TRUE(finishesWithin([&] {
        // The check needs another thread: the mutex is re-entrant, so this one could lock it again
        // even if the exception had left it locked.
        std::thread other([&] {
            ScopedLock lock(mutex);
            acquired = true;
        });
        other.join();
    }));
    EXPECT_TRUE(acquired);
}

TEST(SignalEvent, ManualResetStates) {
    SignalEvent event;
    EXPECT_FALSE(event.wait(0)) << "new events are not signalled";
    event.reset();
    EXPECT_FALSE(event.wait(0));
    event.set();
    // Sets do not add up: the single reset further down clears both.
    event.set();
    EXPECT_TRUE(event.wait(0));
    EXPECT_TRUE(event.wait(INFINITE)) << "waiting leaves a manual-reset event signalled";
    bool seenOnOtherThread = false;
    std::thread([&] { seenOnOtherThread = event.wait(0); }).join();
    EXPECT_TRUE(seenOnOtherThread);
    event.reset();
    EXPECT_FALSE(event.wait(0));
}

TEST(SignalEvent, TimedWaitTimesOutOnTheMonotonicClock) {
    SignalEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.wait(50));
    // No upper bound: a loaded machine may oversleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(SignalEvent, SetReleasesEveryWaiter) {
    SignalEvent event;
    constexpr int kWaiters = 6;
    std::atomic<int> released{0};
    ASSERT_TRUE(finishesWithin([&] {
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i) {
            waiters.emplace_back([&] {
                if (event.wait(INFINITE)) ++released;
            });
        }
        // Lets the waiters reach their wait before the set. One that comes later still passes,
        // because the event stays signalled.
        std::this_thread::sleep_for(10ms);
        event.set();
        for (auto& waiter : waiters) waiter.join();
    }));
    EXPECT_EQ(released, kWaiters);
}

TEST(SignalEvent, RacingSetsAndWaitsNeverLoseAWakeUp) {
    // Many rounds of a set racing a fresh wait: a lost wake-up hangs the round.
    ASSERT_TRUE(finishesWithin([] {
        for (int round = 0; round < 2000; ++round) {
            SignalEvent event;
            std::thread setter([&] { event.set(); });
            EXPECT_TRUE(event.wait(INFINITE));
            // Joined before the event leaves scope, since the setter may still be inside set()
            // when the wait returns.
            setter.join();
        }
    }));
}

namespace {

// A thread whose work is a replaceable function. The run is counted before the body is called, so
// a body that throws or blocks is counted too; the counter is atomic because the test reads it
// from its own thread.
class ProbeThread : public Quindral::Thread {
public:
    std::function<std::uint32_t()> body = [] { return 0u; };
    std::atomic<int> runs{0};

protected:
    std::uint32_t run() override {
        ++runs;
        return body();
    }
};

}  // namespace

TEST(Thread, WaitOnAnUnstartedThreadReturnsAtOnce) {
    ProbeThread thread;
    EXPECT_TRUE(thread.wait(0));
    EXPECT_TRUE(finishesWithin([&] { EXPECT_TRUE(thread.wait(INFINITE)); }));
}

TEST(Thread, WaitReportsWhetherTheBodyHasEnded) {
    SignalEvent release;
    ProbeThread thread;
    thread.body = [&] {
        release.wait(INFINITE);
        return 7u;
    };
    thread.start();
    // Both timed waits must fail whatever the scheduling, as the body cannot end before release is
    // set.
    EXPECT_FALSE(thread.wait(0));
    EXPECT_FALSE(thread.wait(10));
    release.set();
    EXPECT_TRUE(thread.wait(INFINITE));
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, StartReturnsBeforeTheBodyHasToProgress) {
    // The body blocks at once; start must still return.
    SignalEvent release;
    ProbeThread thread;
    thread.body = [&] {
        release.wait(INFINITE);
        return 0u;
    };
    EXPECT_TRUE(finishesWithin([&] { thread.start(); }));
    release.set();
    EXPECT_TRUE(thread.wait(INFINITE));
}

TEST(Thread, ABodyThatThrowsEndsItsThread) {
    ProbeThread thread;
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not fit the function type of body.
    thread.body = []() -> std::uint32_t { throw std::runtime_error("body failed"); };
    thread.start();
    // The exception has to be stopped inside the new thread: one that escapes a thread's function
    // ends the whole process.
    EXPECT_TRUE(finishesWithin([&] { EXPECT_TRUE(thread.wait(INFINITE)); }));
}

TEST(Thread, ASecondStartRunsNoSecondThread) {
    ProbeThread thread;
    thread.start();
    thread.start();
    EXPECT_TRUE(thread.wait(INFINITE));
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, FailedCreationThrowsAndLeavesNoThread) {
    Quindral::seams::threadCreationFails = true;
    ProbeThread thread;
    try {
        thread.start();
        // Does not leave the test, so the seam below is still switched back for the tests that
        // follow.
        ADD_FAILURE() << "start should have thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "could not create a thread");
    }
    Quindral::seams::threadCreationFails = false;
    EXPECT_TRUE(thread.wait(0));
    EXPECT_EQ(thread.runs, 0);
}

