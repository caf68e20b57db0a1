#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestTraces.h"
#include "reader/Analysis.h"
#include "reader/ChromeJsonExporter.h"
#include "reader/FxtExporter.h"

namespace quindral::reader {
namespace {

using namespace test;
using nlohmann::json;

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

json exportJson(const std::string& trace) { return json::parse(exportBytes<ChromeJsonExporter>(trace)); }

// The events other than metadata, as "ph tid ts name".
std::vector<std::string> timeline(const json& doc) {
    std::vector<std::string> out;
    for (const json& e : doc.at("traceEvents")) {
        if (e.at("ph") == "M") continue;
        out.push_back(e.at("ph").get<std::string>() + " " + std::to_string(e.at("tid").get<uint32_t>()) + " " +
                      std::to_string(e.at("ts").get<int64_t>()) + " " + e.at("name").get<std::string>());
    }
    return out;
}

const std::string kWeird = std::string("q\"\\\n\x01\xFF", 6);

std::string craftedTrace() {
    StreamBuilder s;
    s.name(1, "main").name(2, kWeird);
    s.buffer({enter(10, 7, 1, 0, 0), enter(12, 7, 2, 5, 1), leave(20, 7, 2, 50, 2), leave(25, 7, 9, 60, 2),
              ev(26, 7, 1, 4), enter(30, 8, 1)});
    s.buffer({leave(40, 7, 1, 90, 3), enter(41, 8, 0)});
    return s.bytes;
}

TEST(ChromeJsonExport, EveryTraceEventAppearsOnceInOrder) {
    const json doc = exportJson(craftedTrace());
    const std::string weird = "q\"\\\n\x01\xEF\xBF\xBD";
    EXPECT_EQ(timeline(doc), (std::vector<std::string>{
                                 "B 7 10 main", "B 7 12 " + weird, "E 7 20 " + weird, "i 7 25 <unknown 0x00000009>",
                                 "i 7 26 main", "B 8 30 main", "E 7 40 main", "B 8 41 <unknown 0x00000000>",
                                 // closed by the reader at the last time stamp, innermost first
                                 "E 8 41 <unknown 0x00000000>", "E 8 41 main"}));
    for (const json& e : doc.at("traceEvents"))
        for (const char* key : {"ph", "name", "pid", "tid", "ts"}) EXPECT_TRUE(e.contains(key)) << e.dump();
}

TEST(ChromeJsonExport, CarriesThreadClockCpuSplitAndMarks) {
    const json doc = exportJson(craftedTrace());
    std::vector<json> events;
    std::map<uint32_t, std::string> threadNames;
    std::string processName;
    for (const json& e : doc.at("traceEvents")) {
        if (e.at("ph") != "M") {
            events.push_back(e);
        } else if (e.at("name") == "thread_name") {
            threadNames[e.at("tid")] = e.at("args").at("name");
        } else if (e.at("name") == "process_name") {
            processName = e.at("args").at("name");
        }
    }
    EXPECT_EQ(processName, "test.trace");
    EXPECT_EQ(threadNames, (std::map<uint32_t, std::string>{{7, "thread 7"}, {8, "thread 8"}}));
    // B at 12: user 5, kernel 1 (100 ns units) -> tts 0.6 us
    EXPECT_DOUBLE_EQ(events[1].at("tts").get<double>(), 0.6);
    // E at 20: inside the scope user 45, kernel 1 -> 4.5 us and 0.1 us
    EXPECT_DOUBLE_EQ(events[2].at("args").at("user_us").get<double>(), 4.5);
    EXPECT_DOUBLE_EQ(events[2].at("args").at("kernel_us").get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(events[2].at("tts").get<double>(), 5.2);
    EXPECT_FALSE(events[2].at("args").contains("unterminated"));
    EXPECT_EQ(events[3].at("args").at("unmatched_exit"), true);
    EXPECT_EQ(events[3].at("s"), "t");
    EXPECT_EQ(events[4].at("args").at("type"), 4);
    EXPECT_EQ(events[8].at("args").at("unterminated"), true);
    EXPECT_EQ(events[9].at("args").at("closed_by"), "end of trace");
    const json& other = doc.at("otherData");
    EXPECT_EQ(other.at("stray_exits"), 1);
    EXPECT_EQ(other.at("open_at_end"), 2);
    EXPECT_EQ(other.at("other_event_types"), 1);
    EXPECT_TRUE(other.at("decode_error").is_null());
}

TEST(ChromeJsonExport, BadInputStillYieldsValidJsonWithEverythingBefore) {
    StreamBuilder s;
    s.name(1, "main").buffer({enter(1, 7, 1), leave(2, 7, 1), enter(3, 7, 1)}).raw(std::string("b\x10\x00\x00", 4));
    const json doc = exportJson(s.bytes);
    EXPECT_EQ(timeline(doc), (std::vector<std::string>{"B 7 1 main", "E 7 2 main", "B 7 3 main", "E 7 3 main"}));
    const std::string error = doc.at("otherData").at("decode_error");
    EXPECT_EQ(error.rfind("offset 115: stream ends inside the header of a buffer record", 0), 0u) << error;
}

// Scopes entered and left within one tick, inside a scope entered in the same
// tick: a viewer that sorts by ts and puts ends before begins at equal ts must
// still see them nested as recorded.
TEST(ChromeJsonExport, ScopesWithinOneTickKeepTheirNestingUnderAnySort) {
    StreamBuilder s;
    s.name(1, "outer").name(2, "inner").name(3, "next");
    s.buffer({enter(10, 7, 1), enter(10, 7, 2), leave(10, 7, 2), enter(10, 7, 3), leave(12, 7, 3), leave(12, 7, 1),
              enter(12, 7, 3), leave(12, 7, 3), enter(10, 8, 2), leave(10, 8, 2)});
    const json doc = exportJson(s.bytes);

    struct Ev {
        double ts;
        bool begin;
        std::string name;
    };
    std::map<uint32_t, std::vector<Ev>> threads;
    for (const json& e : doc.at("traceEvents")) {
        if (e.at("ph") == "M") continue;
        threads[e.at("tid")].push_back({e.at("ts").get<double>(), e.at("ph") == "B", e.at("name")});
    }
    ASSERT_EQ(threads[7].size(), 8u);
    // Still within the recorded tick.
    EXPECT_EQ(int64_t(threads[7][3].ts), 10);
    EXPECT_EQ(int64_t(threads[7][7].ts), 12);
    EXPECT_DOUBLE_EQ(threads[8][0].ts, 10.0);  // ticks are counted per thread

    for (auto& [tid, events] : threads) {
        std::vector<Ev> sorted = events;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Ev& a, const Ev& b) {
            return a.ts != b.ts ? a.ts < b.ts : (!a.begin && b.begin);
        });
        std::vector<std::string> order, stack;
        for (const Ev& e : sorted) {
            order.push_back((e.begin ? "B " : "E ") + e.name);
            if (e.begin) {
                stack.push_back(e.name);
            } else {
                ASSERT_FALSE(stack.empty()) << "thread " << tid;
                EXPECT_EQ(stack.back(), e.name) << "thread " << tid;
                stack.pop_back();
            }
        }
        std::vector<std::string> recorded;
        for (const Ev& e : events) recorded.push_back((e.begin ? "B " : "E ") + e.name);
        EXPECT_EQ(order, recorded) << "thread " << tid;
    }
}

// A random trace with every kind of imbalance; the export must parse, nest
// properly per thread and account for every event.
TEST(ChromeJsonExport, RandomTraceIsAccountedForEventByEvent) {
    std::mt19937 rng(12345);
    StreamBuilder s;
    for (uint32_t id = 1; id <= 20; ++id) s.name(id, "scope " + std::to_string(id));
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
                events.push_back(ev(t, tid, 1 + rng() % 25, 2 + int32_t(rng() % 3)));
                ++others;
            }
        }
        s.buffer(events);
    }
    const json doc = exportJson(s.bytes);
    std::size_t begins = 0, matchedEnds = 0, syntheticEnds = 0, strays = 0, otherInstants = 0;
    std::map<uint32_t, std::vector<std::string>> stacks;
    std::map<uint32_t, int64_t> lastTs;
    for (const json& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        if (ph == "M") continue;
        const uint32_t tid = e.at("tid");
        const int64_t ts = e.at("ts");
        EXPECT_GE(ts, lastTs[tid]);
        lastTs[tid] = ts;
        if (ph == "B") {
            ++begins;
            stacks[tid].push_back(e.at("name"));
        } else if (ph == "E") {
            ASSERT_FALSE(stacks[tid].empty());
            EXPECT_EQ(stacks[tid].back(), e.at("name").get<std::string>());
            stacks[tid].pop_back();
            (e.at("args").contains("unterminated") ? syntheticEnds : matchedEnds)++;
        } else {
            ASSERT_EQ(ph, "i");
            (e.at("args").contains("unmatched_exit") ? strays : otherInstants)++;
        }
    }
    for (const auto& [tid, stack] : stacks) EXPECT_TRUE(stack.empty()) << tid;
    EXPECT_EQ(begins, enters);
    EXPECT_EQ(matchedEnds + strays, exits);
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
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> threads;
    std::map<uint64_t, std::string> threadNames, processNames;
    std::map<uint64_t, uint64_t> threadProcess;
    std::vector<Ev> events;
    uint64_t ticksPerSecond = 0;

    static uint64_t bits(uint64_t w, unsigned lo, unsigned hi) {
        return (w >> lo) & ((hi - lo == 63) ? ~0ull : ((1ull << (hi - lo + 1)) - 1));
    }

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
            ASSERT_GE(size, 1u);
            ASSERT_LE(at + size, words.size());
            const uint64_t* r = &words[at];
            std::size_t p = 1;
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
            case 2: strings[bits(h, 16, 30)] = std::string(reinterpret_cast<const char*>(r + 1), bits(h, 32, 46)); break;
            case 3: threads[bits(h, 16, 23)] = {r[1], r[2]}; break;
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
    EXPECT_EQ(fxt.ticksPerSecond, 1000000u);
    EXPECT_EQ(fxt.processNames, (std::map<uint64_t, std::string>{{1, "test.trace"}}));
    EXPECT_EQ(fxt.threadNames, (std::map<uint64_t, std::string>{{7, "thread 7"}, {8, "thread 8"}}));
    EXPECT_EQ(fxt.threadProcess, (std::map<uint64_t, uint64_t>{{7, 1}, {8, 1}}));

    const json doc = exportJson(trace);
    std::vector<std::string> fromJson = timeline(doc), fromFxt;
    for (const auto& e : fxt.events) {
        EXPECT_EQ(e.pid, 1u);
        const char* ph = e.type == 2 ? "B" : e.type == 3 ? "E" : e.type == 0 ? "i" : "?";
        fromFxt.push_back(std::string(ph) + " " + std::to_string(e.tid) + " " + std::to_string(e.ts) + " " + e.name);
    }
    EXPECT_EQ(fromFxt, fromJson);
    EXPECT_EQ(fxt.events[2].args, (std::map<std::string, std::string>{{"user_us", "4.500000"}, {"kernel_us", "0.100000"}}));
    EXPECT_EQ(fxt.events[3].args.at("unmatched_exit"), "true");
    EXPECT_EQ(fxt.events[4].args.at("type"), "4");
    EXPECT_EQ(fxt.events[9].args.at("unterminated"), "true");
    EXPECT_EQ(fxt.events[9].args.at("closed_by"), "end of trace");
}

TEST(FxtExport, ManyThreadsGoInlineAndLongNamesAreCut) {
    StreamBuilder s;
    const std::string longName(40000, 'x');
    s.name(1, longName);
    std::vector<Event> events;
    for (uint32_t tid = 1; tid <= 300; ++tid) {
        events.push_back(enter(int32_t(tid), tid, 1));
        events.push_back(leave(int32_t(tid) + 1, tid, 1));
    }
    s.buffer(events);
    FxtReader fxt;
    fxt.parse(exportBytes<FxtExporter>(s.bytes));
    ASSERT_EQ(fxt.events.size(), 600u);
    EXPECT_EQ(fxt.threads.size(), 255u);
    EXPECT_EQ(fxt.events.back().tid, 300u);
    EXPECT_EQ(fxt.events.back().name, std::string(FxtExporter::kMaxString, 'x'));
    EXPECT_EQ(fxt.threadNames.size(), 300u);
}

}  // namespace
}  // namespace quindral::reader
