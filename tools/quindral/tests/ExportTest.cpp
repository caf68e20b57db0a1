/*
 * Checks the two trace exporters by building small event streams in memory, running them through
 * the analyzer and a scope tracker into an exporter, and reading the result back. JSON output is
 * parsed and turned into per-thread slices or timelines; FXT output is decoded word by word by a
 * reader kept here. Both forms come down to the same "B", "E" and "i" lines, so one crafted trace
 * can be compared across formats. A seeded random trace further checks the JSON against the
 * tracker's own callbacks and against counts kept while generating it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestTraces.h"
#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {
namespace {

using namespace test;
using nlohmann::json;

// Runs one export in the order the exporter needs: begin, then the analysis that feeds it events,
// then end with the summary that only the finished analysis can give. The pid 1 and the name
// "test.trace" set here come back in the expectations of the tests below. The caller gets the
// whole output as one byte string, and the summary too if it passes a pointer.
template <class Exporter>
std::string exportBytes(const std::string& trace, TraceSummary* summaryOut = nullptr) {
    Output out(Output::Mode::Memory);
    ScopeTracker tracker;
    Exporter exporter(tracker, out, ExportOptions{1, "test.trace"});
    exporter.begin();
    const TraceSummary summary = analyzeBytes(trace, tracker, exporter, 13);
    exporter.end(summary);
    if (summaryOut) *summaryOut = summary;
    return out.contents();
}

// json::parse throws on malformed text or invalid UTF-8, so each test that comes through here also
// checks that the export is valid JSON.
json exportJson(const std::string& trace) { return json::parse(exportBytes<ChromeJsonExporter>(trace)); }

// Time stamps are microseconds held as doubles, where a fraction such as 0.001 has no exact binary
// form. Rounding, not truncating, gives back the intended nanosecond.
int64_t nanos(const json& microseconds) { return std::llround(microseconds.get<double>() * 1000.0); }

// A complete event as a slice of its thread; depth from nesting by extent.
struct Slice {
    int64_t start, end;  // ns
    std::string name;
    json event;
    std::size_t depth = 0;
};

// Slices per thread by start, with their depth; fails the test when two
// slices of a thread overlap without one holding the other.
std::map<uint32_t, std::vector<Slice>> slicesByThread(const json& doc) {
    std::map<uint32_t, std::vector<Slice>> out;
    for (const json& e : doc.at("traceEvents"))
        if (e.at("ph") == "X") {
            const int64_t start = nanos(e.at("ts"));
            out[e.at("tid")].push_back({start, start + nanos(e.at("dur")), e.at("name"), e, 0});
        }
    for (auto& [tid, slices] : out) {
        // At equal starts the longer slice goes first, so that a parent comes before its children.
        // Slices with the same start and end keep their order in the document.
        std::stable_sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) {
            return a.start != b.start ? a.start < b.start : a.end > b.end;
        });
        // Stack of the slices that enclose the current one. The pointers stay valid because the
        // vector is neither resized nor sorted again while they are in use.
        std::vector<const Slice*> open;
        for (Slice& s : slices) {
            while (!open.empty() && open.back()->end <= s.start) open.pop_back();
            // What is left on the stack ends after this slice starts, so the slice must end within
            // the top one. With 10-40 open, 12-20 gets depth 1, while a slice starting at 40 first
            // pops it and gets depth 0. A slice 12-45 would fail here.
            if (!open.empty()) {
                EXPECT_LE(s.end, open.back()->end) << "thread " << tid << ": " << s.name << " overlaps";
            }
            s.depth = open.size();
            open.push_back(&s);
        }
    }
    return out;
}

// Each thread's events as "B ts name", "E ts name" and "i ts name" in time
// order (ts in whole µs), rebuilt from the complete events' extents.
std::map<uint32_t, std::vector<std::string>> threadTimelines(const json& doc) {
    struct Point {
        int64_t ns;
        // Ends go first so that a scope closing at the very moment its sibling opens is listed
        // before it. This also means that a slice of zero length would show its end before its
        // begin, so the expected timelines depend on every scope having some extent.
        int order;  // at equal times: ends, then instants, then begins
        std::string text;
    };
    std::map<uint32_t, std::vector<Point>> points;
    // Whole division drops what lies below a microsecond. Points are sorted by nanoseconds but
    // printed by tick, so a scope from 41000 to 41001 ns would read "B 41" and then "E 41".
    const auto us = [](int64_t ns) { return std::to_string(ns / 1000); };
    for (const json& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        // Metadata events carry process and thread names, not something that happened on the
        // timeline.
        if (ph == "M") continue;
        const std::string name = e.at("name");
        const int64_t start = nanos(e.at("ts"));
        auto& p = points[e.at("tid")];
        if (ph == "X") {
            const int64_t end = start + nanos(e.at("dur"));
            p.push_back({start, 2, "B " + us(start) + " " + name});
            p.push_back({end, 0, "E " + us(end) + " " + name});
        } else {
            // "I" (stray exits) is an instant as "i" is.
            p.push_back({start, 1, (ph == "I" ? std::string("i") : ph) + " " + us(start) + " " + name});
        }
    }
    std::map<uint32_t, std::vector<std::string>> out;
    for (auto& [tid, p] : points) {
        std::stable_sort(p.begin(), p.end(),
                         [](const Point& a, const Point& b) { return a.ns != b.ns ? a.ns < b.ns : a.order < b.order; });
        for (const Point& x : p) out[tid].push_back(x.text);
    }
    return out;
}

// A quote, a backslash, a newline, a control character and a byte that is not valid UTF-8: the
// first four need escaping in JSON, the last has to be replaced.
const std::string kWeird = std::string("q\"\\\n\x01\xFF", 6);

// The arguments of enter and leave are time, thread, name id, then user and kernel time. Thread 7
// has a regular nested scope, an exit for id 9 that matches nothing, and an event of type 4; its
// outer scope is left only in the second buffer. Thread 8 never leaves its two scopes. Ids 9 and 0
// have no name. Tests below rely on these exact times and on the order of events, so a change here
// means changing their expected values and indexes too.
std::string craftedTrace() {
    StreamBuilder s;
    s.name(1, "main").name(2, kWeird);
    s.buffer({enter(10, 7, 1, 0, 0), enter(12, 7, 2, 5, 1), leave(20, 7, 2, 50, 2), leave(25, 7, 9, 60, 2),
              ev(26, 7, 1, 4), enter(30, 8, 1)});
    s.buffer({leave(40, 7, 1, 90, 3), enter(41, 8, 0)});
    return s.bytes;
}

TEST(ChromeJsonExport, EveryTraceEventAppearsOnceAsCompleteEventsOrInstants) {
    const json doc = exportJson(craftedTrace());
    // The byte 0xFF comes out as EF BF BD, the UTF-8 form of the replacement character U+FFFD; the
    // other characters survive the round trip through JSON.
    const std::string weird = "q\"\\\n\x01\xEF\xBF\xBD";
    EXPECT_EQ(threadTimelines(doc),
              (std::map<uint32_t, std::vector<std::string>>{
                  {7, {"B 10 main", "B 12 " + weird, "E 20 " + weird, "i 25 <unknown 0x00000009>", "i 26 main",
                       "E 40 main"}},
                  // closed by the reader at the last time stamp
                  {8, {"B 30 main", "B 41 <unknown 0x00000000>", "E 41 <unknown 0x00000000>", "E 41 main"}}}));
    for (const json& e : doc.at("traceEvents")) {
        for (const char* key : {"ph", "name", "pid", "tid", "ts"}) EXPECT_TRUE(e.contains(key)) << e.dump();
        EXPECT_NE(e.at("ph"), "B");
        EXPECT_NE(e.at("ph"), "E");
    }
}

TEST(ChromeJsonExport, CpuTimeInThreadClockFieldsAndMarksOnlyOnIrregularScopes) {
    const json doc = exportJson(craftedTrace());
    // The time in the key is in nanoseconds, so the scope entered at tick 10 on thread 7 is found
    // under "7 10000". A later event with the same thread and start would replace the earlier one,
    // so the lookups below use starts that belong to a single event.
    std::map<std::string, json> byStart;  // "tid ts" -> event
    std::map<uint32_t, std::string> threadNames;
    std::string processName;
    for (const json& e : doc.at("traceEvents")) {
        if (e.at("ph") != "M") {
            byStart[std::to_string(e.at("tid").get<uint32_t>()) + " " + std::to_string(nanos(e.at("ts")))] = e;
        } else if (e.at("name") == "thread_name") {
            threadNames[e.at("tid")] = e.at("args").at("name");
        } else if (e.at("name") == "process_name") {
            processName = e.at("args").at("name");
        }
    }
    EXPECT_EQ(processName, "test.trace");
    EXPECT_EQ(threadNames, (std::map<uint32_t, std::string>{{7, "thread 7"}, {8, "thread 8"}}));
    const json& main7 = byStart.at("7 10000");
    EXPECT_EQ(main7.at("ph"), "X");
    EXPECT_DOUBLE_EQ(main7.at("dur").get<double>(), 30.0);
    EXPECT_DOUBLE_EQ(main7.at("tts").get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(main7.at("tdur").get<double>(), 9.3);  // user 90 + kernel 3, 100 ns units
    EXPECT_FALSE(main7.contains("args"));
    // entered at user 5, kernel 1; left at user 50, kernel 2
    const json& weird = byStart.at("7 12000");
    EXPECT_DOUBLE_EQ(weird.at("dur").get<double>(), 8.0);
    // User and kernel time are added up and turned from 100 ns units into microseconds: (5 + 1) *
    // 0.1 = 0.6 at entry, and (50 + 2 - 6) * 0.1 = 4.6 spent inside.
    EXPECT_DOUBLE_EQ(weird.at("tts").get<double>(), 0.6);
    EXPECT_DOUBLE_EQ(weird.at("tdur").get<double>(), 4.6);
    EXPECT_FALSE(weird.contains("args"));
    const json& stray = byStart.at("7 25000");
    EXPECT_EQ(stray.at("ph"), "I");  // which the DevTools engine shows, unlike "i"
    EXPECT_EQ(stray.at("s"), "t");
    EXPECT_EQ(stray.at("args").at("unmatched_exit"), true);
    EXPECT_EQ(byStart.at("7 26000").at("args").at("type"), 4);
    const json& openAtEnd = byStart.at("8 30000");
    EXPECT_EQ(openAtEnd.at("args").at("unterminated"), true);
    EXPECT_EQ(openAtEnd.at("args").at("closed_by"), "end of trace");
    const json& other = doc.at("otherData");
    EXPECT_EQ(other.at("stray_exits"), 1);
    // Both scopes of thread 8, the named one and the one with id 0, are still open when the stream
    // ends.
    EXPECT_EQ(other.at("open_at_end"), 2);
    EXPECT_EQ(other.at("other_event_types"), 1);
    EXPECT_TRUE(other.at("decode_error").is_null());
}

// The quotes in "worker "1"" check that thread names are escaped, and the library's own thread
// gets a label that tells it apart from the program's threads. The info object is passed by
// pointer and so must outlive the exporter.
TEST(ChromeJsonExport, ThreadsAndProcessNamedFromTheSideFile) {
    TraceInfo info;
    info.pid = 4321;
    info.processName = "server";
    info.setThreadName(7, "worker \"1\"");
    info.setThreadName(8, TraceInfo::kLibraryThreadName);
    Output out(Output::Mode::Memory);
    ScopeTracker tracker;
    ChromeJsonExporter exporter(tracker, out, ExportOptions{4321, "server", &info});
    exporter.begin();
    // The inner call runs first, so all events reach the exporter before end does.
    exporter.end(analyzeBytes(craftedTrace(), tracker, exporter));
    const json doc = json::parse(out.contents());
    std::map<uint32_t, std::string> threadNames;
    for (const json& e : doc.at("traceEvents")) {
        EXPECT_EQ(e.at("pid"), 4321);
        if (e.at("name") == "thread_name") threadNames[e.at("tid")] = e.at("args").at("name");
    }
    EXPECT_EQ(threadNames,
              (std::map<uint32_t, std::string>{{7, "worker \"1\""}, {8, "quindral-flush (tracing library)"}}));
}

TEST(ChromeJsonExport, BadInputStillYieldsValidJsonWithEverythingBefore) {
    StreamBuilder s;
    // The length is given because the bytes contain zeros, at which a plain C string would stop.
    // These four bytes begin a buffer record but end within its header.
    s.name(1, "main").buffer({enter(1, 7, 1), leave(2, 7, 1), enter(3, 7, 1)}).raw(std::string("b\x10\x00\x00", 4));
    const json doc = exportJson(s.bytes);
    // The scope entered at 3 has no exit before the damage, so it is closed at the last time stamp
    // read, which is also 3.
    EXPECT_EQ(threadTimelines(doc),
              (std::map<uint32_t, std::vector<std::string>>{{7, {"B 1 main", "E 2 main", "B 3 main", "E 3 main"}}}));
    const std::string error = doc.at("otherData").at("decode_error");
    // rfind with position 0 can match only at the start, which makes this a prefix check; the
    // message may go on after it.
    EXPECT_EQ(error.rfind("offset 115: stream ends inside the header of a buffer record", 0), 0u) << error;
}

// Scopes entered and left within one tick, inside a scope entered in the same
// tick: their extents must still nest as recorded, and siblings keep their
// order, whatever a viewer does with equal times.
// Scopes named like Chrome's own events: the DevTools trace engine would take
// them for those events (tests/viewers checks every name it knows).
TEST(ChromeJsonExport, ScopesNamedLikeChromesOwnEventsCarryDataOrAnInvisibleMark) {
    // The first three names need only the data object, the next three the invisible mark as well.
    // The last three show that ordinary names stay untouched and that the match is exact: a
    // different case or a trailing space is enough to make a name ordinary.
    const struct {
        const char* name;
        bool data;      // "args":{"data":{}}
        bool marked;    // U+2060 after the name
    } cases[] = {
        {"Paint", true, false},         {"FunctionCall", true, false},   {"TimerFire", true, false},
        {"ParseHTML", true, true},      {"TracingStartedInPage", true, true}, {"InteractiveTime", true, true},
        {"work", false, false},         {"paint", false, false},         {"ParseHTML ", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder s;
        // Two enters and three leaves give two complete events and one stray exit, so the
        // treatment of the name is checked on both kinds of event.
        s.name(1, c.name).buffer({enter(1, 7, 1), enter(2, 7, 1), leave(3, 7, 1), leave(4, 7, 1), leave(5, 7, 1)});
        const json doc = exportJson(s.bytes);
        int scopes = 0, strays = 0;
        for (const json& e : doc.at("traceEvents")) {
            if (e.at("ph") == "M") continue;
            EXPECT_EQ(e.at("name"), std::string(c.name) + (c.marked ? "\u2060" : "")) << e.dump();
            EXPECT_EQ(e.contains("args") && e.at("args").contains("data"), c.data) << e.dump();
            if (c.data) {
                EXPECT_EQ(e.at("args").at("data"), json::object());
            }
            (e.at("ph") == "X" ? scopes : strays)++;
        }
        EXPECT_EQ(scopes, 2);
        EXPECT_EQ(strays, 1);  // the third exit
    }
}

// Sizes are decimal: 1'500'000'000 bytes read as 1.5 GB, and one byte below 1'000'000'000 still
// gives an empty note.
TEST(ChromeJsonExport, ANoteAboveAGigabyteOfJsonPointsToFxt) {
    EXPECT_EQ(largeJsonNote(999'999'999, "t.json"), "");
    const std::string note = largeJsonNote(1'500'000'000, "t.json");
    EXPECT_NE(note.find("t.json is 1.5 GB of JSON"), std::string::npos) << note;
    EXPECT_NE(note.find("--format fxt"), std::string::npos) << note;
}

TEST(ChromeJsonExport, ScopesWithinOneTickKeepTheirNestingAndOrder) {
    StreamBuilder s;
    s.name(1, "outer").name(2, "inner").name(3, "next");
    // On thread 7, outer holds inner and the first next, all entered at tick 10. Outer and that
    // next end at tick 12, where a second next opens and closes. That last one must come out at
    // depth 0, so it may not start before outer's extent has ended.
    s.buffer({enter(10, 7, 1), enter(10, 7, 2), leave(10, 7, 2), enter(10, 7, 3), leave(12, 7, 3), leave(12, 7, 1),
              enter(12, 7, 3), leave(12, 7, 3), enter(10, 8, 2), leave(10, 8, 2)});
    const json doc = exportJson(s.bytes);
    const auto slices = slicesByThread(doc);
    std::vector<std::string> seven;
    for (const Slice& x : slices.at(7)) seven.push_back(x.name + "@" + std::to_string(x.depth));
    EXPECT_EQ(seven, (std::vector<std::string>{"outer@0", "inner@1", "next@1", "next@0"}));
    for (const Slice& x : slices.at(7)) {
        EXPECT_GE(x.start, (x.name == "next" && x.depth == 0 ? 12 : 10) * 1000);  // still within the recorded tick
        EXPECT_LT(x.start, x.end) << x.name;  // a scope left in its own tick keeps an extent
    }
    EXPECT_EQ(slices.at(8).front().start, 10000);  // ticks are counted per thread
    EXPECT_EQ(threadTimelines(doc).at(7),
              (std::vector<std::string>{"B 10 outer", "B 10 inner", "E 10 inner", "B 10 next", "E 12 next",
                                        "E 12 outer", "B 12 next", "E 12 next"}));
}

// A random trace with every kind of imbalance; the export must parse, nest
// properly per thread, match the tracker's own depths and account for every
// event.
TEST(ChromeJsonExport, RandomTraceIsAccountedForEventByEvent) {
    // The fixed seed makes every run the same. The engine's sequence is set by the C++ standard,
    // and plain remainders are used because the library distributions may give different numbers
    // on different platforms.
    std::mt19937 rng(12345);
    StreamBuilder s;
    for (uint32_t id = 1; id <= 20; ++id) s.name(id, "scope " + std::to_string(id));
    // The generator's own idea of what is open on each thread. The random exits below do not pop
    // it, so it can drift from the tracker's view. That is why only total enters and exits are
    // counted here, not which exits matched.
    std::map<uint32_t, std::vector<uint32_t>> open;
    std::size_t enters = 0, exits = 0, others = 0;
    int32_t t = 0;
    for (int b = 0; b < 20; ++b) {
        std::vector<Event> events;
        for (int i = 0; i < 200; ++i) {
            const uint32_t tid = 100 + rng() % 3;
            auto& stack = open[tid];
            const unsigned roll = rng() % 100;
            t += int32_t(rng() % 5);
            if (roll < 45) {
                const uint32_t id = 1 + rng() % 25;  // ids above 20 are never defined
                stack.push_back(id);
                events.push_back(enter(t, tid, id));
                ++enters;
            } else if (roll < 90 && !stack.empty()) {
                events.push_back(leave(t, tid, stack.back()));
                stack.pop_back();
                ++exits;
            } else if (roll < 95) {
                events.push_back(leave(t, tid, 1 + rng() % 25));  // may or may not match
                ++exits;
            } else {
                // Type 2 names the thread: it is no instant of its own.
                const int32_t type = 2 + int32_t(rng() % 3);
                events.push_back(ev(t, tid, 1 + rng() % 25, type));
                others += type != 2;
            }
        }
        s.buffer(events);
    }
    // The tracker's own view: each closed scope's thread, start and depth.
    struct Recorder {
        // Start in ticks and depth of each closed scope. A multiset, because siblings entered
        // within the same tick share both values and each must be counted.
        std::map<uint32_t, std::multiset<std::pair<int64_t, std::size_t>>> closes;
        void threadStarted(const ThreadState&) {}
        void scopeEntered(const TimedEvent&, const ThreadState&) {}
        void strayExit(const TimedEvent&, const ThreadState&) {}
        void otherEvent(const TimedEvent&, const ThreadState&) {}
        void scopeClosed(const ScopeClose& c) { closes[c.thread.threadId].insert({c.frame.start, c.depth}); }
    } recorder;
    ScopeTracker tracker;
    analyzeBytes(s.bytes, tracker, recorder);

    const json doc = exportJson(s.bytes);
    std::size_t completes = 0, syntheticEnds = 0, strays = 0, otherInstants = 0;
    for (const json& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        if (ph == "M") continue;
        if (ph == "X") {
            ++completes;
            // Adds one for a scope that was closed without an exit of its own.
            syntheticEnds += e.contains("args") && e.at("args").contains("unterminated");
        } else {
            const bool stray = e.at("args").contains("unmatched_exit");
            ASSERT_EQ(ph, stray ? "I" : "i");
            (stray ? strays : otherInstants)++;
        }
    }
    std::map<uint32_t, std::multiset<std::pair<int64_t, std::size_t>>> exported;
    for (const auto& [tid, slices] : slicesByThread(doc))
        for (const Slice& x : slices) exported[tid].insert({x.start / 1000, x.depth});
    EXPECT_EQ(exported, recorder.closes);
    // Each enter becomes one complete event, however its scope ended. Each exit either closed a
    // scope or was a stray: with 10 enters, 3 of them closed without an exit, and 5 strays, there
    // must have been 7 + 5 = 12 exits.
    EXPECT_EQ(completes, enters);
    EXPECT_EQ(completes - syntheticEnds + strays, exits);
    EXPECT_EQ(otherInstants, others);
    EXPECT_EQ(syntheticEnds, doc.at("otherData").at("missing_exits").get<std::size_t>() +
                                 doc.at("otherData").at("open_at_end").get<std::size_t>());
}

// Reads back what FxtExporter writes, record by record, following the field
// layout of the Fuchsia trace format.
struct FxtReader {
    struct Ev {
        unsigned type;
        uint64_t pid, tid, ts;
        std::string name;
        std::map<std::string, std::string> args;
    };
    std::map<uint64_t, std::string> strings;
    // Thread table index to process and thread id; events refer to the index to avoid repeating
    // both ids.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> threads;
    std::map<uint64_t, std::string> threadNames, processNames;
    std::map<uint64_t, uint64_t> threadProcess;
    std::vector<Ev> events;
    uint64_t ticksPerSecond = 0;

    // Takes bits lo to hi, both included: for a header ending in 0x34, bits 0 to 3 give record
    // type 4 and bits 4 to 15 a size of 3 words. The full width is a case of its own because
    // shifting a 64-bit value by 64 is undefined.
    static uint64_t bits(uint64_t w, unsigned lo, unsigned hi) {
        return (w >> lo) & ((hi - lo == 63) ? ~0ull : ((1ull << (hi - lo + 1)) - 1));
    }

    // Walks the records in order, filling the string and thread tables as it goes, so a record can
    // refer only to entries defined before it. Sizes and positions count 8-byte words. A failed
    // ASSERT leaves this function but not the test that called it.
    void parse(const std::string& bytes) {
        ASSERT_EQ(bytes.size() % 8, 0u);
        std::vector<uint64_t> words(bytes.size() / 8);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        ASSERT_FALSE(words.empty());
        ASSERT_EQ(words[0], 0x0016547846040010ull);
        std::size_t at = 1;
        while (at < words.size()) {
            const uint64_t h = words[at];
            const uint64_t size = bits(h, 4, 15);
            // A size of zero would keep the loop at the same record for ever, and one past the end
            // would read outside the buffer.
            ASSERT_GE(size, 1u);
            ASSERT_LE(at + size, words.size());
            const uint64_t* r = &words[at];
            // Next unread word of the record, the header being word 0. Every field read moves it
            // on, so fields must be read in the order they are stored.
            std::size_t p = 1;
            // Resolves a string reference: 0 is the empty string, a set top bit means the text
            // follows inline with its length in the low 15 bits, and anything else is a table
            // index. Inline text is padded to whole words, so 9 bytes take (9 + 7) / 8 = 2 words.
            const auto text = [&](uint64_t ref) -> std::string {
                if (ref == 0) return "";
                if (ref & 0x8000) {
                    const std::size_t len = ref & 0x7FFF;
                    std::string s(reinterpret_cast<const char*>(r + p), len);
                    p += (len + 7) / 8;
                    return s;
                }
                EXPECT_TRUE(strings.count(ref)) << ref;
                return strings[ref];
            };
            switch (bits(h, 0, 3)) {
            case 1: ticksPerSecond = r[1]; break;
            // Defining an index again replaces its text for the records that follow.
            case 2: strings[bits(h, 16, 30)] = std::string(reinterpret_cast<const char*>(r + 1), bits(h, 32, 46)); break;
            case 3: threads[bits(h, 16, 23)] = {r[1], r[2]}; break;
            // Names a process (object type 1) or a thread. A thread's record links it to its
            // process through an argument with the key "process".
            case 7: {
                const uint64_t koid = r[p++];
                const std::string name = text(bits(h, 24, 39));
                const unsigned nargs = unsigned(bits(h, 40, 43));
                for (unsigned i = 0; i < nargs; ++i) {
                    const uint64_t ah = r[p];
                    EXPECT_EQ(bits(ah, 0, 3), 8u);  // koid
                    EXPECT_EQ(strings[bits(ah, 16, 31)], "process");
                    threadProcess[koid] = r[p + 1];
                    p += bits(ah, 4, 15);
                }
                (bits(h, 16, 23) == 1 ? processNames : threadNames)[koid] = name;
                break;
            }
            // After the header come the time stamp, the two ids if the thread reference is 0, the
            // category, the name and then the arguments. The category must be resolved before the
            // name, since either may be inline and move the position.
            case 4: {
                Ev e;
                e.type = unsigned(bits(h, 16, 19));
                const unsigned nargs = unsigned(bits(h, 20, 23));
                const uint64_t threadRef = bits(h, 24, 31);
                e.ts = r[p++];
                if (threadRef == 0) {
                    e.pid = r[p++];
                    e.tid = r[p++];
                } else {
                    EXPECT_TRUE(threads.count(threadRef));
                    std::tie(e.pid, e.tid) = threads[threadRef];
                }
                EXPECT_EQ(text(bits(h, 32, 47)), "scope");
                e.name = text(bits(h, 48, 63));
                for (unsigned i = 0; i < nargs; ++i) {
                    const uint64_t ah = r[p];
                    const std::string key = strings[bits(ah, 16, 31)];
                    std::string value;
                    // Values become text so that one map can hold every type. An int32 and a bool
                    // sit in the upper half of the argument's header, a string's reference too,
                    // while a double takes the next word. std::to_string prints a double with six
                    // decimals, hence "4.500000" in the expectations.
                    switch (bits(ah, 0, 3)) {
                    case 1: value = std::to_string(int32_t(bits(ah, 32, 63))); break;
                    case 5: {
                        double d;
                        std::memcpy(&d, &r[p + 1], 8);
                        value = std::to_string(d);
                        break;
                    }
                    case 6: value = strings[bits(ah, 32, 47)]; break;
                    case 9: value = bits(ah, 32, 32) ? "true" : "false"; break;
                    default: ADD_FAILURE() << "argument type " << bits(ah, 0, 3);
                    }
                    e.args[key] = value;
                    p += bits(ah, 4, 15);
                }
                // The fields read must fill the record exactly; a wrong argument count or padding
                // shows up here even if the values look right.
                EXPECT_EQ(p, size) << "event record size";
                events.push_back(e);
                break;
            }
            default: ADD_FAILURE() << "unexpected record type " << bits(h, 0, 3);
            }
            at += size;
        }
    }
};

TEST(FxtExport, SameEventsAsTheJsonExport) {
    const std::string trace = craftedTrace();
    FxtReader fxt;
    fxt.parse(exportBytes<FxtExporter>(trace));
    // A million ticks per second makes one tick a microsecond, so time stamps compare directly
    // with those of the JSON timeline.
    EXPECT_EQ(fxt.ticksPerSecond, 1000000u);
    EXPECT_EQ(fxt.processNames, (std::map<uint64_t, std::string>{{1, "test.trace"}}));
    EXPECT_EQ(fxt.threadNames, (std::map<uint64_t, std::string>{{7, "thread 7"}, {8, "thread 8"}}));
    EXPECT_EQ(fxt.threadProcess, (std::map<uint64_t, uint64_t>{{7, 1}, {8, 1}}));

    std::map<uint32_t, std::vector<std::string>> fromFxt;
    for (const auto& e : fxt.events) {
        EXPECT_EQ(e.pid, 1u);
        const char* ph = e.type == 2 ? "B" : e.type == 3 ? "E" : e.type == 0 ? "i" : "?";
        // Events are taken in file order without sorting, so the comparison below also checks the
        // order in which each thread's events were written.
        fromFxt[uint32_t(e.tid)].push_back(std::string(ph) + " " + std::to_string(e.ts) + " " + e.name);
    }
    EXPECT_EQ(fromFxt, threadTimelines(exportJson(trace)));
    // The indexes follow the crafted trace across both threads: 2 is the exit at 20, 3 the stray
    // exit, 4 the event of type 4, and 9 the last closing at the end. Here user and kernel time
    // stay apart: (50 - 5) * 0.1 = 4.5 and (2 - 1) * 0.1 = 0.1 microseconds.
    EXPECT_EQ(fxt.events[2].args, (std::map<std::string, std::string>{{"user_us", "4.500000"}, {"kernel_us", "0.100000"}}));
    EXPECT_EQ(fxt.events[3].args.at("unmatched_exit"), "true");
    EXPECT_EQ(fxt.events[4].args.at("type"), "4");
    EXPECT_EQ(fxt.events[9].args.at("unterminated"), "true");
    EXPECT_EQ(fxt.events[9].args.at("closed_by"), "end of trace");
}

TEST(FxtExport, ManyThreadsGoInlineAndLongNamesAreCut) {
    StreamBuilder s;
    // Two long names that differ only past the cut, and the first again
    // under another id.
    const std::string longName(40000, 'x'), otherLongName = std::string(39999, 'x') + "y";
    s.name(1, longName).name(2, otherLongName).name(3, longName);
    std::vector<Event> events;
    for (uint32_t tid = 1; tid <= 300; ++tid) {
        events.push_back(enter(int32_t(tid), tid, 1));
        events.push_back(leave(int32_t(tid) + 1, tid, 1));
    }
    for (uint32_t id : {2u, 3u}) {
        events.push_back(enter(400, 1, id));
        events.push_back(leave(401, 1, id));
    }
    s.buffer(events);
    FxtReader fxt;
    fxt.parse(exportBytes<FxtExporter>(s.bytes));
    // 300 threads with an enter and a leave each make 600 events, and the two further names on
    // thread 1 add 4.
    ASSERT_EQ(fxt.events.size(), 604u);
    // A thread reference has 8 bits and 0 means inline ids, which leaves 255 table entries. Later
    // threads, such as number 300 checked next, must carry their ids in each event.
    EXPECT_EQ(fxt.threads.size(), 255u);
    EXPECT_EQ(fxt.events[599].tid, 300u);
    const std::string& first = fxt.events[599].name;
    EXPECT_LE(first.size(), FxtExporter::kMaxString);
    // The first character that is not an x must be where the cut note starts, so nothing but the
    // original text comes before it.
    EXPECT_EQ(first.find_first_not_of('x'), first.find("... [name cut at byte "));
    EXPECT_NE(first.find(" of 40000; long name 1]"), std::string::npos) << first.substr(31900);
    const std::string& second = fxt.events[600].name;
    // Both names are 40000 bytes long and equal up to the cut, so only the running number in the
    // note keeps them apart. Id 3 repeats the first text and must get number 1 again, not a third
    // one.
    EXPECT_NE(second.find(" of 40000; long name 2]"), std::string::npos) << second.substr(31900);
    EXPECT_EQ(fxt.events[602].name, first) << "one text, one name";
    EXPECT_EQ(fxt.threadNames.size(), 300u);
}

}  // namespace
}  // namespace quindral::reader
