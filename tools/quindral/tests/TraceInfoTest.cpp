/*
 * Tests the JSON side file that sits beside a trace and describes the recorded process: its id,
 * command line, start time and thread names. The first group saves, loads and damages such files
 * directly, with the size limit and existing names or symlinks among the cases. The second group
 * drives SideFileRecorder through its calls in order: onConnected, threadSeen, dataArrived, poll,
 * finish and discard. It records either the test process itself or a forked child whose threads
 * start and end on command over a pair of pipes. Each test works in its own temporary folder, so
 * no files are shared between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TempDir.h"
#include "reader/ProcessInfo.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {
namespace {

using test::TempDir;

// The threads of process `pid` now, by tid, with their names.
std::map<uint32_t, std::string> threadsOf(int64_t pid) {
    std::map<uint32_t, std::string> out;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        // getline drops the newline that ends comm. If the thread ends before its file is opened,
        // the name stays empty.
        std::getline(comm, name);
        out[uint32_t(std::stoul(entry.path().filename().string()))] = name;
    }
    return out;
}

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// the same.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text can be read back by the next call. Write errors are not reported; the checks that follow
// would show them.
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Thread 20 is added before 10, so a test can tell sorting by tid from insertion order. The last
// argument holds a space, so joining and splitting the command line would show as a wrong count.
// The two start times name the same microsecond.
TraceInfo sample() {
    TraceInfo info;
    info.pid = 4242;
    info.processName = "server";
    info.commandLine = {"./server", "--port", "80 80"};
    info.recordingStartedUtc = "2026-12-31T09:00:00.000001Z";
    info.recordingStartedUnixUs = 1798707600000001;
    info.setThreadName(20, "worker");
    info.setThreadName(10, "server");
    info.setThreadName(30, TraceInfo::kLibraryThreadName);
    return info;
}

TEST(TraceInfo, SavedSideFileReadsBackAndHasTheDocumentedShape) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string trace = dir.file("t.trace");
    const TraceInfo info = sample();
    ASSERT_EQ(saveTraceInfo(traceInfoPath(trace), info, false), "");
    EXPECT_EQ(traceInfoPath(trace), trace + ".info.json");

    const auto doc = nlohmann::json::parse(slurp(traceInfoPath(trace)));
    EXPECT_EQ(doc.at("format"), "quindral-trace-info");
    EXPECT_EQ(doc.at("version"), 1);
    EXPECT_EQ(doc.at("pid"), 4242);
    EXPECT_EQ(doc.at("command_line").size(), 3u);
    EXPECT_EQ(doc.at("recording_started_unix_us"), 1798707600000001);
    // The whole object is compared, so an extra key in a thread entry would fail too.
    EXPECT_EQ(doc.at("threads").at(0), (nlohmann::json{{"tid", 10}, {"name", "server"}}));  // by tid

    TraceInfo back;
    std::string error;
    ASSERT_EQ(loadTraceInfo(trace, back, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(back.pid, info.pid);
    EXPECT_EQ(back.processName, info.processName);
    EXPECT_EQ(back.commandLine, info.commandLine);
    EXPECT_EQ(back.recordingStartedUtc, info.recordingStartedUtc);
    EXPECT_EQ(back.recordingStartedUnixUs, info.recordingStartedUnixUs);
    ASSERT_NE(back.threadName(20), nullptr);
    EXPECT_EQ(*back.threadName(20), "worker");
    EXPECT_EQ(back.threadName(21), nullptr);
    // The library's own thread is stored under a marker name and turned into readable text when
    // shown. Other names pass unchanged, and without any info the result is empty.
    EXPECT_EQ(shownThreadName(&back, 30), "quindral-flush (tracing library)");
    EXPECT_EQ(shownThreadName(&back, 10), "server");
    EXPECT_EQ(shownThreadName(nullptr, 10), "");
}

// The recorder keeps threads that have events in the trace, each at least
// one 32-byte event; the reader's limit follows from the trace's size, so
// every side file of the worst kind (the longest thread names, all escaped,
// the longest command line) is read, and one byte more than the limit is not.
TEST(TraceInfo, TheLimitFollowsFromTheTraceSoEveryRecordedSideFileIsRead) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string trace = dir.file("t.trace");
    // 40000 threads at 32 bytes each make a trace of 1,280,000 bytes. JSON has to write the
    // control character \x02 as six characters, so each 15-byte thread name takes 90 bytes in the
    // side file.
    constexpr uint32_t kThreads = 40000;
    TraceInfo info;
    info.pid = 4242;
    info.processName = std::string(15, '\x01');
    info.commandLine = {std::string(64 * 1024 - 1, '\x7f')};
    info.recordingStartedUtc = "2026-12-31T09:00:00.000001Z";
    // The tids run from 4000000000 to 4000039999: ten digits each, the longest a uint32_t can
    // have, and still below its maximum.
    for (uint32_t i = 0; i < kThreads; ++i) info.setThreadName(4000000000u + i, std::string(15, '\x02'));
    spit(trace, std::string(std::size_t(kThreads) * 32, 'b'));  // as big as one event per thread
    ASSERT_EQ(saveTraceInfo(traceInfoPath(trace), info, false), "");
    const std::string text = slurp(traceInfoPath(trace));
    // The text has to be over 1 MiB, or loading it would not show that the limit grows with the
    // trace.
    EXPECT_GT(text.size(), std::size_t(1) << 20);
    TraceInfo back;
    std::string error;
    ASSERT_EQ(loadTraceInfo(trace, back, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(back.threads.size(), kThreads);
    // Compact: one thread a line.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(kThreads) + 2);

    // 1 MiB plus eight times the trace size: 1,048,576 + 8 * 1,280,000 = 11,288,576 bytes.
    const std::size_t limit = (std::size_t(1) << 20) + 8 * std::size_t(kThreads) * 32;
    // Spaces after the document keep the JSON valid, so size is the one thing that can make this
    // load fail.
    spit(traceInfoPath(trace), text + std::string(limit + 1 - text.size(), ' '));
    EXPECT_EQ(loadTraceInfo(trace, back, error), TraceInfoLoad::Invalid);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    // Exactly at the limit still loads, so the bound is inclusive.
    spit(traceInfoPath(trace), text + std::string(limit - text.size(), ' '));
    EXPECT_EQ(loadTraceInfo(trace, back, error), TraceInfoLoad::Loaded) << error;
}

TEST(TraceInfo, NamesThatAreNotUtf8AreStoredReplaced) {
    TraceInfo info = sample();
    info.setThreadName(20, std::string("w\xFFk", 3));
    TraceInfo back;
    ASSERT_EQ(traceInfoFromJson(traceInfoToJson(info), back), "");
    EXPECT_EQ(*back.threadName(20), "w\xEF\xBF\xBDk");
}

TEST(TraceInfo, AbsentOrUnusableSideFilesAreToldApart) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string trace = dir.file("t.trace");
    TraceInfo info;
    std::string error;
    EXPECT_EQ(loadTraceInfo(trace, info, error), TraceInfoLoad::Absent);

    // Each text breaks one rule, and why is a part of the message that must name it. The message
    // also has to hold the path of the side file.
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"format":"other","version":1})", "\"format\""},
        {R"({"format":"quindral-trace-info","version":2})", "unsupported \"version\""},
        {R"({"format":"quindral-trace-info","version":1,"pid":"7"})", "\"pid\" has the wrong type"},
        {R"({"format":"quindral-trace-info","version":1,"threads":[{"tid":-1,"name":"x"}]})", "\"threads\""},
        {R"({"format":"quindral-trace-info","version":1,"threads":[{"tid":1}]})", "\"threads\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        spit(traceInfoPath(trace), c.text);
        // Cleared so that a message left from the case before cannot satisfy the checks below.
        error.clear();
        EXPECT_EQ(loadTraceInfo(trace, info, error), TraceInfoLoad::Invalid);
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_NE(error.find(traceInfoPath(trace)), std::string::npos) << error;
    }
    // No trace file exists in this test, so nothing is added to the base limit of 1 MiB and
    // 1,048,577 bytes are one too many.
    spit(traceInfoPath(trace), std::string((1 << 20) + 1, ' '));
    EXPECT_EQ(loadTraceInfo(trace, info, error), TraceInfoLoad::Invalid);
    EXPECT_NE(error.find("larger than"), std::string::npos) << error;

    // Fields a later writer may add are ignored; missing ones stay empty.
    spit(traceInfoPath(trace), R"({"format":"quindral-trace-info","version":1,"pid":9,"extra":[1,2]})");
    ASSERT_EQ(loadTraceInfo(trace, info, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(info.pid, 9);
    EXPECT_TRUE(info.threads.empty());
}

TEST(TraceInfo, SavingNeverWritesThroughAnExistingNameOrSymlink) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The side file's name is spelled out here, and it matches what traceInfoPath gives for
    // t.trace.
    const std::string victim = dir.file("victim"), side = dir.file("t.trace.info.json");
    spit(victim, "precious");

    // An existing file or a symlink at the name: a first save leaves both alone.
    ASSERT_EQ(::symlink(victim.c_str(), side.c_str()), 0);
    EXPECT_NE(saveTraceInfo(side, sample(), false).find("exists already"), std::string::npos);
    EXPECT_EQ(slurp(victim), "precious");
    // Replacing (what the recorder does with its own file) swaps the link
    // itself for the new file, never writing to its target.
    EXPECT_EQ(saveTraceInfo(side, sample(), true), "");
    EXPECT_EQ(slurp(victim), "precious");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link left in place and report the
    // regular file behind it, so the check below would pass wrongly.
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No temporary file is left behind.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(side).parent_path())) {
        (void)e;
        ++files;
    }
    // The two are victim and the side file.
    EXPECT_EQ(files, 2u);
}

// A child process that names its threads the way a traced program would.
// Each byte it reads from `commands` is one step: start "worker-b" after
// ending "worker-a" ('n'), or quit ('q', or its parent gone, or 10 s).
class NamedThreadsChild {
public:
    // One pipe carries commands to the child, the other its replies. If a pipe or the fork fails,
    // pid_ is not positive; a test has to check pid() before it goes on.
    NamedThreadsChild() {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        // Each side closes the ends it does not use. If the child kept its copy of the command
        // pipe's write end, it would never see end of file when the parent goes away. runChild
        // does not return, so the child never reaches the parent's code below.
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            runChild(toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        commands_ = toChild[1];
        replies_ = fromChild[0];
    }
    ~NamedThreadsChild() {
        if (pid_ <= 0) return;
        send('q');
        ::close(commands_);
        ::close(replies_);
        int status = 0;
        // Gives the child up to 500 * 10 ms = 5 s to quit. The loop ends as soon as waitpid
        // returns something other than 0, which means that the child has been reaped or the call
        // failed.
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // 0 means that the child is still running. Once the loop has reaped it, this call returns
        // -1 and the kill is skipped, so no signal goes to a process id that may be in use again.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The negation uses the result; a cast to void alone does not silence GCC's warning about an
    // ignored write.
    void send(char c) { (void)!::write(commands_, &c, 1); }
    // Waits up to 10 s for the child to report a step done.
    bool ready() {
        pollfd p{replies_, POLLIN, 0};
        char c;
        // poll also returns 1 when the child has closed its end. read then gives 0 bytes, so a
        // dead child counts as not ready.
        return ::poll(&p, 1, 10000) == 1 && ::read(replies_, &c, 1) == 1;
    }

private:
    // Leaves through _exit, so the forked copy runs neither the test framework's remaining code
    // nor the destructors of the parent's objects, such as the one that removes the temporary
    // folder.
    [[noreturn]] static void runChild(int commands, int replies) {
        const auto waitFor = [commands] {
            pollfd p{commands, POLLIN, 0};
            char c = 'q';
            // A timeout, an error and end of file all count as 'q', so the child cannot outlive a
            // vanished parent for long.
            if (::poll(&p, 1, 10000) != 1 || ::read(commands, &c, 1) != 1) return 'q';
            return c;
        };
        // A thread that sleeps in poll on the read end of its own pipe. end() closes the write
        // end, which wakes the poll, and then joins. The thread gets a pointer into this object,
        // so the object must stay in place until the join.
        struct Worker {
            int stop[2];
            pthread_t thread;
            void start(const char* name) {
                if (::pipe(stop) != 0) ::_exit(2);
                pthread_create(
                    &thread, nullptr,
                    [](void* fd) -> void* {
                        pollfd p{*static_cast<int*>(fd), POLLIN, 0};
                        ::poll(&p, 1, 10000);
                        return nullptr;
                    },
                    &stop[0]);
                // Set from the starting thread before start() returns. The reply to the parent
                // goes out after that, so the parent cannot look before the name is there.
                pthread_setname_np(thread, name);
            }
            void end() {
                ::close(stop[1]);
                pthread_join(thread, nullptr);
            }
        } a{}, b{};
        a.start("worker-a");
        (void)!::write(replies, "r", 1);
        if (waitFor() == 'n') {
            a.end();
            b.start("worker-b");
            (void)!::write(replies, "r", 1);
            // Keeps worker-b alive while the parent looks at the threads; whatever arrives, or
            // nothing within the time limit, ends it.
            waitFor();
            b.end();
        } else {
            a.end();
        }
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int commands_ = -1, replies_ = -1;
};

TEST(SideFileRecorder, KeepsTheNamesOfAChildsThreadsAlsoAfterTheyEnd) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    NamedThreadsChild child;
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child.ready());
    const std::string trace = dir.file("t.trace");
    std::string comm = slurp("/proc/" + std::to_string(child.pid()) + "/comm");
    // Removes the newline that ends comm.
    comm.pop_back();

    SideFileRecorder recorder(trace, false);
    // Taken before onConnected, so it is a lower bound for the start time the recorder stores.
    const auto before = std::chrono::system_clock::now();
    recorder.onConnected(child.pid());
    ASSERT_EQ(recorder.error(), "");
    TraceInfo seen;
    std::string error;
    // Nothing is written before the trace has data.
    EXPECT_EQ(loadTraceInfo(trace, seen, error), TraceInfoLoad::Absent);
    // Only threads with events in the trace are written: here all of them.
    for (const auto& [tid, name] : threadsOf(child.pid())) recorder.threadSeen(tid);
    recorder.dataArrived();
    ASSERT_EQ(loadTraceInfo(trace, seen, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(seen.pid, child.pid());
    EXPECT_EQ(seen.processName, comm);
    ASSERT_FALSE(seen.commandLine.empty());
    // On Linux the main thread's tid equals the process id, so its name is the process name.
    EXPECT_EQ(seen.threadName(uint32_t(child.pid())) ? *seen.threadName(uint32_t(child.pid())) : "", comm);
    // The threads the child named (a sanitizer's runtime may add unnamed ones
    // of its own, which carry the process's name).
    const auto names = [&comm](const TraceInfo& info) {
        std::vector<std::string> out;
        for (const ThreadName& t : info.threads)
            if (t.name != comm) out.push_back(t.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(seen), (std::vector<std::string>{"worker-a"}));
    // Cut down to whole microseconds, as the stored value is, so the comparison holds even when
    // both fall into the same one.
    const auto startedUs = std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count();
    EXPECT_GE(seen.recordingStartedUnixUs, startedUs);
    EXPECT_LT(seen.recordingStartedUnixUs, startedUs + 60 * 1000000LL);
    EXPECT_EQ(seen.recordingStartedUtc.size(), 27u) << seen.recordingStartedUtc;  // YYYY-MM-DDTHH:MM:SS.uuuuuuZ

    // worker-a ends, worker-b starts: the next look adds b and keeps a.
    child.send('n');
    ASSERT_TRUE(child.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // worker-a has ended and is not reported again, so its name has to come from the first look.
    for (const auto& [tid, name] : threadsOf(child.pid())) recorder.threadSeen(tid);
    recorder.poll();
    recorder.finish();
    ASSERT_EQ(loadTraceInfo(trace, seen, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(names(seen), (std::vector<std::string>{"worker-a", "worker-b"}));
    EXPECT_EQ(recorder.error(), "");

    // Removes the side file, which this recorder wrote itself; the next test covers a file that it
    // did not write.
    recorder.discard();
    EXPECT_EQ(loadTraceInfo(trace, seen, error), TraceInfoLoad::Absent);
}

TEST(SideFileRecorder, LeavesAnExistingSideFileAloneAndSaysSo) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string trace = dir.file("t.trace");
    // Not valid JSON, and compared byte for byte later, so a rewrite of any kind would show.
    spit(traceInfoPath(trace), "mine");
    SideFileRecorder recorder(trace, false);
    recorder.onConnected(::getpid());
    recorder.dataArrived();
    EXPECT_NE(recorder.error().find("exists already"), std::string::npos) << recorder.error();
    // After the refusal the remaining calls must leave the file alone too, discard above all,
    // since it deletes a recorder's own file.
    recorder.poll();
    recorder.finish();
    recorder.discard();
    EXPECT_EQ(slurp(traceInfoPath(trace)), "mine");
    // A forced recording replaces it, but only once its trace has data.
    SideFileRecorder forced(trace, true);
    // dataArrived is not called, so permission to replace is never used: neither finish nor
    // discard may touch the old file.
    forced.onConnected(::getpid());
    forced.finish();
    forced.discard();
    EXPECT_EQ(slurp(traceInfoPath(trace)), "mine");
    SideFileRecorder replacing(trace, true);
    replacing.onConnected(::getpid());
    replacing.dataArrived();
    replacing.finish();
    EXPECT_EQ(replacing.error(), "");
    TraceInfo seen;
    std::string error;
    ASSERT_EQ(loadTraceInfo(trace, seen, error), TraceInfoLoad::Loaded) << error;
    EXPECT_EQ(seen.pid, ::getpid());
    // Without a process id (a platform that cannot tell) nothing is written.
    SideFileRecorder none(dir.file("u.trace"), false);
    none.onConnected(-1);
    none.dataArrived();
    none.finish();
    EXPECT_FALSE(std::filesystem::exists(traceInfoPath(dir.file("u.trace"))));
}

}  // namespace
}  // namespace quindral::reader
