// The default build streaming live to a viewer, in real processes.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EndpointProbe.h"
#include "EndpointReader.h"
#include "OtherUser.h"
#include "StreamDecoder.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::decodeStream;
using testing_support::readWholeFile;
using testing_support::EndpointReader;
using testing_support::ScopedRuntimeFolder;
using testing_support::ScopedWorkingDirectory;

namespace {

// The program's event count follows from both arguments: callers expect threads x pairs x 6, so
// tracedProgram(4, 3000) should give 72,000 events.
std::vector<std::string> tracedProgram(int threads, int pairs) {
    return {TRACED_PROGRAM_PIPE, "threads", std::to_string(threads), std::to_string(pairs)};
}

// A failed ASSERT here returns from this helper only, so the calling test carries on after it. The
// three names are counted in nameTable() and not in the list of name records, because a viewer may
// have asked for a record to be sent again.
void expectCompleteTrace(const std::string& bytes, std::size_t events) {
    const auto stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), events);
    EXPECT_EQ(stream.nameTable().size(), 3u);
}

}  // namespace

TEST(Live, WaitsAtTheFinalizerForAViewerThenDeliversEverything) {
    ScopedWorkingDirectory directory;
    // Set up before the program starts, so that the program serves its endpoint in this folder and
    // not in one shared with other processes.
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    ChildProcess traced(tracedProgram(4, 3000), directory.path().string());
    // Nothing signals that the endpoint is up, and the checks below look just once, so this pause
    // has to cover the program's start and the making of its socket.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(traced.running()) << "the program waits for a viewer during static initialisation";
    EXPECT_TRUE(std::filesystem::is_socket(endpoint)) << "the socket file is there to connect to";
    EXPECT_TRUE(endpointPresent()) << "and the lock beside it held";

    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    const std::string bytes = reader.readAll();
    // Checked before traced.wait(), so the socket file has to be gone by the time the stream ends,
    // not merely once the process has exited.
    EXPECT_FALSE(std::filesystem::exists(endpoint)) << "no socket file once the one viewer is served";
    EXPECT_TRUE(reader.ended());
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("endpoint present"), std::string::npos);
    expectCompleteTrace(bytes, 4u * 3000 * 6);
    for (const auto& name : directory.files()) {
        // rfind with position 0 can match only at the start of the name: it gives 0 for a "child."
        // file and npos for anything else, which would be a trace file.
        EXPECT_EQ(name.rfind("child.", 0), 0u) << "live mode writes no trace file: " << name;
    }
}

TEST(Live, ASecondTracedProcessSendsNothingAndDisturbsNothing) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    // The first holds the name and streams; its reader has not read yet, so it
    // is blocked on a full socket while the second runs.
    ChildProcess first(tracedProgram(4, 40000), directory.path().string());
    // The program has only just been started, so this relies on connect to keep trying until the
    // endpoint appears.
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    std::this_thread::sleep_for(100ms);

    ChildProcess second(tracedProgram(2, 1000), directory.path().string());
    // The second program has to finish before the first read below. Reading earlier could let the
    // first program end and free the endpoint, and the second would then wait for a viewer of its
    // own.
    const ChildResult secondResult = second.wait();
    ASSERT_FALSE(secondResult.timedOut) << "the second program must not wait for a viewer";
    EXPECT_EQ(secondResult.exitCode, 0) << secondResult.err;

    const std::string bytes = reader.readAll();
    const ChildResult firstResult = first.wait();
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;
    // 960,000 events, exactly the first program's: anything from the second in this stream would
    // change the count.
    expectCompleteTrace(bytes, 4u * 40000 * 6);
}

