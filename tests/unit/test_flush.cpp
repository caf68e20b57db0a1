// The flusher and the flush thread: the stream's bytes, the idle rule, storage
// switches and stopping.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "NameRegistry.h"
#include "StreamDecoder.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"

using testing_support::finishesWithin;
using testing_support::RecordingStorage;

namespace {

// An owner that counts returned buffers, optionally holding the flush thread
// inside returnBuffer until released.
class CountingOwner final : public IBufferOwner {
public:
    // The flush thread calls this while a test may be calling count(), so both take the mutex.
    // Tests that read returned directly do so after waitUntilIdle().
    void returnBuffer(TraceDataBuffer* buffer) override {
        std::lock_guard<std::mutex> lock(mutex);
        returned.push_back(buffer);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return returned.size();
    }
    std::mutex mutex;
    // Kept in order of return, which the ordering tests compare with the order of hand-over.
    std::vector<TraceDataBuffer*> returned;
};

// A storage whose writes block until released, to hold the flush thread mid-write.
class GatedStorage final : public IFlushStorage {
public:
    // Signals entered before blocking, so a test that has waited for it knows the flush thread is
    // inside a write. One release must also let later writes through, as the tests set it once and
    // expect all their buffers back.
    void write(const char* data, int size) override {
        entered.set();
        release.wait(Quindral::INFINITE);
        inner.write(data, size);
    }
    void flush() override { inner.flush(); }
    void open() override { inner.open(); }
    void close() override { inner.close(); }
    Quindral::SignalEvent entered;
    Quindral::SignalEvent release;
    RecordingStorage inner;
};

TraceEvent eventNamed(const char* name, std::int32_t time) {
    TraceEvent event;
    event.time = time;
    event.threadId = 7;
    // An event carries the registry's id for the name, not the pointer, so decoded ids can be
    // matched with name records.
    event.name = Quindral::NameRegistry::instance().idFor(name);
    event.type = TraceEnter;
    return event;
}

// Builds the stream's 32-bit fields, lowest byte first, whatever the host's byte order: le32(5)
// gives 05 00 00 00.
std::string le32(std::uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// The flush thread object outlives the flusher, whose destructor stops it.
struct FlushFixture : ::testing::Test {
    // The storage and the owner are declared first, so they too outlive the flusher that calls
    // into them.
    RecordingStorage storage;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher{&storage, flushThread};
};

}  // namespace

TEST_F(FlushFixture, EmptyBufferIsFiveBytes) {
    flusher.start();
    TraceDataBuffer buffer;
    flusher.flush(&owner, &buffer);
    flusher.waitUntilIdle();
    // The letter b and a 32-bit size of 0. The length 5 is passed because the string constructor
    // would otherwise stop at the first zero byte.
    EXPECT_EQ(storage.bytes(), std::string("b\0\0\0\0", 5));
    EXPECT_EQ(owner.count(), 1u);
}

// Checks the stream byte by byte: a name record is n, id, text length with terminator, then text;
// the buffer record is b, size in bytes, then the raw events. Names must come before the buffer
// whose events use them.
TEST_F(FlushFixture, NameRecordsThenOneBufferRecord) {
    static const char kFour[] = "four";
    static const char kEmpty[] = "";
    flusher.start();
    TraceDataBuffer buffer;
    buffer.addName(kFour);
    buffer.addName(nullptr);  // writes nothing
    buffer.addName(kEmpty);
    buffer.addName(kFour);  // listed twice, written twice
    // Fills the buffer to capacity, so that the size field and the event bytes are tested at their
    // largest.
    for (std::uint32_t i = 0; i < kTraceBufferCapacity; ++i) buffer.addEvent(eventNamed(kFour, static_cast<std::int32_t>(i)));
    flusher.flush(&owner, &buffer);
    flusher.waitUntilIdle();

    const auto idFour = le32(Quindral::NameRegistry::instance().idFor(kFour));
    const auto idEmpty = le32(Quindral::NameRegistry::instance().idFor(kEmpty));
    // 1 + 4 + 4 + 5 = 14 bytes for "four"; an empty name still carries its terminator, giving 1 +
    // 4 + 4 + 1 = 10.
    const std::string fourRecord = "n" + idFour + le32(5) + std::string("four\0", 5);
    const std::string emptyRecord = "n" + idEmpty + le32(1) + std::string(1, '\0');
    ASSERT_EQ(fourRecord.size(), 14u);
    ASSERT_EQ(emptyRecord.size(), 10u);
    const std::string bytes = storage.bytes();
    // 327680 is 0x00050000, so its bytes in stream order are 00 00 05 00. The whole header is 14 +
    // 10 + 14 + 5 = 43 bytes.
    const std::string header = fourRecord + emptyRecord + fourRecord + "b" + std::string("\x00\x00\x05\x00", 4);
    ASSERT_EQ(bytes.size(), header.size() + 327680);
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    // The buffer has been emptied by now, but emptying it leaves the event memory as it was, so it
    // can still be compared.
    EXPECT_EQ(std::memcmp(bytes.data() + header.size(), buffer.getData(), 327680), 0);
    EXPECT_EQ(storage.flushedSize(), bytes.size()) << "flushed after the hand-over's records";
    // The flusher empties names and events before the wait returns, which is what lets a buffer be
    // filled again.
    EXPECT_TRUE(buffer.getNames().empty());
    EXPECT_EQ(buffer.getCount(), 0u);
}

TEST_F(FlushFixture, ReusedBufferCarriesOnlyNewNames) {
    static const char kFirst[] = "first";
    static const char kSecond[] = "second";
    flusher.start();
    TraceDataBuffer buffer;
    buffer.addName(kFirst);
    flusher.flush(&owner, &buffer);
    // The buffer belongs to the flusher until it is returned, so the test waits before adding to
    // it again.
    flusher.waitUntilIdle();
    buffer.addName(kSecond);
    flusher.flush(&owner, &buffer);
    flusher.waitUntilIdle();
    const auto stream = testing_support::decodeStream(storage.bytes());
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_EQ(stream.names.size(), 2u);
    EXPECT_EQ(stream.names[0].text, "first");
    EXPECT_EQ(stream.names[1].text, "second");
    EXPECT_EQ(stream.buffers.size(), 2u);
}

// With no thread running nothing drains the queue, so a wait for it to empty would hang; it has to
// return at once and leave the three buffers queued for start().
TEST_F(FlushFixture, BeforeStartWaitReturnsAndBuffersWaitInOrder) {
    TraceDataBuffer buffers[3];
    for (int i = 0; i < 3; ++i) {
        buffers[i].addEvent(eventNamed("ordered", i));
        flusher.flush(&owner, &buffers[i]);
    }
    EXPECT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    EXPECT_TRUE(storage.bytes().empty());
    EXPECT_EQ(storage.opens(), 0) << "the storage is opened by start";
    flusher.start();
    flusher.waitUntilIdle();
    const auto stream = testing_support::decodeStream(storage.bytes());
    ASSERT_EQ(stream.buffers.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stream.buffers[i][0].time, i);
    // Buffers are returned in the order they were handed over, just as they are written.
    EXPECT_EQ(owner.returned, (std::vector<TraceDataBuffer*>{&buffers[0], &buffers[1], &buffers[2]}));
}

// A storage that also takes pieces, as the library's own do, counting calls.
class PieceStorage final : public IFlushStorage, public IStreamPieceWriter {
public:
    void write(const char* data, int size) override {
        ++writes;
        inner.write(data, size);
    }
    // Joins the pieces in order in the inner storage, so its bytes can be compared with those of a
    // storage that takes plain writes.
    void writePieces(const StreamPiece* pieces, std::size_t count) override {
        ++pieceCalls;
        for (std::size_t i = 0; i < count; ++i) inner.write(pieces[i].data, static_cast<int>(pieces[i].size));
    }
    void flush() override { inner.flush(); }
    void open() override { inner.open(); }
    void close() override { inner.close(); }
    // Counted on the flush thread and read by the test, hence atomic.
    std::atomic<int> writes{0};
    std::atomic<int> pieceCalls{0};
    RecordingStorage inner;
};

// Sends the same 20 buffers through a plain storage and through one that takes pieces, and expects
// identical streams. The call counts are then checked for the second.
TEST(Flusher, HandOversQueuedTogetherGoOutInOneCallAndOneFlush) {
    constexpr int kBuffers = 20;  // more than one write takes
    const char* const names[] = {"alpha", "beta"};
    RecordingStorage plain;
    PieceStorage pieces;
    std::string written[2];
    int storageIndex = 0;
    // The casts give both pointers one type for the list. They also mean the flusher receives a
    // plain IFlushStorage pointer and must find the piece interface for itself.
    for (IFlushStorage* storage : {static_cast<IFlushStorage*>(&plain), static_cast<IFlushStorage*>(&pieces)}) {
        CountingOwner owner;
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(storage, flushThread);
        // Sized once and never grown, so the addresses handed to the flusher stay valid.
        std::vector<TraceDataBuffer> buffers(kBuffers);
        for (int i = 0; i < kBuffers; ++i) {
            buffers[i].addEvent(eventNamed(names[i % 2], i));
            buffers[i].addName(names[i % 2]);
            flusher.flush(&owner, &buffers[i]);  // queued: not started yet
        }
        // Starting after all 20 are queued makes the grouping predictable: the thread finds them
        // together and takes 16, then 4.
        flusher.start();
        flusher.waitUntilIdle();
        written[storageIndex++] = storage == &plain ? plain.bytes() : pieces.inner.bytes();
        EXPECT_EQ(owner.count(), static_cast<std::size_t>(kBuffers));
    }
    EXPECT_EQ(written[0], written[1]) << "the same stream either way";
    const auto stream = testing_support::decodeStream(written[1]);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_EQ(stream.buffers.size(), static_cast<std::size_t>(kBuffers));
    for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(stream.buffers[i][0].time, i);
    EXPECT_EQ(pieces.writes, 0) << "a storage that takes pieces gets them in one call";
    EXPECT_EQ(pieces.pieceCalls, 2) << "sixteen hand-overs per call";
    EXPECT_EQ(pieces.inner.flushes(), 2) << "and one flush per call";
}

// Holds the flush thread inside a write and checks that a waiter on another thread stays blocked
// until both buffers have been written and returned.
TEST(Flusher, WaitUntilIdleWaitsForTheLastBufferHandedOver) {
    GatedStorage storage;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    flusher.start();
    TraceDataBuffer first;
    TraceDataBuffer second;
    flusher.flush(&owner, &first);
    flusher.flush(&owner, &second);
    // The limit turns a flush thread that never writes into a failure instead of a hang.
    ASSERT_TRUE(storage.entered.wait(20000));
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        flusher.waitUntilIdle();
        idle = true;
    });
    // Gives the waiter time to return too early; if the wait did not cover a write in progress,
    // idle would be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(idle) << "a write is still in progress";
    storage.release.set();
    waiter.join();
    EXPECT_TRUE(idle);
    EXPECT_EQ(owner.count(), 2u) << "both buffers were back when the wait returned";
    // Two empty buffers of five bytes each.
    EXPECT_EQ(storage.inner.bytes().size(), 10u);
    // Hand-overs queued together are written together, with one flush.
    EXPECT_GE(storage.inner.flushes(), 1);
    // One flush if the thread found both buffers queued, two if it had taken the first before the
    // second arrived.
    EXPECT_LE(storage.inner.flushes(), 2);
}

