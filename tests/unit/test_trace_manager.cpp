// The trace manager against a recording flusher: hand-over rules, the pool,
// names, name requests, open and close.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "NameRegistry.h"
#include "PerformanceCounter.h"
#include "TestSeams.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "TraceDataBuffer.h"
#include "quindral/TraceManager.h"
#include "quindral/CInterface.h"
#include "quindral/TraceScope.h"

using testing_support::RecordingFlusher;

namespace {

// The counter, driven by hand, in its own ticks.
std::int64_t ticksPerMillisecond() { return getPerformanceFrequency() / 1000; }
// Atomic because events are recorded, and so the counter is read, on several threads.
std::atomic<std::int64_t> fakeCounter{0};
std::int64_t readFakeCounter() { return fakeCounter.load(); }

// Drives the counter by hand for the test's lifetime, so that no buffer ages
// unless the test says so.
class ManagerTest : public ::testing::Test {
protected:
    // Runs after the fixture's flusher and manager have been built, so only what they do from here
    // on sees the hand-driven counter.
    void SetUp() override {
        // Every event is timed against the process-wide manager: make it while
        // the counter is the real one, so its begin tick stays right for the
        // tests that follow.
        (void)TraceManager::getInstance();
        fakeCounter = 5000 * ticksPerMillisecond();
        Quindral::seams::counterNow = &readFakeCounter;
    }
    // The seam is process-wide, so it has to be cleared or later tests would run on a counter that
    // stands still.
    void TearDown() override { Quindral::seams::counterNow = nullptr; }

    // Sums over the hand-overs so far. Thread-name events are not in the sum, as the recording
    // flusher lists them apart; eight threads with one event each give 8.
    std::size_t eventsHandedOver() const {
        std::size_t events = 0;
        for (const auto& handOver : flusher.handOvers) events += handOver.events.size();
        return events;
    }

    // Expected ids are looked up in the process-wide registry, so no test depends on a particular
    // number.
    std::uint32_t idOf(const char* name) { return Quindral::NameRegistry::instance().idFor(name); }

    // Declared before the manager that points to it: members are destroyed in reverse order, so
    // the flusher outlives the manager.
    RecordingFlusher flusher;
    TraceManager manager{&flusher};
};

// Named arrays rather than repeated literals, because the tests compare lists of const char*,
// which compares addresses and not text.
const char kOuter[] = "outer";
const char kInner[] = "inner";

// Builds a name request: the letter r, then the four bytes of the id with the lowest first. For
// 0x01020304 the bytes after the r are 04 03 02 01. A byte of the id may be zero, so the text can
// hold terminators of its own.
std::string commandFor(std::uint32_t id) {
    std::string command = "r";
    for (int i = 0; i < 4; ++i) command.push_back(static_cast<char>(id >> (8 * i)));
    return command;
}

}  // namespace

TEST_F(ManagerTest, FirstEventStartsTheFlusherOnceAcrossThreads) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Starts as false so that no name is queued; each thread has its own flag, which keeps
            // the threads from sharing anything but the manager and the barrier.
            bool first = false;
            ++ready;
            // Spins until all eight threads are here, so that their first events really compete to
            // start the flusher.
            while (ready < kThreads) {
            }
            manager.registerTrace(kOuter, TraceEnter, first);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(flusher.starts, 1);
    // Called from the main thread after the others have ended, and must still collect what they
    // recorded.
    manager.close();
    EXPECT_EQ(eventsHandedOver(), static_cast<std::size_t>(kThreads));
}

TEST_F(ManagerTest, InactiveManagerDoesNothing) {
    manager.setActiveTo(false);
    bool first = true;
    manager.registerTrace(kOuter, TraceEnter, first);
    manager.open();
    // Had the flag been cleared while inactive, the name would never be queued; the hand-over
    // below shows that it still comes with the first recorded event.
    EXPECT_TRUE(first) << "the flag waits for a recorded event";
    EXPECT_EQ(flusher.starts, 0);

    manager.setActiveTo(true);
    manager.registerTrace(kOuter, TraceEnter, first);
    EXPECT_FALSE(first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].names, std::vector<const char*>{kOuter});
}

