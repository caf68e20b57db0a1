// The reader tool on traces the library really wrote, to a file and live: its
// export matches the stream event for event, and its statistics count every call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ChildProcess.h"
#include "EndpointReader.h"
#include "StreamDecoder.h"
#include "TestSupport.h"

using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::decodeStream;
using testing_support::readWholeFile;
using testing_support::ScopedWorkingDirectory;

namespace {

ChildResult runTool(const std::vector<std::string>& arguments, const ScopedWorkingDirectory& directory) {
    std::vector<std::string> argv = {READER_TOOL};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess tool(argv, directory.path().string());
    return tool.wait();
}

// Exports and summarises `trace` with the tool and compares both with what the
// test's own decoder finds in it.
void checkReaderAgrees(const std::string& trace, const ScopedWorkingDirectory& directory) {
    const auto stream = decodeStream(readWholeFile((directory.path() / trace).string()));
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    const auto names = stream.nameTable();

    const ChildResult exported = runTool({"export", trace, "-o", "out.json"}, directory);
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    const auto json = nlohmann::json::parse(readWholeFile((directory.path() / "out.json").string()));
    // Each scope is one complete event; its start and end, per thread in
    // time order (each point of a thread has a time of its own), give back
    // the begin and end events in the stream's order.
    struct Point {
        long long ns;
        std::string phase, name;
    };
    std::map<std::uint32_t, std::vector<Point>> points;
    for (const auto& event : json.at("traceEvents")) {
        if (event.at("ph") != "X") continue;
        const auto start = std::llround(event.at("ts").get<double>() * 1000);
        const auto end = start + std::llround(event.at("dur").get<double>() * 1000);
        auto& thread = points[event.at("tid").get<std::uint32_t>()];
        thread.push_back({start, "B", event.at("name")});
        thread.push_back({end, "E", event.at("name")});
    }
    std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> exportedByThread;
    for (auto& [tid, thread] : points) {
        std::stable_sort(thread.begin(), thread.end(), [](const Point& a, const Point& b) { return a.ns < b.ns; });
        for (const Point& p : thread) exportedByThread[tid].emplace_back(p.phase, p.name);
    }
    std::map<std::uint32_t, std::vector<std::pair<std::string, std::string>>> recordedByThread;
    std::map<std::string, long> calls;
    for (const auto& event : stream.allEvents()) {
        recordedByThread[event.threadId].emplace_back(event.type == 0 ? "B" : "E", names.at(event.nameId));
        if (event.type == 0) ++calls[names.at(event.nameId)];
    }
    EXPECT_EQ(exportedByThread, recordedByThread) << "one exported event per recorded event";

    const ChildResult stats = runTool({"stats", trace, "--format", "json"}, directory);
    ASSERT_EQ(stats.exitCode, 0) << stats.err;
    const auto summary = nlohmann::json::parse(stats.out);
    std::map<std::string, long> counted;
    for (const auto& scope : summary.at("scopes")) counted[scope.at("name")] = scope.at("calls");
    EXPECT_EQ(counted, calls);
}

}  // namespace

TEST(ReaderOnRealTraces, FileTrace) {
    ScopedWorkingDirectory directory;
    ChildProcess traced({TRACED_PROGRAM_FILE, "threads", "3", "500"}, directory.path().string());
    ASSERT_EQ(traced.wait().exitCode, 0);
    std::string trace;
    for (const auto& name : directory.files()) {
        if (name.rfind("Quindral.out.", 0) == 0) trace = name;
    }
    ASSERT_FALSE(trace.empty());
    checkReaderAgrees(trace, directory);
}

TEST(ReaderOnRealTraces, LiveTraceRecordedByTheTool) {
    ScopedWorkingDirectory directory;
    testing_support::ScopedRuntimeFolder runtime;  // the program and the tool meet there alone
    ChildProcess recorder({READER_TOOL, "record", "-o", "live.trace", "--wait-timeout", "30", "--quiet"},
                          directory.path().string());
    ChildProcess traced({TRACED_PROGRAM_PIPE, "threads", "3", "500"}, directory.path().string());
    ASSERT_EQ(traced.wait().exitCode, 0);
    const ChildResult recorded = recorder.wait();
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    checkReaderAgrees("live.trace", directory);
}

// `record -- PROGRAM`: the tool starts the traced program, records it to its
// end, prints the summary and passes the program's exit status on.
TEST(ReaderOnRealTraces, ProgramLaunchedByTheTool) {
    ScopedWorkingDirectory directory;
    testing_support::ScopedRuntimeFolder runtime;  // the program and the tool meet there alone
    ChildProcess recorder({READER_TOOL, "record", "-o", "launched.trace", "--", TRACED_PROGRAM_PIPE, "threads", "3", "500"},
                          directory.path().string());
    const ChildResult recorded = recorder.wait();
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    EXPECT_NE(recorded.out.find("calls"), std::string::npos) << "the stats table:\n" << recorded.out;
    checkReaderAgrees("launched.trace", directory);
}