// One thread hands over 300 buffers while another keeps swapping two storages. A swap may fall
// between two hand-overs but not inside one, and a storage must see no write once it is closed.
TEST(Flusher, StorageSwitchNeverSplitsAHandOverNorWritesAClosedStorage) {
    RecordingStorage first;
    RecordingStorage second;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&first, flushThread);
    flusher.start();
    static const char kName[] = "switch";
    constexpr int kRounds = 300;
    std::vector<TraceDataBuffer> buffers(kRounds);
    std::thread producer([&] {
        for (auto& buffer : buffers) {
            buffer.addName(kName);
            buffer.addEvent(eventNamed(kName, 1));
            flusher.flush(&owner, &buffer);
        }
    });
    for (int i = 0; i < 50; ++i) flusher.setFlushStorage(i % 2 == 0 ? &second : &first);
    // The producer is joined first, so the wait that follows covers its last hand-over.
    producer.join();
    flusher.waitUntilIdle();
    EXPECT_EQ(first.writesWhileClosed() + second.writesWhileClosed(), 0);
    std::size_t records = 0;
    for (RecordingStorage* storage : {&first, &second}) {
        const auto stream = testing_support::decodeStream(storage->bytes());
        EXPECT_TRUE(stream.error.empty()) << stream.error;
        // Each hand-over carries one name and one buffer, so unequal counts would mean a swap had
        // separated them.
        EXPECT_EQ(stream.names.size(), stream.buffers.size()) << "each hand-over whole in one storage";
        records += stream.buffers.size();
    }
    EXPECT_EQ(records, static_cast<std::size_t>(kRounds));
}

