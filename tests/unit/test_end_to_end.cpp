// Recording through to a trace file, and the scope guard and finalizer.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Fakes.h"
#include "FileStorage.h"
#include "NameRegistry.h"
#include "StreamDecoder.h"
#include "TestSupport.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

using testing_support::decodeStream;
using testing_support::DecodedEvent;
using testing_support::readWholeFile;
using testing_support::RecordingFlusher;
using testing_support::ScopedWorkingDirectory;

namespace {

// Threads index this table by call site, and the replay compares the names read back from the file
// with the same entries.
const char* const kSiteNames[] = {"alpha", "beta", "gamma", "delta"};

// The count is checked with EXPECT because gtest's ASSERT macros need a function returning void.
// The test therefore runs on after a failure, and the empty case must be handled before files[0]
// is read.
std::string onlyTraceFile(const ScopedWorkingDirectory& directory) {
    const auto files = directory.files();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
}

}  // namespace

// Six threads open nested scopes over four shared call sites. The file is then decoded and each
// thread's events are replayed from t and i alone, so a lost, doubled or misplaced event shows up
// as a mismatch.
TEST(EndToEnd, EventsFromManyThreadsReachTheFileOnceInOrder) {
    ScopedWorkingDirectory directory;
    constexpr int kThreads = 6;
    constexpr int kPairsPerThread = 12000;  // several full buffers in all
    std::map<std::uint32_t, int> threadIndexById;
    {
        // Declaration order carries the lifetimes: the flusher is given the storage and the flush
        // thread, and the manager is given the flusher, so destruction in reverse order ends each
        // user before what it uses.
        FileStorage storage("Quindral.out");
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        TraceManager manager(&flusher);
        // One flag per site, shared by all six threads, so whichever thread reaches a site first
        // gets its name sent on behalf of the others.
        static bool firstUse[4] = {true, true, true, true};
        std::vector<std::thread> threads;
        std::vector<std::uint32_t> ids(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread writes its own element of a vector that does not grow, so no lock is
                // needed; the ids are read after the joins.
                ids[t] = Quindral::platform::currentThreadId();
                for (int i = 0; i < kPairsPerThread; ++i) {
                    const int site = (t + i) % 4;
                    TraceManagerGuard outer(manager, kSiteNames[site], firstUse[site]);
                    // The inner guard is destroyed first, so one pass records outer enter, inner
                    // enter, inner exit, outer exit.
                    TraceManagerGuard inner(manager, kSiteNames[(site + 1) % 4], firstUse[(site + 1) % 4]);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        // Closing comes after the joins, when no guard is left to record, and before
        // storage.close(), so that partly filled buffers still reach the file.
        manager.close();
        for (int t = 0; t < kThreads; ++t) threadIndexById[ids[t]] = t;
        storage.close();
    }

    const auto stream = decodeStream(readWholeFile(onlyTraceFile(directory)));
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    const auto names = stream.nameTable();
    ASSERT_EQ(names.size(), 4u) << "each call site's name is sent once";
    // The table is looked up by id while stream.names lists the records, so this second count
    // catches a name sent twice under one id.
    ASSERT_EQ(stream.names.size(), 4u);

    // Replay each thread's events against what it did.
    std::vector<int> position(kThreads, 0);
    // The lowest value lets a thread's first event pass whatever its time is.
    std::vector<std::int32_t> lastTime(kThreads, INT32_MIN);
    std::size_t events = 0;
    for (const DecodedEvent& event : stream.allEvents()) {
        ++events;
        // This must come before the lookup below, because operator[] would insert an unknown id
        // with index 0 and blame the first thread.
        ASSERT_EQ(threadIndexById.count(event.threadId), 1u);
        const int t = threadIndexById[event.threadId];
        EXPECT_GE(event.time, lastTime[t]) << "a thread's times never go back";
        lastTime[t] = event.time;
        const int step = position[t]++;
        // Four events make one pass. For thread 1, step 9 gives i = 2 and site 3; 9 % 4 = 1
        // selects the inner enter, whose site is (3 + 1) % 4 = 0, "alpha".
        const int i = step / 4;
        const int site = (t + i) % 4;
        const int expectedSite[] = {site, (site + 1) % 4, (site + 1) % 4, site};
        const std::int32_t expectedType[] = {TraceEnter, TraceEnter, TraceExit, TraceExit};
        ASSERT_EQ(names.at(event.nameId), kSiteNames[expectedSite[step % 4]]);
        ASSERT_EQ(event.type, expectedType[step % 4]);
    }
    // 6 * 12000 * 4 = 288000 events. The count per thread below also rules out one thread's
    // surplus hiding another's loss.
    EXPECT_EQ(events, static_cast<std::size_t>(kThreads) * kPairsPerThread * 4);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(position[t], kPairsPerThread * 4);
}

// Stack unwinding destroys b before a, so the exits must appear in reverse order of the enters,
// just as on a normal return.
TEST(Guard, NestedScopesAndExceptionsRecordEveryExit) {
    RecordingFlusher flusher;
    TraceManager manager(&flusher);
    static const char kA[] = "A";
    static const char kB[] = "B";
    // This flag is passed again to the third guard, which stands for the same call site being
    // entered a second time.
    bool firstA = true;
    bool firstB = true;
    try {
        TraceManagerGuard a(manager, kA, firstA);
        TraceManagerGuard b(manager, kB, firstB);
        throw std::runtime_error("through both scopes");
    } catch (const std::runtime_error&) {
    }
    { TraceManagerGuard again(manager, kA, firstA); }
    manager.close();
    // A fatal check, since the next line takes element 0.
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    const auto& handOver = flusher.handOvers[0];
    auto& registry = Quindral::NameRegistry::instance();
    const std::vector<std::pair<std::uint32_t, std::int32_t>> expected = {
        {registry.idFor(kA), TraceEnter}, {registry.idFor(kB), TraceEnter},
        {registry.idFor(kB), TraceExit},  {registry.idFor(kA), TraceExit},
        {registry.idFor(kA), TraceEnter}, {registry.idFor(kA), TraceExit}};
    ASSERT_EQ(handOver.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(handOver.events[i].name, expected[i].first) << i;
        EXPECT_EQ(handOver.events[i].type, expected[i].second) << i;
        EXPECT_EQ(handOver.events[i].threadId, handOver.events[0].threadId);
    }
    // Comparing const char* elements compares addresses, so this expects the very arrays passed
    // in, in order of first use.
    EXPECT_EQ(handOver.names, (std::vector<const char*>{kA, kB})) << "exits never queue names";
}

// The guard is built while the manager is inactive and destroyed while it is active, so an exit is
// recorded without its enter.
TEST(Guard, ExitAfterInactiveEnterQueuesNoName) {
    RecordingFlusher flusher;
    TraceManager manager(&flusher);
    static const char kLate[] = "late";
    bool first = true;
    manager.setActiveTo(false);
    {
        TraceManagerGuard guard(manager, kLate, first);
        manager.setActiveTo(true);
    }
    // The skipped enter must leave the flag set; were it cleared, the site's next enter would not
    // send the name.
    EXPECT_TRUE(first);
    manager.close();
    ASSERT_EQ(flusher.handOvers.size(), 1u);
    ASSERT_EQ(flusher.handOvers[0].events.size(), 1u);
    EXPECT_EQ(flusher.handOvers[0].events[0].type, TraceExit);
    EXPECT_TRUE(flusher.handOvers[0].names.empty());
}

// The flag decides whether a name is queued, not the text or its address, so two flags give two
// entries for one array.
TEST(Guard, TwoCallSitesSharingATextSendItTwice) {
    RecordingFlusher flusher;
    TraceManager manager(&flusher);
    static const char kShared[] = "shared";
    bool siteOne = true;
    bool siteTwo = true;
    { TraceManagerGuard one(manager, kShared, siteOne); }
    { TraceManagerGuard two(manager, kShared, siteTwo); }
    manager.close();
    EXPECT_EQ(flusher.handOvers[0].names, (std::vector<const char*>{kShared, kShared}));
}

TEST(Macro, DeclaresOneFlagPerCallSiteAndMayRepeatInAScope) {
    ScopedWorkingDirectory directory;
    {
        // The finalizer's scope ends before the file is read, which is what closes the trace.
        TraceManagerFinalizer finalizer(true);
        for (int i = 0; i < 3; ++i) {
            QUINDRAL_TRACE_SCOPE("loop body");
            // Both macros declare into one block, so this compiles only if each expansion makes
            // its own identifiers.
            QUINDRAL_TRACE_SCOPE("second in the same scope");
        }
    }
    const auto stream = decodeStream(readWholeFile(onlyTraceFile(directory)));
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_EQ(stream.names.size(), 2u);
    EXPECT_EQ(stream.names[0].text, "loop body");
    EXPECT_EQ(stream.names[1].text, "second in the same scope");
    // 3 passes * 2 scopes * 2 events; the names above stay at two because the flags outlive the
    // passes.
    EXPECT_EQ(stream.allEvents().size(), 12u);
}

// Functions traced by QUINDRAL_TRACE_FUNCTION, each returning the line of
// its macro: a free function, a member, a template's instances and a lambda.
int tracedFreeFunction() {
    // The return shares the macro's line so that __LINE__ equals the line the macro put into the
    // name.
    QUINDRAL_TRACE_FUNCTION(); return __LINE__;
}
struct TracedMembers {
    int member() {
        QUINDRAL_TRACE_FUNCTION(); return __LINE__;
    }
};
// Digits serves to make separate instances, each with its own static flag but the same function
// name and line.
template <int Digits>
int tracedTemplate() {
    QUINDRAL_TRACE_FUNCTION(); return __LINE__;
}
int tracedLambda() {
    return [] {
        QUINDRAL_TRACE_FUNCTION(); return __LINE__;
    }();
}

TEST(Macro, TraceFunctionNamesTheScopeByFunctionFileAndLine) {
    // The process-wide manager, with a storage of the test's own that lives
    // as long as the process (the manager keeps the pointer).
    static testing_support::RecordingStorage storage;
    TraceManager::getInstance().setFlushStorage(&storage);
    std::vector<std::string> wanted;
    {
        // Opened after the test's storage is installed, so the events of both rounds go there.
        TraceManagerFinalizer finalizer(true);
        const auto expect = [&wanted](const char* function, int line) {
            wanted.push_back(std::string(function) + " (" + __FILE__ + ":" + std::to_string(line) + ")");
        };
        // The second round finds the flags already cleared: it adds events but no names.
        for (int round = 0; round < 2; ++round) {
            const int freeLine = tracedFreeFunction();
            const int memberLine = TracedMembers().member();
            const int templateLine = tracedTemplate<1>();
            tracedTemplate<2>();
            const int lambdaLine = tracedLambda();
            if (round == 0) {
                expect("tracedFreeFunction", freeLine);
                expect("member", memberLine);
                expect("tracedTemplate", templateLine);  // one site per instance
                expect("tracedTemplate", templateLine);
                expect("operator()", lambdaLine);
            }
        }
    }
    const auto stream = decodeStream(storage.bytes());
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    std::vector<std::string> sent;
    for (const auto& name : stream.names) sent.push_back(name.text);
    EXPECT_EQ(sent, wanted) << "each site's name once, as it was made";
    // 5 calls a round * 2 rounds * 2 events.
    EXPECT_EQ(stream.allEvents().size(), 20u);
}

TEST(Finalizer, InactiveOpensNothingAndClosesAtOnce) {
    ScopedWorkingDirectory directory;
    EXPECT_TRUE(testing_support::finishesWithin([] {
        TraceManagerFinalizer finalizer(false);
        QUINDRAL_TRACE_SCOPE("never recorded");
    }));
    EXPECT_TRUE(directory.files().empty()) << "no storage was opened";
    // The finalizer switched the process-wide manager off; it is switched on again for tests that
    // run later in this process.
    TraceManager::getInstance().setActiveTo(true);
}

TEST(EndToEnd, AHundredThousandDistinctNames) {
    constexpr int kNames = 100000;
    // The longest text, "n99999", takes 7 bytes with its terminator. Names are passed as pointers,
    // so each needs an array of its own that is not overwritten.
    static char texts[kNames][8];
    static bool firstUse[kNames];
    testing_support::RecordingStorage storage;
    {
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        TraceManager manager(&flusher);
        for (int i = 0; i < kNames; ++i) {
            std::snprintf(texts[i], sizeof texts[i], "n%d", i);
            // Static storage starts as false, so without this no name would be sent.
            firstUse[i] = true;
            manager.registerTrace(texts[i], TraceEnter, firstUse[i]);
        }
        manager.close();
    }
    const auto stream = decodeStream(storage.bytes());
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_EQ(stream.names.size(), static_cast<std::size_t>(kNames));
    const auto names = stream.nameTable();
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kNames)) << "distinct ids";
    const auto events = stream.allEvents();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kNames));
    for (int i = 0; i < kNames; ++i) {
        // Only enters are recorded, one per name on one thread, so event i must carry name i.
        ASSERT_EQ(names.at(events[i].nameId), texts[i]) << i;
    }
}
