/*
 * Runs the command line tool as a child process in a temporary folder and checks its exit status,
 * its messages and the files it leaves. runCli() serves where a finished run is enough, Subprocess
 * where a test must run a shell script or send a signal midway. Folder listings are compared
 * whole, so a forgotten temporary fails a test under whatever name it has. The tests that need
 * device nodes or a private /dev skip themselves where those cannot be had.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Subprocess.h"
#include "TestTraces.h"

namespace quindral::reader {
namespace {

using namespace test;

// One name and one enter/leave pair on thread 7. The checks below rely on its size: its JSON
// export holds four traceEvents and reports two events.
std::string smallTrace() {
    StreamBuilder s;
    s.name(1, "main").buffer({enter(1, 7, 1), leave(5, 7, 1)});
    return s.bytes;
}

bool isCharDevice(const std::string& path) {
    struct stat st {};
    // lstat() does not follow links, so a symbolic link that leads to a device does not pass for
    // the device itself.
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Each case prepares a folder, runs one export and checks what it left: an
// export replaces its target only when complete and never writes over its
// input, a link's target or a device node.
TEST(ExportOutput, ReplacesTheTargetOnlyWhenCompleteAndNeverTheInput) {
    // An empty `message` is found in any text, so it checks nothing, and an empty `check` is
    // skipped.
    struct Case {
        const char* label;
        std::function<void(const TempDir&)> prepare;
        std::string input, output;  // names in the folder ("-": stdout)
        int status;
        const char* message;
        std::function<void(const TempDir&)> check;
    };
    const auto unchanged = [](const char* name, const char* content) {
        // The returned check copies only the two pointers, so both strings have to outlive the
        // table; the literals passed below do.
        return [=](const TempDir& d) { EXPECT_EQ(readFile(d.file(name)), content) << name; };
    };
    const auto base = [](const TempDir& d) {
        writeFile(d.file("in.trace"), smallTrace());
        writeFile(d.file("good.json"), "earlier export");
    };
    const std::vector<Case> cases{
        {"input missing", base, "typo.trace", "good.json", 1, "cannot open", unchanged("good.json", "earlier export")},
        {"input is a directory",
         [&](const TempDir& d) {
             // A case's prepare stands in place of base, so it has to call base itself to get the
             // input and the earlier export.
             base(d);
             ::mkdir(d.file("dir.trace").c_str(), 0700);
         },
         "dir.trace", "good.json", 1, "Is a directory", unchanged("good.json", "earlier export")},
        {"output is the input", base, "in.trace", "in.trace", 1, "is the input file", {}},
        {"output is the input by another path", base, "in.trace", "./in.trace", 1, "is the input file", {}},
        {"output is a hard link to the input",
         [&](const TempDir& d) {
             // A hard link is the same file under an unrelated name: comparing paths, even
             // resolved ones, would not reveal it.
             base(d);
             ::link(d.file("in.trace").c_str(), d.file("hard.json").c_str());
         },
         "in.trace", "hard.json", 1, "is the input file", {}},
        {"output is a symbolic link to the input",
         [&](const TempDir& d) {
             // Replacing what this link leads to would replace the input, so following links must
             // come before the comparison with the input.
             base(d);
             ::symlink(d.file("in.trace").c_str(), d.file("soft.json").c_str());
         },
         "in.trace", "soft.json", 1, "is the input file", {}},
        {"output is a directory", [&](const TempDir& d) {
             base(d);
             ::mkdir(d.file("out.json").c_str(), 0700);
         },
         "in.trace", "out.json", 1, "Is a directory", {}},
        {"success replaces the target", base, "in.trace", "good.json", 0, "",
         [](const TempDir& d) { EXPECT_EQ(nlohmann::json::parse(readFile(d.file("good.json")))["traceEvents"].size(), 4u); }},
        {"a link at the output is followed: the file it leads to replaced, the link kept",
         [&](const TempDir& d) {
             base(d);
             // The file behind the link has other contents at first, so the check can tell a
             // replaced victim from one left alone.
             writeFile(d.file("victim"), "victim");
             ::symlink(d.file("victim").c_str(), d.file("link.json").c_str());
         },
         "in.trace", "link.json", 0, "",
         [](const TempDir& d) {
             EXPECT_EQ(nlohmann::json::parse(readFile(d.file("victim")))["traceEvents"].size(), 4u);
             struct stat st {};
             // lstat() looks at the link itself; stat() would report the regular file behind it
             // and hide whether the link survived.
             ASSERT_EQ(::lstat(d.file("link.json").c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir d;
        c.prepare(d);
        // Taken after prepare, so links and directories made for the case are included. In the
        // successful cases the output name exists already, so success must not change the listing
        // either.
        const std::vector<std::string> before = d.list();
        const std::string inputBytes = readFile(d.file("in.trace"));
        // Both formats run in the same folder, so the second run meets whatever the first one
        // left.
        for (const char* format : {"json", "fxt"}) {
            SCOPED_TRACE(format);
            // The child starts inside the folder, which is what makes relative names such as
            // ./in.trace mean the prepared files.
            const RunResult r = runCli({"export", c.input, "-o", c.output, "--format", format}, inFolder(d.path()));
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
            if (c.status != 0) {

                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            }
            // The input is compared even when the export succeeds. For a case whose input is
            // missing or a directory, in.trace is simply a bystander.
            EXPECT_EQ(readFile(d.file("in.trace")), inputBytes) << "the input is untouched";
            EXPECT_EQ(d.list(), before) << "no temporary file is left";
        }
        // After the loop the target of a successful case holds the fxt export, which the JSON
        // parser could not read.
        if (c.check) {
            // The json export last, for the checks.
            runCli({"export", c.input, "-o", c.output}, inFolder(d.path()));
            c.check(d);
        }
    }
}

// Links at the output are followed: to a descriptor, a FIFO or a device the
// export is written through and nothing is replaced, whatever the user (root
// here). Run in a /dev of its own.
TEST(ExportOutput, SpecialFilesAreWrittenThroughNeverReplaced) {
    if (!privateDevWorks()) GTEST_SKIP() << "needs root and unshare for a private /dev";
    TempDir d;
    writeFile(d.file("in.trace"), smallTrace());
    // Each case prints "ok NAME" or "FAIL NAME".
    const std::string script = R"sh(
cd "$1" || exit 92
check() { if eval "$2"; then echo "ok $1"; else echo "FAIL $1"; fi; }
links() { [ "$(readlink /dev/stdout)" = /proc/self/fd/1 ] && [ "$(readlink /dev/fd)" = /proc/self/fd ]; }
json() { head -c 16 "$1" | grep -q '^{"traceEvents":'; }
"$Q" export in.trace -o /dev/stdout | cat > piped.json
check "/dev/stdout to a pipe" 'links && json piped.json'
"$Q" export in.trace -o /dev/stdout > file.json
check "/dev/stdout to a file" 'links && json file.json'
echo first > appended.json && "$Q" export in.trace -o /dev/stdout >> appended.json
check "/dev/stdout appended to" 'links && [ "$(head -n 1 appended.json)" = first ] && grep -q traceEvents appended.json'
"$Q" export in.trace -o /dev/fd/3 3> fd3.json
check "/dev/fd/3" 'links && json fd3.json'
"$Q" export in.trace -o - | cat > dash.json
check "-" 'json dash.json'
"$Q" export in.trace -o /dev/null --format fxt
check "/dev/null" '[ -c /dev/null ] && [ ! -L /dev/null ]'
ln -s /dev/stdout to-stdout && "$Q" export in.trace -o to-stdout | cat > via-link.json
check "a link to /dev/stdout" '[ -L to-stdout ] && links && json via-link.json'
mkfifo fifo && { cat fifo > fifo.json & "$Q" export in.trace -o fifo; wait; }
check "a FIFO" '[ -p fifo ] && json fifo.json'
cat in.trace | "$Q" export /dev/stdin -o from-pipe.json
check "a pipe as the input, read once" 'json from-pipe.json && grep -q "\"events\":2," from-pipe.json'
ls -a /dev | tr '\n' ' ' > dev.list
check "nothing left in /dev" '[ "$(cat dev.list)" = ". .. fd null stderr stdin stdout " ]'
)sh";
    // The words after the script become its $0 and $1: "sh" is only the shell's name, and the
    // folder is what the script changes into.
    std::vector<std::string> args = inPrivateDev(script);
    args.insert(args.end(), {"sh", d.path()});
    Subprocess p(args);
    // A failed check does not show in this status, because check() ends with an echo either way. A
    // nonzero status means that the script itself could not run, such as 92 when the folder cannot
    // be entered.
    ASSERT_EQ(p.wait(60), 0) << p.err();
    const std::string out = p.out();
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out << p.err();
    // One line for each of the ten checks. Without the count, a script that stopped early after a
    // few "ok" lines would pass.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 10) << out << p.err();

    // A terminal: the export appears on it.
    ChildSetup onTerminal;
    onTerminal.stdoutTerminal = true;
    std::vector<std::string> tty = inPrivateDev(R"sh(
cd "$1" && "$Q" export in.trace -o /dev/stdout && [ "$(readlink /dev/stdout)" = /proc/self/fd/1 ]
)sh");
    tty.insert(tty.end(), {"sh", d.path()});
    Subprocess terminal(tty, onTerminal);
    // Here the commands are joined with &&, so status 0 also proves that /dev/stdout is still the
    // link it was.
    ASSERT_EQ(terminal.wait(60), 0) << terminal.err();
    EXPECT_NE(terminal.out().find("{\"traceEvents\":["), std::string::npos) << terminal.out();
}

TEST(ExportOutput, DevicesAreWrittenNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mknod";
    TempDir d;
    writeFile(d.file("in.trace"), smallTrace());
    // On Linux, major 1 and minor 3 are the null device. A node of the test's own is used, so a
    // tool that replaced it would not damage the machine's /dev/null.
    ASSERT_EQ(::mknod(d.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    const RunResult r = runCli({"export", "in.trace", "-o", "null"}, inFolder(d.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    // A regular file renamed over the node would leave the listing below unchanged, so the file
    // type has to be checked as well.
    EXPECT_TRUE(isCharDevice(d.file("null")));
    EXPECT_EQ(d.list(), (std::vector<std::string>{"in.trace", "null"}));
}

// A full disk is an error for every command that writes: exit 1, one line on
// stderr, and for exports the earlier file kept.
TEST(ExportOutput, EveryCommandFailsWhenItsOutputCannotBeWritten) {
    TempDir d;
    StreamBuilder big;
    big.name(1, "main");
    std::vector<Event> events;
    // Even numbers enter and odd ones leave, which makes 10000 complete pairs. An export of that
    // size meets the error while writing, whereas a few lines of help may meet it only when they
    // are flushed.
    for (int i = 0; i < 20000; ++i) events.push_back(i % 2 ? leave(i, 7, 1) : enter(i, 7, 1));
    big.buffer(events);
    writeFile(d.file("in.trace"), big.bytes);
    // The export to /dev/full names the failing device as its output; the other commands reach it
    // through standard output.
    const std::vector<std::vector<std::string>> commands{
        {"dump", "in.trace"},
        {"stats", "in.trace"},
        {"stats", "--format", "json", "in.trace"},
        {"diff", "in.trace", "in.trace"},
        {"export", "in.trace", "-o", "-"},
        {"export", "in.trace", "-o", "/dev/full"},
        {"--help"},
        {"--version"},
        {"help", "stats"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ChildSetup setup = inFolder(d.path());
        // Every write to /dev/full fails with ENOSPC, so a full disk is had without filling one.
        setup.stdoutPath = "/dev/full";
        const RunResult r = runCli(args, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // One look after all the commands is enough, since a temporary left by any of them would still
    // be there.
    EXPECT_EQ(d.list(), (std::vector<std::string>{"in.trace"}));
}

// Ctrl-C in the middle of an export (here while it waits for more input
// from a FIFO): the temporary goes, the earlier target stays.
TEST(ExportOutput, AnInterruptedExportLeavesNoTemporary) {
    TempDir d;
    writeFile(d.file("good.json"), "earlier export");
    ASSERT_EQ(::mkfifo(d.file("in.trace").c_str(), 0600), 0);
    // On Linux O_RDWR opens a FIFO at once, where O_WRONLY would wait for a reader. While this
    // descriptor is open the exporter sees no end of its input, so it cannot finish before the
    // signal comes.
    const int writer = ::open(d.file("in.trace").c_str(), O_RDWR);  // keeps the FIFO open without a reader
    ASSERT_GE(writer, 0);
    const std::string part = smallTrace();
    // This goes into the FIFO's buffer before any exporter exists. The trace is far smaller than
    // that buffer, so the write does not block.
    ASSERT_EQ(::write(writer, part.data(), part.size()), ssize_t(part.size()));
    Subprocess exporter({QUINDRAL_CLI_PATH, "export", "in.trace", "-o", "good.json"}, inFolder(d.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The third entry beside good.json and in.trace is the temporary. Waiting for it makes sure
    // that the signal arrives during the export, not before there is anything to clean up.
    while (d.list().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(d.list().size(), 3u) << "the temporary beside the target";
    exporter.signal(SIGINT);
    // 128 + 2 = 130, the way a shell reports a death by SIGINT.
    EXPECT_EQ(exporter.wait(10), 128 + SIGINT);
    ::close(writer);
    EXPECT_EQ(d.list(), (std::vector<std::string>{"good.json", "in.trace"}));
    EXPECT_EQ(readFile(d.file("good.json")), "earlier export");
}

// Standard output appended to the input file: refused before a byte is
// written, which would otherwise feed the output back in.
TEST(ExportOutput, StandardOutputThatIsTheInputIsRefused) {
    TempDir d;
    writeFile(d.file("in.trace"), smallTrace());
    // The three commands share one folder, since each must leave the input exactly as it found it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dump", "in.trace"}, {"stats", "in.trace"}, {"export", "in.trace", "-o", "-"}}) {
        SCOPED_TRACE(args[0]);
        ChildSetup setup = inFolder(d.path());
        setup.stdoutPath = d.file("in.trace");
        const RunResult r = runCli(args, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("standard output is the input file in.trace"), std::string::npos) << r.err;
        // smallTrace() builds the same bytes on every call, so it can stand for the original
        // content; output appended to the file would make it longer.
        EXPECT_EQ(readFile(d.file("in.trace")), smallTrace());
    }
}

}  // namespace
}  // namespace quindral::reader