// Follows the open and close calls through a series of swaps. An opened storage is closed when it
// is replaced, and the new one is opened at once, even before start().
TEST(Flusher, SetFlushStorageClosesOldOpensNewEvenUnstarted) {
    RecordingStorage first;
    RecordingStorage second;
    RecordingStorage third;
    TraceFlushProcessor flushThread;
    {
        TraceBufferFlusher flusher(&first, flushThread);
        flusher.setFlushStorage(&second);
        EXPECT_TRUE(first.log().empty()) << "never opened, so not closed";
        EXPECT_EQ(second.log(), std::vector<std::string>{"open"});
        // Installing the storage already in place is treated like any other swap: it is closed and
        // then opened again.
        flusher.setFlushStorage(&second);
        EXPECT_EQ(second.log(), (std::vector<std::string>{"open", "close", "open"}));
        flusher.start();
        flusher.start();  // a second start opens nothing and starts no thread
        EXPECT_EQ(second.opens(), 2) << "start leaves a storage that is open as it is";
        flusher.setFlushStorage(&third);
        EXPECT_EQ(second.log(), (std::vector<std::string>{"open", "close", "open", "close"}));
        flusher.setFlushStorage(&first);
        // Null detaches: the current storage is closed and none takes its place.
        flusher.setFlushStorage(nullptr);
        EXPECT_EQ(first.log(), (std::vector<std::string>{"open", "close"}));
        EXPECT_EQ(third.log(), (std::vector<std::string>{"open", "close"}));
    }
}

