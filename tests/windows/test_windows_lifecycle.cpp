// Loading and unloading quindral.dll in processes of their own: FreeLibrary
// while the flush thread runs (under the loader lock), the end of the process,
// a failed load, and a traced program streaming over the named pipe.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PipeEndpoint.h"
#include "StreamDecoder.h"
#include "TestSupport.h"

#include "WindowsSupport.h"

using testing_support::decodeStream;
using testing_support::readWholeFile;
using testing_support::ScopedWorkingDirectory;
using windows_support::ChildResult;
using windows_support::PipeReader;
using windows_support::programFolder;
using windows_support::runChild;

namespace {

std::string program(const char* name) { return "\"" + programFolder() + name + "\""; }

class WindowsLifecycleTest : public ::testing::Test {
protected:
    ChildResult run(const std::string& arguments,
                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
        return runChild(arguments, directory.path().string(), bound);
    }
    // The one trace file in the working directory, decoded; fails the test
    // if there is not exactly one.
    testing_support::DecodedStream onlyTrace() {
        const auto files = directory.files();
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) return {};
        return decodeStream(readWholeFile((directory.path() / files[0]).string()));
    }
    ScopedWorkingDirectory directory;
};

}  // namespace

TEST_F(WindowsLifecycleTest, LoadingAndFreeingWithoutCallsMakesNothing) {
    const ChildResult result =
        run(program("win_load_driver.exe") + " load " + program("quindral_filemode.dll"));
    ASSERT_TRUE(result.finished) << "hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    int before = 0, during = 0, after = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "freed\nthreads %d %d %d", &before, &during, &after), 3)
        << result.output;
    EXPECT_EQ(during, before) << "loading starts no thread";
    EXPECT_TRUE(directory.files().empty()) << "and creates no file";
}

TEST_F(WindowsLifecycleTest, FreeLibraryEndsAFlushThreadThatWaitsForWork) {
    const ChildResult result = run(program("win_load_driver.exe") + " plugin " +
                                   program("win_tracing_plugin.dll") + " 100 1");
    ASSERT_TRUE(result.finished) << "FreeLibrary hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_EQ(result.output.rfind("freed", 0), 0u) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(trace.allEvents().size(), 200u);
    ASSERT_EQ(trace.names.size(), 1u);
    EXPECT_EQ(trace.names[0].text, "plugin scope");
}

TEST_F(WindowsLifecycleTest, FreeLibraryWhileBuffersAreStillBeingWritten) {
    // Several full buffers handed over and tracing never closed: the unload
    // stops the flush thread wherever it is, and returns.
    const ChildResult result = run(program("win_load_driver.exe") + " plugin " +
                                   program("win_tracing_plugin.dll") + " 40000 0");
    ASSERT_TRUE(result.finished) << "FreeLibrary hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "") << "whole records only";
}

TEST_F(WindowsLifecycleTest, TheEndOfTheProcessWithTheLibraryLoadedKeepsTheTrace) {
    const ChildResult result = run(program("win_load_driver.exe") + " keep " +
                                   program("win_tracing_plugin.dll") + " 100 1");
    ASSERT_TRUE(result.finished) << "the exit hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(trace.allEvents().size(), 200u);
}

// A DLL with the README's static finalizer: it opens tracing, which starts the
// flush thread, while LoadLibrary holds the loader lock, and closes it when the
// DLL is detached, under the loader lock too.
TEST_F(WindowsLifecycleTest, ADllWithAStaticFinalizerLoadsAndFreesAtOnce) {
    // Freed right away: the flush thread made during the load may not even
    // have begun. The finalizer's close writes the scope recorded at load.
    for (int round = 0; round < 3; ++round) {
        const ChildResult result = run(program("win_load_driver.exe") + " load " +
                                           program("win_finalizer_plugin.dll"),
                                       std::chrono::seconds(30));
        ASSERT_TRUE(result.finished) << "LoadLibrary or FreeLibrary hung";
        EXPECT_EQ(result.exitCode, 0u) << result.output;
        EXPECT_EQ(result.output.rfind("freed", 0), 0u) << result.output;
        const auto trace = onlyTrace();
        EXPECT_EQ(trace.error, "");
        EXPECT_EQ(trace.allEvents().size(), 2u);
        ASSERT_EQ(trace.names.size(), 1u);
        EXPECT_EQ(trace.names[0].text, "plugin load");
        for (const auto& name : directory.files()) std::filesystem::remove(directory.path() / name);
    }
}