// A second reader while the first is being served: told at once that the
// program is busy; the first reader's recording is whole.
TEST(ReaderOnRealTraces, SecondReaderIsToldTheProgramIsBusy) {
    ScopedWorkingDirectory directory;
    testing_support::ScopedRuntimeFolder runtime;
    ChildProcess first({READER_TOOL, "record", "-o", "first.trace", "--quiet", "--wait-timeout", "30"},
                       directory.path().string());
    // The program reads the CPU clock for every event, so that its 400,000
    // scopes last about a second: the second reader comes while it is served.
    ChildProcess traced({"/usr/bin/env", "QUINDRAL_CPU_TIMES=syscall", TRACED_PROGRAM_PIPE, "threads", "2", "200000"},
                        directory.path().string());
    // Served once the socket file has gone and the lock is still held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::exists(directory.path() / "first.trace") == false ||
           std::filesystem::file_size(directory.path() / "first.trace") == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first reader never received data";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const ChildResult second = runTool({"record", "-o", "second.trace", "--wait-timeout", "20"}, directory);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("is busy"), std::string::npos) << second.err;
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "second.trace"));
    ASSERT_EQ(traced.wait().exitCode, 0);
    const ChildResult recorded = first.wait();
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    // Whole: a clean end, nothing cut off (the large trace is not exported).
    const ChildResult stats = runTool({"stats", "first.trace", "--format", "json"}, directory);
    ASSERT_EQ(stats.exitCode, 0) << stats.err;
    const auto summary = nlohmann::json::parse(stats.out).at("summary");
    EXPECT_TRUE(summary.at("error").is_null()) << summary.dump();
    EXPECT_EQ(summary.at("open_at_end"), 0) << summary.dump();
}

// A program that runs two traced programs, one after the other and side by
// side: each is recorded whole into its own trace, and none waits for ever.
TEST(ReaderOnRealTraces, EveryTracedProcessOfALaunchedProgram) {
    for (const char* script : {"\"$0\" threads 2 300 && \"$0\" threads 3 200",
                               "\"$0\" threads 2 300 & \"$0\" threads 3 200; wait"}) {
        SCOPED_TRACE(script);
        ScopedWorkingDirectory directory;
        testing_support::ScopedRuntimeFolder runtime;
        ChildProcess recorder({READER_TOOL, "record", "-o", "two.trace", "--wait-timeout", "30", "--", "/bin/sh",
                               "-c", script, TRACED_PROGRAM_PIPE},
                              directory.path().string());
        const ChildResult recorded = recorder.wait();
        ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
        checkReaderAgrees("two.trace", directory);
        checkReaderAgrees("two.2.trace", directory);
        EXPECT_FALSE(std::filesystem::exists(directory.path() / "two.3.trace"));
    }
}

// Two recordings of launched programs at once, in the same runtime folder,
// while a third program waits on the user's default endpoint: each
// recording holds only its own program, and the third is left alone.
TEST(ReaderOnRealTraces, RecordingsSideBySideNeverMeet) {
    ScopedWorkingDirectory directory;
    testing_support::ScopedRuntimeFolder runtime;
    ChildProcess bystander({TRACED_PROGRAM_PIPE, "threads", "1", "10"}, directory.path().string());
    ChildProcess first({READER_TOOL, "record", "-o", "first.trace", "--quiet", "--", TRACED_PROGRAM_PIPE, "threads",
                        "2", "20000"},
                       directory.path().string());
    ChildProcess second({READER_TOOL, "record", "-o", "second.trace", "--quiet", "--", TRACED_PROGRAM_PIPE, "threads",
                         "3", "20000"},
                        directory.path().string());
    const ChildResult one = first.wait();
    const ChildResult two = second.wait();
    ASSERT_EQ(one.exitCode, 0) << one.err;
    ASSERT_EQ(two.exitCode, 0) << two.err;
    for (const auto& [name, threads] : {std::pair<const char*, int>{"first.trace", 2}, {"second.trace", 3}}) {
        const ChildResult stats = runTool({"stats", name, "--format", "json"}, directory);
        ASSERT_EQ(stats.exitCode, 0) << stats.err;
        const auto json = nlohmann::json::parse(stats.out);
        EXPECT_TRUE(json.at("summary").at("error").is_null()) << name;
        // Each program's own threads only.
        EXPECT_EQ(json.at("threads").size(), std::size_t(threads)) << name << ": " << json.at("threads").dump();
    }
    // The bystander is still waiting for a reader of its own: record it now.
    const ChildResult late = runTool({"record", "-o", "bystander.trace", "--quiet", "--wait-timeout", "20"}, directory);
    EXPECT_EQ(late.exitCode, 0) << late.err;
    EXPECT_EQ(bystander.wait().exitCode, 0);
}
