// Loading, unloading and exit in real processes, against the shared library
// built in each flush mode.
#include <regex>

#include <gtest/gtest.h>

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

// Every program these tests start serves any live endpoint in a runtime folder
// of this test process's own.
const testing_support::ScopedRuntimeFolder runtimeFolder;

ChildResult run(const std::vector<std::string>& argv, const ScopedWorkingDirectory& directory) {
    ChildProcess child(argv, directory.path().string());
    return child.wait();
}

std::vector<std::string> traceFiles(const ScopedWorkingDirectory& directory) {
    std::vector<std::string> traces;
    for (const auto& name : directory.files()) {
        if (name.rfind("child.", 0) != 0) traces.push_back(name);
    }
    return traces;
}

}  // namespace

TEST(FileMode, WritesOneTraceFileThatDecodesCompletely) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({TRACED_PROGRAM_FILE, "threads", "4", "3000"}, directory);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("endpoint absent"), std::string::npos) << "file mode makes no endpoint";

    const auto traces = traceFiles(directory);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_TRUE(std::regex_match(traces[0], std::regex(R"(Quindral\.out\.[0-9]+\.trace)"))) << traces[0];
    const auto stream = decodeStream(readWholeFile(traces[0]));
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), 4u * 3000 * 6) << "the finalizer's close wrote everything";
    EXPECT_EQ(stream.names.size(), 3u);
}

TEST(Load, LoadingAndUnloadingWithoutCallsCreatesNothing) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({LOAD_DRIVER, "load", LIBRARY_PIPE}, directory);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    int before = 0, during = 0, after = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "threads %d %d %d", &before, &during, &after), 3) << result.out;
    EXPECT_EQ(during, before) << "no thread at load";
    EXPECT_EQ(after, before);
    EXPECT_TRUE(traceFiles(directory).empty()) << "no file";
    EXPECT_NE(result.out.find("endpoint absent"), std::string::npos) << "no endpoint";
}

TEST(Unload, DlcloseWhileTheFlushThreadWaitsEndsItAndKeepsTheTrace) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({LOAD_DRIVER, "plugin", TRACING_PLUGIN, "5000"}, directory);
    ASSERT_FALSE(result.timedOut) << "unloading must not hang";
    ASSERT_EQ(result.exitCode, 0) << result.err;
    int before = 0, during = 0, after = 0;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "threads %d %d %d", &before, &during, &after), 3) << result.out;
    // Compared with the count while tracing: a sanitizer runtime may add a
    // thread of its own when the first thread starts.
    EXPECT_GT(during, before) << "a flush thread while tracing";
    EXPECT_EQ(after, during - 1) << "the flush thread has ended after dlclose";
    const auto traces = traceFiles(directory);
    ASSERT_EQ(traces.size(), 1u);
    const auto stream = decodeStream(readWholeFile(traces[0]));
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), 10000u);
}

TEST(Unload, EachLoadOfTheLibraryAnnouncesTheNamesItsTraceUses) {
    // The program's static first-use flags are cleared by the first load and
    // stay so; every later load starts a trace of its own that needs the names.
    ScopedWorkingDirectory directory;
    const ChildResult result = run({LOAD_DRIVER, "reload", LIBRARY_FILE, "3"}, directory);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto traces = traceFiles(directory);
    ASSERT_EQ(traces.size(), 3u) << "one trace per load";
    for (const auto& trace : traces) {
        SCOPED_TRACE(trace);
        const auto stream = decodeStream(readWholeFile(trace));
        ASSERT_TRUE(stream.error.empty()) << stream.error;
        const auto events = stream.allEvents();
        EXPECT_EQ(events.size(), 400u);
        const auto names = stream.nameTable();
        EXPECT_EQ(names.size(), 2u);
        for (const auto& event : events) {
            ASSERT_EQ(names.count(event.nameId), 1u) << "every id has a name record in this load's trace";
        }
    }
}

TEST(Exit, WithoutCloseTheProcessStillExitsNormally) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({TRACED_PROGRAM_FILE, "noclose", "50"}, directory);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // What was never handed over is lost: the file holds no complete record of it.
    const auto traces = traceFiles(directory);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_TRUE(decodeStream(readWholeFile(traces[0])).error.empty());
}

namespace {

// Runs the file-mode traced program and decodes its one trace file.
testing_support::DecodedStream runAndDecode(const std::vector<std::string>& arguments,
                                            ChildResult& result) {
    ScopedWorkingDirectory directory;
    std::vector<std::string> argv = {TRACED_PROGRAM_FILE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    result = run(argv, directory);
    const auto traces = traceFiles(directory);
    EXPECT_EQ(traces.size(), 1u);
    return traces.empty() ? testing_support::DecodedStream{} : decodeStream(readWholeFile(traces[0]));
}

}  // namespace

TEST(Fork, ChildRecordsNothingAndTheParentTraceStaysIntact) {
    for (int round = 0; round < 3; ++round) {
        ChildResult result;
        const auto stream = runAndDecode({"fork", "4", "20000"}, result);
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("child exited 0"), std::string::npos)
            << "the child neither deadlocked nor failed: " << result.out;
        ASSERT_TRUE(stream.error.empty()) << stream.error;
        EXPECT_EQ(stream.allEvents().size(), 4u * 20000 * 6) << "exactly the parent's events";
        for (const auto& event : stream.allEvents()) {
            ASSERT_NE(event.threadId, 0u);
        }
    }
}