TEST(Flusher, StartOpensTheFirstStorageOnce) {
    RecordingStorage storage;
    TraceFlushProcessor flushThread;
    {
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();
        flusher.start();
        EXPECT_EQ(storage.log(), std::vector<std::string>{"open"});
    }
    // Closing is left to whoever owns the storage, so code that needs the file finished must call
    // close() itself or destroy the storage.
    EXPECT_TRUE(storage.isOpen()) << "destroying the flusher leaves the storage open";
}

// With no storage the records are dropped, but the buffer is still emptied and returned; otherwise
// a producer waiting for it would run out of buffers.
TEST(Flusher, WithoutAStorageHandOversStillComplete) {
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(nullptr, flushThread);
    flusher.start();
    TraceDataBuffer buffer;
    buffer.addName("dropped");
    flusher.flush(&owner, &buffer);
    EXPECT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    EXPECT_EQ(owner.count(), 1u);
    EXPECT_TRUE(buffer.getNames().empty());
}

TEST(Flusher, CommandProcessorGoesToTheCurrentStorage) {
    RecordingStorage storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    testing_support::RecordingFlusher other;
    // The manager works on a flusher of its own, so the pointer can reach the storage only through
    // the call below.
    TraceManager manager(&other);
    flusher.setCommandProcessor(&manager);
    EXPECT_EQ(storage.processor(), &manager);
}