TEST_F(ManagerTest, HandsOverOnTheEventThatFillsTheBuffer) {
    // A thread's lane starts small; once it has filled a buffer it gets
    // full-sized ones.
    bool first = false;
    // Named, so that its name event is there where the system keeps no name
    // for the thread (Windows without thread descriptions).
    QUINDRAL_THREAD_NAME("filling");
    for (std::uint32_t capacity : {kTraceBufferStartCapacity, kTraceBufferCapacity}) {
        // The thread's name event comes first in its first buffer.
        const std::uint32_t named = capacity == kTraceBufferStartCapacity ? 1 : 0;
        const std::size_t before = flusher.handOvers.size();
        // Stops one event short of full. In the small buffer the name event takes a place, so
        // capacity - 2 events and the name make capacity - 1; in the full-sized one capacity - 1
        // events do.
        for (std::uint32_t i = 0; i < capacity - named - 1; ++i) manager.registerTrace(kOuter, TraceEnter, first);
        EXPECT_EQ(flusher.handOvers.size(), before);
        manager.registerTrace(kOuter, TraceEnter, first);
        ASSERT_EQ(flusher.handOvers.size(), before + 1);
        // The name event filled a place but is listed apart, so the first buffer shows one event
        // fewer than its capacity.
        EXPECT_EQ(flusher.handOvers.back().events.size(), capacity - named);
    }
    EXPECT_EQ(flusher.threadNameEvents.size(), 1u);
    TraceDataBuffer* const full = flusher.handOvers.back().buffer;
    manager.registerTrace(kInner, TraceEnter, first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 3u);
    ASSERT_EQ(flusher.handOvers[2].events.size(), 1u) << "the next event starts a fresh buffer";
    // The flusher has not given the full buffer back, so the manager must not write to it again.
    EXPECT_NE(flusher.handOvers[2].buffer, full);
    EXPECT_EQ(flusher.handOvers[2].events[0].name, idOf(kInner));
}

TEST_F(ManagerTest, HandsOverWhenOlderThanASecond) {
    // Each row: nanoseconds from the event that took the buffer up to a later
    // event of the same thread.
    struct Case {
        // Counted in the counter's own ticks, since it is added to the hand-driven counter as it
        // stands.
        std::int64_t age;
        bool handedOver;
    };
    const std::int64_t ms = ticksPerMillisecond();
    const Case cases[] = {
        {1000 * ms, false},      // exactly 1000 ms stays
        {1000 * ms + 1, true},   // a little more goes
        {2000000 * ms, true},    // past 2^31 us
    };
    for (const Case& c : cases) {
        RecordingFlusher caseFlusher;
        TraceManager caseManager(&caseFlusher);
        bool first = false;
        fakeCounter = 7000 * ms;
        caseManager.registerTrace(kOuter, TraceEnter, first);
        // With the first event at 7000 ms, one at exactly 8000 ms leaves the buffer in place, and
        // one a single tick later hands it over. The age is only noticed when an event arrives,
        // which is why that event is in the buffer too.
        fakeCounter = 7000 * ms + c.age;
        caseManager.registerTrace(kOuter, TraceExit, first);
        EXPECT_EQ(caseFlusher.handOvers.size(), c.handedOver ? 1u : 0u) << "after " << c.age << " ticks";
        if (c.handedOver && !caseFlusher.handOvers.empty()) {
            EXPECT_EQ(caseFlusher.handOvers[0].events.size(), 2u) << "with the event that aged it";
        }
        caseManager.close();
        // Buffers go back while their manager still exists: it is declared after the flusher and
        // so is destroyed first.
        caseFlusher.giveBack();
    }
}

TEST_F(ManagerTest, QueuesANameWithItsFirstEventOnly) {
    bool outerFirst = true;
    bool innerFirst = true;
    manager.registerTrace(kOuter, TraceEnter, outerFirst);
    manager.registerTrace(kInner, TraceEnter, innerFirst);
    // The flag was cleared by the enter event, so this exit adds an event but no second name.
    manager.registerTrace(kInner, TraceExit, innerFirst);
    manager.registerTrace(kOuter, TraceExit, outerFirst);
    EXPECT_FALSE(outerFirst);
    EXPECT_FALSE(innerFirst);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    const auto& handOver = flusher.handOvers[0];
    EXPECT_EQ(handOver.names, (std::vector<const char*>{kOuter, kInner}));
    ASSERT_EQ(handOver.events.size(), 4u);
    const std::uint32_t expectedNames[] = {idOf(kOuter), idOf(kInner), idOf(kInner), idOf(kOuter)};
    const std::int32_t expectedTypes[] = {TraceEnter, TraceEnter, TraceExit, TraceExit};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(handOver.events[i].name, expectedNames[i]);
        EXPECT_EQ(handOver.events[i].type, expectedTypes[i]);
        if (i > 0) {
            // Equal times are allowed, because the counter stands still during this test.
            EXPECT_GE(handOver.events[i].time, handOver.events[i - 1].time);
        }
    }
}