// A child of fork waits for none of the locks that the parent's threads held
// at the fork: a program's own manager destroyed at the child's exit while its
// threads recorded in the parent, and a manager made (or a storage switched)
// in the child while the parent's flush thread was writing.
TEST(Fork, AChildMakesAndDestroysManagersWithoutWaiting) {
    const std::vector<std::vector<std::string>> cases = {
        {"fork-manager", "5"},
        {"fork-slow-storage", "construct", "3"},
        {"fork-slow-storage", "instance", "3"},
        {"fork-slow-storage", "set-storage", "3"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments[0] + " " + arguments[1]);
        ScopedWorkingDirectory directory;
        std::vector<std::string> argv = {TRACED_PROGRAM_FILE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const ChildResult result = run(argv, directory);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("children hung 0 of"), std::string::npos) << result.out;
    }
}

// Closing a manager that never opened keeps nothing: 20,000 closes, each of
// which once kept a 16 KiB buffer, of a program's manager and through the C
// interface, against a bound far below their 320 MB.
TEST(Close, OfAManagerThatNeverOpenedKeepsNoMemory) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({TRACED_PROGRAM_FILE, "close-unopened"}, directory);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    long manager = -1, c = -1;
    ASSERT_EQ(std::sscanf(result.out.c_str(), "manager grew %ld KiB\nquindral_close grew %ld KiB", &manager, &c), 2)
        << result.out;
    constexpr long kBoundKiB = 16 * 1024;
    EXPECT_LT(manager, kBoundKiB);
    EXPECT_LT(c, kBoundKiB);
    EXPECT_TRUE(traceFiles(directory).empty()) << "nothing opened, nothing written";
}

// A storage of the program's own, installed before tracing opens, whose
// operations call back into the library: nothing crashes or hangs, the storage
// is opened once and closed once, and its stream holds every event, whole.
TEST(StorageCallbacks, CallsBackIntoTheLibraryNeitherCrashNorHangNorSplitARecord) {
    struct Case {
        const char* reentry;
        std::size_t events;  // 2000 x 6 on each of two threads, and the scope in open
        bool refusedInC;     // the C call back returns QUINDRAL_ERROR_IN_CALLBACK
    };
    const Case cases[] = {
        {"open-records", 2 * 2000 * 6 + 2, false},
        {"write-closes", 2 * 2000 * 6, true},
        {"write-switches", 2 * 2000 * 6, true},
    };
    for (const char* api : {"cpp", "c"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(api) + " " + c.reentry);
            ScopedWorkingDirectory directory;
            ChildProcess child({TRACED_PROGRAM_FILE, "calls-back", api, c.reentry}, directory.path().string());
            const ChildResult result = child.wait(std::chrono::seconds(60));
            ASSERT_FALSE(result.timedOut) << "a call back hung";
            ASSERT_TRUE(result.exited) << "signal " << result.signal;
            ASSERT_EQ(result.exitCode, 0) << result.err;
            int opens = -1, closes = -1, refused = -1, failed = -1, otherOpens = -1;
            ASSERT_EQ(std::sscanf(result.out.c_str(), "opens %d closes %d refused %d failed %d other opens %d", &opens,
                                  &closes, &refused, &failed, &otherOpens),
                      5)
                << result.out;
            EXPECT_EQ(opens, 1);
            EXPECT_EQ(closes, 1);
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(otherOpens, 0) << "no switch from inside write";
            if (std::string(api) == "c") {
                EXPECT_EQ(refused > 0, c.refusedInC) << refused;
            }
            const auto stream = decodeStream(readWholeFile((directory.path() / "callback.trace").string()));
            EXPECT_TRUE(stream.error.empty()) << stream.error;
            EXPECT_EQ(stream.allEvents().size(), c.events);
        }
    }
}

TEST(Exit, WhileAnotherThreadStillRecords) {
    for (int round = 0; round < 5; ++round) {
        ChildResult result;
        const auto stream = runAndDecode({"exit-recording"}, result);
        ASSERT_FALSE(result.timedOut) << "exit must not hang";
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(stream.error.empty()) << "the file ends on a record boundary: " << stream.error;
    }
}

TEST(Close, FromManyThreadsAtOnce) {
    ChildResult result;
    const auto stream = runAndDecode({"close-many", "8"}, result);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), 8u * 50 * 20 * 6);
}

TEST(StorageFaults, AStorageThatThrowsFromWriteLeavesCloseAndTheExitWorking) {
    ScopedWorkingDirectory directory;
    const ChildResult result = run({TRACED_PROGRAM_FILE, "throwing-write"}, directory);
    ASSERT_FALSE(result.timedOut) << "a close hung";
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("closed twice"), std::string::npos) << result.out;
}

TEST(StorageFaults, AnUnwritableWorkingDirectoryLeavesTheProgramUnaffected) {
    // Nobody, root included, can create a file in /proc.
    ScopedWorkingDirectory directory;
    const ChildResult result = run({TRACED_PROGRAM_FILE, "--cwd", "/proc", "threads", "4", "2000"}, directory);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("recorded 48000"), std::string::npos);
}

TEST(StorageFaults, HittingTheFileSizeLimitPartWayLosesTheRestSilently) {
    ChildResult result;
    constexpr long kLimit = 200000;
    const auto stream = runAndDecode({"--fsize", std::to_string(kLimit), "threads", "4", "20000"}, result);
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "no signal ends the program: " << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // What reached the file is the start of the stream, cut at the limit.
    EXPECT_FALSE(stream.error.empty()) << "the stream is cut inside a record";
    EXPECT_FALSE(stream.names.empty());
    EXPECT_LT(stream.allEvents().size() * 32, static_cast<std::size_t>(kLimit));
}
