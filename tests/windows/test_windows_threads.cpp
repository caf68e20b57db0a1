// Threads that the program ends with TerminateThread while they record: the
// ended thread may hold its lane, a lock of the manager or of the flusher, or
// be between counting a hand-over and queueing it; the other threads record on
// and close returns.
//
// The recording loop reads the counter and the CPU times through the test
// seams, so the ended thread is never stopped inside a call into the system
// (Wine itself does not survive threads ended in the middle of some of those);
// what it may hold is then the library's own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "StreamDecoder.h"
#include "TestSeams.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

#include "WindowsSupport.h"

using testing_support::decodeStream;
using testing_support::finishesWithin;
using testing_support::RecordingStorage;

namespace {

const char kUntilEnded[] = "until ended";
const char kAfterwards[] = "afterwards";

std::atomic<std::int64_t> fakeCounter{0};
std::int64_t readFakeCounter() { return fakeCounter.fetch_add(100, std::memory_order_relaxed); }
Quindral::platform::ThreadTimes noThreadTimes() { return {}; }

struct Recording {
    TraceManager* manager;
    std::atomic<bool> started{false};
};

DWORD WINAPI recordUntilEnded(void* argument) {
    auto& recording = *static_cast<Recording*>(argument);
    static bool first = true;
    for (;;) {
        TraceManagerGuard guard(*recording.manager, kUntilEnded, first);
        recording.started.store(true, std::memory_order_relaxed);
    }
}

DWORD WINAPI recordAfterwards(void* manager) {
    static bool first = true;
    for (int i = 0; i < 1000; ++i) TraceManagerGuard guard(*static_cast<TraceManager*>(manager), kAfterwards, first);
    return 0;
}

class TerminatedThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quindral::seams::counterNow = &readFakeCounter;
        Quindral::seams::threadTimes = &noThreadTimes;
    }
    void TearDown() override {
        Quindral::seams::counterNow = nullptr;
        Quindral::seams::threadTimes = nullptr;
    }
};

}  // namespace

TEST_F(TerminatedThreadTest, ThreadsEndedWhileRecordingLeaveTheOthersTracing) {
    // Wine's TerminateThread itself hangs or crashes a process now and then
    // (a loop of counter and thread-time reads, with no library in it, did in
    // 3 of 6 runs), so the suite runs this only when asked.
    const char* wanted = std::getenv("QUINDRAL_TEST_TERMINATE_THREAD");
    if (wanted == nullptr || std::string(wanted) != "1")
        GTEST_SKIP() << "set QUINDRAL_TEST_TERMINATE_THREAD=1 to run it (Wine's TerminateThread hangs now and then)";
    // Ended threads leave their lanes taken, and a lane held for ever: the
    // manager, its flusher and storage are never destroyed (a lane and a
    // buffer per round stay).
    auto& storage = *new RecordingStorage();
    auto& flushThread = *new TraceFlushProcessor();
    auto& flusher = *new TraceBufferFlusher(&storage, flushThread);
    auto& manager = *new TraceManager(&flusher);
    constexpr int kRounds = 200;
    bool closed = false;
    const bool finished = finishesWithin(
        [&] {
            for (int round = 0; round < kRounds; ++round) {
                Recording recording{&manager};
                HANDLE thread = CreateThread(nullptr, 0, &recordUntilEnded, &recording, 0, nullptr);
                ASSERT_NE(thread, nullptr);
                while (!recording.started.load()) Sleep(0);
                Sleep(11 + round % 7);
                TerminateThread(thread, 1);
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }
            // Threads made now record, and close is reached.
            for (int t = 0; t < 2; ++t) {
                HANDLE thread = CreateThread(nullptr, 0, &recordAfterwards, &manager, 0, nullptr);
                ASSERT_NE(thread, nullptr);
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }

            manager.close();
            closed = true;
        },
        std::chrono::seconds(120));
    if (!finished) {
        // The manager and the flusher are still in use on the hung thread.
        ADD_FAILURE() << "hung";
        std::fflush(nullptr);
        TerminateProcess(GetCurrentProcess(), 1);
    }
    ASSERT_TRUE(closed);
    const auto stream = decodeStream(storage.bytes());
    EXPECT_EQ(stream.error, "") << "whole records only";
    const auto names = stream.nameTable();
    std::size_t afterwards = 0;
    std::set<std::uint32_t> threads;
    for (const auto& event : stream.allEvents()) {
        const auto name = names.find(event.nameId);
        ASSERT_NE(name, names.end());
        if (name->second == kAfterwards) {
            ++afterwards;
            threads.insert(event.threadId);
        }
    }
    EXPECT_EQ(afterwards, 4000u) << "every event of the threads made afterwards";
    EXPECT_EQ(threads.size(), 2u);
}