// There is no thread to wait for, so stop() must not block on one.
TEST(FlushThread, StopWithoutStartReturnsAtOnce) {
    TraceFlushProcessor flushThread;
    EXPECT_TRUE(finishesWithin([&] { flushThread.stop(); }));
}

// Even rounds give the thread a millisecond to go idle; odd rounds stop it right after start, when
// it may not have begun waiting. A stop lost in either state would run into the time limit.
TEST(FlushThread, StopEndsAnIdleOrJustStartedThread) {
    for (int round = 0; round < 50; ++round) {
        RecordingStorage storage;
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();
        if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(finishesWithin([&] { flushThread.stop(); }));
        // A wait of zero succeeds only if the thread has ended already, so stop() must not return
        // before that.
        EXPECT_TRUE(flushThread.wait(0));
        EXPECT_EQ(storage.writes(), 0);
    }
}

// The stop request arrives while the first buffer is being written and four more are queued; all
// five must still come back.
TEST(FlushThread, StopDuringADrainWritesWhatIsQueuedFirst) {
    GatedStorage storage;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    flusher.start();
    std::vector<TraceDataBuffer> buffers(5);
    flusher.flush(&owner, &buffers[0]);
    ASSERT_TRUE(storage.entered.wait(20000));  // the thread is draining
    for (std::size_t i = 1; i < buffers.size(); ++i) flusher.flush(&owner, &buffers[i]);
    // stop() blocks until the thread ends, and the thread is held until release is set below, so
    // calling it on this thread would deadlock.
    std::thread stopper([&] { flushThread.stop(); });
    // Leaves time for the stop to be requested before the write is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    storage.release.set();
    stopper.join();
    EXPECT_EQ(owner.count(), buffers.size()) << "the drain finishes before the stop takes effect";
}

TEST(FlushThread, KeepsTheOrderOfEnqueueAcrossProducers) {
    RecordingStorage storage;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    flusher.start();
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 200;
    std::vector<TraceDataBuffer> buffers(kProducers * kPerProducer);
    std::vector<std::thread> producers;
    std::mutex orderMutex;
    std::vector<TraceDataBuffer*> enqueued;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                TraceDataBuffer* buffer = &buffers[p * kPerProducer + i];
                // The lock covers both the note and the hand-over. Without it two producers could
                // be noted in one order and queued in the other, and the comparison would fail for
                // no reason.
                std::lock_guard<std::mutex> lock(orderMutex);  // the order of enqueue, observed
                enqueued.push_back(buffer);
                flusher.flush(&owner, buffer);
            }
        });
    }
    for (auto& producer : producers) producer.join();
    flusher.waitUntilIdle();
    EXPECT_EQ(owner.returned, enqueued);
}

namespace {

// What throws on the writing thread, and where.
enum class Fault { FirstWrite, WriteInsideARecord, Flush, ReturnBuffer };

// A storage that throws once, at the chosen call, and counts what reaches it.
class ThrowingStorage final : public IFlushStorage {
public:
    explicit ThrowingStorage(Fault fault) : fault_(fault) {}
    void write(const char* data, int size) override {
        // Counted before the throw, so the failing write is included in the total.
        ++writes;
        if ((fault_ == Fault::FirstWrite && writes == 1) || (fault_ == Fault::WriteInsideARecord && writes == 2)) {
            throw std::runtime_error("storage refused");
        }
        inner.write(data, size);
    }
    void flush() override {
        // This fails on each call, not just one, so the total of four writes in the test depends
        // on the flusher leaving the storage alone after the first failure.
        if (fault_ == Fault::Flush) throw std::runtime_error("storage refused");
        inner.flush();
    }
    void open() override { inner.open(); }
    void close() override { inner.close(); }
    std::atomic<int> writes{0};
    RecordingStorage inner;

private:
    Fault fault_;
};

// An owner whose first return fails as a pool that cannot grow does.
class RefusingOwner final : public IBufferOwner {
public:
    void returnBuffer(TraceDataBuffer* buffer) override {
        // Only the first call throws, and it does so before the buffer is noted, so that buffer is
        // missing from the owner's list.
        if (refusals.fetch_add(1) == 0) throw std::bad_alloc();
        counting.returnBuffer(buffer);
    }
    std::atomic<int> refusals{0};
    CountingOwner counting;
};

}  // namespace

