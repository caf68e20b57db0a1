// Loading and unloading quindral.dll in processes of their own: FreeLibrary
// while the flush thread runs (under the loader lock), the end of the process,
// a failed load, and a traced program streaming over the named pipe.
#include <string>
#include <thread>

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
    ChildResult run(const std::string& arguments) {
        return runChild(arguments, directory.path().string());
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