TEST(Live, AReaderKilledMidStreamLeavesTheProgramRunningToANormalExit) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    // The viewer is a process of its own so that SIGKILL can end it at any point, leaving the
    // kernel to close its connection.
    const pid_t viewer = fork();
    if (viewer == 0) {
        EndpointReader doomed;
        // _exit skips the exit handlers and static destructors that the fork copied from the test
        // process, which must run in the parent only.
        if (!doomed.connect(endpoint)) _exit(1);
        // The whole stream is about 31 MB (960,000 events of 32 bytes), so a viewer that stops
        // after 100,000 bytes leaves nearly all of it unsent.
        doomed.read(100000);
        pause();  // killed here, holding its connection
        _exit(0);
    }
    // The viewer does not report its progress, so this pause has to cover both its connecting and
    // its reading.
    std::this_thread::sleep_for(300ms);
    kill(viewer, SIGKILL);
    // Reaps the viewer. By then its end of the connection is closed, so the program's writes fail
    // instead of blocking on a full socket.
    waitpid(viewer, nullptr, 0);
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    // Writing to a socket whose peer is gone raises SIGPIPE, which by default ends the process, so
    // a normal exit shows that the library keeps that signal from the program. No event count is
    // checked, since the viewer took part of the stream with it.
    EXPECT_TRUE(result.exited) << "no signal reached the traced program: " << result.signal;
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// QUINDRAL_BUFFER_MB is not set here. The exact count at the end therefore needs the usual cap to
// hold about 31 MB of waiting events without dropping any.
TEST(Live, AReaderThatStopsReadingHoldsTheProgramButLosesNothing) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    // The stream is far larger than the socket's buffer: the flush thread
    // blocks, and the program waits at exit for everything to be written.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(traced.running()) << "the program waits for its viewer at exit";
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    expectCompleteTrace(bytes, 4u * 40000 * 6);
}

