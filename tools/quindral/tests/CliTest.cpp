/*
 * Runs the quindral command line through runCli and judges it by what a user or a script sees:
 * exit status, stdout, stderr and the files written. The traces are byte streams put together with
 * StreamBuilder or by hand, written to temporary files and passed by path. Expected offsets, times
 * and counts are literals worked out from those bytes, so a changed input means working them out
 * again. craftedFile is the input that the dump, stats and export tests share, which makes its
 * small oddities part of several tests at once.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "Subprocess.h"
#include "TestTraces.h"

namespace quindral::reader {
namespace {

using namespace test;

// Thread 7 enters main at 10 and leaves it at 40, in the second buffer, with work nested from 12
// to 20. Its exit at 25 has an id without a name record and no matching enter, and thread 8 enters
// main at 30 without leaving. The last two arguments of an event are user and kernel CPU time in
// tenths of a µs, so work uses (50 - 5) / 10 = 4.5 µs of user time.
std::string craftedFile() {
    StreamBuilder s;
    // The comma and quotes make csv and dump quote or escape the second name. With its zero byte
    // it is 13 bytes long, so its record takes 9 + 13 = 22 bytes and the buffer after it starts at
    // 14 + 22 = 36.
    s.name(0x1000, "main").name(0x2000, "work, \"fast\"");
    s.buffer({enter(10, 7, 0x1000, 0, 0), enter(12, 7, 0x2000, 5, 1), leave(20, 7, 0x2000, 50, 2),
              leave(25, 7, 0x3000, 60, 2), enter(30, 8, 0x1000)});
    // Time 40 is the last in the trace, and stats ends thread 8's open call there: 40 - 30 = 10
    // µs.
    s.buffer({leave(40, 7, 0x1000, 90, 3)});
    const std::string path = tempPath("crafted.bin");
    writeFile(path, s.bytes);
    return path;
}

// Counts newline characters, so a last line without its line end is not counted.
std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, HelpForTheToolAndEveryCommand) {
    const std::vector<std::vector<std::string>> ways{
        {"--help"}, {"help"}, {"record", "--help"}, {"help", "record"}, {"dump", "--help"}, {"help", "dump"},
        {"stats", "--help"}, {"help", "stats"}, {"export", "--help"}, {"help", "export"}, {"diff", "--help"},
        {"help", "diff"}, {"top", "--help"}, {"help", "top"}, {"view", "--help"}, {"help", "view"}};
    for (const auto& args : ways) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Usage: quindral"), std::string::npos) << r.out;
        // Nothing of the option parser's own notation.
        for (const char* internal : {"ENUM", "->", "{", "TEXT", "FLOAT", "UINT", "NONNEGATIVE"})
            EXPECT_EQ(r.out.find(internal), std::string::npos) << internal << " in\n" << r.out;
    }
    // The loop looks at each output alone; this holds two spellings of the same help to the same
    // bytes.
    EXPECT_EQ(runCli({"help", "stats"}).out, runCli({"stats", "--help"}).out);
    const RunResult version = runCli({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quindral ", 0), 0u) << version.out;
    EXPECT_EQ(runCli({"-V"}).out, version.out);
}

// Usage errors: exit 2, one line on stderr naming the problem, nothing on
// stdout. Failures of a well-formed command: exit 1, the same way.
TEST(Cli, ErrorsAreOneLineOnStderrAndNothingOnStdout) {
    // The status must match exactly, while message is just a part of the line expected on stderr.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // For a trace it cannot open, diff exits with 3, since its 1 means that a scope got slower
    // than allowed. A misspelt command gets a suggestion when a known one is close, while
    // 'frobnicate' gets the list of commands. The last case has ESC and U+009B in the path and
    // expects both spelled out in the message.
    const std::vector<Case> cases{
        {{}, 2, "a command is required"},
        {{"recrod"}, 2, "unknown command 'recrod'; did you mean 'record'?"},
        {{"expotr", "x.trace"}, 2, "did you mean 'export'?"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'; the commands are record, top, dump, stats, export, view, diff, help"},
        {{"help", "stast"}, 2, "did you mean 'stats'?"},
        {{"dump"}, 2, "dump: FILE is required"},
        {{"export", "x.trace"}, 2, "--output is required"},
        {{"stats", "--format", "xml", "x.trace"}, 2, "--format: 'xml' is not one of table, csv, json"},
        {{"export", "--format", "xml", "x.trace", "-o", "y"}, 2, "--format: 'xml' is not one of json, fxt"},
        {{"record", "--wait-timeout", "-1"}, 2, "'-1' is not a number of seconds"},
        {{"stats", "--frob", "x.trace"}, 2, "--frob"},
        {{"dump", "/nonexistent/trace.bin"}, 1, "cannot open /nonexistent/trace.bin: No such file or directory"},
        {{"stats", "/nonexistent/trace.bin"}, 1, "cannot open /nonexistent/trace.bin"},
        {{"stats", "--format", "json", "/nonexistent/trace.bin"}, 1, "cannot open"},
        {{"stats", "/"}, 1, "cannot read /: Is a directory"},
        {{"diff", "/nonexistent/a.trace", "/nonexistent/b.trace"}, 3, "cannot open /nonexistent/a.trace"},
        {{"diff", "--fail-above", "-0.5", "a", "b"}, 2, "'-0.5' is not a ratio (0 or more)"},
        {{"diff", "--fail-on", "max", "a", "b"}, 2, "'max' is not one of mean, median, total"},
        {{"dump", "/nonexistent/\x1b[31mred\xc2\x9b"}, 1, "cannot open /nonexistent/\\x1b[31mred\\u009b:"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        const RunResult r = runCli(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        // Exactly one newline, so a message that spans two lines fails, and so does one without
        // its line end.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("quindral: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no control character reaches the terminal";
    }
}

// Zero bytes are a valid trace without records, so these commands succeed. The stats table says so
// on stdout; dump, csv and export say it on stderr, apart from their data.
TEST(Cli, AnEmptyTraceSaysSo) {
    const std::string file = tempPath("empty.trace"), json = tempPath("empty.json");
    writeFile(file, "");
    const RunResult table = runCli({"stats", file});
    EXPECT_EQ(table.status, 0);
    EXPECT_NE(table.out.find("trace: empty (no records)"), std::string::npos) << table.out;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dump", file}, {"stats", "--format", "csv", file}, {"export", file, "-o", json}}) {
        SCOPED_TRACE(args[0]);
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("the trace is empty"), std::string::npos) << r.err;
    }
    ::unlink(file.c_str());
    ::unlink(json.c_str());
}

TEST(Cli, DumpShowsEveryRecordWithOffsets) {
    const RunResult r = runCli({"dump", craftedFile()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two name records, two buffer records and six events, one line each; an added heading would
    // change the count.
    EXPECT_EQ(lines(r.out), 2u + 2u + 6u);
    EXPECT_NE(r.out.find("         0  name    id=0x00001000 length=5 \"main\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        36  buffer  5 events (160 bytes)\n"), std::string::npos) << r.out;
    // The buffer at 36 has a 5-byte header, so its first event is at 41 and its second at 41 + 32
    // = 73. The CPU values 5 and 1 print as 0.5+0.1us, user before kernel.
    EXPECT_NE(r.out.find("        73  enter t=12 tid=7 cpu=0.5+0.1us \"work, \\\"fast\\\"\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("exit  t=25 tid=7 cpu=6.0+0.2us <unknown 0x00003000>"), std::string::npos) << r.out;
}

// A file that is no trace at all is refused before anything is written, with
// a hint for what it seems to be.
TEST(Cli, AFileThatIsNoTraceIsRefusedBeforeAnyOutputWithAHint) {
    TempDir dir;
    const std::string good = craftedFile();
    // The explicit length is needed because the bytes contain zeros; without it the string would
    // end at the first one.
    const std::string fxtMagic("\x10\x00\x04\x46\x78\x54\x16\x00\x21\x00\x00\x00\x00\x00\x00\x00", 16);
    // The case of names.csv shows that the first byte does not settle the question: 'n' is the tag
    // of a name record, so "ame," is read as the id and "call" as the length. That length is
    // 0x6c6c6163, far above the 16 MiB a name may have, so the file fails at offset 0.
    const struct {
        const char* name;
        std::string bytes;
        const char* hint;
    } cases[] = {
        {"main.cpp", "#include <cstdio>\nint main() {}\n", "a trace is what `quindral record` or a traced program writes"},
        {"run.json", "  {\"traceEvents\":[]}", "looks like JSON, perhaps an export"},
        {"run.fxt", fxtMagic, "Fuchsia trace (FXT)"},
        {"run.trace.info.json", "{\"format\":\"quindral-trace-info\"}", "side file of a trace (process and thread names); "
                                                                      "give the trace itself, "},
        {"names.csv", "name,calls\nwork,1\n", "offset 0: name record for id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name), out = dir.file("out.json");
        writeFile(path, c.bytes);
        // A wrong file gives 1 from the commands that take one trace and 3 from diff, in either of
        // its two places.
        for (const auto& [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
                 {{"stats", path}, 1}, {{"dump", path}, 1}, {{"export", path, "-o", out}, 1},
                 {{"diff", good, path}, 3}, {{"diff", path, good}, 3}}) {
            SCOPED_TRACE(args[0]);
            const RunResult r = runCli(args);
            EXPECT_EQ(r.status, status);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(lines(r.err), 1u) << r.err;
            // With diff the other file is good, so the message has to name the right one of the
            // two.
            EXPECT_NE(r.err.find(std::string(c.name) + " is not a trace"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
            EXPECT_EQ(std::filesystem::exists(out), false);
        }
    }
    // An empty file is an empty trace, not a wrong file.
    writeFile(dir.file("empty.trace"), "");
    EXPECT_EQ(runCli({"stats", dir.file("empty.trace")}).status, 0);
}

TEST(Cli, DumpAndStatsShowALossMarker) {
    StreamBuilder s;
    s.name(0x1000, "main");
    // In a loss marker the two values after the type are not CPU times: 500 is the number of
    // events lost and 30 the time of the last of them. The marker's offset is 14 bytes of name
    // record plus 5 of buffer header, 19.
    s.buffer({ev(12, 7, 0, kLossMarker, 500, 30), enter(40, 7, 0x1000, 90, 3), leave(41, 7, 0x1000, 95, 3)});
    const std::string path = tempPath("lossy.bin");
    writeFile(path, s.bytes);
    const RunResult dump = runCli({"dump", path});
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_NE(dump.out.find("        19  lost  t=12 tid=7 500 events, the last at t=30\n"),
              std::string::npos)
        << dump.out;
    const RunResult stats = runCli({"stats", path});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("events lost: 500 on 1 threads"), std::string::npos) << stats.out;
    ::unlink(path.c_str());
}

TEST(Cli, StatsInEveryFormat) {
    const std::string file = craftedFile();
    const RunResult table = runCli({"stats", file});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("unbalanced: 1 exits without an open enter"), std::string::npos) << table.out;
    EXPECT_LT(table.out.find("  main  [1 unterminated]"), table.out.find("  work, \"fast\""));  // by total time

    const RunResult csv = runCli({"stats", "--format", "csv", file});
    ASSERT_EQ(csv.status, 0);
    // A quote inside a quoted csv field is doubled. The single call lasts 20 - 12 = 8 µs, so each
    // duration in the row is 8, while 4.5 and 0.1 are its user and kernel time.
    EXPECT_NE(csv.out.find("\"work, \"\"fast\"\"\",0x00002000,1,8,8,8,8,8,4.5,0.1,0,8,8,8\n"), std::string::npos) << csv.out;
    // Thread 8's open call counts as 10 µs and as 1 unterminated. The last column is the thread's
    // name, empty because there is no side file.
    EXPECT_NE(csv.out.find("\n8,1,1,10,0.0,0.0,0,0,1,\n"), std::string::npos) << csv.out;

    const RunResult js = runCli({"stats", "--format", "json", file});
    ASSERT_EQ(js.status, 0);
    const auto doc = nlohmann::json::parse(js.out);
    ASSERT_EQ(doc.at("scopes").size(), 2u);
    EXPECT_EQ(doc["scopes"][0]["name"], "main");
    EXPECT_EQ(doc["scopes"][0]["calls"], 2);
    EXPECT_EQ(doc["scopes"][0]["total_us"], 40);
    // Nested time is taken off the caller: 30 - 8 on thread 7 plus 10 on thread 8 gives 32.
    EXPECT_EQ(doc["scopes"][0]["self_us"], 32);
    EXPECT_EQ(doc["scopes"][0]["unterminated"], 1);
    EXPECT_EQ(doc["scopes"][1]["user_us"], 4.5);
    EXPECT_EQ(doc["threads"].size(), 2u);
    EXPECT_EQ(doc["summary"]["stray_exits"], 1);
    // This is id 0x3000, which gets no name record in the whole stream and still counts here.
    EXPECT_EQ(doc["summary"]["names_used_before_definition"], 1);
    EXPECT_TRUE(doc["summary"]["error"].is_null());
}

// Without --format the extension of the output path decides. With it the extension is ignored, so
// a file called forced.json must hold the same bytes as out.fxt.
TEST(Cli, ExportPicksTheFormat) {
    const std::string file = craftedFile();
    const std::string json = tempPath("out.json"), fxt = tempPath("out.fxt"), forced = tempPath("forced.json");
    ASSERT_EQ(runCli({"export", file, "-o", json}).status, 0);
    EXPECT_EQ(nlohmann::json::parse(readFile(json)).at("traceEvents").size(), 9u);  // 5 M, 3 scopes (X), 1 stray exit (i)
    ASSERT_EQ(runCli({"export", file, "-o", fxt}).status, 0);
    EXPECT_EQ(readFile(fxt).substr(0, 8), std::string("\x10\x00\x04\x46\x78\x54\x16\x00", 8));
    ASSERT_EQ(runCli({"export", "--format", "fxt", file, "-o", forced}).status, 0);
    EXPECT_EQ(readFile(forced), readFile(fxt));
}

// A cut-off trace: every subcommand reports the offset on one line, fails,
// and still shows what came before.
TEST(Cli, BadInputIsReportedOnceAndTheRestIsKept) {
    StreamBuilder s;
    // The name record takes 14 bytes and this buffer record 5 + 64, so the cut-off record begins
    // at offset 83.
    s.name(1, "main").buffer({enter(1, 7, 1), leave(5, 7, 1)});
    s.raw("b");
    appendLe32(s.bytes, 64);
    // The cut-off record declares two events but gets one whole event of 32 bytes and 8 bytes of
    // the next, 40 in all.
    std::string partial(32, '\0');
    encodeEvent(enter(6, 7, 1), reinterpret_cast<unsigned char*>(&partial[0]));
    s.raw(partial + std::string(8, '\0'));
    const std::string file = tempPath("cut.bin");
    writeFile(file, s.bytes);
    const std::string json = tempPath("cut.json");
    const std::string expected = "offset 83: buffer record declares 64 bytes of events but the stream ends after 40";

    const std::vector<std::vector<std::string>> commands{
        {"dump", file}, {"stats", file}, {"stats", "--format", "json", file}, {"export", file, "-o", json}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    }
    EXPECT_NE(runCli({"dump", file}).out.find("exit  t=5 tid=7 cpu=0.0+0.0us \"main\""), std::string::npos);
    // The truncated record's one complete event counts too: 3 events, 2 calls of main.
    EXPECT_NE(runCli({"stats", file}).out.find("\n    2 "), std::string::npos);
    // Although export exits with 1, it must leave a complete JSON document; parse would throw on
    // one that breaks off.
    const auto doc = nlohmann::json::parse(readFile(json));
    EXPECT_EQ(doc.at("traceEvents").size(), 5u);  // 3 M, the closed scope and the one closed at the end
    // The fault is stored in the export as well, for a reader who has the file but not the stderr
    // of the run.
    EXPECT_NE(doc.at("otherData").at("decode_error").get<std::string>().find(expected), std::string::npos);
}

// Names holding ESC (C0) and CSI (U+009B, C1): never raw on a terminal; in
// files, exact in csv and escaped by JSON's own rules.
TEST(Cli, ControlCharactersNeverReachATerminal) {
    StreamBuilder s;
    // The literal is split after \x9b because a hex escape takes in all hex digits that follow, so
    // 31 would become part of it.
    s.name(1, "evil\x1b[2J\xc2\x9b" "31m").buffer({enter(1, 7, 1), leave(5, 7, 1)});
    const std::string file = tempPath("evil.trace");
    writeFile(file, s.bytes);
    ChildSetup terminal;
    // On a terminal even csv is escaped. The later runs that leave this setup out get the form
    // meant for files.
    terminal.stdoutTerminal = true;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"dump", file}, {"stats", file}, {"stats", "--format", "csv", file}, {"stats", "--format", "json", file}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = runCli(args, terminal);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << r.out;
        // Without this, an output that dropped the name altogether would pass.
        EXPECT_NE(r.out.find("evil"), std::string::npos) << r.out;
    }
    EXPECT_NE(runCli({"stats", file}, terminal).out.find("evil\\x1b[2J\\u009b31m"), std::string::npos);
    const RunResult csv = runCli({"stats", "--format", "csv", file});
    EXPECT_NE(csv.out.find("evil\x1b[2J\xc2\x9b" "31m,0x00000001"), std::string::npos) << "exact in a file";
    const RunResult js = runCli({"stats", "--format", "json", file});
    EXPECT_NE(js.out.find("\"evil\\u001b[2J\\u009b31m\""), std::string::npos) << js.out;
    EXPECT_EQ(nlohmann::json::parse(js.out)["scopes"][0]["name"], "evil\x1b[2J\xc2\x9b" "31m");
    ::unlink(file.c_str());
}

// A thread whose time goes backwards (merged traces): clamped, never an end
// before its beginning, and reported by stats and in the export.
TEST(Cli, TimeGoingBackwardsOnAThreadIsClampedAndReported) {
    StreamBuilder s;
    // Thread 7 goes from 100 back to 40, which is the one event counted. Thread 8 may start at 50
    // although 100 came before it in the stream, because time is compared within a thread.
    s.name(1, "a").buffer({enter(100, 7, 1), leave(40, 7, 1), enter(50, 8, 1), leave(60, 8, 1)});
    const std::string file = tempPath("back.trace"), json = tempPath("back.json");
    writeFile(file, s.bytes);
    const RunResult table = runCli({"stats", file});
    EXPECT_NE(table.out.find("time went backwards on a thread: 1 events"), std::string::npos) << table.out;
    EXPECT_EQ(nlohmann::json::parse(runCli({"stats", "--format", "json", file}).out)["summary"]["time_backwards"], 1);
    ASSERT_EQ(runCli({"export", file, "-o", json}).status, 0);
    const auto doc = nlohmann::json::parse(readFile(json));
    EXPECT_EQ(doc["otherData"]["time_backwards"], 1);
    std::map<int, double> begin;
    for (const auto& e : doc["traceEvents"]) {
        if (e["ph"] == "B") begin[e["tid"].get<int>()] = e["ts"].get<double>();
        if (e["ph"] == "E") {

            EXPECT_GE(e["ts"].get<double>(), begin[e["tid"].get<int>()]) << e.dump();
        }
    }
    ::unlink(file.c_str());
    ::unlink(json.c_str());
}

}  // namespace
}  // namespace quindral::reader
