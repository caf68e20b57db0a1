// The trace manager against a recording flusher: hand-over rules, the pool,
// names, name requests, open and close.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "NameRegistry.h"
#include "TestSeams.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "TraceDataBuffer.h"
#include "quindral/TraceManager.h"
#include "quindral/TraceScope.h"

using testing_support::RecordingFlusher;

namespace {

std::atomic<std::uint32_t> fakeTicks{5000};
std::uint32_t readFakeTicks() { return fakeTicks.load(); }

// Drives the tick count by hand for the test's lifetime.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeTicks = 5000;
        Quindral::seams::tickCount = &readFakeTicks;
        // The last hand-over tick is process-wide: set it to the fake clock's
        // now, then forget that hand-over.
        manager.close();
        flusher.giveBack();
        flusher.handOvers.clear();
        flusher.idleWaits = 0;
    }
    void TearDown() override { Quindral::seams::tickCount = nullptr; }

    std::uint32_t idOf(const char* name) { return Quindral::NameRegistry::instance().idFor(name); }

    RecordingFlusher flusher;
    TraceManager manager{&flusher};
};

const char kOuter[] = "outer";
const char kInner[] = "inner";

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
            bool first = false;
            ++ready;
            while (ready < kThreads) {
            }
            manager.registerTrace(kOuter, TraceEnter, first);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(flusher.starts, 1);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(ManagerTest, InactiveManagerDoesNothing) {
    manager.setActiveTo(false);
    bool first = true;
    manager.registerTrace(kOuter, TraceEnter, first);
    manager.open();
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
    bool first = false;
    for (std::uint32_t i = 0; i < kTraceBufferCapacity - 1; ++i) {
        manager.registerTrace(kOuter, TraceEnter, first);
    }
    EXPECT_TRUE(flusher.handOvers.empty());
    manager.registerTrace(kOuter, TraceEnter, first);
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events.size(), kTraceBufferCapacity);

    manager.registerTrace(kInner, TraceEnter, first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    ASSERT_EQ(flusher.handOvers[1].events.size(), 1u) << "the next event starts a fresh buffer";
    EXPECT_NE(flusher.handOvers[1].buffer, flusher.handOvers[0].buffer);
    EXPECT_EQ(flusher.handOvers[1].events[0].name, idOf(kInner));
}

TEST_F(ManagerTest, HandsOverWhenOlderThanASecond) {
    // Each row: the tick count of the last hand-over, then the one of a later event.
    struct Case {
        std::uint32_t lastHandOver;
        std::uint32_t event;
        bool handedOver;
    };
    const Case cases[] = {
        {5000, 6000, false},             // exactly 1000 ms stays
        {5000, 6001, true},              // 1001 ms goes
        {0xFFFFFF00u, 0x000002E8u, false},  // across the wrap: 1000 ms
        {0xFFFFFF00u, 0x000002E9u, true},   // across the wrap: 1001 ms
    };
    for (const Case& c : cases) {
        RecordingFlusher caseFlusher;
        TraceManager caseManager(&caseFlusher);
        bool first = false;
        fakeTicks = c.lastHandOver;
        caseManager.close();  // a hand-over sets the last hand-over tick
        caseFlusher.giveBack();
        caseFlusher.handOvers.clear();
        fakeTicks = c.event;
        caseManager.registerTrace(kOuter, TraceEnter, first);
        EXPECT_EQ(caseFlusher.handOvers.size(), c.handedOver ? 1u : 0u)
            << "from " << c.lastHandOver << " to " << c.event;
        if (c.handedOver && !caseFlusher.handOvers.empty()) {
            EXPECT_EQ(caseFlusher.handOvers[0].events.size(), 1u) << "with the event that aged it";
        }
    }
}

TEST_F(ManagerTest, QueuesANameWithItsFirstEventOnly) {
    bool outerFirst = true;
    bool innerFirst = true;
    manager.registerTrace(kOuter, TraceEnter, outerFirst);
    manager.registerTrace(kInner, TraceEnter, innerFirst);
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
    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);  // makes kOuter a known name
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
        manager.processCommand(c.command.c_str());
    }
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].names, std::vector<const char*>{kOuter})
        << "only the well-formed request for a known name is queued";
}

TEST_F(ManagerTest, PoolIsFirstInFirstOut) {
    manager.close();  // hands over buffer A
    manager.close();  // hands over buffer B
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    TraceDataBuffer* a = flusher.handOvers[0].buffer;
    TraceDataBuffer* b = flusher.handOvers[1].buffer;
    flusher.giveBack();  // returns A, then B
    manager.close();     // hands over the current (third) buffer; A becomes current
    manager.close();     // hands over A; B becomes current
    manager.close();     // hands over B
    ASSERT_EQ(flusher.handOvers.size(), 5u);
    EXPECT_EQ(flusher.handOvers[3].buffer, a);
    EXPECT_EQ(flusher.handOvers[4].buffer, b);
}

TEST_F(ManagerTest, CloseHandsOverEvenAnEmptyBufferAndRecordingGoesOn) {
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    EXPECT_TRUE(flusher.handOvers[0].events.empty());
    EXPECT_EQ(flusher.idleWaits, 1);

    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 2u);
    EXPECT_EQ(flusher.handOvers[1].events.size(), 1u);
    EXPECT_EQ(flusher.starts, 1);
}

TEST_F(ManagerTest, AThrowingFlushKeepsTheBufferAndRetries) {
    bool first = false;
    manager.registerTrace(kOuter, TraceEnter, first);
    flusher.failFlush = true;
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
    TraceFlushProcessor flushThread;
    TraceBufferFlusher realFlusher(&storage, flushThread);
    TraceManager failing(&realFlusher);
    bool first = true;
    EXPECT_THROW(failing.registerTrace(kOuter, TraceEnter, first), std::runtime_error);
    EXPECT_TRUE(first);
    Quindral::seams::threadCreationFails = false;
    failing.registerTrace(kOuter, TraceEnter, first);  // tries the start again
    EXPECT_FALSE(first);
    failing.close();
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
            while (ready < kThreads) {
            }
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
    EXPECT_EXIT(
        {
            Quindral::seams::frequencyUnreadable = true;
            testing_support::RecordingFlusher flusher;
            TraceManager manager(&flusher);
            bool first = true;
            int failures = 0;
            for (int i = 0; i < 3; ++i) {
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