// The same stalled reader with a stream far beyond the cap on queued buffers:
// the program's memory stays under the cap plus 64 MB while it waits, and
// once the reader reads again the stream accounts for every event, written
// or told of by a loss marker.
TEST(Live, AReaderThatStopsReadingKeepsTheProgramUnderTheCap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory says nothing of the library's; a shorter run.
    constexpr int kPairs = 20000;
    // 4 x 20,000 x 6 events of 32 bytes are about 15 MB. In this build only the sum of recorded
    // and lost events is checked, neither the peak memory nor that anything was lost.
    constexpr bool kMemoryMeasured = false;
#else
    // 4 x 400,000 x 6 events of 32 bytes: 307 MB unbounded.
    constexpr int kPairs = 400000;
    constexpr bool kMemoryMeasured = true;
#endif
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    // env sets the cap for this one program and then replaces itself with it in the same process,
    // so traced.pid() is the program's own pid in the /proc paths below.
    ChildProcess traced({"/usr/bin/env", "QUINDRAL_BUFFER_MB=8", TRACED_PROGRAM_PIPE, "threads", "4",
                         std::to_string(kPairs)},
                        directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    // Having the first 1 MiB shows that recording is under way. Without it the thread count below
    // could already be low because the recording threads had not started yet.
    std::string bytes = reader.read(1u << 20);
    // The reader stalls until the recording threads are done (the main
    // thread and the flush thread are left, the main one waiting at exit for
    // the reader).
    const std::string tasks = "/proc/" + std::to_string(traced.pid()) + "/task";
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a background thread of its own in the program.
    constexpr std::size_t kThreadsLeft = 3;
#else
    constexpr std::size_t kThreadsLeft = 2;
#endif
    // Each thread of the program has one entry in the task folder. If the folder cannot be read,
    // the count stays 0 and passes as well; the running() check further down tells that case
    // apart.
    const auto recorded = [&] {
        std::size_t count = 0;
        std::error_code error;
        // The error_code forms keep a process that vanishes during the listing from throwing out
        // of the test.
        for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) ++count;
        return count <= kThreadsLeft;
    };
    ASSERT_TRUE(testing_support::eventually(recorded, std::chrono::seconds(120)));
    std::this_thread::sleep_for(200ms);
    // VmHWM is the highest resident size the process has reached, so one reading after the
    // recording also covers earlier peaks. It has to be read while the process lives; if the line
    // is missing, -1 stays and fails the check for a positive peak.
    long peakKiB = -1;
    std::ifstream status("/proc/" + std::to_string(traced.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        // substr(6) drops "VmHWM:", and stol skips the blanks and stops before the unit, so
        // "VmHWM:   65536 kB" gives 65536.
        if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
    }
    EXPECT_TRUE(traced.running()) << "the program waits for its viewer at exit";
    bytes += reader.readAll();
    const ChildResult result = traced.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;

    const auto stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    std::uint64_t scopeEvents = 0;
    std::uint64_t lost = 0;
    for (const auto& event : stream.allEvents()) {
        // Type 3 is the loss marker. Its userTime carries the number of events dropped, not a
        // time, so it is added to the losses and the marker itself is not counted as an event.
        if (event.type == 3) {
            lost += event.userTime;
        } else {
            ++scopeEvents;
        }
    }
    // With 400,000 pairs the sum must be 9,600,000: if 9,000,000 events arrive, the markers have
    // to tell of exactly 600,000.
    EXPECT_EQ(scopeEvents + lost, 4u * kPairs * 6) << lost << " told of as lost";
    if (kMemoryMeasured) {
        EXPECT_GT(lost, 0u) << "the stream is far larger than the cap";
        EXPECT_GT(peakKiB, 0);
        EXPECT_LT(peakKiB, (8 + 64) * 1024) << "peak resident memory, KiB";
    }
}

TEST(Live, AReaderOfAnotherUserIsRefused) {
    // Only root can switch the forked reader to another uid. GTEST_SKIP returns from the test
    // here, before any process is started.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a reader under another uid";
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    ChildProcess traced(tracedProgram(2, 1000), directory.path().string());
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t stranger = fork();
    if (stranger == 0) {
        close(pipeFds[0]);
        if (!testing_support::becomeOtherUserPastFilePermissions()) _exit(2);
        EndpointReader reader;
        if (!reader.connect(endpoint)) _exit(3);
        const std::string got = reader.readAll(5s);
        // 'r' needs both no data and a closed connection. A connection left open without data
        // until the 5 seconds run out gives 'a', as does any byte received.
        const char verdict = got.empty() && reader.ended() ? 'r' : 'a';
        if (write(pipeFds[1], &verdict, 1) != 1) _exit(4);
        _exit(0);
    }
    // The parent has to close its own write end before it reads. Otherwise a stranger that exits
    // early without a verdict would leave the read waiting forever instead of returning 0.
    close(pipeFds[1]);
    char verdict = '?';
    ASSERT_EQ(read(pipeFds[0], &verdict, 1), 1);
    close(pipeFds[0]);
    waitpid(stranger, nullptr, 0);
    EXPECT_EQ(verdict, 'r') << "the other user's connection is closed without data";
    EXPECT_TRUE(traced.running()) << "and the program keeps waiting for a viewer";

    // A viewer of the right user still gets the complete trace, so the refused connection used up
    // neither the endpoint nor any events.
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    const std::string bytes = reader.readAll();
    EXPECT_EQ(traced.wait().exitCode, 0);
    expectCompleteTrace(bytes, 2u * 1000 * 6);
}

namespace {

// A child process the traced program left behind, killed at the end of the test.
class LeftBehind {
public:
    // Waits for the pid file to appear. If it never does, or holds no number yet, pid_ is not
    // positive and alive() is false, which the test asserts on.
    explicit LeftBehind(const std::filesystem::path& pidFile) {
        testing_support::eventually([&] { return std::filesystem::exists(pidFile); });
        std::ifstream(pidFile) >> pid_;
    }
    ~LeftBehind() {
        // The guard matters: kill with -1 signals every process the caller may signal, and with 0
        // the caller's whole process group.
        if (pid_ > 0) kill(pid_, SIGKILL);
    }
    // Signal 0 delivers nothing; kill only reports whether the process exists and may be
    // signalled.
    bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The next traced program of the user is served on the endpoint as usual.
void expectTheNextProgramServed(const std::string& endpoint, const ScopedWorkingDirectory& directory) {
    ChildProcess next(tracedProgram(1, 100), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint, std::chrono::seconds(20))) << "the endpoint's name is free again";
    const std::string bytes = reader.readAll();
    EXPECT_EQ(next.wait().exitCode, 0);
    expectCompleteTrace(bytes, 1u * 100 * 6);
}

}  // namespace

TEST(Live, AForkedChildThatOutlivesItsParentHoldsNothingOfTheEndpoint) {
    for (const bool killParent : {false, true}) {
        SCOPED_TRACE(killParent ? "parent killed mid-stream" : "parent exits normally");
        ScopedWorkingDirectory directory;
        ScopedRuntimeFolder runtime;
        const std::string endpoint = runtime.endpointPath();
        ChildProcess traced({TRACED_PROGRAM_PIPE, "fork-daemon", "40000"}, directory.path().string());
        EndpointReader reader;
        ASSERT_TRUE(reader.connect(endpoint));
        // Declared after the traced program, so it is destroyed first. That kills the daemon at
        // the end of each round, and the next round starts without it.
        const LeftBehind daemon(directory.path() / "daemon.pid");
        ASSERT_TRUE(daemon.alive());

        std::string bytes;
        if (killParent) {
            // 300,000 bytes of a stream of about 31 MB, so the kill lands while the program still
            // has much to send.
            bytes = reader.read(300000);
            kill(traced.pid(), SIGKILL);
        }
        bytes += reader.readAll(std::chrono::seconds(20));
        // A stream socket reports its end only when each copy of the other end's descriptor is
        // closed. One copy inherited by the living child would keep the viewer waiting until its
        // 20 seconds are over.
        EXPECT_TRUE(reader.ended()) << "the viewer sees the end of the stream while the child lives on";
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut);
        if (!killParent) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            // 4 x 40,000 x 6 is 960,000, and this mode adds 1000 x 6, making 966,000. The killed
            // round has no such total, since its stream is cut at an arbitrary point.
            expectCompleteTrace(bytes, 4u * 40000 * 6 + 1000 * 6);
        }
        EXPECT_TRUE(daemon.alive()) << "the child outlives its parent";
        EXPECT_FALSE(endpointPresent()) << "the child holds no lock of the parent's";
        // After SIGKILL the parent can clean up nothing, so in that round the file has to have
        // been removed while the stream was still running.
        EXPECT_FALSE(std::filesystem::exists(endpoint));
        expectTheNextProgramServed(endpoint, directory);
    }
}

