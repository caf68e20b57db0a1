#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <csignal>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FakeEndpoint.h"
#include "Subprocess.h"
#include "TestTraces.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::string sampleStream(uint32_t tid = 7) {
    StreamBuilder s;
    s.name(1, "main").name(2, "work");
    std::vector<Event> events;
    for (int i = 0; i < 2000; ++i) {
        events.push_back(enter(2 * i, tid, 1 + uint32_t(i % 2)));
        events.push_back(leave(2 * i + 1, tid, 1 + uint32_t(i % 2)));
    }
    s.buffer(events).buffer({});
    return s.bytes;
}

// A private runtime folder, the endpoint path in it, and a work folder for
// the recorder's files.
struct LiveSetup {
    TempDir runtime, work;
    std::string endpoint() const { return runtime.file("vmq.trace.pipe.1"); }
    ChildSetup child() const { return inFolder(work.path(), {"XDG_RUNTIME_DIR=" + runtime.path()}); }
    std::vector<std::string> record(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{QUINDRAL_CLI_PATH, "record", "--wait-timeout", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

void waitForSize(const std::string& path, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(path).size() < size && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
}

TEST(Record, SavesTheStreamWhicheverSideStartsFirst) {
    for (const bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server first" : "reader first");
        LiveSetup live;
        // Events of this process's main thread, which serves the endpoint.
        const std::string stream = sampleStream(uint32_t(::getpid()));
        std::unique_ptr<FakeEndpoint> server;
        if (serverFirst) server = std::make_unique<FakeEndpoint>(live.endpoint());
        Subprocess rec(live.record({"-o", "rec.trace"}), live.child());
        if (!serverFirst) {
            std::this_thread::sleep_for(300ms);  // the reader is retrying by now
            server = std::make_unique<FakeEndpoint>(live.endpoint());
        }
        ASSERT_EQ(server->error(), "");
        ASSERT_TRUE(server->accept(10s));
        ASSERT_TRUE(server->send(stream, 4093));
        server->close();
        ASSERT_EQ(rec.wait(20), 0) << rec.err();
        EXPECT_EQ(readFile(live.work.file("rec.trace")), stream);
        EXPECT_NE(rec.err().find("recorded " + std::to_string(stream.size()) + " bytes (4000 events, 2 names) to rec.trace"),
                  std::string::npos)
            << rec.err();
        // The side file names the process at the other end of the socket:
        // this one.
        TraceInfo info;
        std::string error;
        EXPECT_EQ(loadTraceInfo(live.work.file("rec.trace"), info, error), TraceInfoLoad::Loaded) << error;
        EXPECT_EQ(info.pid, ::getpid());
        EXPECT_NE(info.threadName(uint32_t(::getpid())), nullptr);
        // This process's other threads have no events in the trace: not kept.
        EXPECT_EQ(info.threads.size(), 1u);
    }
}

TEST(Record, StopSignalFinishesTheFile) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        LiveSetup live;
        FakeEndpoint server(live.endpoint());
        Subprocess rec(live.record({"-o", "rec.trace"}), live.child());
        ASSERT_TRUE(server.accept(10s));
        const std::string sent = sampleStream().substr(0, 5000);  // cut inside the buffer record
        ASSERT_TRUE(server.send(sent, 1000));
        // Stop it once it has everything, while the connection is still open.
        waitForSize(live.work.file("rec.trace"), sent.size());
        rec.signal(sig);
        ASSERT_EQ(rec.wait(10), 0) << rec.err();
        EXPECT_EQ(readFile(live.work.file("rec.trace")), sent);
        EXPECT_NE(rec.err().find("stopped by signal"), std::string::npos) << rec.err();
        EXPECT_NE(rec.err().find("stream ends after"), std::string::npos) << rec.err();
    }
}

// Each way of recording nothing: exit 1, one line naming the cause, and no
// file left behind.
TEST(Record, NothingRecordedSaysWhyAndLeavesNoFile) {
    enum class Server { none, busy, sendsNothing };
    struct Case {
        const char* label;
        Server server;
        std::vector<std::string> extra;
        bool signalWhileWaiting;
        const char* message;
    };
    const std::vector<Case> cases{
        {"wait timeout", Server::none, {"--wait-timeout", "0.3"}, false, "no traced program appeared on"},
        {"interrupted while waiting", Server::none, {}, true, "interrupted before a traced program appeared"},
        {"program already being read", Server::busy, {}, false, "is busy: a traced program is already being recorded"},
        {"program closes without data", Server::sendsNothing, {}, false,
         "tracing was probably never closed (no TraceManagerFinalizer and no TraceManager::close(), or "
         "quindral_close() from C)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LiveSetup live;
        FakeEndpoint server(live.endpoint());
        if (c.server == Server::none) server.close();
        std::unique_ptr<Subprocess> firstReader;
        if (c.server == Server::busy) {  // a real reader being served
            firstReader = std::make_unique<Subprocess>(live.record({"-o", "first.trace"}), live.child());
            ASSERT_TRUE(server.accept(10s));
        }
        std::vector<std::string> args = live.record({"-o", "none.trace"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto start = std::chrono::steady_clock::now();
        Subprocess rec(args, live.child());
        if (c.server == Server::sendsNothing) {
            ASSERT_TRUE(server.accept(10s));
            server.close();
        }
        if (c.signalWhileWaiting) {
            std::this_thread::sleep_for(300ms);
            rec.signal(SIGINT);
        }
        EXPECT_EQ(rec.wait(15), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not after the wait timeout";
        const std::string err = rec.err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(::access(live.work.file("none.trace").c_str(), F_OK), 0) << "no file is left behind";
        EXPECT_NE(::access(traceInfoPath(live.work.file("none.trace")).c_str(), F_OK), 0) << "nor a side file";
        if (firstReader) {  // the served reader was not disturbed
            ASSERT_TRUE(server.send(sampleStream(), 1 << 16));
            server.close();
            EXPECT_EQ(firstReader->wait(10), 0) << firstReader->err();
            EXPECT_EQ(readFile(live.work.file("first.trace")), sampleStream());
        }
    }
}

TEST(Record, QuietPrintsNothing) {
    LiveSetup live;
    FakeEndpoint server(live.endpoint());
    Subprocess rec(live.record({"-o", "quiet.trace", "--quiet"}), live.child());
    ASSERT_TRUE(server.accept(10s));
    ASSERT_TRUE(server.send(sampleStream(), 1 << 16));
    server.close();
    ASSERT_EQ(rec.wait(10), 0);
    EXPECT_EQ(rec.err(), "");
    EXPECT_EQ(readFile(live.work.file("quiet.trace")), sampleStream());
}

TEST(Record, EndpointOptionNamesTheSocketFile) {
    LiveSetup live;
    const std::string path = live.work.file("my.socket");
    FakeEndpoint server(path);
    Subprocess rec(live.record({"-o", "rec.trace", "--endpoint", path}), live.child());
    ASSERT_TRUE(server.accept(10s));
    ASSERT_TRUE(server.send(sampleStream(), 1 << 16));
    server.close();
    ASSERT_EQ(rec.wait(10), 0) << rec.err();
    EXPECT_EQ(readFile(live.work.file("rec.trace")), sampleStream());
}

// A server of another user is refused, in one line, without reading from it.
TEST(Record, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    LiveSetup live;
    TempDir shared("/tmp");  // outside this process's private folder, for the other user
    ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
    const std::string path = shared.file("other.socket");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        FakeEndpoint endpoint(path);
        const char ok = endpoint.error().empty() ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        if (endpoint.accept(10s)) endpoint.send(sampleStream(), 1 << 16);
        std::this_thread::sleep_for(1s);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    const RunResult r = runCli({"record", "--endpoint", path, "-o", "rec.trace", "--wait-timeout", "5"}, live.child());
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("it is served by user 65534"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(::access(live.work.file("rec.trace").c_str(), F_OK), 0);
}

// The runtime folder rule, each case in a mount namespace of its own with a
// fresh /tmp, so that the machine's /tmp/quindral-<uid> is never touched.
TEST(Record, UsesOnlyAPrivateRuntimeFolder) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    {
        Subprocess probe({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
        if (probe.wait(10) != 0) GTEST_SKIP() << "no mount namespaces here";
    }
    struct Case {
        const char* label;
        const char* setup;  // shell, run with a fresh /tmp
        const char* xdg;    // XDG_RUNTIME_DIR, "" for unset
        const char* message;
    };
    const std::vector<Case> cases{
        {"private XDG_RUNTIME_DIR", "mkdir -m 700 /tmp/xdg", "/tmp/xdg", "no traced program appeared on /tmp/xdg/"},
        {"XDG_RUNTIME_DIR open to others: the fallback, created", "mkdir -m 755 /tmp/xdg", "/tmp/xdg",
         "no traced program appeared on /tmp/quindral-0/vmq.trace.pipe.1"},
        {"XDG_RUNTIME_DIR too long for a socket path: the fallback, as the library takes it",
         "mkdir -m 700 /tmp/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "/tmp/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
         "no traced program appeared on /tmp/quindral-0/vmq.trace.pipe.1"},
        {"relative XDG_RUNTIME_DIR: the fallback", "mkdir -m 700 /tmp/xdg", "tmp/xdg",
         "no traced program appeared on /tmp/quindral-0/"},
        {"fallback open to others", "mkdir -m 777 /tmp/quindral-0", "",
         "cannot use the runtime folder /tmp/quindral-0: other users have access to it (mode 0777)"},
        {"fallback is a link", "mkdir -m 700 /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/quindral-0", "",
         "cannot use the runtime folder /tmp/quindral-0: it is a symbolic link"},
        {"fallback of another user", "mkdir -m 700 /tmp/quindral-0 && chown 65534 /tmp/quindral-0", "",
         "it belongs to user 65534, not to user 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The tool comes along into the fresh /tmp, copied from a descriptor
        // opened before the mount: a build tree under /tmp is hidden by it.
        // Its path is the script's $1 (it may hold spaces).
        const std::string script = std::string("exec 3<\"$1\" && mount -t tmpfs tmpfs /tmp && ") +
                                   "mkdir /tmp/tool && cat <&3 >/tmp/tool/quindral && exec 3<&- && "
                                   "chmod 755 /tmp/tool/quindral && " + c.setup + " && " +
                                   (*c.xdg ? std::string("export XDG_RUNTIME_DIR=") + c.xdg : "unset XDG_RUNTIME_DIR") +
                                   " && cd /tmp && exec /tmp/tool/quindral record --wait-timeout 0.2";
        Subprocess rec({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                        QUINDRAL_CLI_PATH});
        EXPECT_EQ(rec.wait(10), 1);
        const std::string err = rec.err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// What is at the output name before recording, and what is there after: the
// recorder creates its file, never harms one it did not make.
TEST(Record, NeverHarmsAnExistingFile) {
    enum class Before { nothing, file, link, device, sideFile };
    struct Case {
        const char* label;
        Before before;
        bool force;
        bool sendData;
        int status;
        const char* message;          // in stderr
        const char* contentAfter;     // of the output name; nullptr: absent
        bool victimIntact;            // the link's target
    };
    const std::vector<Case> cases{
        {"existing file refused", Before::file, false, true, 1, "already exists; choose another name, or add --force",
         "old", true},
        {"link refused", Before::link, false, true, 1, "already exists", nullptr, true},
        {"forced, nothing recorded: old file kept", Before::file, true, false, 1, "never closed", "old", true},
        {"forced, recorded: replaced", Before::file, true, true, 0, "recorded", "stream", true},
        {"forced over a link: the file it leads to replaced, the link kept", Before::link, true, true, 0, "recorded",
         "stream", false},
        {"nothing recorded into a new file: removed", Before::nothing, false, false, 1, "never closed", nullptr, true},
        {"device node, nothing recorded: kept", Before::device, true, false, 1, "never closed", "", true},
        {"an earlier recording's side file refused", Before::sideFile, false, true, 1,
         "the side file of an earlier recording", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.before == Before::device && ::geteuid() != 0) continue;
        LiveSetup live;
        const std::string out = live.work.file("out.trace"), victim = live.work.file("victim");
        writeFile(victim, "victim");
        if (c.before == Before::file) writeFile(out, "old");
        if (c.before == Before::link) {

            ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
        }
        if (c.before == Before::sideFile) writeFile(out + ".info.json", "stale");
        if (c.before == Before::device) {
            ASSERT_EQ(::mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        }
        FakeEndpoint server(live.endpoint());
        std::vector<std::string> args = live.record({"-o", "out.trace"});
        if (c.force) args.push_back("--force");
        Subprocess rec(args, live.child());
        if (c.status == 0 || !c.sendData) {
            ASSERT_TRUE(server.accept(10s));
            if (c.sendData) {

                ASSERT_TRUE(server.send(sampleStream(), 1 << 16));
            }
            server.close();
        }
        EXPECT_EQ(rec.wait(10), c.status);
        EXPECT_NE(rec.err().find(c.message), std::string::npos) << rec.err();
        struct stat st {};
        if (c.before == Before::device) {
            ASSERT_EQ(::lstat(out.c_str(), &st), 0) << "the device node is still there";
            EXPECT_TRUE(S_ISCHR(st.st_mode));
        } else if (c.contentAfter == nullptr) {
            EXPECT_EQ(::lstat(out.c_str(), &st) == 0 && !S_ISLNK(st.st_mode), false);
        } else {
            ASSERT_EQ(::lstat(out.c_str(), &st), 0);
            EXPECT_EQ(S_ISLNK(st.st_mode), c.before == Before::link);
            ASSERT_EQ(::stat(out.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(readFile(out), std::string(c.contentAfter) == "stream" ? sampleStream() : c.contentAfter);
        }
        EXPECT_EQ(readFile(victim), c.victimIntact ? "victim" : sampleStream());
        if (c.before == Before::sideFile) {
            EXPECT_EQ(readFile(out + ".info.json"), "stale");
        }
        // Nothing else was left in the folder.
        for (const std::string& name : live.work.list())
            EXPECT_TRUE(name == "out.trace" || name == "out.trace.info.json" || name == "victim") << name;
    }
}

// A descriptor's name or "-" is written through, without --force and
// without a side file; the links stay. Run in a /dev of its own.
TEST(Record, WritesThroughStandardOutputAndDescriptorsNeverReplacingThem) {
    if (!privateDevWorks()) GTEST_SKIP() << "needs root and unshare for a private /dev";
    const std::string stream = sampleStream();
    for (const std::string output : {"-", "/dev/stdout", "/dev/fd/3", "to-stdout"}) {
        SCOPED_TRACE(output);
        LiveSetup live;
        FakeEndpoint server(live.endpoint());
        const std::string script = R"sh(
cd "$1" && ln -s /dev/stdout to-stdout || exit 92
if [ "$3" = /dev/fd/3 ]; then "$Q" record --endpoint "$2" --wait-timeout 20 -o "$3" 3> got.trace
else "$Q" record --endpoint "$2" --wait-timeout 20 -o "$3" > got.trace; fi
status=$?
[ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] && [ -L to-stdout ] || exit 93
exit $status
)sh";
        std::vector<std::string> args = inPrivateDev(script);
        args.insert(args.end(), {"sh", live.work.path(), live.endpoint(), output});
        Subprocess rec(args);
        ASSERT_TRUE(server.accept(10s));
        ASSERT_TRUE(server.send(stream, 1 << 16));
        server.close();
        ASSERT_EQ(rec.wait(20), 0) << rec.err();
        EXPECT_EQ(readFile(live.work.file("got.trace")), stream);
        EXPECT_NE(rec.err().find("recorded " + std::to_string(stream.size()) + " bytes"), std::string::npos)
            << rec.err();
        EXPECT_EQ(live.work.list(), (std::vector<std::string>{"got.trace", "to-stdout"})) << "no side file";
    }
    // The launched program's own output would mix with the trace.
    LiveSetup live;
    Subprocess rec(live.record({"-o", "-", "--", "/bin/true"}), live.child());
    EXPECT_EQ(rec.wait(20), 2);
    EXPECT_NE(rec.err().find("the program's own output would go into the trace"), std::string::npos) << rec.err();
}

// Recordings started within one second each get a file of their own.
TEST(Record, DefaultNamesNeverCollide) {
    LiveSetup live;
    for (int i = 0; i < 3; ++i) {
        FakeEndpoint server(live.endpoint());
        Subprocess rec(live.record({"--quiet"}), live.child());
        ASSERT_TRUE(server.accept(10s));
        ASSERT_TRUE(server.send(sampleStream().substr(0, 100 + std::size_t(i)), 1 << 16));
        server.close();
        ASSERT_EQ(rec.wait(10), 0) << rec.err();
    }
    std::vector<std::string> names;
    for (const std::string& name : live.work.list())
        if (name.find(".info.json") == std::string::npos) names.push_back(name);
    ASSERT_EQ(names.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(names[std::size_t(i)].rfind("quindral-", 0), 0u) << names[std::size_t(i)];
        EXPECT_EQ(readFile(live.work.file(names[std::size_t(i)])).size() >= 100, true);
    }
}

// record -- PROGRAM: the program's exit status, its trace and the summary.
TEST(Record, LaunchedProgramIsRecordedUntilItEnds) {
    struct Case {
        const char* label;
        std::vector<std::string> program;
        int status;
        bool recorded;
        const char* message;
    };
    const std::vector<Case> cases{
        {"success", {FAKE_TRACED_PROGRAM, "0"}, 0, true, "recorded"},
        {"failure status passed on", {FAKE_TRACED_PROGRAM, "3"}, 3, true, "recorded"},
        {"death by signal as 128+N", {FAKE_TRACED_PROGRAM, "kill"}, 128 + SIGKILL, true, "recorded"},
        {"a program that never serves a trace", {"/bin/sh", "-c", "exit 4"}, 4, false, "without serving a trace"},
        {"a program that cannot start", {"/nonexistent/program"}, 127, false, "cannot start /nonexistent/program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LiveSetup live;
        std::vector<std::string> args = live.record({"-o", "run.trace", "--"});
        args.insert(args.end(), c.program.begin(), c.program.end());
        Subprocess rec(args, live.child());
        EXPECT_EQ(rec.wait(20), c.status) << rec.err();
        EXPECT_NE(rec.err().find(c.message), std::string::npos) << rec.err();
        if (c.recorded) {
            EXPECT_EQ(readFile(live.work.file("run.trace")).size(), 1u + 8 + 5 + 5 + 200 * 32);
            EXPECT_NE(rec.out().find("\n  100 "), std::string::npos) << "the stats table:\n" << rec.out();
            EXPECT_NE(rec.out().find("  work\n"), std::string::npos) << rec.out();
        } else {
            EXPECT_TRUE(live.work.list().empty());
        }
    }
}

// Ctrl-C reaches the recorder and the program alike: the program dies of it,
// the recorder keeps everything it received and passes the status on. A
// SIGTERM for the recorder alone is passed on to the program.
TEST(Record, StopSignalsEndTheLaunchedProgramAndKeepTheTrace) {
    struct Case {
        const char* label;
        int signal;
        bool wholeGroup;
    };
    for (const Case& c : {Case{"Ctrl-C to the process group", SIGINT, true},
                          Case{"SIGTERM to the recorder", SIGTERM, false},
                          Case{"SIGHUP to the recorder (the terminal went away)", SIGHUP, false}}) {
        SCOPED_TRACE(c.label);
        LiveSetup live;
        ChildSetup setup = live.child();
        setup.ownProcessGroup = true;  // stands in for the terminal's foreground group
        Subprocess rec(live.record({"-o", "run.trace", "--", FAKE_TRACED_PROGRAM, "0", "100", "--wait-for-signal"}),
                       setup);
        waitForSize(live.work.file("run.trace"), 1u + 8 + 5 + 5 + 200 * 32);
        if (c.wholeGroup)
            rec.signalGroup(c.signal);
        else
            rec.signal(c.signal);
        // The program got the same signal and died of it.
        EXPECT_EQ(rec.wait(10), 128 + c.signal) << rec.err();
        EXPECT_EQ(readFile(live.work.file("run.trace")).size(), 1u + 8 + 5 + 5 + 200 * 32);
        EXPECT_NE(rec.out().find("  work\n"), std::string::npos) << rec.out();
    }
}

// A program that ignores Ctrl-C: a second one stops the recording at once
// (the trace is kept), and the recorder then waits for the program, which a
// SIGTERM for the recorder ends.
TEST(Record, SecondCtrlCStopsRecordingOfAProgramThatIgnoresIt) {
    LiveSetup live;
    ChildSetup setup = live.child();
    setup.ownProcessGroup = true;
    Subprocess rec(live.record({"-o", "run.trace", "--", FAKE_TRACED_PROGRAM, "0", "100", "--ignore-interrupts"}),
                   setup);
    const std::size_t size = 1u + 8 + 5 + 5 + 200 * 32;
    waitForSize(live.work.file("run.trace"), size);
    rec.signalGroup(SIGINT);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rec.running()) << "still recording after one Ctrl-C";
    rec.signalGroup(SIGINT);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(rec.running()) << "waiting for the program";
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(10), 128 + SIGTERM) << rec.err();
    EXPECT_NE(rec.err().find("stopped by signal"), std::string::npos) << rec.err();
    EXPECT_EQ(readFile(live.work.file("run.trace")).size(), size);
}

bool isFile(const TempDir& dir, const std::string& name) { return ::access(dir.file(name).c_str(), F_OK) == 0; }

// A runtime folder with room for the default socket but not for an endpoint
// folder's sockets: the launched program's folder goes to the short fallback,
// and the program is recorded all the same.
TEST(Record, EndpointFolderFallsBackWhenTheRuntimeFolderIsLong) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    {
        Subprocess probe({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
        if (probe.wait(10) != 0) GTEST_SKIP() << "no mount namespaces here";
    }
    const std::string xdg = "/tmp/" + std::string(80, 'r');  // 85 bytes: 17 more fit, 30 do not
    // The tool and the program come along into the fresh /tmp, copied from
    // descriptors opened before the mount (a build tree under /tmp is hidden
    // by it); their paths are the script's $1 and $2 (they may hold spaces).
    const std::string script =
        "exec 3<\"$1\" 4<\"$2\" && mount -t tmpfs tmpfs /tmp && mkdir /tmp/tool && "
        "cat <&3 >/tmp/tool/quindral && cat <&4 >/tmp/tool/program && exec 3<&- 4<&- && "
        "chmod 755 /tmp/tool/quindral /tmp/tool/program && mkdir -m 700 " + xdg +
        " && export XDG_RUNTIME_DIR=" + xdg +
        " && cd /tmp && /tmp/tool/quindral record -o run.trace -- /tmp/tool/program 0 100"
        " && stat -c %s run.trace && test -d /tmp/quindral-0 && echo left: $(ls /tmp/quindral-0)";
    Subprocess rec({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                    QUINDRAL_CLI_PATH, FAKE_TRACED_PROGRAM});
    EXPECT_EQ(rec.wait(20), 0) << rec.err();
    EXPECT_NE(rec.out().find(std::to_string(1u + 8 + 5 + 5 + 200 * 32) + "\n"), std::string::npos) << rec.out();
    EXPECT_NE(rec.out().find("left:\n"), std::string::npos) << "the folder is removed: " << rec.out();
}

// The size of a fake program's trace of N enter/exit pairs.
std::size_t fakeTraceSize(std::size_t pairs) { return 1u + 8 + 5 + 5 + pairs * 2 * 32; }

// A launched program serves a private endpoint: another program waiting on
// the user's default endpoint is neither recorded nor disturbed.
TEST(Record, LaunchedProgramNeverMeetsOtherPrograms) {
    LiveSetup live;
    FakeEndpoint other(live.endpoint());
    ASSERT_EQ(other.error(), "");
    const RunResult r = runCli({"record", "-o", "run.trace", "--", FAKE_TRACED_PROGRAM, "0", "100"}, live.child());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(live.work.file("run.trace")).size(), fakeTraceSize(100));
    EXPECT_FALSE(other.accept(0ms)) << "nobody connected to the other program";
    struct stat st {};
    EXPECT_EQ(::lstat(live.endpoint().c_str(), &st), 0) << "it still serves its endpoint";
    // The private folder is gone with the recording.
    for (const std::string& name : live.runtime.list())
        EXPECT_EQ(name.rfind("quindral-record-", 0), std::string::npos) << name;
}

// Two recordings of launched programs at once, in one runtime folder: each
// gets its own program's trace.
TEST(Record, TwoLaunchedRecordingsAtOnceEachRecordTheirOwn) {
    LiveSetup live;
    Subprocess first(live.record({"-o", "first.trace", "--", FAKE_TRACED_PROGRAM, "0", "100", "--wait-for-signal"}),
                     live.child());
    Subprocess second(live.record({"-o", "second.trace", "--", FAKE_TRACED_PROGRAM, "0", "300", "--wait-for-signal"}),
                      live.child());
    // Both programs are being recorded at the same time.
    waitForSize(live.work.file("first.trace"), fakeTraceSize(100));
    waitForSize(live.work.file("second.trace"), fakeTraceSize(300));
    first.signal(SIGTERM);
    second.signal(SIGTERM);
    EXPECT_EQ(first.wait(10), 128 + SIGTERM) << first.err();
    EXPECT_EQ(second.wait(10), 128 + SIGTERM) << second.err();
    EXPECT_EQ(readFile(live.work.file("first.trace")).size(), fakeTraceSize(100));
    EXPECT_EQ(readFile(live.work.file("second.trace")).size(), fakeTraceSize(300));
}

// Every traced process of the program's tree, one after the other or side by
// side, is recorded into a trace of its own; none waits for ever.
TEST(Record, EveryTracedProcessOfTheProgramIsRecorded) {
    struct Case {
        const char* label;
        const char* script;
        std::vector<std::size_t> pairs;  // of each process
    };
    // Quick processes one after the other: the file system soon reuses the
    // inode of a socket file removed at its accept for the next one.
    const std::vector<Case> cases{
        {"one after the other", "\"$0\" 0 100 && \"$0\" 0 300", {100, 300}},
        {"side by side", "\"$0\" 0 100 & \"$0\" 0 300; wait", {100, 300}},
        {"five quick ones in a row", "for n in 1 2 3 4 5; do \"$0\" 0 $n || exit; done", {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LiveSetup live;
        const RunResult r = runCli({"record", "--wait-timeout", "20", "-o", "two.trace", "--", "/bin/sh", "-c",
                                    c.script, FAKE_TRACED_PROGRAM},
                                   live.child());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::size_t> sizes, expected;
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            const std::string name = i == 0 ? "two.trace" : "two." + std::to_string(i + 1) + ".trace";
            sizes.push_back(readFile(live.work.file(name)).size());
            expected.push_back(fakeTraceSize(c.pairs[i]));
            TraceInfo info;
            std::string error;
            EXPECT_EQ(loadTraceInfo(live.work.file(name), info, error), TraceInfoLoad::Loaded) << name << error;
        }
        std::sort(sizes.begin(), sizes.end());
        EXPECT_EQ(sizes, expected);
        EXPECT_FALSE(isFile(live.work, "two." + std::to_string(c.pairs.size() + 1) + ".trace"));
        // A summary per process, each naming it, and a table each.
        EXPECT_EQ(std::size_t(std::count(r.err.begin(), r.err.end(), '\n')), c.pairs.size()) << r.err;
        EXPECT_NE(r.err.find("from process "), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("two.2.trace:\n"), std::string::npos) << r.out;
    }
}

// A program that holds its lock a while before it listens is waited for,
// not reported busy.
TEST(Record, ProgramSlowToListenIsNotBusy) {
    LiveSetup live;
    FakeEndpoint server(live.endpoint(), false);
    ASSERT_EQ(server.error(), "");
    Subprocess rec(live.record({"-o", "rec.trace"}), live.child());
    std::this_thread::sleep_for(600ms);  // several of the recorder's probes
    EXPECT_TRUE(rec.running()) << rec.err();
    server.listen();
    ASSERT_TRUE(server.accept(10s));
    ASSERT_TRUE(server.send(sampleStream(), 1 << 16));
    server.close();
    EXPECT_EQ(rec.wait(10), 0) << rec.err();
    EXPECT_EQ(readFile(live.work.file("rec.trace")), sampleStream());
}

// --endpoint at what cannot be an endpoint: one clear line at once.
TEST(Record, EndpointThatCannotBeOneIsAClearError) {
    LiveSetup live;
    writeFile(live.work.file("plain"), "x");
    ASSERT_EQ(::mkfifo(live.work.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::string path;
        const char* message;
    };
    const std::vector<Case> cases{
        {"a regular file", live.work.file("plain"), "is a regular file, not a socket"},
        {"a directory", live.work.path(), "is a directory, not a socket"},
        {"a FIFO", live.work.file("fifo"), "is a FIFO, not a socket"},
        {"too long", live.work.path() + "/" + std::string(120, 'e'), "a socket path has at most 107"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = runCli({"record", "--endpoint", c.path, "-o", "none.trace"}, live.child());
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(isFile(live.work, "none.trace"));
    }
}

// --wait-timeout with a program that never serves a trace: the program is
// stopped, as the message says, and the exit status is 1.
TEST(Record, WaitTimeoutStopsTheLaunchedProgram) {
    LiveSetup live;
    const RunResult r =
        runCli({"record", "--wait-timeout", "0.5", "-o", "none.trace", "--", "/bin/sh", "-c", "exec sleep 30"},
               live.child());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("within 0.5 s; stopping /bin/sh (SIGTERM)"), std::string::npos) << r.err;
    EXPECT_FALSE(isFile(live.work, "none.trace"));
}

// The recorder's stdout a pipe nobody reads: the trace is whole and the
// program's exit status is still the recorder's.
TEST(Record, ClosedStdoutKeepsTheTraceAndTheStatus) {
    LiveSetup live;
    const std::string script = "{ \"$0\" record -o run.trace -- /bin/sh -c 'sleep 0.5; exec \"$0\" 3' \"$1\" "
                               "2>err.txt; echo $? >status.txt; } | true";
    Subprocess shell({"/bin/sh", "-c", script, QUINDRAL_CLI_PATH, FAKE_TRACED_PROGRAM}, live.child());
    EXPECT_EQ(shell.wait(20), 0) << shell.err();
    EXPECT_EQ(readFile(live.work.file("status.txt")), "3\n") << readFile(live.work.file("err.txt"));
    EXPECT_EQ(readFile(live.work.file("run.trace")).size(), fakeTraceSize(100));
}

// A program that replaces itself with exec before closing its tracing is
// told so.
TEST(Record, ProgramThatExecsIsToldSo) {
    LiveSetup live;
    const RunResult r = runCli({"record", "-o", "none.trace", "--", FAKE_TRACED_PROGRAM, "0", "0", "--exec-sleep"},
                               live.child());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sleep (exec) before its tracing was closed"), std::string::npos) << r.err;
}

// What a terminal shows, without its escape sequences, one entry per line.
std::vector<std::string> screenLines(const std::string& output) {
    const std::string text = std::regex_replace(output, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "\n");
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// With a launched program on a terminal, the progress line shows too.
TEST(Record, ProgressOnATerminalWithALaunchedProgram) {
    LiveSetup live;
    ChildSetup setup = live.child();
    setup.allOnTerminal = true;
    Subprocess rec(live.record({"-o", "run.trace", "--", FAKE_TRACED_PROGRAM, "0", "100", "--wait-for-signal"}), setup);
    EXPECT_TRUE(rec.waitForOutput("recording: ", 20)) << rec.out();
    EXPECT_TRUE(rec.waitForOutput("200 events", 20)) << rec.out();
    rec.signal(SIGTERM);
    EXPECT_EQ(rec.wait(10), 128 + SIGTERM) << rec.out();
    EXPECT_EQ(readFile(live.work.file("run.trace")).size(), fakeTraceSize(100));
}

// `top` on an 80-column terminal: the scopes and threads, redrawn, every
// line within the width; q ends the run with the trace whole (and, with a
// launched program, stops it).
TEST(Record, TopShowsTheScopesLiveAndQStops) {
    LiveSetup live;
    ChildSetup setup = live.child();
    setup.allOnTerminal = true;
    setup.columns = 80;
    setup.rows = 24;
    Subprocess rec({QUINDRAL_CLI_PATH, "top", "-o", "run.trace", "--", FAKE_TRACED_PROGRAM, "0", "100",
                    "--wait-for-signal"},
                   setup);
    ASSERT_TRUE(rec.waitForOutput("work", 20)) << rec.out();
    EXPECT_TRUE(rec.waitForOutput("calls", 5)) << rec.out();
    rec.type("q");
    EXPECT_EQ(rec.wait(10), 128 + SIGTERM) << rec.out();
    EXPECT_EQ(readFile(live.work.file("run.trace")).size(), fakeTraceSize(100));
    const std::string screen = rec.out().substr(0, rec.out().find("\x1b[?1049l"));
    const std::vector<std::string> lines = screenLines(screen);
    bool sawRow = false;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        // The scope's row: its name, 100 calls in all and in the last seconds.
        if (line.rfind("work ", 0) == 0) {
            sawRow = true;
            EXPECT_NE(line.find(" 100 "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sawRow) << rec.out();
    EXPECT_NE(rec.out().find("\x1b[?1049l"), std::string::npos) << "the terminal's own screen is given back";
    EXPECT_NE(rec.out().find("stopped by q"), std::string::npos) << rec.out();
}

// Without a terminal the live view says why, and nothing is recorded or started.
TEST(Record, TopNeedsATerminal) {
    LiveSetup live;
    const RunResult r = runCli({"top", "-o", "run.trace", "--", "/bin/sh", "-c", "touch started"}, live.child());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs a terminal"), std::string::npos) << r.err;
    EXPECT_TRUE(live.work.list().empty());
}

}  // namespace
}  // namespace quindral::reader
