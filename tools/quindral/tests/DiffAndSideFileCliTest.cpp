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
    EXPECT_NE(table.out.find("100.000  130.000   +30.0%"), std::string::npos) << table.out;
    EXPECT_LT(table.out.find("  work\n"), table.out.find("  idle\n"));

    const RunResult csv = runCli({"diff", "--format", "csv", base, slow});
    ASSERT_EQ(csv.status, 0);
    EXPECT_NE(csv.out.find("\nwork,1,1,10,10,1000,1300,300,100,130,100,130,0.0,0.0\n"), std::string::npos) << csv.out;

    const RunResult js = runCli({"diff", "--format", "json", base, slow});
    ASSERT_EQ(js.status, 0);
    const auto doc = nlohmann::json::parse(js.out);
    EXPECT_EQ(doc["scopes"][0]["name"], "work");
    EXPECT_EQ(doc["scopes"][0]["new"]["median_us"], 130);
    EXPECT_DOUBLE_EQ(doc["scopes"][0]["mean_change"].get<double>(), 0.3);
    EXPECT_TRUE(doc["scopes"][1]["mean_change"] == 0);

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
    EXPECT_EQ(runCli({"diff", base, base, "--fail-above", "0"}).status, 0);
    StreamBuilder extra;
    extra.name(3, "extra").buffer({enter(0, 5, 3), leave(1000, 5, 3)});
    const std::string more = dir.file("more.trace");
    writeFile(more, trace(100, 10) + extra.bytes);
    EXPECT_EQ(runCli({"diff", base, more, "--fail-above", "0"}).status, 0);
    EXPECT_EQ(runCli({"diff", more, base, "--fail-above", "0"}).status, 0);
    // A trace that cannot be read to its end is not a comparison to trust.
    const RunResult bad = runCli({"diff", base, cut, "--fail-above", "1"});
    EXPECT_EQ(bad.status, 3);
    EXPECT_NE(bad.err.find("cut.trace: offset"), std::string::npos) << bad.err;
    EXPECT_NE(runCli({"diff", base}).status, 0);  // usage error
    EXPECT_NE(runCli({"diff", base, slow, "--fail-above", "-1"}).status, 0);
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
    EXPECT_EQ(exported["traceEvents"][0]["args"]["name"], "t.trace");
    EXPECT_EQ(exported["traceEvents"][0]["pid"], 1);
    const std::string plainDump = runCli({"dump", file}).out;
    EXPECT_EQ(plainDump.find("side file"), std::string::npos);

    TraceInfo info;
    info.pid = 31337;
    info.processName = "server";
    info.commandLine = {"./server", "-v"};
    info.recordingStartedUtc = "2026-12-31T09:00:00.000000Z";
    info.setThreadName(5, "main-loop");
    info.setThreadName(6, TraceInfo::kLibraryThreadName);
    ASSERT_EQ(saveTraceInfo(traceInfoPath(file), info, false), "");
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
    EXPECT_EQ(doc["threads"][1]["library_thread"], true);
    EXPECT_NE(runCli({"stats", "--format", "csv", file}).out.find(",0,0,0,main-loop\n"), std::string::npos);

    ASSERT_EQ(runCli({"export", file, "-o", json2}).status, 0);
    exported = nlohmann::json::parse(readFile(json2));
    std::map<uint32_t, std::string> names;
    for (const auto& e : exported["traceEvents"]) {
        EXPECT_EQ(e["pid"], 31337);
        if (e["name"] == "thread_name") names[e["tid"]] = e["args"]["name"];
    }
    EXPECT_EQ(exported["traceEvents"][0]["args"]["name"], "server");
    EXPECT_EQ(names, (std::map<uint32_t, std::string>{{5, "main-loop"}, {6, "quindral-flush (tracing library)"}}));
    const std::string json3 = dir.file("t3.json");
    ASSERT_EQ(runCli({"export", file, "-o", json3, "--pid", "9"}).status, 0);  // --pid still wins
    EXPECT_EQ(nlohmann::json::parse(readFile(json3))["traceEvents"][0]["pid"], 9);

    const RunResult dump = runCli({"dump", file});
    EXPECT_NE(dump.out.find("side file: process \"server\" pid=31337"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("enter t=0 tid=5 (\"main-loop\") cpu="), std::string::npos) << dump.out;
    EXPECT_EQ(readFile(file), traceBytes);  // the trace itself is never touched

    // A broken side file is a note, and the rest works as without it.
    writeFile(traceInfoPath(file), "{");
    stats = runCli({"stats", file});
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.err.find("note: " + traceInfoPath(file) + ": not a JSON object; ignored"), std::string::npos)
        << stats.err;
    EXPECT_EQ(stats.out.find("process:"), std::string::npos);
}

}  // namespace
}  // namespace quindral::reader