TEST(Live, ASocketFileLeftByACrashedProgramIsReplaced) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::string endpoint = runtime.endpointPath();
    {
        // What a killed program leaves: a socket file nobody listens on, and
        // an unlocked lock file.
        socklen_t length = 0;
        const sockaddr_un address = testing_support::endpointAddress(endpoint, length);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // bind creates the socket file and closing the descriptor does not remove it. As listen is
        // never called, a connection to the file is refused, just as after a crash.
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
        close(fd);
        std::ofstream(runtime.lockPath()) << "";
    }
    // Confirms the stale file is really in place; without it the next step would only show an
    // ordinary start.
    ASSERT_TRUE(std::filesystem::is_socket(endpoint));
    expectTheNextProgramServed(endpoint, directory);
}

namespace {

// A request is five bytes: 'r' and then the id, lowest byte first, whatever the byte order of the
// machine. Id 0x01020304 becomes 'r' 04 03 02 01.
std::string nameRequest(std::uint32_t id) {
    std::string request = "r";
    for (int i = 0; i < 4; ++i) request.push_back(static_cast<char>(id >> (8 * i)));
    return request;
}

// Gives the id of the first record with this text, or 0 if there is none. Callers assert that the
// result is not 0 before they use it in a request.
std::uint32_t idOf(const testing_support::DecodedStream& stream, const std::string& text) {
    for (const auto& name : stream.names) {
        if (name.text == text) return name.id;
    }
    return 0;
}

}  // namespace