TEST_F(WindowsLifecycleTest, ADllWithAStaticFinalizerLoadedAndFreedUnderOneLoaderLock) {
    // The flush thread never begins: the finalizer's close writes the trace
    // itself, and the unload ends the thread before it runs any library code.
    const ChildResult result = run(program("win_load_driver.exe") + " load " +
                                       program("win_nesting_plugin.dll"),
                                   std::chrono::seconds(30));
    ASSERT_TRUE(result.finished) << "hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_EQ(result.output.rfind("freed", 0), 0u) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(trace.allEvents().size(), 2u);
}

// With 100 pairs nothing is handed over before the close, and no flush thread
// is ever made; with 6000 the first full buffer is handed over while the
// plugin records, which makes the flush thread.
TEST_F(WindowsLifecycleTest, ADllWithAStaticFinalizerClosesAtFreeLibrary) {
    for (const int pairs : {100, 6000}) {
        SCOPED_TRACE(pairs);
        const ChildResult result = run(program("win_load_driver.exe") + " plugin " +
                                           program("win_finalizer_plugin.dll") + " " + std::to_string(pairs) + " 0",
                                       std::chrono::seconds(30));
        ASSERT_TRUE(result.finished) << "hung";
        EXPECT_EQ(result.exitCode, 0u) << result.output;
        const auto trace = onlyTrace();
        EXPECT_EQ(trace.error, "");
        EXPECT_EQ(trace.allEvents().size(), 2u * pairs + 2) << "the close at FreeLibrary wrote everything";
        for (const auto& name : directory.files()) std::filesystem::remove(directory.path() / name);
    }
}

TEST_F(WindowsLifecycleTest, ADllWithAStaticFinalizerLeftLoadedAtExitKeepsTheTail) {
    // The finalizer closes after ExitProcess has ended the flush thread (if
    // one was made): the closing thread writes what is still queued itself.
    for (const int pairs : {100, 6000, 6000}) {
        SCOPED_TRACE(pairs);
        const ChildResult result = run(program("win_load_driver.exe") + " keep " +
                                           program("win_finalizer_plugin.dll") + " " + std::to_string(pairs) + " 0",
                                       std::chrono::seconds(30));
        ASSERT_TRUE(result.finished) << "the exit hung";
        EXPECT_EQ(result.exitCode, 0u) << result.output;
        const auto trace = onlyTrace();
        EXPECT_EQ(trace.error, "");
        EXPECT_EQ(trace.allEvents().size(), 2u * pairs + 2) << "the whole trace, its tail included";
        for (const auto& name : directory.files()) std::filesystem::remove(directory.path() / name);
    }
}

TEST_F(WindowsLifecycleTest, AStorageThatThrowsOnTheFlushThreadLeavesTheProgramRunning) {
    // The program's storage throws from write on the flush thread, across the
    // DLL boundary; tracing then closes, records on, closes again, and exits.
    const ChildResult result =
        run(program("win_traced_program_file.exe") + " throwing-write", std::chrono::seconds(30));
    ASSERT_TRUE(result.finished) << "close or the exit hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_NE(result.output.find("closed twice"), std::string::npos) << result.output;
}

TEST_F(WindowsLifecycleTest, ATracedProgramWritesItsWholeTraceToAFile) {
    const ChildResult result = run(program("win_traced_program_file.exe") + " threads 4 1000");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "");
    const auto events = trace.allEvents();
    EXPECT_EQ(events.size(), 24000u);
    const auto names = trace.nameTable();
    for (const auto& event : events) {
        ASSERT_EQ(names.count(event.nameId), 1u) << "every id has a name record";
    }
}

TEST_F(WindowsLifecycleTest, ReturningFromMainWhileAThreadRecordsEnds) {
    const ChildResult result = run(program("win_traced_program_file.exe") + " exit-recording");
    ASSERT_TRUE(result.finished) << "the exit hung";
    EXPECT_EQ(result.exitCode, 0u) << result.output;
}

