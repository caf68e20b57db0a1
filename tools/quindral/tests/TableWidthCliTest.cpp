/*
 * Runs the command-line program on generated traces and checks the layout and choice of what it
 * prints. Each test writes a trace to a temporary folder, runs a subcommand with a chosen COLUMNS
 * value, on a pseudo-terminal or into a file, and takes the output apart with the helpers at the
 * top. The table tests look at width, alignment and shortened names. The selection tests read
 * JSON, where the order of scopes can be compared directly. The expected orders follow from the
 * durations in busyTrace(), so changing those means working the orders out again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Subprocess.h"
#include "TestTraces.h"

namespace quindral::reader {
namespace {

using namespace test;

// Splits at newlines. A newline at the very end adds no empty last line, while blank lines in
// between are kept; tableAt() needs those to find the end of a table.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a terminal's line ends
        out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Columns of a line: one per code point.
std::size_t columns(const std::string& line) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped. "é" is the bytes C3
    // A9, and only C3 is counted.
    return std::size_t(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::size_t widest(const std::string& text) {
    std::size_t w = 0;
    for (const std::string& line : linesOf(text)) w = std::max(w, columns(line));
    return w;
}

// Longer than 80 columns by itself, so no 80-column row can hold it whole.
const std::string kLongName = "void server::Connection::handleRequest(const http::Request&, http::Response&) const [with "
                              "Body = std::basic_string<char>; Allocator = std::allocator<char>]";

// A trace of three threads and scopes with large figures, one with a long
// name.
std::string busyTrace(bool longName) {
    StreamBuilder s;
    s.name(1, "main").name(2, "parse").name(3, longName ? kLongName : "handle request").name(4, "sleep");
    std::vector<Event> events;
    int32_t t = 0;
    // The clock runs on from one thread to the next, so the threads work one after another.
    for (uint32_t tid : {4242u, 4243u, 4244u}) {
        // CPU times (100 ns units) of up to a second or so, as in a dump
        // of a busy thread.
        events.push_back(enter(t, tid, 1, 100000, 20000));
        // Each turn takes 3 + 1 + 1234 + 17 = 1255 µs, of which scope 3 covers 1252 and scope 2,
        // nested in it, 1234. CPU figures rise by 1000 a turn and end at 501000, below the values
        // that follow, so they do not run backwards within a thread.
        for (int i = 0; i < 300; ++i) {
            events.push_back(enter(t += 3, tid, 3, 200000 + 1000 * i, 30000));
            events.push_back(enter(t += 1, tid, 2, 201000 + 1000 * i, 30000));
            events.push_back(leave(t += 1234, tid, 2, 201900 + 1000 * i, 30010));
            events.push_back(leave(t += 17, tid, 3, 202000 + 1000 * i, 30010));
        }
        // Enter and leave carry the same CPU figures, so these two seconds pass without any CPU
        // time.
        events.push_back(enter(t, tid, 4, 9999999, 888888));
        events.push_back(leave(t += 2000000, tid, 4, 9999999, 888888));
        events.push_back(leave(t += 5, tid, 1, 9999999, 888888));
    }
    s.buffer(events);
    return s.bytes;
}

std::string writeTrace(const TempDir& dir, const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
}

// The width travels in COLUMNS in either case; `terminal` only decides whether stdout is a
// pseudo-terminal, whose own size stays at the default of 80 columns.
ChildSetup withColumns(const std::string& columnsValue, bool terminal = false) {
    ChildSetup setup;
    setup.env = {"COLUMNS=" + columnsValue};
    setup.stdoutTerminal = terminal;
    return setup;
}

// The table whose header line starts with `header`: its lines up to the next
// blank one.
std::vector<std::string> tableAt(const std::string& text, const std::string& header) {
    std::vector<std::string> rows;
    bool in = false;
    for (const std::string& line : linesOf(text)) {
        // Leading spaces are skipped because a first title may be padded to sit over wider
        // numbers.
        const std::size_t first = line.find_first_not_of(' ');
        if (!in && first != std::string::npos && line.compare(first, header.size(), header) == 0) in = true;
        if (!in) continue;
        // Ends at the first blank line after the header. If the header is not found, the result is
        // empty.
        if (line.empty()) break;
        rows.push_back(line);
    }
    return rows;
}

// Every row has its name where the header has its last column's title, and
// its first number ending where the header's first title ends.
void expectAligned(const std::vector<std::string>& rows, const std::string& lastTitle) {
    ASSERT_GE(rows.size(), 2u);
    // The last column is set off by two spaces, so the name starts two past the match. rfind takes
    // the rightmost match, in case the title also occurs earlier.
    const std::size_t nameAt = rows[0].rfind("  " + lastTitle) + 2;
    // The position just after the first title: in "   calls  total" the title starts at 3, so this
    // is 8, and a number under it must end at 7.
    const std::size_t firstEnd = rows[0].find(' ', rows[0].find_first_not_of(' '));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        if (rows[i].size() > nameAt) {  // a thread without a name has none
            EXPECT_EQ(rows[i].substr(nameAt - 2, 2), "  ");
            EXPECT_NE(rows[i][nameAt], ' ');
        }
        EXPECT_NE(rows[i][firstEnd - 1], ' ');
        EXPECT_EQ(rows[i][firstEnd], ' ');
    }
}

TEST(TableWidth, StatsDiffAndDumpFit80ColumnsAndWiderTerminalsShowMore) {
    TempDir dir;
    const std::string trace = writeTrace(dir, "busy.trace", busyTrace(false));
    const std::string other = writeTrace(dir, "other.trace", busyTrace(false));
    // Help texts are held to the same limit as the tables.
    for (const auto& args : std::vector<std::vector<std::string>>{{"stats", trace}, {"diff", trace, other},
                                                                  {"dump", trace}, {"stats", "--help"},
                                                                  {"diff", "--help"}, {"record", "--help"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult narrow = runCli(args, withColumns(""));
        ASSERT_EQ(narrow.status, 0) << narrow.err;
        EXPECT_LE(widest(narrow.out), 80u) << narrow.out;
        // A terminal narrower than 80 still gets 80.
        EXPECT_EQ(runCli(args, withColumns("40")).out, narrow.out);
    }
    const RunResult narrow = runCli({"stats", trace}, withColumns(""));
    const RunResult wide = runCli({"stats", trace}, withColumns("200"));
    // The narrow table drops this column entirely, and the wide one has it, so the extra width is
    // really used.
    EXPECT_EQ(tableAt(narrow.out, "calls")[0].find("kernel ms"), std::string::npos) << narrow.out;
    EXPECT_NE(tableAt(wide.out, "calls")[0].find("kernel ms"), std::string::npos) << wide.out;
    EXPECT_LE(widest(wide.out), 200u);
    expectAligned(tableAt(narrow.out, "calls"), "scope");
    expectAligned(tableAt(wide.out, "calls"), "scope");
    expectAligned(tableAt(narrow.out, "thread"), "name");
    const RunResult diff = runCli({"diff", trace, other}, withColumns(""));
    expectAligned(tableAt(diff.out, "calls"), "scope");

    // csv and json are not fitted to anything.
    const RunResult csv = runCli({"stats", "--format", "csv", trace}, withColumns(""));
    EXPECT_EQ(linesOf(csv.out)[0], "scope,name_id,calls,total_us,self_us,mean_us,min_us,max_us,user_us,kernel_us,"
                                   "unterminated,median_us,p90_us,p99_us");
    // The same bytes at a different width show that the setting has no effect on csv.
    EXPECT_EQ(csv.out, runCli({"stats", "--format", "csv", trace}, withColumns("200")).out);
}

// On a terminal a long name is cut in the middle to fit; to a file or pipe it
// is written whole.
TEST(TableWidth, LongNamesAreCutInTheMiddleOnATerminalOnly) {
    TempDir dir;
    const std::string trace = writeTrace(dir, "long.trace", busyTrace(true));
    for (const auto& args : std::vector<std::vector<std::string>>{{"stats", trace}, {"diff", trace, trace}, {"dump", trace}}) {
        SCOPED_TRACE(args[0]);
        const RunResult onTerminal = runCli(args, withColumns("80", true));
        ASSERT_EQ(onTerminal.status, 0) << onTerminal.err;
        EXPECT_LE(widest(onTerminal.out), 80u) << onTerminal.out;
        // Its start and end, at least 32 columns of it.
        const std::size_t cut = onTerminal.out.find("void server::Co");
        ASSERT_NE(cut, std::string::npos) << onTerminal.out;
        EXPECT_NE(onTerminal.out.find("...", cut), std::string::npos) << onTerminal.out;
        EXPECT_NE(onTerminal.out.find("locator<char>]", cut), std::string::npos) << onTerminal.out;
        // The same COLUMNS value as before, so only the kind of output differs.
        const RunResult toFile = runCli(args, withColumns("80"));
        EXPECT_NE(toFile.out.find(kLongName), std::string::npos) << toFile.out;
    }
}

TEST(StatsSelection, TopSortAndOnly) {
    TempDir dir;
    const std::string trace = writeTrace(dir, "busy.trace", busyTrace(false));
    const auto names = [](const std::string& json) {
        std::vector<std::string> out;
        const auto doc = nlohmann::json::parse(json);
        for (const auto& s : doc["scopes"]) out.push_back(s["name"]);
        return out;
    };
    // Options are added after the trace path, so this also relies on them being accepted there.
    const auto json = [&](std::vector<std::string> more) {
        std::vector<std::string> args{"stats", "--format", "json", trace};
        args.insert(args.end(), more.begin(), more.end());
        const RunResult r = runCli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return names(r.out);
    };
    // By total time over three threads: main 7129515 µs, sleep 6000000, handle request 900 * 1252
    // = 1126800, parse 900 * 1234 = 1110600.
    EXPECT_EQ(json({}), (std::vector<std::string>{"main", "sleep", "handle request", "parse"}));
    EXPECT_EQ(json({"--top", "2"}), (std::vector<std::string>{"main", "sleep"}));
    // Two ties, at 900 calls and at 3 calls. Within each, ordering by larger total or by name
    // gives the same result.
    EXPECT_EQ(json({"--sort", "calls"}), (std::vector<std::string>{"handle request", "parse", "main", "sleep"}));
    EXPECT_EQ(json({"--sort", "name", "--top", "1"}), (std::vector<std::string>{"handle request"}));
    // The mean is 2000000 µs for sleep and 1234 for parse. The anchors make the pattern match
    // whole names.
    EXPECT_EQ(json({"--sort", "mean", "--only", "^(parse|sleep)$"}), (std::vector<std::string>{"sleep", "parse"}));
    // Without anchors, a match inside the name is enough, here across the space.
    EXPECT_EQ(json({"--only", "e r"}), (std::vector<std::string>{"handle request"}));
    // A pattern that selects nothing still exits with 0 and gives an empty list.
    EXPECT_EQ(json({"--only", "nothing matches"}), (std::vector<std::string>{}));
    const RunResult table = runCli({"stats", trace, "--top", "1"});
    // The name is the last column, so a row ends with two spaces, the name and a newline. That
    // keeps the search from matching the text elsewhere.
    EXPECT_NE(table.out.find("  main\n"), std::string::npos);
    EXPECT_EQ(table.out.find("  sleep\n"), std::string::npos);
    // A bad value ends with status 2, nothing on stdout and exactly one line on stderr.
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--only", "(unclosed"}, {"--sort", "speed"}}) {
        const RunResult r = runCli({"stats", trace, bad[0], bad[1]});
        EXPECT_EQ(r.status, 2) << bad[1];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// The same name text under several ids (a program and one of its shared
// libraries) is one scope.
TEST(StatsSelection, OneRowPerScopeName) {
    TempDir dir;
    StreamBuilder s;
    s.name(1, "work").name(2, "work").name(3, "other");
    // "work" runs for 10 µs under id 1, then for 30 and 1 µs under id 2, the last on another
    // thread.
    s.buffer({enter(0, 7, 1), leave(10, 7, 1), enter(10, 7, 2), leave(40, 7, 2), enter(40, 8, 2), leave(41, 8, 2),
              enter(50, 8, 3), leave(51, 8, 3)});
    const std::string trace = writeTrace(dir, "ids.trace", s.bytes);
    const auto doc = nlohmann::json::parse(runCli({"stats", "--format", "json", trace}).out);
    ASSERT_EQ(doc["scopes"].size(), 2u) << doc.dump();
    // First because its total of 41 µs is above the 1 µs of "other".
    EXPECT_EQ(doc["scopes"][0]["name"], "work");
    EXPECT_EQ(doc["scopes"][0]["calls"], 3);
    EXPECT_EQ(doc["scopes"][0]["total_us"], 41);
    EXPECT_EQ(doc["scopes"][0]["min_us"], 1);
    EXPECT_EQ(doc["scopes"][0]["max_us"], 30);
    // The second of the sorted durations 1, 10 and 30.
    EXPECT_EQ(doc["scopes"][0]["median_us"], 10);
    // 41 / 3, rounded to three decimals.
    EXPECT_EQ(doc["scopes"][0]["mean_us"], 13.667);
    const std::string table = runCli({"stats", trace}).out;
    // The first and last match are at the same place, so the table does not have two such rows.
    EXPECT_EQ(table.find("  work\n"), table.rfind("  work\n")) << table;
}

}  // namespace
}  // namespace quindral::reader