TEST(Live, AViewerAsksForANameMidStreamAndGetsItsRecordAheadOfTheNextBuffer) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    std::string bytes = reader.read(1u << 20);
    // The bytes read so far may end inside a record, so the decoder's error is not checked here;
    // only the names found before the cut are needed.
    const std::uint32_t outer = idOf(decodeStream(bytes), "outer");
    ASSERT_NE(outer, 0u) << "the first name records came with the first buffers";
    // Marks the stream offset at the time of asking. Name records before it came unasked, so only
    // one at or after this offset can be the answer.
    const std::size_t askedAt = bytes.size();
    ASSERT_EQ(reader.send(nameRequest(outer)), 0);
    bytes += reader.readAll();
    EXPECT_EQ(traced.wait().exitCode, 0);

    const auto stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), 4u * 40000 * 6);
    std::size_t again = 0;
    for (const auto& name : stream.names) {
        // Keeps the first match only. 0 can mean "not found" because askedAt is already above 0
        // once a name has been decoded.
        if (name.id == outer && name.at >= askedAt && again == 0) again = name.at;
    }
    ASSERT_NE(again, 0u) << "the name record is sent again";
    EXPECT_TRUE(std::any_of(stream.bufferStarts.begin(), stream.bufferStarts.end(),
                            [&](std::size_t start) { return start > again; }))
        << "ahead of a buffer record that follows it";
}

TEST(Live, AViewerFloodingRequestsAndGarbageLosesNothing) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ChildProcess traced(tracedProgram(4, 40000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    std::string bytes = reader.read(1u << 20);
    const std::uint32_t inner = idOf(decodeStream(bytes), "inner");
    ASSERT_NE(inner, 0u);

    // A single-threaded viewer that sends between its reads, far more in all
    // than the socket's buffers hold: valid requests, bytes that are no
    // request, a request cut by garbage, an id nobody has. If the program did
    // not take what it sent, its send would block while the program waits for
    // it to read.
    std::string piece;
    // One round adds 5 + 200 + 2 + 5 = 212 bytes, so the loop ends after 78 rounds with 16,536
    // bytes. Repeating the piece puts the cut request next to both valid requests and garbage.
    while (piece.size() < (16u << 10)) {
        piece += nameRequest(inner);
        piece += std::string(200, 'x');
        piece += "r\x01";
        piece += nameRequest(0x7f7f7f7f);
    }
    std::size_t flooded = 0;
    bool stalled = false;
    while (!reader.ended() && !stalled) {
        // Each turn takes up to 64 KiB and sends about 16 KiB. A stream of about 31 MB gives some
        // 470 turns and 7.7 MB sent, well above the 1 MiB asked for below.
        bytes += reader.read(64u << 10, std::chrono::seconds(20));
        if (reader.ended()) break;
        const int sent = reader.send(piece, std::chrono::seconds(10));
        // Only a timeout counts as a stall. Another error, such as the program closing its end
        // while this sends, adds nothing to flooded, and the loop goes on until the reader sees
        // the end.
        stalled = sent == ETIMEDOUT;
        if (sent == 0) flooded += piece.size();
    }
    ASSERT_FALSE(stalled) << "the viewer's send blocked after " << flooded << " bytes";
    EXPECT_GT(flooded, 1u << 20);
    EXPECT_EQ(traced.wait().exitCode, 0);

    EXPECT_TRUE(reader.ended());
    // On Linux, closing a Unix socket that still holds unread input gives the peer ECONNRESET. A
    // clean end therefore needs the program to take in the viewer's last bytes before it closes.
    EXPECT_EQ(reader.lastError(), 0) << "a clean end of stream, not a reset";
    const auto stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), 4u * 40000 * 6);
    // The record for "inner" was asked for again and again, but the table holds one entry per id,
    // so it still has three.
    EXPECT_EQ(stream.nameTable().size(), 3u);
}