TEST_F(ManagerTest, NullNameIsIdZeroAndQueuedLikeAnyOther) {
    bool first = true;
    manager.registerTrace(nullptr, TraceEnter, first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events[0].name, 0u);
    EXPECT_EQ(flusher.handOvers[0].names, std::vector<const char*>{nullptr});
}

TEST_F(ManagerTest, NameRequests) {
    bool first = true;
    manager.registerTrace(kOuter, TraceEnter, first);  // makes kOuter a known name
    // This hand-over carries the announcement away, so the next one can hold only names that were
    // asked for by command.
    manager.close();                                   // and announces it
    const std::string known = commandFor(idOf(kOuter));
    struct Case {
        std::string command;
        bool queues;
    };
    const Case cases[] = {
        {known, true},
        {"x" + known.substr(1), false},       // another first byte
        {std::string("r"), false},            // too short: ends at its terminator
        {known.substr(0, 3), false},          // cut inside the id
        {commandFor(0x7E7E7E7Eu), false},     // nobody has this id
        {commandFor(0), false},
    };
    for (const Case& c : cases) {
        // All the requests are made before one close, so a refused request that queued anything
        // would show up in the same list of names.
        manager.processCommand(c.command.c_str());
    }
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    EXPECT_EQ(flusher.handOvers[1].names, std::vector<const char*>{kOuter})
        << "only the well-formed request for a known name is queued";
}

TEST_F(ManagerTest, PoolIsFirstInFirstOut) {
    // Needed first: a close before the manager has opened hands nothing over, and there would be
    // no A and B.
    manager.open();
    manager.close();  // hands over a new empty buffer A
    manager.close();  // and B
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    TraceDataBuffer* a = flusher.handOvers[0].buffer;
    TraceDataBuffer* b = flusher.handOvers[1].buffer;
    ASSERT_NE(a, b);
    flusher.giveBack();  // returns A, then B
    manager.close();     // takes A from the pool
    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);  // the lane takes B
    manager.close();
    // Four and not five: the last close hands over the lane's buffer with its event and adds no
    // empty one.
    ASSERT_EQ(flusher.handOvers.size(), 4u);
    EXPECT_EQ(flusher.handOvers[2].buffer, a);
    EXPECT_EQ(flusher.handOvers[3].buffer, b);
    EXPECT_EQ(flusher.handOvers[3].events.size(), 1u);
}

TEST_F(ManagerTest, CloseBeforeOpenHandsNothingOver) {
    // Each would stay queued in the flusher until it starts.
    for (int i = 0; i < 3; ++i) manager.close();
    EXPECT_TRUE(flusher.handOvers.empty());
    EXPECT_EQ(flusher.starts, 0);
    // Each close still waits for the flusher to be idle, even with nothing to hand over.
    EXPECT_EQ(flusher.idleWaits, 3);
}

TEST_F(ManagerTest, CloseHandsOverEvenAnEmptyBufferAndRecordingGoesOn) {
    manager.open();
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_TRUE(flusher.handOvers[0].events.empty());
    EXPECT_EQ(flusher.idleWaits, 1);

    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    EXPECT_EQ(flusher.handOvers[1].events.size(), 1u);
    // The close did not end the session, so the later event must not start the flusher a second
    // time.
    EXPECT_EQ(flusher.starts, 1);
}

TEST_F(ManagerTest, AThrowingFlushKeepsTheBufferAndRetries) {
    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);
    flusher.failFlush = true;
    // The exception reaches the caller, and the buffer stays with the manager because it has not
    // been handed over.
    EXPECT_THROW(manager.close(), std::bad_alloc);
    flusher.failFlush = false;
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events.size(), 1u) << "the event was kept for the retry";
}

TEST_F(ManagerTest, AFailingStartLeavesTheManagerUnopened) {
    Quindral::seams::threadCreationFails = true;
    // A real flusher whose thread cannot start: the error reaches the caller.
    testing_support::RecordingStorage storage;
    // The manager uses the flusher, and the flusher uses the storage and this thread, so they are
    // declared in that order and destroyed in the reverse one.
    TraceFlushProcessor flushThread;
    TraceBufferFlusher realFlusher(&storage, flushThread);
    TraceManager failing(&realFlusher);
    bool first = true;
    EXPECT_THROW(failing.registerTrace(kOuter, TraceEnter, first), std::runtime_error);
    // The flag must survive the failed start; otherwise the retry would record the event without
    // ever writing its name.
    EXPECT_TRUE(first);
    Quindral::seams::threadCreationFails = false;
    failing.registerTrace(kOuter, TraceEnter, first);  // tries the start again
    EXPECT_FALSE(first);
    failing.close();
    // Read only after close, which hands over the buffer and waits for the flusher, so the name
    // has been written by then.
    EXPECT_NE(storage.bytes().find("outer"), std::string::npos);
}

