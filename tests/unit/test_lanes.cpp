// Recording lanes under real threads: every thread's events reach the stream
// once, in that thread's order, one thread per buffer record; idle and exiting
// threads' lanes are handed over; close collects them all from any thread.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BufferLimits.h"
#include "Clock.h"
#include "Fakes.h"
#include "StreamDecoder.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

using testing_support::decodeStream;
using testing_support::DecodedEvent;
using testing_support::DecodedStream;
using testing_support::eventually;
using testing_support::finishesWithin;
using testing_support::RecordingStorage;

namespace {

const char kWork[] = "work";
const char kIdle[] = "idle";

// A manager on a real flusher and flush thread, writing to memory.
struct Rig {
    Rig() : flusher(&storage, flushThread), manager(&flusher) {}
    DecodedStream stream() const { return decodeStream(storage.bytes()); }

    RecordingStorage storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher;
    TraceManager manager;
};

// Events per thread id, checking on the way that the stream is well formed,
// that each buffer record holds one thread's events and that each thread's
// times never go back.
std::map<std::uint32_t, std::vector<DecodedEvent>> eventsByThread(const DecodedStream& stream) {
    EXPECT_TRUE(stream.error.empty()) << stream.error;
    std::map<std::uint32_t, std::vector<DecodedEvent>> byThread;
    for (const auto& buffer : stream.buffers) {
        for (const DecodedEvent& event : buffer) {
            EXPECT_EQ(event.threadId, buffer.front().threadId) << "a buffer record holds one thread's events";
            auto& events = byThread[event.threadId];
            if (!events.empty()) {
                EXPECT_GE(event.time, events.back().time) << "a thread's times never go back";
            }
            events.push_back(event);
        }
    }
    return byThread;
}

// Takes every hand-over and gives the buffer straight back, keeping what it
// saw: the scope events per thread (not the threads' name events) and every
// distinct buffer with its capacity.
class ReturningFlusher final : public ITraceBufferFlusher {
public:
    void start() override {}
    void flush(IBufferOwner* owner, TraceDataBuffer* buffer) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            buffers_.emplace(buffer, buffer->capacity());
            for (std::uint32_t i = 0; i < buffer->getCount(); ++i) {
                const TraceEvent& event = buffer->getData()[i];
                if (event.type != TraceThreadName) ++eventsByThread_[event.threadId];
            }
        }
        buffer->getNames().clear();
        buffer->clear();
        owner->returnBuffer(buffer);
    }
    void waitUntilIdle() override {}
    void setCommandProcessor(IServerCommandProcessor*) override {}
    void setFlushStorage(IFlushStorage*) override {}

    std::size_t events() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t total = 0;
        for (const auto& entry : eventsByThread_) total += entry.second;
        return total;
    }
    std::size_t threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return eventsByThread_.size();
    }
    std::size_t distinctBuffers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return buffers_.size();
    }
    std::size_t bufferBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t bytes = 0;
        for (const auto& entry : buffers_) bytes += entry.second * sizeof(TraceEvent);
        return bytes;
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::size_t> eventsByThread_;
    std::map<TraceDataBuffer*, std::uint32_t> buffers_;
};

}  // namespace

