// The default build streaming live to a viewer, in real processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EndpointReader.h"
#include "StreamDecoder.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::decodeStream;
using testing_support::EndpointReader;
using testing_support::ScopedWorkingDirectory;

namespace {

const std::string kEndpoint = "vmq.trace.pipe.1";

std::vector<std::string> tracedProgram(int threads, int pairs) {
    return {TRACED_PROGRAM_PIPE, "threads", std::to_string(threads), std::to_string(pairs)};
}

void expectCompleteTrace(const std::string& bytes, std::size_t events) {
    const auto stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), events);
    EXPECT_EQ(stream.nameTable().size(), 3u);
}

}  // namespace

TEST(Live, WaitsAtTheFinalizerForAViewerThenDeliversEverything) {
    ScopedWorkingDirectory directory;
    ChildProcess traced(tracedProgram(4, 3000), directory.path().string());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(traced.running()) << "the program waits for a viewer during static initialisation";

    EndpointReader reader;
    ASSERT_TRUE(reader.connect(kEndpoint));
    const std::string bytes = reader.readAll();
    EXPECT_TRUE(reader.ended());
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("endpoint present"), std::string::npos);
    expectCompleteTrace(bytes, 4u * 3000 * 6);
    for (const auto& name : directory.files()) {
        EXPECT_EQ(name.rfind("child.", 0), 0u) << "live mode writes no trace file: " << name;
    }
}

TEST(Live, ASecondTracedProcessSendsNothingAndDisturbsNothing) {
    ScopedWorkingDirectory directory;
    // The first holds the name and streams; its reader has not read yet, so it
    // is blocked on a full socket while the second runs.
    ChildProcess first(tracedProgram(4, 40000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(kEndpoint));
    std::this_thread::sleep_for(100ms);

    ChildProcess second(tracedProgram(2, 1000), directory.path().string());
    const ChildResult secondResult = second.wait();
    ASSERT_FALSE(secondResult.timedOut) << "the second program must not wait for a viewer";
    EXPECT_EQ(secondResult.exitCode, 0) << secondResult.err;

    const std::string bytes = reader.readAll();
    const ChildResult firstResult = first.wait();
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
    expectCompleteTrace(bytes, 4u * 40000 * 6);
}

TEST(Live, AReaderKilledMidStreamLeavesTheProgramRunningToANormalExit) {
    ScopedWorkingDirectory directory;
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    const pid_t viewer = fork();
    if (viewer == 0) {
        EndpointReader doomed;
        if (!doomed.connect(kEndpoint)) _exit(1);
        doomed.read(100000);
        pause();  // killed here, holding its connection
        _exit(0);
    }
    std::this_thread::sleep_for(300ms);
    kill(viewer, SIGKILL);
    waitpid(viewer, nullptr, 0);
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited) << "no signal reached the traced program: " << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(Live, AReaderThatStopsReadingHoldsTheProgramButLosesNothing) {
    ScopedWorkingDirectory directory;
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(kEndpoint));
    // The stream is far larger than the socket's buffer: the flush thread
    // blocks, and the program waits at exit for everything to be written.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(traced.running()) << "the program waits for its viewer at exit";
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    expectCompleteTrace(bytes, 4u * 40000 * 6);
}

TEST(Live, AReaderOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader under another uid";
    ScopedWorkingDirectory directory;
    ChildProcess traced(tracedProgram(2, 1000), directory.path().string());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t stranger = fork();
    if (stranger == 0) {
        close(pipeFds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        EndpointReader reader;
        if (!reader.connect(kEndpoint)) _exit(3);
        const std::string got = reader.readAll(5s);
        const char verdict = got.empty() && reader.ended() ? 'r' : 'a';
        if (write(pipeFds[1], &verdict, 1) != 1) _exit(4);
        _exit(0);
    }
    close(pipeFds[1]);
    char verdict = '?';
    ASSERT_EQ(read(pipeFds[0], &verdict, 1), 1);
    close(pipeFds[0]);
    waitpid(stranger, nullptr, 0);
    EXPECT_EQ(verdict, 'r') << "the other user's connection is closed without data";
    EXPECT_TRUE(traced.running()) << "and the program keeps waiting for a viewer";

    EndpointReader reader;
    ASSERT_TRUE(reader.connect(kEndpoint));
    const std::string bytes = reader.readAll();
    EXPECT_EQ(traced.wait().exitCode, 0);
    expectCompleteTrace(bytes, 2u * 1000 * 6);
}
