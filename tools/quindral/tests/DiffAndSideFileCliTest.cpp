/*
 * Runs `quindral diff` on generated pairs of traces, then stats, dump and export on a trace with
 * and without its side file. trace() and scopes() build streams whose call counts and durations
 * are chosen so that means, medians and changes can be worked out by hand. The diff tests check
 * the printed figures and, above all, the exit status that a script would act on. The side file
 * tests write a TraceInfo beside the trace with saveTraceInfo and look for its fields in the
 * output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Subprocess.h"
#include "TempDir.h"
#include "TestTraces.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {
namespace {

using namespace test;

// One scope "work" of `length` µs, called `calls` times, and "idle" of 10 µs.
std::string trace(int32_t length, int calls) {
    StreamBuilder s;
    s.name(1, "work").name(2, "idle");
    std::vector<Event> events;
    // One clock runs through both threads: work on thread 5 ends where idle on thread 6 begins.
    // With length 100 a round takes 110 µs, so the second work starts at 110.
    int32_t t = 0;
    for (int i = 0; i < calls; ++i) {
        events.push_back(enter(t, 5, 1));
        events.push_back(leave(t += length, 5, 1));
        events.push_back(enter(t, 6, 2));
        events.push_back(leave(t += 10, 6, 2));
    }
    s.buffer(events);
    return s.bytes;
}

TEST(DiffCommand, TableCsvJsonAndTheThresholdsExitStatus) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string base = dir.file("base.trace"), slow = dir.file("slow.trace"), cut = dir.file("cut.trace");
    writeFile(base, trace(100, 10));
    writeFile(slow, trace(130, 10));  // work: +30 % per call
    // A lone buffer tag without its size makes the stream end inside a record header.
    writeFile(cut, trace(100, 10) + "b");

    const RunResult help = runCli({"diff", "--help"});
    EXPECT_NE(help.out.find("3 when a trace could not be read"), std::string::npos) << help.out;  // exit statuses
    // The percentiles' error bound, as DurationHistogram guarantees it.
    EXPECT_NE(runCli({"stats", "--help"}).out.find("within 1.6 % of the exact value"), std::string::npos);

    const RunResult table = runCli({"diff", base, slow});
    ASSERT_EQ(table.status, 0) << table.err;
    // The change column is the judged measure's (the mean by default), exact
    // to the ns.
    EXPECT_NE(table.out.find("mean us new mean mean chg"), std::string::npos) << table.out;
    // The change is 130 / 100 - 1 = 30 %.
    EXPECT_NE(table.out.find("100.000  130.000   +30.0%"), std::string::npos) << table.out;
    EXPECT_LT(table.out.find("  work\n"), table.out.find("  idle\n"));

    const RunResult csv = runCli({"diff", "--format", "csv", base, slow});
    ASSERT_EQ(csv.status, 0);
    // 10 calls on each side, 10 * 100 = 1000 and 10 * 130 = 1300 µs in total, 300 more; then means
    // and medians of 100 and 130.
    EXPECT_NE(csv.out.find("\nwork,1,1,10,10,1000,1300,300,100,130,100,130,0.0,0.0\n"), std::string::npos) << csv.out;

    const RunResult js = runCli({"diff", "--format", "json", base, slow});
    ASSERT_EQ(js.status, 0);
    const auto doc = nlohmann::json::parse(js.out);
    EXPECT_EQ(doc["scopes"][0]["name"], "work");
    EXPECT_EQ(doc["scopes"][0]["new"]["median_us"], 130);
    // JSON gives the change as a ratio, in the unit that --fail-above takes, while the table shows
    // percent.
    EXPECT_DOUBLE_EQ(doc["scopes"][0]["mean_change"].get<double>(), 0.3);
    EXPECT_TRUE(doc["scopes"][1]["mean_change"] == 0);

    // work is slower by 0.30, between the limits 0.25 and 0.35. Mean, median and total all give
    // that ratio here because both traces have the same number of calls, each of the same length.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--fail-above", "0.25"}, 1},
        {{"--fail-above", "0.35"}, 0},
        {{"--fail-above", "0.25", "--fail-on", "median"}, 1},
        {{"--fail-above", "0.25", "--fail-on", "total"}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"diff", base, slow};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
        if (c.status == 1) {
            EXPECT_NE(r.err.find("slower than allowed: work:"), std::string::npos) << r.err;
        }
    }
    // Faster is never a failure; neither is comparing a trace with itself,
    // nor a scope that is new or gone.
    EXPECT_EQ(runCli({"diff", slow, base, "--fail-above", "0"}).status, 0);
    // A change of 0 is not above a limit of 0, so the limit itself still passes.
    EXPECT_EQ(runCli({"diff", base, base, "--fail-above", "0"}).status, 0);
    StreamBuilder extra;
    extra.name(3, "extra").buffer({enter(0, 5, 3), leave(1000, 5, 3)});
    const std::string more = dir.file("more.trace");
    // A stream is a plain sequence of records, so another one can be appended. Id 3 keeps the new
    // name apart from the two already defined.
    writeFile(more, trace(100, 10) + extra.bytes);
    EXPECT_EQ(runCli({"diff", base, more, "--fail-above", "0"}).status, 0);
    EXPECT_EQ(runCli({"diff", more, base, "--fail-above", "0"}).status, 0);
    // A trace that cannot be read to its end is not a comparison to trust.
    const RunResult bad = runCli({"diff", base, cut, "--fail-above", "1"});
    // 3 and not 1, so that a script can tell an unreadable trace from a slower one even when a
    // limit is given.
    EXPECT_EQ(bad.status, 3);
    // The message names the file that failed, as diff reads two.
    EXPECT_NE(bad.err.find("cut.trace: offset"), std::string::npos) << bad.err;
    EXPECT_NE(runCli({"diff", base}).status, 0);  // usage error
    EXPECT_NE(runCli({"diff", base, slow, "--fail-above", "-1"}).status, 0);
}

// A trace of scopes given as (name, durations in µs).
std::string scopes(const std::vector<std::pair<std::string, std::vector<int32_t>>>& list) {
    StreamBuilder s;
    std::vector<Event> events;
    int32_t t = 0;
    // Ids follow the order of the list, starting with 1 because the counter is raised before its
    // first use.
    uint32_t id = 0;
    for (const auto& [name, durations] : list) {
        s.name(++id, name);
        for (const int32_t d : durations) {
            events.push_back(enter(t, 5, id));
            events.push_back(leave(t += d, 5, id));
            // Leaves 1 µs between calls. All scopes run one after another on thread 5, so none is
            // nested and a scope's total is the sum of its durations.
            t += 1;
        }
    }
    s.buffer(events);
    return s.bytes;
}

// Each pair is a count and then a duration: {999, 2}, {1, 1} gives 999 calls of 2 µs and one of 1
// µs.
std::vector<int32_t> repeat(std::initializer_list<std::pair<int, int32_t>> runs) {
    std::vector<int32_t> out;
    for (const auto& [n, d] : runs) out.insert(out.end(), std::size_t(n), d);
    return out;
}

// What CI needs to trust a gate: means exact below a µs, the measure judged
// shown, filters for noisy scopes, and nothing compared is no pass.
TEST(DiffCommand, AGateOnExactMeansWithFiltersThatFailsWhenNothingIsCompared) {
    TempDir dir;
    const auto file = [&dir](const std::string& name, const std::string& bytes) {
        writeFile(dir.file(name), bytes);
        return dir.file(name);
    };
    const std::string big = "big";  // a long scope that stays the same
    // tiny takes 999 * 2 + 1 = 1999 µs over 1000 calls, a mean of 1.999 µs. The other two files
    // have means of 2.000 and 1.000, so a mean cut to whole µs would turn 1.999 into 1 and report
    // a jump of 100 % where there is 0.05 %.
    const std::string b1999 = file("b1999.trace", scopes({{"tiny", repeat({{999, 2}, {1, 1}})}, {big, {500}}}));
    const std::string b2000 = file("b2000.trace", scopes({{"tiny", repeat({{1000, 2}})}, {big, {500}}}));
    const std::string b1000 = file("b1000.trace", scopes({{"tiny", repeat({{1000, 1}})}, {big, {500}}}));
    // rare has two calls, which puts it on either side of --min-calls 3 and 2, and grows from 50
    // to 90 µs between this trace and the next.
    const std::string few = file("few.trace", scopes({{"tiny", repeat({{1000, 2}})}, {big, {500}}, {"rare", {50, 50}}}));
    const std::string fewSlow = file("fewslow.trace", scopes({{"tiny", repeat({{1000, 2}})}, {big, {500}}, {"rare", {90, 90}}}));
    const std::string other = file("other.trace", scopes({{"renamed", {500}}}));
    const std::string empty = file("empty.trace", "");

    // An empty err demands an empty stderr, so a passing gate must also print no note.
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int status;
        const char* err;  // in stderr ("" for none)
    };
    // From 1.000 to 2.000 µs tiny doubles. With --min-us 5 both means are below the bound and it
    // is left out; with 1.5 the new mean is above, so it is judged and fails. With --min-calls 3
    // rare drops out, but tiny with its 1000 calls remains, so the gate still has something to
    // compare and passes. When no scope is left in common, a gate fails with 1, while a plain diff
    // of the same files exits with 0.
    const std::vector<Case> cases{
        {"1.999 -> 2.000 us is +0.05 %", {b1999, b2000, "--fail-above", "0.1"}, 0, ""},
        {"1.000 -> 1.999 us is +99.9 %", {b1000, b1999, "--fail-above", "0.1"}, 1,
         "slower than allowed: tiny: mean 1.000 us -> 1.999 us (+99.9% > +10.0%)"},
        {"below --min-us in both: left out", {b1000, b2000, "--fail-above", "0.1", "--min-us", "5"}, 0, ""},
        {"--min-us keeps a scope that grew past it", {b1000, b2000, "--fail-above", "0.1", "--min-us", "1.5"}, 1,
         "tiny: mean"},
        {"--only leaves the others out", {b1000, b2000, "--fail-above", "0.1", "--only", "^big$"}, 0, ""},
        {"too few calls to judge", {few, fewSlow, "--fail-above", "0.1", "--min-calls", "3"}, 0, ""},
        {"enough calls", {few, fewSlow, "--fail-above", "0.1", "--min-calls", "2"}, 1, "rare: mean 50.000 us"},
        {"the median judged", {few, fewSlow, "--fail-above", "0.1", "--fail-on", "median"}, 1, "rare: median"},
        {"a new trace that lost every scope", {b1000, other, "--fail-above", "0.1"}, 1, "nothing to compare"},
        {"an empty new trace", {b1000, empty, "--fail-above", "0.1"}, 1, "holds no scopes (the trace is empty)"},
        {"nothing left after --only", {b1000, b1000, "--fail-above", "0.1", "--only", "absent"}, 1,
         "nothing to compare"},
        {"without a gate, a lost scope is a row", {b1000, other}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"diff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (*c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }

    // The change column is the measure judged, exact to the ns.
    const RunResult mean = runCli({"diff", b1999, b2000});
    EXPECT_NE(mean.out.find("mean us new mean mean chg"), std::string::npos) << mean.out;
    // 2.000 / 1.999 is 1.0005, so the change of 0.05 % shows as +0.1% after rounding to one
    // decimal. The medians are 2 µs on both sides and would show no change, so this figure can
    // come from the means alone.
    EXPECT_NE(mean.out.find("1.999    2.000    +0.1%"), std::string::npos) << mean.out;
    const RunResult median = runCli({"diff", few, fewSlow, "--fail-on", "median"});
    EXPECT_NE(median.out.find("median us new median median chg"), std::string::npos) << median.out;
    // 90 / 50 is 1.8, the change of rare.
    EXPECT_NE(median.out.find("+80.0%"), std::string::npos) << median.out;
    // The filters choose the rows too.
    const RunResult only = runCli({"diff", few, fewSlow, "--only", "^rare$"});
    EXPECT_NE(only.out.find("  rare\n"), std::string::npos) << only.out;
    EXPECT_EQ(only.out.find("  tiny\n"), std::string::npos) << only.out;
    const auto doc = nlohmann::json::parse(runCli({"diff", "--format", "json", b1999, b2000}).out);
    EXPECT_EQ(doc["scopes"][0]["name"], "tiny");
    EXPECT_EQ(doc["scopes"][0]["base"]["mean_us"], 1.999);
    // The exact ratio is 0.00050025, within the tolerance of 0.0005.
    EXPECT_NEAR(doc["scopes"][0]["mean_change"].get<double>(), 0.0005, 1e-6);
}

// No field of a side file reaches a terminal raw, the start time included.
TEST(SideFile, EveryFieldIsEscapedForTheTerminal) {
    TempDir dir;
    const std::string file = dir.file("t.trace");
    writeFile(file, trace(100, 2));
    TraceInfo info;
    info.pid = 7;
    info.processName = "p\x1b[2J";
    // Covers a sequence that sets a terminal's title as well as colour codes. The second argument
    // is split so that the hex escape \x9b does not take in the digits after it.
    info.commandLine = {"./p\x1b]0;title\x07", "\xc2\x9b" "31m"};
    info.recordingStartedUtc = "2026\x1b[31m\xc2\x9b" "1m";
    // 5 is a thread that trace() uses, so this name belongs to events in the trace.
    info.setThreadName(5, "t\x1b[H");
    // With replace false this also fails if a side file is already there. An empty string means
    // success.
    ASSERT_EQ(saveTraceInfo(traceInfoPath(file), info, false), "");
    for (const auto& args : std::vector<std::vector<std::string>>{{"stats", file}, {"dump", file}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = runCli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
        // Finding the escaped start time shows that the field was printed, so the two checks above
        // do not pass merely because it is absent.
        EXPECT_NE(r.out.find("2026\\x1b[31m\\u009b1m"), std::string::npos) << r.out;
    }
}

TEST(SideFile, DumpStatsAndExportNameTheProcessAndThreadsWhenItIsThere) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.file("t.trace"), json = dir.file("t.json"), json2 = dir.file("t2.json");
    writeFile(file, trace(100, 2));

    // Without it: numbers only, pid 1 named after the file.
    RunResult stats = runCli({"stats", "--format", "json", file});
    ASSERT_EQ(stats.status, 0) << stats.err;
    auto doc = nlohmann::json::parse(stats.out);
    EXPECT_TRUE(doc["process"].is_null());
    EXPECT_TRUE(doc["threads"][0]["name"].is_null());
    ASSERT_EQ(runCli({"export", file, "-o", json}).status, 0);
    auto exported = nlohmann::json::parse(readFile(json));
    // The first event of the export carries the process name, here the file's name without its
    // directory.
    EXPECT_EQ(exported["traceEvents"][0]["args"]["name"], "t.trace");
    EXPECT_EQ(exported["traceEvents"][0]["pid"], 1);
    const std::string plainDump = runCli({"dump", file}).out;
    EXPECT_EQ(plainDump.find("side file"), std::string::npos);

    TraceInfo info;
    // A pid other than the default 1, so the export below shows where its number came from.
    info.pid = 31337;
    info.processName = "server";
    info.commandLine = {"./server", "-v"};
    info.recordingStartedUtc = "2026-12-31T09:00:00.000000Z";
    info.setThreadName(5, "main-loop");
    // Thread 6 gets the library's own name, which the outputs below must mark and not just repeat.
    info.setThreadName(6, TraceInfo::kLibraryThreadName);
    ASSERT_EQ(saveTraceInfo(traceInfoPath(file), info, false), "");
    // Read before the commands run, to compare with the file at the end.
    const std::string traceBytes = readFile(file);

    stats = runCli({"stats", file});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("process: server (pid 31337)\nrecording started: 2026-12-31T09:00:00.000000Z\n"
                             "command line: ./server -v\n"),
              std::string::npos)
        << stats.out;
    EXPECT_NE(stats.out.find("  main-loop\n"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("  quindral-flush (tracing library)\n"), std::string::npos) << stats.out;
    doc = nlohmann::json::parse(runCli({"stats", "--format", "json", file}).out);
    EXPECT_EQ(doc["process"]["pid"], 31337);
    EXPECT_EQ(doc["threads"][0]["name"], "main-loop");
    // Threads come by tid, so index 1 is thread 6. JSON marks the library's thread with a field of
    // its own, where the table adds words to the name.
    EXPECT_EQ(doc["threads"][1]["library_thread"], true);
    // In csv the thread's name is the last column, the one that stays empty without a side file.
    EXPECT_NE(runCli({"stats", "--format", "csv", file}).out.find(",0,0,0,main-loop\n"), std::string::npos);

    ASSERT_EQ(runCli({"export", file, "-o", json2}).status, 0);
    exported = nlohmann::json::parse(readFile(json2));
    std::map<uint32_t, std::string> names;
    for (const auto& e : exported["traceEvents"]) {
        // The pid must be on each event, not just on the one that names the process.
        EXPECT_EQ(e["pid"], 31337);
        if (e["name"] == "thread_name") names[e["tid"]] = e["args"]["name"];
    }
    EXPECT_EQ(exported["traceEvents"][0]["args"]["name"], "server");
    // Comparing the whole map also rules out a thread_name for a tid that the trace does not have.
    EXPECT_EQ(names, (std::map<uint32_t, std::string>{{5, "main-loop"}, {6, "quindral-flush (tracing library)"}}));
    const std::string json3 = dir.file("t3.json");
    ASSERT_EQ(runCli({"export", file, "-o", json3, "--pid", "9"}).status, 0);  // --pid still wins
    // The option outranks the side file's 31337.
    EXPECT_EQ(nlohmann::json::parse(readFile(json3))["traceEvents"][0]["pid"], 9);

    const RunResult dump = runCli({"dump", file});
    EXPECT_NE(dump.out.find("side file: process \"server\" pid=31337"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("enter t=0 tid=5 (\"main-loop\") cpu="), std::string::npos) << dump.out;
    EXPECT_EQ(readFile(file), traceBytes);  // the trace itself is never touched

    // A broken side file is a note, and the rest works as without it.
    writeFile(traceInfoPath(file), "{");
    stats = runCli({"stats", file});
    // The names are extra information, so failing to read them must not turn a readable trace into
    // an error.
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.err.find("note: " + traceInfoPath(file) + ": not a JSON object; ignored"), std::string::npos)
        << stats.err;
    // No process line at all: a side file that cannot be parsed contributes nothing to the output.
    EXPECT_EQ(stats.out.find("process:"), std::string::npos);
}

}  // namespace
}  // namespace quindral::reader