// Each case makes ten hand-overs through a storage or an owner that throws, then installs a fresh
// storage. The flush thread must survive the exception, keep completing hand-overs, and write
// normally again.
TEST(FlushFaults, AThrowingStorageOrOwnerNeverEndsTheFlushThread) {
    struct Case {
        const char* name;
        Fault fault;
        int writesReached;       // writes the storage sees in all, the throwing one included
        std::size_t records;     // buffer records that reach it whole
    };
    // A storage of the program's own gets four writes per hand-over here: a
    // name record's head and text, a buffer record's head and events.
    const Case cases[] = {
        {"first write", Fault::FirstWrite, 1, 0},
        {"write inside a name record", Fault::WriteInsideARecord, 2, 0},
        {"flush", Fault::Flush, 4, 1},
        {"buffer return", Fault::ReturnBuffer, 40, 10},
    };
    static const char kName[] = "faulty";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingStorage storage(c.fault);
        RefusingOwner refusingOwner;
        CountingOwner countingOwner;
        IBufferOwner* owner = c.fault == Fault::ReturnBuffer ? static_cast<IBufferOwner*>(&refusingOwner)
                                                             : &countingOwner;
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();
        // Two buffers handed over again and again: each must come back before
        // its next hand-over.
        TraceDataBuffer buffers[2];
        for (int round = 0; round < 10; ++round) {
            // Rounds 0 and 2 share a buffer, so the flusher must have emptied and let go of it
            // even when its write or its return threw.
            TraceDataBuffer& buffer = buffers[round % 2];
            buffer.addName(kName);
            buffer.addEvent(eventNamed(kName, round));
            flusher.flush(owner, &buffer);
            // A hand-over that threw must still count as finished, or this wait would never end.
            ASSERT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); })) << "round " << round;
        }
        const std::size_t returned =
            c.fault == Fault::ReturnBuffer ? refusingOwner.counting.count() : countingOwner.count();
        EXPECT_EQ(returned, c.fault == Fault::ReturnBuffer ? 9u : 10u) << "every buffer back but the refused one";
        EXPECT_EQ(storage.writes.load(), c.writesReached) << "nothing more reaches a storage that threw";
        // The error is not checked here, because a write that fails inside a record leaves the
        // stream cut short; only whole buffer records are counted.
        const auto stream = testing_support::decodeStream(storage.inner.bytes());
        EXPECT_EQ(stream.buffers.size(), c.records);

        // The thread still serves a storage installed afterwards, whole.
        RecordingStorage next;
        // A newly installed storage starts without the old one's failure, so its hand-over must
        // arrive complete.
        flusher.setFlushStorage(&next);
        TraceDataBuffer last;
        last.addName(kName);
        flusher.flush(&countingOwner, &last);
        ASSERT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
        const auto after = testing_support::decodeStream(next.bytes());
        EXPECT_TRUE(after.error.empty()) << after.error;
        EXPECT_EQ(after.names.size(), 1u);
        EXPECT_EQ(after.buffers.size(), 1u);
        EXPECT_TRUE(last.getNames().empty());
    }
}

// Hands one buffer over three times: the first write throws, the second hand-over is dropped
// unwritten, and the third is written after the storage is installed again.
TEST(FlushFaults, ReinstallingAStorageThatThrewLetsItDeliverAgain) {
    ThrowingStorage storage(Fault::FirstWrite);
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    flusher.start();
    TraceDataBuffer buffer;
    flusher.flush(&owner, &buffer);
    ASSERT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    flusher.flush(&owner, &buffer);
    ASSERT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    EXPECT_EQ(storage.writes.load(), 1) << "dropped while it counts as failed";
    // Installing the same pointer clears its failed state. The storage's own fault does not recur,
    // since it strikes on write number 1 alone.
    flusher.setFlushStorage(&storage);
    flusher.flush(&owner, &buffer);
    ASSERT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    // Only the third hand-over's bytes arrive, while the owner below gets the buffer back all
    // three times.
    EXPECT_EQ(storage.inner.bytes(), std::string("b\0\0\0\0", 5));
    EXPECT_EQ(owner.count(), 3u);
}