TEST_F(WindowsLifecycleTest, AnExceptionCrossesTheLibraryBackToTheProgram) {
    // Thrown in the program's storage, unwound through quindral.dll's frames,
    // caught in the program: one unwinder for both modules.
    const ChildResult result = run(program("win_traced_program_file.exe") + " throwing-storage");
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_EQ(result.output.rfind("caught storage refused", 0), 0u) << result.output;
}

TEST_F(WindowsLifecycleTest, ATracedProgramStreamsOverTheNamedPipe) {
    ChildResult result;
    std::thread child([&] { result = run(program("win_traced_program_pipe.exe") + " threads 2 500"); });
    PipeReader reader;
    const bool connected = reader.connect(Quindral::kTracePipeName);
    const std::string bytes = connected ? reader.readToEnd() : std::string();
    child.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(result.finished);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    const auto trace = decodeStream(bytes);
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(trace.allEvents().size(), 6000u);
    EXPECT_EQ(trace.names.size(), 3u);
    EXPECT_TRUE(directory.files().empty()) << "no trace file in pipe mode";
}

TEST_F(WindowsLifecycleTest, EachLoadOfTheLibraryAnnouncesTheNamesItsTraceUses) {
    // The program's static first-use flags are cleared by the first load and
    // stay so; every later load starts a trace of its own that needs the names.
    const ChildResult result =
        run(program("win_load_driver.exe") + " reload " + program("quindral_filemode.dll") + " 3 100");
    ASSERT_TRUE(result.finished) << "hung";
    ASSERT_EQ(result.exitCode, 0u) << result.output;
    const auto files = directory.files();
    ASSERT_EQ(files.size(), 3u) << "one trace per load";
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        const auto trace = decodeStream(readWholeFile((directory.path() / file).string()));
        EXPECT_EQ(trace.error, "");
        const auto events = trace.allEvents();
        EXPECT_EQ(events.size(), 400u);
        const auto names = trace.nameTable();
        EXPECT_EQ(names.size(), 2u);
        for (const auto& event : events) {
            ASSERT_EQ(names.count(event.nameId), 1u) << "every id has a name record in this load's trace";
        }
    }
}

TEST_F(WindowsLifecycleTest, ScopesOfADllsThreadAttachGoToTheThreadsOneLane) {
    // The DLL records on each std::thread before its function begins; then the
    // thread records on. One lane per thread: its events come in its order.
    const ChildResult result = run(program("win_traced_program_file.exe") + " attach 8 1000");
    ASSERT_TRUE(result.finished) << "hung";
    ASSERT_EQ(result.exitCode, 0u) << result.output;
    int recorded = 0;
    ASSERT_EQ(std::sscanf(result.output.c_str(), "recorded %d", &recorded), 1) << result.output;
    const auto trace = onlyTrace();
    EXPECT_EQ(trace.error, "");
    EXPECT_EQ(trace.allEvents().size(), static_cast<std::size_t>(recorded));
    const auto names = trace.nameTable();
    std::map<std::uint32_t, std::vector<testing_support::DecodedEvent>> byThread;
    for (const auto& buffer : trace.buffers) {
        for (const auto& event : buffer) {
            auto& events = byThread[event.threadId];
            if (!events.empty()) {
                ASSERT_GE(event.time, events.back().time) << "a thread's times never go back";
            }
            events.push_back(event);
        }
    }
    int attached = 0;
    for (const auto& entry : byThread) {
        if (names.at(entry.second.front().nameId) == "thread attach") ++attached;
    }
    EXPECT_EQ(attached, 8) << "each worker's first event is the DLL's";
}

TEST_F(WindowsLifecycleTest, AWorkerThatCallsExitProcessKeepsTheTail) {
    // No finalizer of the program runs: the library's own detach at the end of
    // the process hands the threads' last events over and writes them (the
    // flush thread was waiting for work when the system ended it).
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const ChildResult result = run(program("win_traced_program_file.exe") + " exit-process 4 2500");
        ASSERT_TRUE(result.finished) << "the exit hung";
        ASSERT_EQ(result.exitCode, 0u) << result.output;
        const auto trace = onlyTrace();
        EXPECT_EQ(trace.error, "");
        EXPECT_EQ(trace.allEvents().size(), 60000u) << "every event, the tail included";
        for (const auto& name : directory.files()) std::filesystem::remove(directory.path() / name);
    }
}