namespace {

// Sets QUINDRAL_ENDPOINT for the programs a test starts.
class ScopedEndpointFolder {
public:
    // Changes this test process's own environment, which the programs it starts inherit, so the
    // object has to exist before the ChildProcess is made.
    explicit ScopedEndpointFolder(const std::string& value) { ::setenv("QUINDRAL_ENDPOINT", value.c_str(), 1); }
    // Removes the variable and does not bring back an earlier value. Copying is deleted because a
    // copy's destructor would unset it too early.
    ~ScopedEndpointFolder() { ::unsetenv("QUINDRAL_ENDPOINT"); }
    ScopedEndpointFolder(const ScopedEndpointFolder&) = delete;
    ScopedEndpointFolder& operator=(const ScopedEndpointFolder&) = delete;
};

}  // namespace

// QUINDRAL_ENDPOINT names a private folder: the program serves its endpoint
// there, named by its pid, and nothing at the user's default endpoint.
TEST(Live, AnEndpointFolderGetsOneEndpointPerProcess) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::filesystem::path folder = directory.path() / "endpoints";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // create_directory leaves the mode to the umask, which may let others in. Setting 0700 makes
    // the folder private in any environment.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ScopedEndpointFolder setting(folder.string());
    ChildProcess traced(tracedProgram(2, 500), directory.path().string());
    // The endpoint is named by the pid, so its path is known only after the program has started.
    const std::string endpoint = (folder / std::to_string(traced.pid())).string();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::is_socket(endpoint)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no endpoint at " << endpoint;
        std::this_thread::sleep_for(10ms);
    }
    // Means something only after the loop above: once the program has its endpoint in the folder,
    // it has also made its choice about the default one.
    EXPECT_FALSE(std::filesystem::exists(runtime.endpointPath())) << "nothing at the default endpoint";
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(endpoint));
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    expectCompleteTrace(bytes, 2u * 500 * 6);
}

// A folder that is not private, not absolute, missing or too long for a
// socket path: one line on stderr, and the program runs untraced at once
// rather than on the shared default endpoint.
TEST(Live, AnUnusableEndpointFolderIsSaidAndNothingIsServed) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    const std::filesystem::path open = directory.path() / "open";
    ASSERT_TRUE(std::filesystem::create_directory(open));
    // Mode 0750: the owner's rights are complete, and the group's right to read and enter is the
    // one thing that makes this folder unusable.
    std::filesystem::permissions(open, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    const std::filesystem::path link = directory.path() / "link";
    const std::filesystem::path real = directory.path() / "real";
    ASSERT_TRUE(std::filesystem::create_directory(real));
    std::filesystem::permissions(real, std::filesystem::perms::owner_all);
    // The target is a private 0700 folder that would be accepted under its own path, so this case
    // fails for being a link and nothing else.
    std::filesystem::create_directory_symlink(real, link);
    struct Case {
        const char* label;
        std::string value;
        const char* why;
    };
    // The last path has 111 characters before any pid is added, while a socket path on Linux has
    // room for 108 bytes with its terminator. The folder does not exist either, so the expected
    // reason also shows that the length is reported first.
    const std::vector<Case> cases{
        {"group may enter", open.string(), "not a real directory of this user"},
        {"a link to a private folder", link.string(), "not a real directory of this user"},
        {"missing", (directory.path() / "missing").string(), "not a real directory of this user"},
        {"relative", "endpoints", "not an absolute path"},
        {"too long", "/" + std::string(110, 'x'), "too long for a socket path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEndpointFolder setting(c.value);
        // No reader ever connects in this test, so a program that did serve an endpoint would wait
        // for one and show up as a timeout.
        ChildProcess traced(tracedProgram(1, 100), directory.path().string());
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut) << "it must not wait for a viewer";
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The message has to name both the setting and the reason, for example
        // "QUINDRAL_ENDPOINT=endpoints: not an absolute path".
        EXPECT_NE(result.err.find("QUINDRAL_ENDPOINT=" + c.value + ": " + c.why), std::string::npos) << result.err;
        // Said once (the library may add its own line on running untraced).
        EXPECT_EQ(result.err.find("QUINDRAL_ENDPOINT="), result.err.rfind("QUINDRAL_ENDPOINT=")) << result.err;
        EXPECT_FALSE(std::filesystem::exists(runtime.endpointPath()));
    }
}
