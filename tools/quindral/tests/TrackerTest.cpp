/*
 * Feeds hand-made events to ScopeTracker and checks what it reports: paired and unbalanced scopes,
 * self and CPU time, time stamps widened from 32 to 64 bits, and names that change along the
 * stream. The observers here share no common base; the tracker calls the same five callbacks on
 * each of them. The usual order is defineName, process, then finish, which closes the scopes still
 * open. Expected values are mostly whole callback logs or lists, so a wrong order fails as well as
 * a wrong number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "TestTraces.h"
#include "reader/ScopeTracker.h"

namespace quindral::reader {
namespace {

using namespace test;

// Logs what the tracker reports, one short line per callback.
struct Log {
    // Must be set before the first event is processed, since the callbacks look names up through
    // it.
    const ScopeTracker* tracker = nullptr;
    std::vector<std::string> lines;
    std::vector<ScopeClose> closes;

    std::string name(uint32_t slot) const { return tracker->names().slot(slot).text; }
    void threadStarted(const ThreadState& t) { lines.push_back(fmt::format("thread {}", t.threadId)); }
    void scopeEntered(const TimedEvent& e, const ThreadState&) {
        lines.push_back(fmt::format("enter {} {} @{}", e.threadId, name(e.slot), e.time));
    }
    void scopeClosed(const ScopeClose& c) {
        // Indexed by the value of CloseKind, so the order has to match that enum.
        static const char* kinds[] = {"matched", "missing-exit", "open-at-end"};
        lines.push_back(fmt::format("close {} {} @{} dur={} self={} depth={} {}", c.thread.threadId,
                                    name(c.frame.slot), c.end, c.duration, c.selfTime, c.depth,
                                    kinds[int(c.kind)]));
        closes.push_back(c);
    }
    void strayExit(const TimedEvent& e, const ThreadState&) {
        lines.push_back(fmt::format("stray {} {} @{}", e.threadId, name(e.slot), e.time));
    }
    void otherEvent(const TimedEvent& e, const ThreadState&) {
        lines.push_back(fmt::format("other {} {} type={} @{}", e.threadId, name(e.slot), e.type, e.time));
    }
};

// Names 1 to 3 are defined before the first event, so none of them shows as unknown. The caller
// passes in the tracker and the log and can inspect both afterwards.
std::vector<std::string> track(const std::vector<Event>& events, ScopeTracker& tracker, Log& log) {
    log.tracker = &tracker;
    tracker.defineName(1, "A");
    tracker.defineName(2, "B");
    tracker.defineName(3, "C");
    tracker.process(events.data(), events.size(), log);
    tracker.finish(log);
    return log.lines;
}

struct ScopeCase {
    const char* label;
    std::vector<Event> events;
    std::vector<std::string> expected;
};

TEST(ScopeTracker, PairsScopesPerThreadAndReportsEveryImbalance) {
    // Self time is the duration less that of the direct children. In the first case A lasts 100
    // with children of 20 and 10, so 70 remain. In the third case the exit of A at 9 first closes
    // C (9 - 3 = 6), then B (9 - 2 = 7, less 6 for C, is 1), then A itself (9 less 7 is 2). Scopes
    // left open end at the last time of the whole trace: thread 7's at 60, a time seen on thread
    // 8.
    const std::vector<ScopeCase> cases{
        {"nested and sequential children",
         {enter(0, 7, 1), enter(10, 7, 2), leave(30, 7, 2), enter(40, 7, 3), leave(50, 7, 3), leave(100, 7, 1)},
         {"thread 7", "enter 7 A @0", "enter 7 B @10", "close 7 B @30 dur=20 self=20 depth=1 matched",
          "enter 7 C @40", "close 7 C @50 dur=10 self=10 depth=1 matched",
          "close 7 A @100 dur=100 self=70 depth=0 matched"}},
        {"exit with no open enter",
         {leave(5, 7, 2), enter(6, 7, 1), leave(7, 7, 3), leave(8, 7, 1)},
         {"thread 7", "stray 7 B @5", "enter 7 A @6", "stray 7 C @7", "close 7 A @8 dur=2 self=2 depth=0 matched"}},
        {"inner exit missing: closed by the enclosing exit",
         {enter(0, 7, 1), enter(2, 7, 2), enter(3, 7, 3), leave(9, 7, 1)},
         {"thread 7", "enter 7 A @0", "enter 7 B @2", "enter 7 C @3",
          "close 7 C @9 dur=6 self=6 depth=2 missing-exit", "close 7 B @9 dur=7 self=1 depth=1 missing-exit",
          "close 7 A @9 dur=9 self=2 depth=0 matched"}},
        {"open at the end: closed at the last time stamp of the trace",
         {enter(0, 7, 1), enter(5, 7, 2), enter(20, 8, 3), leave(60, 8, 3)},
         {"thread 7", "enter 7 A @0", "enter 7 B @5", "thread 8", "enter 8 C @20",
          "close 8 C @60 dur=40 self=40 depth=0 matched", "close 7 B @60 dur=55 self=55 depth=1 open-at-end",
          "close 7 A @60 dur=60 self=5 depth=0 open-at-end"}},
        {"recursion closes the innermost scope of the name",
         {enter(0, 7, 1), enter(1, 7, 1), leave(2, 7, 1), leave(4, 7, 1)},
         {"thread 7", "enter 7 A @0", "enter 7 A @1", "close 7 A @2 dur=1 self=1 depth=1 matched",
          "close 7 A @4 dur=4 self=3 depth=0 matched"}},
        {"other event types pass through without touching scopes",
         {enter(0, 7, 1), ev(1, 7, 2, 5), ev(2, 7, 1, -1), leave(3, 7, 1)},
         {"thread 7", "enter 7 A @0", "other 7 B type=5 @1", "other 7 A type=-1 @2",
          "close 7 A @3 dur=3 self=3 depth=0 matched"}},
        {"threads interleave without disturbing each other",
         {enter(0, 7, 1), enter(1, 8, 1), leave(2, 7, 1), leave(3, 8, 1)},
         {"thread 7", "enter 7 A @0", "thread 8", "enter 8 A @1", "close 7 A @2 dur=2 self=2 depth=0 matched",
          "close 8 A @3 dur=2 self=2 depth=0 matched"}},
    };
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new tracker for each case, since thread stacks, names and the time base carry over
        // between calls of process.
        ScopeTracker tracker;
        Log log;
        EXPECT_EQ(track(c.events, tracker, log), c.expected);
    }
}

TEST(ScopeTracker, CountsImbalancePerThread) {
    ScopeTracker tracker;
    Log log;
    // The first exit of B is stray. The exit of A at 4 passes the open B, which counts as one
    // missing exit. C, entered at 5, stays open until finish. All five events count, the stray one
    // too.
    track({leave(1, 7, 2), enter(2, 7, 1), enter(3, 7, 2), leave(4, 7, 1), enter(5, 7, 3)}, tracker, log);
    const ThreadState& t = *tracker.threads().at(0);
    EXPECT_EQ(t.strayExits, 1u);
    EXPECT_EQ(t.missingExits, 1u);
    EXPECT_EQ(t.openAtEnd, 1u);
    EXPECT_EQ(t.events, 5u);
    EXPECT_TRUE(t.stack.empty());
}

TEST(ScopeTracker, ReportsCpuTimeSpentInsideEachScope) {
    ScopeTracker tracker;
    Log log;
    // User time goes from 100 to 175 and kernel time from 40 to 41, which gives 75 and 1. The
    // different amounts would expose a mix-up of the two clocks.
    track({enter(0, 7, 1, 100, 40), leave(10, 7, 1, 175, 41)}, tracker, log);
    ASSERT_EQ(log.closes.size(), 1u);
    const ScopeClose& c = log.closes[0];
    EXPECT_EQ(c.endUser - c.frame.userTime, 75u);
    EXPECT_EQ(c.endKernel - c.frame.kernelTime, 1u);
}

// Keeps the unwrapped time of every event that is neither an enter nor an exit.
struct OtherEventTimes {
    // Refers to the test's own vector, which has to outlive this object.
    std::vector<int64_t>& seen;
    void threadStarted(const ThreadState&) {}
    void scopeEntered(const TimedEvent&, const ThreadState&) {}
    void scopeClosed(const ScopeClose&) {}
    void strayExit(const TimedEvent&, const ThreadState&) {}
    void otherEvent(const TimedEvent& e, const ThreadState&) { seen.push_back(e.time); }
};

struct TimeCase {
    const char* label;
    std::vector<int32_t> raw;
    std::vector<int64_t> unwrapped;
    // Counts the steps in which the signed 32-bit field overflows, not the times that 2^32 is
    // passed.
    uint64_t wraps;
};

TEST(ScopeTracker, UnwrapsTheThirtyTwoBitTimeField) {
    const auto w = [](uint32_t v) { return static_cast<int32_t>(v); };
    // The field overflows at 2^31, where it jumps from positive to negative. From 0xFFFFFFF0 to
    // 0x10 it goes from -16 to 16, an ordinary step of 32, so the second case also counts one
    // wrap. A step back from 1000 to 500 is a difference of -500 and must not be taken for a wrap.
    const std::vector<TimeCase> cases{
        {"passing 2^31 us", {w(0x7FFFFFF0u), w(0x80000010u), w(0x90000000u)}, {0x7FFFFFF0ll, 0x80000010ll, 0x90000000ll}, 1},
        {"passing 2^32 us", {w(0x7FFFFFF0u), w(0xC0000000u), w(0xFFFFFFF0u), w(0x00000010u)},
         {0x7FFFFFF0ll, 0xC0000000ll, 0xFFFFFFF0ll, 0x100000010ll}, 1},
        {"small backward steps of interleaved buffers (of other threads)", {1000, 500, 1200}, {1000, 500, 1200}, 0},
        {"a first event just before the begin tick", {-3, 4}, {-3, 4}, 0},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Type 9 is neither an enter nor an exit, so the times come back through otherEvent in
        // stream order.
        std::vector<Event> events;
        // Threads take turns, so that no one thread goes back in time.
        for (int32_t t : c.raw) events.push_back(ev(t, 7 + uint32_t(events.size() % 2), 1, 9));
        ScopeTracker tracker;
        std::vector<int64_t> seen;
        OtherEventTimes times{seen};
        tracker.process(events.data(), events.size(), times);
        EXPECT_EQ(seen, c.unwrapped);
        EXPECT_EQ(tracker.timeWraps(), c.wraps);
    }
}

TEST(ScopeTracker, UnwrapsInterleavedThreadsAcrossTheWrap) {
    // Buffer records of two threads interleave: one thread's record from
    // before 2^31 us may follow the other's from after it. Stream-order
    // unwrapping with signed differences keeps every time right.
    const auto w = [](uint32_t v) { return static_cast<int32_t>(v); };
    // From 0x80000100 to 0x7FFFFE00 the signed difference is -0x300, so the time goes back a
    // little instead of ahead by almost 2^32. Within each thread the times rise, so no event is
    // held at an earlier event's time.
    const std::vector<std::pair<uint32_t, uint32_t>> stream{
        {1, 0x7FFFFF00u}, {1, 0x80000100u},  // thread 1's record, across the wrap
        {2, 0x7FFFFE00u}, {2, 0x7FFFFFF0u},  // thread 2's, all before it
        {1, 0x80000300u}, {2, 0x80000200u},  // then both after it
        {2, 0xFFFFFF00u}, {1, 0xFFFFFE00u}, {1, 0x00000100u}, {2, 0xFFFFFFF0u},  // and across 2^32
    };
    const std::vector<int64_t> expected{0x7FFFFF00ll, 0x80000100ll, 0x7FFFFE00ll, 0x7FFFFFF0ll, 0x80000300ll,
                                        0x80000200ll, 0xFFFFFF00ll, 0xFFFFFE00ll, 0x100000100ll, 0xFFFFFFF0ll};
    std::vector<Event> events;
    for (const auto& [thread, time] : stream) events.push_back(ev(w(time), thread, 1, 9));
    std::vector<int64_t> seen;
    OtherEventTimes times{seen};
    ScopeTracker tracker;
    tracker.process(events.data(), events.size(), times);
    EXPECT_EQ(seen, expected);
}

TEST(ScopeTracker, ScopeSpanningTheWrapHasItsRealDuration) {
    ScopeTracker tracker;
    Log log;
    // 0x80000010 - 0x7FFFFFF0 = 0x20, or 32. Read as plain signed numbers, the exit would lie far
    // before the enter.
    track({enter(static_cast<int32_t>(0x7FFFFFF0u), 7, 1), leave(static_cast<int32_t>(0x80000010u), 7, 1)}, tracker, log);
    ASSERT_EQ(log.closes.size(), 1u);
    EXPECT_EQ(log.closes[0].duration, 32);
}

TEST(ScopeTracker, NamesFollowTheStreamAndNeverGuess) {
    ScopeTracker tracker;
    Log log;
    // Set by hand because track() would define its names before the first event, while this test
    // needs events that come before any definition.
    log.tracker = &tracker;
    const std::vector<Event> before{enter(0, 7, 0x10), leave(1, 7, 0x10), enter(2, 7, 0)};
    tracker.process(before.data(), before.size(), log);
    tracker.defineName(0x10, "first");
    tracker.defineName(0x10, "first");   // repeated: same slot
    const std::vector<Event> middle{enter(3, 7, 0x10)};
    tracker.process(middle.data(), middle.size(), log);
    tracker.defineName(0x10, "second");  // conflicting: a new slot from here on
    // The scope was entered as "first", and its id now means "second". The exit still matches it,
    // and the close keeps the name from the enter. Its depth is 1 because the scope of id 0 is
    // still open below it.
    const std::vector<Event> after{leave(4, 7, 0x10)};
    tracker.process(after.data(), after.size(), log);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "thread 7", "enter 7 <unknown 0x00000010> @0",
                             "close 7 <unknown 0x00000010> @1 dur=1 self=1 depth=0 matched",
                             "enter 7 <unknown 0x00000000> @2", "enter 7 first @3",
                             "close 7 first @4 dur=1 self=1 depth=1 matched"}));
    NameTable& names = tracker.names();
    // The two are 0x10 and 0, which is never defined at all.
    EXPECT_EQ(names.idsUsedBeforeDefinition(), 2u);
    EXPECT_EQ(names.repeatedDefinitions(), 1u);
    EXPECT_EQ(names.conflictingDefinitions(), 1u);
    EXPECT_EQ(names.slot(names.slotFor(0x10)).text, "second");
}

}  // namespace
}  // namespace quindral::reader

namespace quindral::reader {
namespace {

using namespace test;

// Keeps just the name id and kind of each close, without building a text line for each of many
// thousands of events.
struct Closes {
    std::vector<std::pair<uint32_t, CloseKind>> closed;
    uint64_t stray = 0;
    void threadStarted(const ThreadState&) {}
    void scopeEntered(const TimedEvent&, const ThreadState&) {}
    void scopeClosed(const ScopeClose& c) { closed.emplace_back(c.frame.nameId, c.kind); }
    void strayExit(const TimedEvent&, const ThreadState&) { ++stray; }
    void otherEvent(const TimedEvent&, const ThreadState&) {}
};

// Exits of a name with no open scope under a deep stack of other names are
// stray, and an exit deeper down still closes what it passes; the open
// counts stay right across redefinitions of a name and across threads.
TEST(ScopeTracker, StrayExitsUnderDeepStacksAndExitsDeepDown) {
    // If each stray exit searched the whole stack, this would take 50000 * 50000 = 2.5 billion
    // steps, so a slow run points at that search.
    const int depth = 50000;
    std::vector<Event> events;
    events.push_back(enter(0, 7, 9));
    for (int i = 0; i < depth; ++i) events.push_back(enter(i, 7, 1));
    for (int i = 0; i < depth; ++i) events.push_back(leave(depth + i, 7, 2));  // stray: no open 2 on thread 7
    events.push_back(enter(0, 8, 2));                                          // thread 8's own 2
    events.push_back(leave(2 * depth, 7, 9));  // closes every open 1, then 9
    events.push_back(leave(2 * depth, 7, 1));  // stray now
    ScopeTracker tracker;
    Closes log;
    tracker.process(events.data(), events.size(), log);
    // The 50000 exits of name 2, plus the last exit of name 1, whose scopes had all been closed by
    // the exit of 9.
    EXPECT_EQ(log.stray, uint64_t(depth) + 1);
    ASSERT_EQ(log.closed.size(), std::size_t(depth) + 1);
    // The innermost scope is closed first, so a 1 leads the list and 9, the one with a real exit,
    // ends it.
    EXPECT_EQ(log.closed.front(), std::make_pair(1u, CloseKind::MissingExit));
    EXPECT_EQ(log.closed.back(), std::make_pair(9u, CloseKind::Matched));
    tracker.finish(log);
    // Thread 8's scope of name 2 was untouched by the stray exits of that name on thread 7.
    EXPECT_EQ(log.closed.back(), std::make_pair(2u, CloseKind::OpenAtEnd));
}

TEST(ScopeTracker, TimeNeverGoesBackwardsOnOneThread) {
    ScopeTracker tracker;
    Closes log;
    // Hides the base's scopeClosed, which is not virtual. This works because process receives the
    // object as a Times; through a reference to Closes the base's version would run.
    struct Times : Closes {
        std::vector<int64_t> starts, ends;
        void scopeClosed(const ScopeClose& c) {
            starts.push_back(c.frame.start);
            ends.push_back(c.end);
        }
    } times;
    // Thread 7 starts at 100, so its later times 80, 70 and 60 are each raised to 100 and counted,
    // three in all. Thread 8 runs from 90 to 95: it is behind thread 7 but never behind itself, so
    // its times stay as they are.
    const std::vector<Event> events{enter(100, 7, 1), enter(90, 8, 1), enter(80, 7, 2), leave(70, 7, 2),
                                    leave(60, 7, 1), leave(95, 8, 1)};
    tracker.process(events.data(), events.size(), times);
    EXPECT_EQ(times.starts, (std::vector<int64_t>{100, 100, 90}));
    EXPECT_EQ(times.ends, (std::vector<int64_t>{100, 100, 95}));
    EXPECT_EQ(tracker.timeBackwards(), 3u);
    // Threads are listed in order of first appearance, so index 1 is thread 8.
    EXPECT_EQ(tracker.threads()[1]->timeBackwards, 0u);
}

}  // namespace
}  // namespace quindral::reader