TEST_F(ManagerTest, SetFlushStorageIsPassedOn) {
    testing_support::RecordingStorage storage;
    manager.setFlushStorage(&storage);
    EXPECT_EQ(flusher.flushStorage, &storage);
    EXPECT_EQ(flusher.commandProcessor, nullptr) << "only the default constructor registers";
}

TEST(Singleton, MadeOnceUnderConcurrentFirstCalls) {
    constexpr int kThreads = 8;
    std::vector<TraceManager*> seen(kThreads);
    std::vector<std::int64_t> ticks(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            // Holds the threads back until all are running, so that the first calls to getInstance
            // overlap.
            while (ready < kThreads) {
            }
            // Each thread writes only its own element of vectors sized beforehand, so no lock is
            // needed; the joins make the results visible to the checks.
            seen[t] = &TraceManager::getInstance();
            ticks[t] = seen[t]->getBeginTick();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(ticks[t], ticks[0]);
    }
    EXPECT_NE(ticks[0], 0);
    EXPECT_EQ(TraceManager(nullptr).getBeginTick(), 0) << "only the singleton has a begin tick";
}

TEST(Singleton, UnreadableFrequencyFailsEveryEventUntilItReads) {
    // In a fresh process, so that nothing has read the frequency yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child process reports through its exit code. It is 0 only if all three events failed,
    // the later one cleared the flag, and one hand-over held exactly that event; anything else
    // gives 1.
    EXPECT_EXIT(
        {
            Quindral::seams::frequencyUnreadable = true;
            testing_support::RecordingFlusher flusher;
            TraceManager manager(&flusher);
            bool first = true;
            int failures = 0;
            for (int i = 0; i < 3; ++i) {
                // Caught for each event separately, to show that the failure repeats and is not
                // just reported once.
                try {
                    manager.registerTrace(kOuter, TraceEnter, first);
                } catch (const std::runtime_error& error) {
                    if (std::strcmp(error.what(), "High performance counter does not supported") == 0) {
                        ++failures;
                    }
                }
            }
            Quindral::seams::frequencyUnreadable = false;
            manager.registerTrace(kOuter, TraceEnter, first);
            manager.close();
            const bool ok = failures == 3 && !first && flusher.handOvers.size() == 1 &&
                            flusher.handOvers[0].events.size() == 1;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ManagerTest, AThreadIsNamedInItsOwnBufferAtItsFirstEventAndAgainWhenRenamed) {
    bool first = true;
    std::uint32_t threadId = 0;
    std::thread([&] {
        QUINDRAL_THREAD_NAME("early");  // nothing recorded yet: it goes with the first event
        manager.registerTrace(kOuter, TraceEnter, first);
        std::string made = "late-" + std::to_string(7);
        // Renaming after the first event adds a second name event, which lands in the same
        // thread's buffer.
        EXPECT_EQ(quindral_set_thread_name(made.c_str()), QUINDRAL_OK);
        made.assign("gone");  // the library keeps a copy
        manager.registerTrace(kOuter, TraceExit, first);
        // Plain variable written on the other thread; the join comes before it is read.
        threadId = Quindral::platform::currentThreadId();
    }).join();
    manager.close();
    EXPECT_EQ(quindral_set_thread_name(nullptr), QUINDRAL_ERROR_ARGUMENT);
    ASSERT_EQ(flusher.threadNameEvents.size(), 2u);
    // An unknown id becomes "?", since building a string from a null pointer is undefined.
    const auto textOf = [](const TraceEvent& event) {
        const char* text = Quindral::NameRegistry::instance().nameFor(event.name);
        return std::string(text == nullptr ? "?" : text);
    };
    EXPECT_EQ(textOf(flusher.threadNameEvents[0]), "early");
    EXPECT_EQ(textOf(flusher.threadNameEvents[1]), "late-7");
    for (const TraceEvent& event : flusher.threadNameEvents) EXPECT_EQ(event.threadId, threadId);
    ASSERT_EQ(flusher.threadNames.size(), 2u) << "each text's name record once";
    EXPECT_EQ(eventsHandedOver(), 2u);
}
