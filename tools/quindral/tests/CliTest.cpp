#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Subprocess.h"
#include "TestTraces.h"

namespace quindral::reader {
namespace {

using namespace test;

std::string craftedFile() {
    StreamBuilder s;
    s.name(0x1000, "main").name(0x2000, "work, \"fast\"");
    s.buffer({enter(10, 7, 0x1000, 0, 0), enter(12, 7, 0x2000, 5, 1), leave(20, 7, 0x2000, 50, 2),
              leave(25, 7, 0x3000, 60, 2), enter(30, 8, 0x1000)});
    s.buffer({leave(40, 7, 0x1000, 90, 3)});
    const std::string path = tempPath("crafted.bin");
    writeFile(path, s.bytes);
    return path;
}

std::size_t lines(const std::string& s) { return std::size_t(std::count(s.begin(), s.end(), '\n')); }

TEST(Cli, EverySubcommandHasHelp) {
    for (const char* sub : {"", "record", "dump", "stats", "export", "diff"}) {
        SCOPED_TRACE(sub);
        std::vector<std::string> args;
        if (*sub) args.push_back(sub);
        args.push_back("--help");
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
    }
}

TEST(Cli, UsageErrorsGoToStderrWithFailure) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"dump"},
        {"export", "x.bin"},
        {"stats", "--format", "xml", "x.bin"},
        {"dump", "/nonexistent/trace.bin"},
        {"record", "--wait-timeout", "-1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + " ...");
        const RunResult r = runCli(args);
        EXPECT_NE(r.status, 0);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Cli, DumpShowsEveryRecordWithOffsets) {
    const RunResult r = runCli({"dump", craftedFile()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), 2u + 2u + 6u);
    EXPECT_NE(r.out.find("         0  name    id=0x00001000 length=5 \"main\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        36  buffer  5 events (160 bytes)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        73    event time=12 thread=7 enter name=0x00002000 \"work, \\\"fast\\\"\" "
                         "user=0.5us kernel=0.1us\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("exit  name=0x00003000 <unknown 0x00003000>"), std::string::npos) << r.out;
}

TEST(Cli, StatsInEveryFormat) {
    const std::string file = craftedFile();
    const RunResult table = runCli({"stats", file});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("unbalanced: 1 exits without an open enter"), std::string::npos) << table.out;
    EXPECT_LT(table.out.find("  main  [1 unterminated]"), table.out.find("  work, \"fast\""));  // by total time

    const RunResult csv = runCli({"stats", "--format", "csv", file});
    ASSERT_EQ(csv.status, 0);
    EXPECT_NE(csv.out.find("\"work, \"\"fast\"\"\",0x00002000,1,8,8,8,8,8,4.5,0.1,0,8,8,8\n"), std::string::npos) << csv.out;
    EXPECT_NE(csv.out.find("\n8,1,1,10,0.0,0.0,0,0,1,\n"), std::string::npos) << csv.out;

    const RunResult js = runCli({"stats", "--format", "json", file});
    ASSERT_EQ(js.status, 0);
    const auto doc = nlohmann::json::parse(js.out);
    ASSERT_EQ(doc.at("scopes").size(), 2u);
    EXPECT_EQ(doc["scopes"][0]["name"], "main");
    EXPECT_EQ(doc["scopes"][0]["calls"], 2);
    EXPECT_EQ(doc["scopes"][0]["total_us"], 40);
    EXPECT_EQ(doc["scopes"][0]["self_us"], 32);
    EXPECT_EQ(doc["scopes"][0]["unterminated"], 1);
    EXPECT_EQ(doc["scopes"][1]["user_us"], 4.5);
    EXPECT_EQ(doc["threads"].size(), 2u);
    EXPECT_EQ(doc["summary"]["stray_exits"], 1);
    EXPECT_EQ(doc["summary"]["names_used_before_definition"], 1);
    EXPECT_TRUE(doc["summary"]["error"].is_null());
}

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
    s.name(1, "main").buffer({enter(1, 7, 1), leave(5, 7, 1)});
    s.raw("b");
    appendLe32(s.bytes, 64);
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
    EXPECT_NE(runCli({"dump", file}).out.find("event time=5 thread=7 exit  name=0x00000001 \"main\""), std::string::npos);
    // The truncated record's one complete event counts too: 3 events, 2 calls of main.
    EXPECT_NE(runCli({"stats", file}).out.find("\n         2 "), std::string::npos);
    const auto doc = nlohmann::json::parse(readFile(json));
    EXPECT_EQ(doc.at("traceEvents").size(), 5u);  // 3 M, the closed scope and the one closed at the end
    EXPECT_NE(doc.at("otherData").at("decode_error").get<std::string>().find(expected), std::string::npos);
}

}  // namespace
}  // namespace quindral::reader