TEST(Lanes, AnIdleThreadsEventsGoOutWithinAboutASecondWhileOthersRecord) {
    Rig rig;
    std::atomic<bool> idleRecorded{false};
    std::atomic<bool> release{false};
    std::uint32_t idleThread = 0;
    std::thread idle([&] {
        idleThread = Quindral::platform::currentThreadId();
        bool first = true;
        for (int i = 0; i < 3; ++i) TraceManagerGuard guard(rig.manager, kIdle, first);
        idleRecorded = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!idleRecorded) std::this_thread::yield();
    const auto idledAt = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        bool first = true;
        while (!stop) {
            TraceManagerGuard guard(rig.manager, kWork, first);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const bool seen = eventually(
        [&] {
            rig.flusher.waitUntilIdle();
            return eventsByThread(rig.stream())[idleThread].size() == 6;
        },
        std::chrono::seconds(20));
    const auto waited = std::chrono::steady_clock::now() - idledAt;
    stop = true;
    busy.join();
    release = true;
    idle.join();
    rig.manager.close();
    EXPECT_TRUE(seen) << "the idle thread's events were handed over while it lived, without close";
    // Not a timing test: only a bound far beyond the promised second.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(Lanes, ExitingThreadsHandOverTheirLanesAndChurnNeitherLeaksNorLoses) {
    Rig rig;
    // A thread that exits inside a scope: its enter is recorded all the same.
    std::thread([&] {
        bool first = true;
        rig.manager.registerTrace(kWork, TraceEnter, first);
    }).join();
    rig.flusher.waitUntilIdle();
    const auto afterExit = eventsByThread(rig.stream());
    ASSERT_EQ(afterExit.size(), 1u) << "the exit handed the lane over without close";
    EXPECT_EQ(afterExit.begin()->second.size(), 1u);

    // Thousands of short-lived threads, a few at a time, as a thread pool's churn.
    ReturningFlusher counting;
    TraceManager churned(&counting);
    constexpr int kRounds = 250;
    constexpr int kThreadsPerRound = 8;
    constexpr int kScopes = 3;
    ASSERT_TRUE(finishesWithin([&] {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreadsPerRound; ++t) {
                threads.emplace_back([&] {
                    static bool first = true;
                    for (int i = 0; i < kScopes; ++i) TraceManagerGuard guard(churned, kWork, first);
                });
            }
            for (auto& thread : threads) thread.join();
        }
    }));
    EXPECT_EQ(counting.events(), static_cast<std::size_t>(kRounds) * kThreadsPerRound * kScopes * 2)
        << "every event of every exited thread, without close";
    EXPECT_LE(counting.distinctBuffers(), static_cast<std::size_t>(4 * kThreadsPerRound))
        << "lanes and buffers are reused, not made anew for each thread";
    churned.close();
    rig.manager.close();
}

// A thread_local object whose destructor records a scope: on Windows such
// destructors run after the thread's exit watch.
TraceManager* managerAtThreadEnd = nullptr;
struct ScopeAtThreadEnd {
    ~ScopeAtThreadEnd() {
        static bool first = true;
        TraceManagerGuard guard(*managerAtThreadEnd, kIdle, first);
    }
    void touch() {}
};

TEST(Lanes, ScopesRecordedByAThreadsLastExitWorkAreHandedOverAndItsLaneLetGo) {
    ReturningFlusher counting;
    TraceManager manager(&counting);
    managerAtThreadEnd = &manager;
    constexpr int kThreads = 300;
    ASSERT_TRUE(finishesWithin([&] {
        for (int t = 0; t < kThreads; ++t) {
            std::thread([&] {
                thread_local ScopeAtThreadEnd atEnd;
                atEnd.touch();
                static bool first = true;
                TraceManagerGuard guard(manager, kWork, first);
            }).join();
        }
    }));
    EXPECT_EQ(counting.events(), static_cast<std::size_t>(kThreads) * 4)
        << "every thread's events, its destructors' too, handed over without close";
    EXPECT_EQ(counting.threads(), static_cast<std::size_t>(kThreads));
    EXPECT_LE(counting.distinctBuffers(), 4u) << "the lanes were let go and taken up again, not kept";
    manager.close();
    managerAtThreadEnd = nullptr;
}