TEST(FlushShutDown, HandOversRacingTheShutDownAllComeBack) {
    // Producers hand their buffers over again each time they come back, while
    // the flusher shuts down: whether a hand-over is written, left queued and
    // given back, or refused as late, its buffer comes back.
    constexpr int kProducers = 4;
    constexpr int kBuffersEach = 2;
    constexpr int kBuffers = kProducers * kBuffersEach;
    struct HomeOwner final : IBufferOwner {
        explicit HomeOwner(std::vector<TraceDataBuffer>& all) : buffers(all) {}
        // The buffers lie in one vector that is never resized, so the pointer's distance from
        // data() is the index of its flag.
        void returnBuffer(TraceDataBuffer* buffer) override { home[buffer - buffers.data()].store(true); }
        std::vector<TraceDataBuffer>& buffers;
        // True means the buffer is with its producer, false that it has been handed over. The
        // flags are set before the producers start in each round.
        std::atomic<bool> home[kBuffers];
    };
    std::vector<TraceDataBuffer> buffers(kBuffers);
    for (int round = 0; round < 50; ++round) {
        RecordingStorage storage;
        HomeOwner owner(buffers);
        for (auto& flag : owner.home) flag.store(true);
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                ++ready;
                while (!stop.load()) {
                    for (int b = p * kBuffersEach; b < (p + 1) * kBuffersEach; ++b) {
                        // The exchange claims the buffer and clears the flag before the hand-over.
                        // Clearing it afterwards could wipe out a return that had already happened
                        // and lose the buffer.
                        if (owner.home[b].exchange(false)) flusher.flush(&owner, &buffers[b]);
                    }
                }
            });
        }
        while (ready.load() < kProducers) std::this_thread::yield();
        // The delay runs from 100 to 280 microseconds over ten rounds, so the shutdown meets the
        // producers at different points.
        std::this_thread::sleep_for(std::chrono::microseconds(100 + 20 * (round % 10)));
        // Producers are still running here and go on until stop is set, so some hand-overs can
        // arrive after the shutdown.
        flusher.shutDown();
        stop.store(true);
        for (auto& producer : producers) producer.join();
        // Checked straight after the joins and without a wait, so by then each buffer must already
        // be back, late ones included.
        for (int b = 0; b < kBuffers; ++b) ASSERT_TRUE(owner.home[b].load()) << "round " << round << " buffer " << b;
        EXPECT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
        const auto stream = testing_support::decodeStream(storage.bytes());
        // The shutdown may drop whole hand-overs but must not leave a record cut off in the
        // storage.
        EXPECT_TRUE(stream.error.empty()) << stream.error;
    }
}

// Shuts down a flusher that never ran. start() and setFlushStorage() must then have no effect,
// while flush() still empties the buffer and gives it back.
TEST(FlushShutDown, AfterShutDownNothingStartsAndNothingIsWritten) {
    RecordingStorage storage;
    RecordingStorage other;
    CountingOwner owner;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    flusher.shutDown();
    flusher.start();
    flusher.setFlushStorage(&other);
    TraceDataBuffer buffer;
    buffer.addName("late");
    flusher.flush(&owner, &buffer);
    EXPECT_TRUE(finishesWithin([&] { flusher.waitUntilIdle(); }));
    EXPECT_EQ(owner.count(), 1u) << "given back unwritten";
    EXPECT_TRUE(buffer.getNames().empty());
    EXPECT_TRUE(storage.log().empty()) << "neither opened nor closed";
    EXPECT_TRUE(other.log().empty());
    // No thread was started, so there is none to wait for and a wait of zero succeeds.
    EXPECT_TRUE(flushThread.wait(0)) << "no thread";
}
