// Recording from a signal handler: a SIGALRM handler that records a scope
// every 50 us, interrupting its own thread wherever it is, also inside the
// library's recording path. Every event of the thread itself must arrive, in
// order, in a well-formed stream; the handler's own scopes arrive whole or not
// at all; nothing deadlocks.
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "BufferLimits.h"
#include "Fakes.h"
#include "StreamDecoder.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

// Under ThreadSanitizer: a handler's event that fills its thread's buffer, or
// finds it aged, hands it over, and may allocate a buffer (or room for names)
// when none has come back from the flush thread yet, as the README says. That
// known limit aside, every call a handler's event makes is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "signal:TraceManager::handOverFromOwner\n"
           "signal:TraceManager::handOverIdleLanes\n";
}

namespace {

const char kHandlerScope[] = "handler";
const char kOuter[] = "outer";
const char kInner[] = "inner";

TraceManager* handlerManager = nullptr;
bool handlerFirst = true;
std::atomic<long> handlerRuns{0};

void recordFromHandler(int) {
    TraceManagerGuard guard(*handlerManager, kHandlerScope, handlerFirst);
    handlerRuns.fetch_add(1, std::memory_order_relaxed);
}

// Runs in a child process of its own; the exit code says what went wrong.
// Paced, the thread records below the flush thread's rate; unpaced, with
// waiting at a cap of two full buffers, it waits for room over and over while
// the signals come.
enum class Pace { BelowTheFlushThread, FlatOutWaitingAtTheCap };
int recordUnderSignals(Pace pace) {
    // A hang ends the child with its own code rather than blocking the run.
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::fprintf(stderr, "deadlocked\n");
        _exit(3);
    }).detach();

    testing_support::RecordingStorage storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher(&storage, flushThread);
    TraceManager manager(&flusher);
    if (pace == Pace::FlatOutWaitingAtTheCap) {
        Quindral::ManagerLimits::set(manager, Quindral::BufferLimits{2 * kTraceBufferCapacity * sizeof(TraceEvent),
                                                                    Quindral::WhenFull::Wait});
    }
    handlerManager = &manager;
    // The thread's lane and the handler's call site exist before the first
    // signal: a handler's first event on a thread, and a call site's first
    // event, allocate.
    recordFromHandler(0);
    const long primed = 1;

    struct sigaction action {};
    action.sa_handler = &recordFromHandler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval every50us{{0, 50}, {0, 50}};
    setitimer(ITIMER_REAL, &every50us, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);

    static bool outerFirst = true;
    static bool innerFirst = true;
    long pairs = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end || handlerRuns.load() < 100) {
        for (int i = 0; i < 100; ++i, ++pairs) {
            TraceManagerGuard outer(manager, kOuter, outerFirst);
            TraceManagerGuard inner(manager, kInner, innerFirst);
        }
        // Paced well below the flush thread's rate: every event is to arrive,
        // and unpaced this loop outruns the flush thread until the cap on
        // queued buffers drops events (a loss marker, as designed). A busy
        // wait: a sleep this short, interrupted every 50 us, never ends.
        if (pace == Pace::FlatOutWaitingAtTheCap) continue;
        const auto paced = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < paced) {
        }
    }
    pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    manager.close();

    const auto stream = testing_support::decodeStream(storage.bytes());
    if (!stream.error.empty()) {
        std::fprintf(stderr, "bad stream: %s\n", stream.error.c_str());
        return 4;
    }
    const auto names = stream.nameTable();
    long handlerEvents = 0;
    long position = 0;  // in the thread's own sequence: enter outer, enter inner, exit inner, exit outer
    const char* const expectedNames[] = {kOuter, kInner, kInner, kOuter};
    const int expectedTypes[] = {TraceEnter, TraceEnter, TraceExit, TraceExit};
    bool handlerOpen = false;
    for (const auto& event : stream.allEvents()) {
        const auto name = names.find(event.nameId);
        if (name == names.end()) {
            std::fprintf(stderr, "unresolved name id %u (event type %d)\n", event.nameId, static_cast<int>(event.type));
            return 5;
        }
        if (name->second == kHandlerScope) {
            // A handler's enter is followed at once by its exit.
            if (handlerOpen != (event.type == TraceExit)) {
                std::fprintf(stderr, "a handler scope split at event %ld\n", position);
                return 6;
            }
            handlerOpen = event.type == TraceEnter;
            ++handlerEvents;
            continue;
        }
        if (handlerOpen || name->second != expectedNames[position % 4] || event.type != expectedTypes[position % 4]) {
            std::fprintf(stderr, "the thread's own events out of order at %ld\n", position);
            return 7;
        }
        ++position;
    }
    if (position != pairs * 4) {
        std::fprintf(stderr, "%ld of the thread's %ld events arrived\n", position, pairs * 4);
        return 8;
    }
    if (handlerEvents > 2 * handlerRuns.load() || handlerEvents <= 2 * primed) {
        std::fprintf(stderr, "%ld handler events of %ld runs\n", handlerEvents, handlerRuns.load());
        return 9;
    }
    return 0;
}

}  // namespace

TEST(SignalHandler, RecordingFromAHandlerThatInterruptsItsOwnThreadIsSafe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(recordUnderSignals(Pace::BelowTheFlushThread)), ::testing::ExitedWithCode(0), "");
}

// A wait for room polls with short sleeps: one resumed after each signal for
// what the system says is left (its timer slack included) never ended here.
TEST(SignalHandler, AThreadWaitingForRoomUnderFrequentSignalsGoesOnOnceThereIsRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(recordUnderSignals(Pace::FlatOutWaitingAtTheCap)), ::testing::ExitedWithCode(0), "");
}