TEST(Lanes, AThousandThreadsWithAFewEventsHoldSmallBuffers) {
    ReturningFlusher counting;
    TraceManager manager(&counting);
    // A 32-bit process has no room for the stacks of a thousand threads.
    constexpr int kThreads = sizeof(void*) == 4 ? 200 : 1000;
    std::atomic<int> recorded{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    // Whatever happens, the threads end before the test does.
    struct JoinAll {
        std::atomic<bool>& release;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            release = true;
            for (auto& thread : threads) {
                if (thread.joinable()) thread.join();
            }
        }
    } joinAll{release, threads};
    ASSERT_TRUE(finishesWithin([&] {
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                static bool first = true;
                for (int i = 0; i < 2; ++i) TraceManagerGuard guard(manager, kWork, first);
                ++recorded;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        while (recorded < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager.close();  // collects every live lane
        release = true;
    }));
    EXPECT_EQ(counting.threads(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(counting.events(), static_cast<std::size_t>(kThreads) * 4);
    // Each live thread held one small buffer at most.
    EXPECT_LE(counting.bufferBytes(), static_cast<std::size_t>(kThreads) * kTraceBufferStartCapacity * sizeof(TraceEvent));
}

TEST(Lanes, CloseFromAnyThreadCollectsEveryLaneWhileOthersRecord) {
    Rig rig;
    constexpr int kRecorders = 4;
    std::vector<std::atomic<std::uint64_t>> recorded(kRecorders);
    std::vector<std::uint32_t> ids(kRecorders);
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> recorders;
    for (int t = 0; t < kRecorders; ++t) {
        recorders.emplace_back([&, t] {
            ids[t] = Quindral::platform::currentThreadId();
            bool first = true;
            ++started;
            // Paced, so that the test's storage keeps up and the cap on queued
            // buffers seldom drops.
            for (std::uint64_t i = 1; !stop; ++i) {
                rig.manager.registerTrace(kWork, TraceEnter, first);
                recorded[t].fetch_add(1, std::memory_order_release);
                if (i % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    while (started < kRecorders) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::uint64_t> beforeClose(kRecorders);
    std::thread closer([&] {
        for (int t = 0; t < kRecorders; ++t) beforeClose[t] = recorded[t].load(std::memory_order_acquire);
        rig.manager.close();
    });
    closer.join();
    // A thread's events written, plus those its loss markers tell of: on a
    // loaded machine the recorders can outrun the flush thread up to the cap
    // on queued buffers, which then drops, counted.
    const auto accounted = [](const std::vector<DecodedEvent>& events) {
        std::uint64_t count = 0;
        for (const DecodedEvent& event : events) count += event.type == 3 ? event.userTime : 1;
        return count;
    };
    // Everything recorded before close began is written (or told of) now.
    auto byThread = eventsByThread(rig.stream());
    stop = true;
    for (auto& thread : recorders) thread.join();
    for (int t = 0; t < kRecorders; ++t) {
        EXPECT_GE(accounted(byThread[ids[t]]), beforeClose[t]) << "recorder " << t;
    }
    rig.manager.close();
    byThread = eventsByThread(rig.stream());
    for (int t = 0; t < kRecorders; ++t) {
        EXPECT_EQ(accounted(byThread[ids[t]]), recorded[t].load()) << "recorder " << t;
    }
}

// Recorders that never pause, into a storage far slower than they are: the
// queue never empties, and close still returns once what was handed over
// before it is written.
TEST(Lanes, CloseReturnsWhileRecordersKeepTheFlushThreadBusy) {
    struct SlowStorage final : IFlushStorage {
        void write(const char*, int) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
        void flush() override {}
        void open() override {}
        void close() override {}
    } storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    TraceManager manager(&flusher);
    constexpr int kRecorders = 4;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> recorders;
    for (int t = 0; t < kRecorders; ++t) {
        recorders.emplace_back([&] {
            bool first = true;
            ++started;
            while (!stop) manager.registerTrace(kWork, TraceEnter, first);
        });
    }
    while (started < kRecorders) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool closed = finishesWithin([&] { manager.close(); }, std::chrono::seconds(60));
    stop = true;
    for (auto& thread : recorders) thread.join();
    ASSERT_TRUE(closed) << "close waited for a flush thread that recorders never let go idle";
    manager.close();
}

TEST(Lanes, EachManagerHasItsOwnLanes) {
    Rig a;
    Rig b;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            bool firstA = true;
            bool firstB = true;
            for (int i = 0; i < 1000; ++i) {
                TraceManagerGuard onA(a.manager, kWork, firstA);
                TraceManagerGuard onB(b.manager, kIdle, firstB);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    a.manager.close();
    b.manager.close();
    for (Rig* rig : {&a, &b}) {
        const DecodedStream stream = rig->stream();
        const auto names = stream.nameTable();
        const auto byThread = eventsByThread(stream);
        ASSERT_EQ(names.size(), 1u);
        std::size_t events = 0;
        for (const auto& entry : byThread) {
            for (const DecodedEvent& event : entry.second) EXPECT_EQ(names.at(event.nameId), rig == &a ? kWork : kIdle);
            events += entry.second.size();
        }
        EXPECT_EQ(events, 3u * 1000 * 2);
    }
}

TEST(Lanes, ANameIsAnnouncedBeforeEveryRecordThatUsesItWhicheverLane) {
    // Many threads race for one call site's flag; whoever wins, no buffer
    // record of another thread may reach the stream ahead of the name.
    for (int attempt = 0; attempt < 20; ++attempt) {
        Rig rig;
        static bool first;
        first = true;
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < 6) {
                }
                rig.manager.registerTrace(kWork, TraceEnter, first);
                // Hands this thread's lane over at once.
                rig.manager.close();
            });
        }
        for (auto& thread : threads) thread.join();
        rig.manager.close();
        const std::string bytes = rig.storage.bytes();
        ASSERT_EQ(bytes[0], 'n') << "the name's record opens the stream";
        EXPECT_EQ(rig.stream().names.size(), 1u) << "and is sent once";
    }
}

// Collectors copy what owners have published while the owners go on
// recording: with closes and idle sweeps racing owners that pause and resume
// at random, every event reaches the stream exactly once, in its thread's
// order. Each event's type is its thread's sequence number (types past the
// known ones are stored unchanged).
TEST(Lanes, CollectorsRacingOwnersNeitherLoseNorDuplicateAnEvent) {
    constexpr int kRecorders = 6;
    constexpr int kRounds = 4;
    constexpr std::int32_t kEvents = 60000;
    constexpr std::int32_t kFirstSequence = 1000;
    for (int round = 0; round < kRounds; ++round) {
        Rig rig;
        std::vector<std::uint32_t> ids(kRecorders);
        std::atomic<int> done{0};
        std::vector<std::thread> recorders;
        for (int t = 0; t < kRecorders; ++t) {
            recorders.emplace_back([&, t] {
                ids[t] = Quindral::platform::currentThreadId();
                bool first = true;
                unsigned seed = static_cast<unsigned>(t * 7919 + round);
                for (std::int32_t i = 0; i < kEvents; ++i) {
                    rig.manager.registerTrace(kWork, static_cast<TraceEventTypes>(kFirstSequence + i), first);
                    seed = seed * 1103515245u + 12345u;
                    // Now and then idle for a moment, so that collectors meet
                    // lanes at rest as well as lanes in use.
                    if ((seed >> 16) % 4096 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
                ++done;
            });
        }
        std::thread collector([&] {
            while (done < kRecorders) {
                rig.manager.close();
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(finishesWithin([&] {
            for (auto& thread : recorders) thread.join();
            collector.join();
        }, std::chrono::seconds(120)));
        rig.manager.close();
        auto byThread = eventsByThread(rig.stream());
        for (int t = 0; t < kRecorders; ++t) {
            const auto& events = byThread[ids[t]];
            ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents)) << "round " << round << " recorder " << t;
            for (std::int32_t i = 0; i < kEvents; ++i) {
                ASSERT_EQ(events[i].type, kFirstSequence + i) << "round " << round << " recorder " << t;
            }
        }
    }
}

// With QUINDRAL_WHEN_FULL=wait at the cap, a storage that records on the
// manager from inside its own write would wait for room that only its own
// write can make: those events are dropped instead, with their marker, and
// the program goes on.
TEST(Lanes, AStorageThatRecordsFromItsWriteNeverWaitsForItself) {
    class RecordingFromWrite final : public IFlushStorage {
    public:
        void write(const char* data, int size) override {
            bytes.append(data, static_cast<std::size_t>(size));
            if (manager == nullptr || recorded) return;
            recorded = true;
            bool first = true;
            for (int i = 0; i < 4 * static_cast<int>(kTraceBufferCapacity); ++i) {
                manager->registerTrace(kWork, TraceEnter, first);
            }
        }
        void flush() override {}
        void open() override {}
        void close() override {}
        TraceManager* manager = nullptr;
        bool recorded = false;
        std::string bytes;
    };
    RecordingFromWrite storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    TraceManager manager(&flusher);
    Quindral::ManagerLimits::set(manager, Quindral::BufferLimits{kTraceBufferCapacity * sizeof(TraceEvent),
                                                                Quindral::WhenFull::Wait});
    storage.manager = &manager;
    bool first = true;
    manager.registerTrace(kIdle, TraceEnter, first);
    ASSERT_TRUE(finishesWithin([&] { manager.close(); }, std::chrono::seconds(30)));
    manager.close();
    flusher.shutDown();
    const DecodedStream stream = decodeStream(storage.bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    std::uint64_t events = 0;
    std::uint64_t lost = 0;
    for (const auto& buffer : stream.buffers) {
        for (const DecodedEvent& event : buffer) {
            if (event.type == 3) {
                lost += event.userTime;
            } else {
                ++events;
            }
        }
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(events + lost, 1 + 4 * std::uint64_t{kTraceBufferCapacity});
}
