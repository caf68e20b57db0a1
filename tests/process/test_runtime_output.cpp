// Output chosen at run time, the wait for a viewer and the library's own
// descriptors, in real processes with the variables a user sets.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EndpointReader.h"
#include "StreamDecoder.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::decodeStream;
using testing_support::DecodedStream;
using testing_support::EndpointReader;
using testing_support::readWholeFile;
using testing_support::ScopedRuntimeFolder;
using testing_support::ScopedWorkingDirectory;

namespace {

// Sets environment variables for the test's lifetime; children inherit them.
class ScopedEnvironment {
public:
    // Saves each variable's old value before overwriting it, so that the destructor can put it
    // back. List a name once only: a repeat would save the value just set as the old one.
    explicit ScopedEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* before = ::getenv(name.c_str());
            // The old value is copied into a string before setenv, because the pointer getenv
            // returned may no longer hold it afterwards. nullopt stands for a variable that was
            // not set, which differs from one set to an empty string.
            previous_[name] = before == nullptr ? std::nullopt : std::optional<std::string>(before);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Restores the saved state: a variable that had a value gets it back, and one that did not
    // exist is removed rather than left empty. In a loop this runs at the end of each round, so
    // one case's settings don't reach the next.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : previous_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    // Variable name to its earlier value; nullopt means it must be unset again.
    std::map<std::string, std::optional<std::string>> previous_;
};

// Builds the argument list for the "threads" mode. The tests expect six events for each pair in
// each thread, so 4 threads with 2000 pairs should give 4 * 2000 * 6 = 48,000 events.
std::vector<std::string> threadsProgram(const char* program, int threads, int pairs) {
    return {program, "threads", std::to_string(threads), std::to_string(pairs)};
}

std::vector<std::string> traceFiles(const ScopedWorkingDirectory& directory) {
    std::vector<std::string> traces;
    for (const auto& name : directory.files()) {
        // The strict comparison keeps the compare position in range and leaves out a file called
        // just ".trace", which has no name before the suffix.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".trace") == 0) traces.push_back(name);
    }
    return traces;
}

// Counts newline characters, so a last line without its newline is not counted.
std::size_t linesOf(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// A failed ASSERT here leaves only this helper; the calling test goes on and is still marked as
// failed. The event count is compared exactly, so both lost and surplus events fail.
void expectEvents(const std::string& bytes, std::size_t events) {
    const DecodedStream stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    EXPECT_EQ(stream.allEvents().size(), events);
}

}  // namespace

namespace {

// Each thread's names in stream order, from its name events.
std::map<std::uint32_t, std::vector<std::string>> threadNamesOf(const DecodedStream& stream) {
    // Works in two passes: the name texts are first put in a table by id, then each name event is
    // resolved through it. An event may therefore come before its text in the stream. A thread
    // renamed later gets several entries, in the order of its events.
    std::map<std::uint32_t, std::vector<std::string>> names;
    std::map<std::uint32_t, std::string> table;
    for (const auto& name : stream.threadNameTexts) table[name.id] = name.text;
    for (std::size_t i = 0; i < stream.threadNameEvents.size(); ++i) {
        const auto& event = stream.threadNameEvents[i];
        // The two lists run in parallel: entry i of the second is the thread of the buffer record
        // that held event i. Both must name the same thread.
        EXPECT_EQ(stream.threadNameRecordThreads[i], event.threadId) << "in the thread's own buffer record";
        const auto text = table.find(event.nameId);
        EXPECT_NE(text, table.end()) << "a name record holds the text";
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value, so this check keeps a missing text from being dereferenced.
        if (text != table.end()) names[event.threadId].push_back(text->second);
    }
    return names;
}

// Reads pairs of a one-word label and a number, such as "worker 12", and stops at the first pair
// that doesn't parse, ignoring what follows. If a label comes twice, its last id is kept.
std::map<std::string, std::uint32_t> printedThreadIds(const std::string& out) {
    std::map<std::string, std::uint32_t> ids;
    std::istringstream lines(out);
    std::string label;
    std::uint32_t id = 0;
    while (lines >> label >> id) ids[label] = id;
    return ids;
}

}  // namespace

// Nobody connects in this test, so a program that waited for a viewer would run into the child's
// time limit. That is why the timeout is checked first.
TEST(RuntimeOutput, FileOutputOfTheLiveLibraryNeitherWaitsNorServes) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "file"}});
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_PIPE, 4, 2000), directory.path().string());
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut) << "file output waits for no viewer";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("endpoint absent"), std::string::npos);
    const auto traces = traceFiles(directory);
    // Has to be an ASSERT: traces[0] is read below, and an empty list would be indexed out of
    // range.
    ASSERT_EQ(traces.size(), 1u);
    expectEvents(readWholeFile((directory.path() / traces[0]).string()), 4u * 2000 * 6);
    EXPECT_NE(result.err.find("writing the trace to " + traces[0]), std::string::npos) << result.err;
}

// The reverse of the test above: the variable turns the file build into a live one. The stream is
// read to its end before the program is waited for, since the program needs this reader to go on.
// Expected are 2 * 3000 * 6 = 36,000 events, and no trace file beside them.
TEST(RuntimeOutput, LiveOutputOfTheFileLibraryWaitsForAViewer) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "live"}});
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_FILE, 2, 3000), directory.path().string());
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    expectEvents(bytes, 2u * 3000 * 6);
    EXPECT_TRUE(traceFiles(directory).empty());
}

// Compares thread counts between a traced run and switched-off runs with the same arguments. The
// difference must be exactly one, so the test needs no fixed number and holds where a sanitizer
// adds a thread to both.
TEST(RuntimeOutput, OffMakesNoThreadNoFileAndNoEndpoint) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    // The threads of a traced run into a file, the flush thread among them
    // (a sanitizer may add one of its own to both).
    const auto threadsOf = [](const std::string& out) {
        // Reads the number 8 characters on, just past "threads ". Output without that word gives
        // -1; if it were missing from both runs, the later check would compare -1 with -2 and
        // still fail.
        const std::size_t at = out.find("threads ");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
    };
    int tracedThreads = 0;
    {
        // Lives only in this block, so QUINDRAL_FILE is back to its old value before the
        // switched-off runs start.
        ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "file"}, {"QUINDRAL_FILE", "traced/"}});
        // Made before the program starts. The baseline's trace goes into this subfolder, so the
        // search for trace files at the end of the test concerns the switched-off runs alone.
        std::filesystem::create_directory(directory.path() / "traced");
        ChildProcess traced(threadsProgram(TRACED_PROGRAM_FILE, 2, 1000), directory.path().string());
        const ChildResult result = traced.wait();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        tracedThreads = threadsOf(result.out);
    }
    ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "off"}});
    // Both builds are run, so that "off" is shown to win over a built-in live output as well as a
    // built-in file output.
    for (const char* program : {TRACED_PROGRAM_PIPE, TRACED_PROGRAM_FILE}) {
        ChildProcess traced(threadsProgram(program, 2, 1000), directory.path().string());
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("endpoint absent"), std::string::npos);
        EXPECT_EQ(threadsOf(result.out), tracedThreads - 1) << "no flush thread: " << result.out;
        // Nothing at all may be said: a switched-off program has no trace file to announce and no
        // viewer to wait for.
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(traceFiles(directory).empty());
    EXPECT_FALSE(std::filesystem::exists(runtime.endpointPath()));
}

// Runs the file build once per value and takes the path it made from its own message. All cases
// share one working directory, so files from earlier rounds are still there in later ones.
TEST(RuntimeOutput, FileVariableNamesThePathOrTheFolder) {
    ScopedWorkingDirectory directory;
    std::filesystem::create_directory(directory.path() / "traces");
    // Something at the name already: an older trace, and a link to a file the
    // user cares about. Neither is written through.
    { std::ofstream(directory.path() / "taken.trace") << "older"; }
    { std::ofstream(directory.path() / "victim") << "keep"; }
    // The link points at an existing file, so opening "linked.trace" for writing in the ordinary
    // way would empty "victim". The contents are checked after all the cases have run.
    std::filesystem::create_symlink(directory.path() / "victim", directory.path() / "linked.trace");
    struct Case {
        std::string value;
        std::regex expected;  // the file made, relative to the working directory
    };
    // Checks only that the process id was put in as digits, not which number it is.
    const std::string pid = "[0-9]+";
    const std::vector<Case> cases = {
        {"run-%p.trace", std::regex("run-" + pid + "\\.trace")},
        // Two runs within one tick of the coarse clock in the name: the
        // second takes the next free name.
        {"traces", std::regex("traces/Quindral\\.out\\.[0-9]+(\\.[0-9]+)?\\.trace")},
        {"traces/", std::regex("traces/Quindral\\.out\\.[0-9]+(\\.[0-9]+)?\\.trace")},
        {"traces/at-%t-%%.trace", std::regex("traces/at-[0-9]{8}-[0-9]{6}-%\\.trace")},
        {"taken.trace", std::regex("taken\\.1\\.trace")},
        {"linked.trace", std::regex("linked\\.1\\.trace")},
        {"plain", std::regex("plain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Only the path variable is set here: the output stays the file build's own default.
        ScopedEnvironment environment({{"QUINDRAL_FILE", c.value}});
        ChildProcess traced(threadsProgram(TRACED_PROGRAM_FILE, 1, 100), directory.path().string());
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::smatch match;
        // The dot does not match a newline, so the group holds the rest of that one line: the path
        // as the program printed it.
        const std::regex said("writing the trace to (.*)\n");
        ASSERT_TRUE(std::regex_search(result.err, match, said)) << result.err;
        const std::string made = match[1];
        // regex_match must cover the whole path, unlike regex_search. For the value "taken.trace"
        // the path "taken.trace" itself fails, and only "taken.1.trace" passes.
        EXPECT_TRUE(std::regex_match(made, c.expected)) << made;
        expectEvents(readWholeFile((directory.path() / made).string()), 100u * 6);
    }
    // The two files that were there first must keep their exact contents; the runs had to pick
    // other names instead.
    EXPECT_EQ(readWholeFile((directory.path() / "victim").string()), "keep");
    EXPECT_EQ(readWholeFile((directory.path() / "taken.trace").string()), "older");
}

TEST(RuntimeOutput, BadValuesSayOneLineEachAndKeepTheDefaults) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "nowhere"},
                                   {"QUINDRAL_WAIT", "soon"},
                                   {"QUINDRAL_CRASH_HANDLER", "maybe"},
                                   {"QUINDRAL_QUIET", "yes"}});
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_FILE, 1, 100), directory.path().string());
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Four bad values, four lines, and nothing else. The line that announces the trace file, which
    // other tests see when they choose the output or the path, must not appear here. The bad
    // QUINDRAL_QUIET must not silence the complaints either.
    EXPECT_EQ(linesOf(result.err), 4u) << result.err;
    for (const char* name : {"QUINDRAL_OUTPUT='nowhere'", "QUINDRAL_WAIT='soon'", "QUINDRAL_CRASH_HANDLER='maybe'",
                             "QUINDRAL_QUIET='yes'"}) {
        EXPECT_NE(result.err.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(traceFiles(directory).size(), 1u) << "the built-in output: the file";
}

// The message has to be read while the program is still waiting. Calling wait() first would not
// work: the program goes on only once this test's reader connects, which happens further down.
TEST(RuntimeOutput, AWaitForAViewerIsToldWithTheCommandThatRecordsIt) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_PIPE, 2, 1000), directory.path().string());
    // Within a second, with slack for a loaded machine.
    const std::string errPath = (directory.path() / "child.1.out.err").string();
    // Waits for the newline and not just for some text, so that a half-written line is not taken
    // for the whole message.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return readWholeFile(errPath).find('\n') != std::string::npos; }, 5s));
    const std::string line = readWholeFile(errPath);
    EXPECT_NE(line.find("waiting for a viewer on " + runtime.endpointPath()), std::string::npos) << line;
    EXPECT_NE(line.find("quindral record --endpoint " + runtime.endpointPath() + " -o run.trace"), std::string::npos)
        << line;
    // Checked before the reader connects, because the connection is what ends the wait.
    EXPECT_TRUE(traced.running()) << "the default still waits";
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    // Counted over the whole run: the viewer's arrival and the end of the program add no second
    // line.
    EXPECT_EQ(linesOf(result.err), 1u) << result.err;
    expectEvents(bytes, 2u * 1000 * 6);
}

// No reader connects here. The program must give up after its own 1 s and finish its work
// untraced; the 60 s given to the child leave room for a slow machine and only catch a wait that
// never ends.
TEST(RuntimeOutput, ABoundedWaitEndsUntracedAndSaysSo) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_WAIT", "1"}});
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_PIPE, 2, 1000), directory.path().string());
    const ChildResult result = traced.wait(60s);
    ASSERT_FALSE(result.timedOut) << "the wait is bounded";
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("waiting up to 1 s for a viewer"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("no viewer came within 1 s: this program runs untraced"), std::string::npos)
        << result.err;
    // One line when the wait begins and one when it is given up.
    EXPECT_EQ(linesOf(result.err), 2u) << result.err;
    EXPECT_NE(result.out.find("endpoint absent"), std::string::npos) << "the name is given up";
}

// The same bounded wait without a viewer as in the test before, which gives two lines there; here
// not one may be left.
TEST(RuntimeOutput, QuietSilencesTheLines) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_WAIT", "1"}, {"QUINDRAL_QUIET", "1"}});
    ChildProcess traced(threadsProgram(TRACED_PROGRAM_PIPE, 1, 100), directory.path().string());
    const ChildResult result = traced.wait(60s);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
}

// With a wait of 0 the program starts at once and a viewer may join at any time. 2500 steps of 2
// ms last at least 5 s, so a viewer that connects about 1.5 s after the announcement still finds
// the program running. It must get the names it missed before the first buffer that uses them.
TEST(RuntimeOutput, OnDemandAViewerConnectingLateGetsTheStreamFromThenOnWithItsNames) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ScopedEnvironment environment({{"QUINDRAL_WAIT", "0"}});
    // 2 ms steps for several seconds: hand-overs come at least once a second.
    ChildProcess traced({TRACED_PROGRAM_PIPE, "steps", "2500", "2"}, directory.path().string());
    const std::string errPath = (directory.path() / "child.1.out.err").string();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return readWholeFile(errPath).find("on demand") != std::string::npos; }, 10s));
    // The names were sent (to nobody) with the first hand-overs, long before.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(traced.running()) << "no wait at the start, and still running";
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    const std::string bytes = reader.readAll();
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("steps done"), std::string::npos);
    const DecodedStream stream = decodeStream(bytes);
    ASSERT_TRUE(stream.error.empty()) << stream.error;
    ASSERT_FALSE(stream.buffers.empty());
    // Where the first buffer record begins, to be compared with where each name was defined in the
    // same stream.
    const std::size_t firstBuffer = stream.bufferStarts.front();
    std::map<std::uint32_t, std::size_t> definedAt;
    // emplace keeps the first entry for an id, so a name that is sent again later does not move
    // its position.
    for (const auto& name : stream.names) definedAt.emplace(name.id, name.at);
    std::size_t scopeEvents = 0;
    std::size_t exits = 0;
    for (const auto& event : stream.allEvents()) {
        // Only enters (type 0) and exits (type 1) refer to the scope names checked below, so
        // events of other types are passed over.
        if (event.type != 0 && event.type != 1) continue;
        ++scopeEvents;
        if (event.type == 1) ++exits;
        ASSERT_TRUE(definedAt.count(event.nameId)) << "every name the viewer needs";
        EXPECT_LT(definedAt[event.nameId], firstBuffer) << "before the first buffer record it gets";
    }
    EXPECT_GT(scopeEvents, 0u);
    // A whole run would hold 2500 * 8 = 20,000 scope events: a step and its three nested scopes,
    // each with an enter and an exit. A viewer that came late must have fewer.
    EXPECT_LT(scopeEvents, 2500u * 8) << "the stream from the connection on";
    // A buffer may begin inside the program's scopes (a step and its three
    // nested ones), which all close by the end.
    const std::size_t enters = scopeEvents - exits;
    // An exit whose enter came before the connection has no partner in this stream, so exits may
    // outnumber enters. If they were fewer, the unsigned difference below would wrap to a huge
    // number and fail as well.
    EXPECT_GE(exits, enters);
    EXPECT_LE(exits - enters, 4u) << "no more exits than scopes open where the viewer's stream begins";
    // The thread's name, sent long before the viewer came, is sent again.
    const auto named = threadNamesOf(stream);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named.begin()->first, stream.allEvents().back().threadId);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the name may go on after "traced_program".
    EXPECT_EQ(named.begin()->second.front().rfind("traced_program", 0), 0u) << named.begin()->second.front();
}

// The first program holds the endpoint and waits there for the whole life of the second, which
// must run to its end untraced. Only then is the first one served, and it must still deliver all
// of its 1 * 100 * 6 = 600 events.
TEST(RuntimeOutput, AProgramRunningUntracedBecauseAnotherHoldsTheEndpointSaysSo) {
    ScopedWorkingDirectory directory;
    ScopedRuntimeFolder runtime;
    ChildProcess first(threadsProgram(TRACED_PROGRAM_PIPE, 1, 100), directory.path().string());
    // The second program may start only when the first has its endpoint; otherwise it would be
    // open which of the two gets it.
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(runtime.endpointPath()); }));
    ChildProcess second(threadsProgram(TRACED_PROGRAM_PIPE, 1, 100), directory.path().string());
    const ChildResult result = second.wait();
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find("is held by another traced program"), std::string::npos) << result.err;
    EXPECT_EQ(linesOf(result.err), 1u) << result.err;
    EndpointReader reader;
    ASSERT_TRUE(reader.connect(runtime.endpointPath()));
    expectEvents(reader.readAll(), 600u);
    EXPECT_FALSE(first.wait().timedOut);
}

// A daemon that closes every inherited descriptor and opens a file of its own
// gets the number the trace had: not one trace byte may reach that file.
TEST(RuntimeOutput, AProgramThatClosesOurDescriptorsNeverGetsTraceBytesInItsFiles) {
    for (const char* output : {"file", "live"}) {
        SCOPED_TRACE(output);
        ScopedWorkingDirectory directory;
        ScopedRuntimeFolder runtime;
        ScopedEnvironment environment({{"QUINDRAL_OUTPUT", output}});
        ChildProcess traced({TRACED_PROGRAM_FILE, "closefrom", "3000"}, directory.path().string());
        std::string bytes;
        EndpointReader reader;
        // A reader is needed for the live round only. It must read to the end before the wait
        // below, while in the file round the bytes are fetched after the program has ended and its
        // trace is complete.
        if (std::string(output) == "live") {
            ASSERT_TRUE(reader.connect(runtime.endpointPath()));
            bytes = reader.readAll();
        }
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("own 9\n"), std::string::npos) << result.out;
        // An exact comparison of the whole file, so that a single stray trace byte fails the test.
        EXPECT_EQ(readWholeFile((directory.path() / "own.txt").string()), "own data\n");
        const std::string said = "the program closed the";
        const std::size_t at = result.err.find(said);
        EXPECT_NE(at, std::string::npos) << result.err;
        // Looks for a second copy after the first. If there was no first one, at + 1 wraps to 0
        // and the search covers the whole text, finds nothing and leaves the failure to the check
        // above.
        EXPECT_EQ(result.err.find(said, at + 1), std::string::npos) << "said once: " << result.err;
        if (std::string(output) == "file") {
            const auto traces = traceFiles(directory);
            ASSERT_EQ(traces.size(), 1u);
            bytes = readWholeFile((directory.path() / traces[0]).string());
        }
        // What was written before the descriptors went.
        expectEvents(bytes, 3000u * 6);
    }
}


// Takes the stream by file or by socket, then runs the same checks on both. The ids that the
// program prints for its threads are the link between a thread's label and its names in the
// stream.
TEST(ThreadNames, ReachTheStreamForBothOutputsAndTheReaderShowsThem) {
    for (const char* output : {"file", "live"}) {
        SCOPED_TRACE(output);
        ScopedWorkingDirectory directory;
        ScopedRuntimeFolder runtime;
        ScopedEnvironment environment({{"QUINDRAL_OUTPUT", output}});
        ChildProcess traced({TRACED_PROGRAM_FILE, "named", "200"}, directory.path().string());
        std::string bytes;
        EndpointReader reader;
        if (std::string(output) == "live") {
            ASSERT_TRUE(reader.connect(runtime.endpointPath()));
            bytes = reader.readAll();
        }
        const ChildResult result = traced.wait();
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::string tracePath;
        if (std::string(output) == "file") {
            const auto traces = traceFiles(directory);
            ASSERT_EQ(traces.size(), 1u);
            tracePath = (directory.path() / traces[0]).string();
            bytes = readWholeFile(tracePath);
        } else {
            tracePath = (directory.path() / "live.trace").string();
            // The live bytes are saved so that the reader tool can be run on them like on a trace
            // file. The temporary stream is closed at the end of this statement, so the file is
            // complete before the tool opens it.
            std::ofstream(tracePath, std::ios::binary) << bytes;
        }
        const DecodedStream stream = decodeStream(bytes);
        ASSERT_TRUE(stream.error.empty()) << stream.error;
        const auto names = threadNamesOf(stream);
        const auto ids = printedThreadIds(result.out);
        // Checked first because at() throws for a label that was not printed.
        ASSERT_EQ(ids.size(), 3u) << result.out;
        EXPECT_EQ(names.at(ids.at("worker")), std::vector<std::string>{"worker"});
        EXPECT_EQ(names.at(ids.at("sysname")), std::vector<std::string>{"sysname"}) << "the system's name";
        // Both names must be there in the order they were given: a rename adds an event and does
        // not replace the earlier one.
        EXPECT_EQ(names.at(ids.at("renamed")), (std::vector<std::string>{"first", "renamed"}));
        // The main thread records nothing: three threads, two rounds of pairs.
        expectEvents(bytes, 3u * 2 * 200 * 6);

#ifdef READER_TOOL
        // The reader shows the names, with no side file beside the trace.
        ChildProcess stats({READER_TOOL, "stats", tracePath}, directory.path().string());
        const ChildResult shown = stats.wait();
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        for (const char* name : {"worker", "sysname", "renamed"}) EXPECT_NE(shown.out.find(name), std::string::npos) << name;
        EXPECT_EQ(shown.out.find("other types"), std::string::npos) << "a name event is no unknown event";
        ChildProcess dump({READER_TOOL, "dump", tracePath}, directory.path().string());
        const ChildResult dumped = dump.wait();
        EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
        EXPECT_NE(dumped.out.find("thread-name"), std::string::npos);
        // Of the thread's two names the dump must show the later one here, beside the id the
        // program printed.
        EXPECT_NE(dumped.out.find("stream: thread " + std::to_string(ids.at("renamed")) + " \"renamed\""),
                  std::string::npos)
            << dumped.out.substr(0, 2000);
        const std::string json = (directory.path() / "out.json").string();
        ChildProcess exported({READER_TOOL, "export", tracePath, "-o", json}, directory.path().string());
        EXPECT_EQ(exported.wait().exitCode, 0);
        EXPECT_NE(readWholeFile(json).find("\"worker\""), std::string::npos);
#endif
    }
}

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's own handler reports the crash and exits with its status.
constexpr bool kSanitizerHandlesCrashes = true;
#else
// Without a sanitizer the tests can demand the exact signal. With one, a segfault ends in the
// sanitizer's own report, so they ask for less.
constexpr bool kSanitizerHandlesCrashes = false;
#endif

// How many "step" scopes were entered, and whether the stream decodes.
std::size_t stepsEntered(const std::string& bytes) {
    const DecodedStream stream = decodeStream(bytes);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that has a result.
    EXPECT_TRUE(stream.error.empty()) << stream.error;
    std::uint32_t stepId = 0;
    for (const auto& [id, text] : stream.nameTable()) {
        // The id is looked up by its text, as ids have a meaning only within their own stream.
        if (text == "step") stepId = id;
    }
    std::size_t entered = 0;
    // The condition counts as 1 or 0, so this adds up the enters of "step" and ignores its exits
    // and all other scopes.
    for (const auto& event : stream.allEvents()) entered += event.type == 0 && event.nameId == stepId;
    return entered;
}

}  // namespace

// A segfault at step 400 of 1,000 (2 ms a step, less than the age at which a
// buffer is handed over): the last steps are in the trace, and the program
// still dies of its signal.
TEST(CrashHandler, TheLastEventsSurviveARealCrash) {
    // An exit code of -1 means that the program is to die of the signal; zero or more means that
    // it ends with that code, and the signal is then not looked at.
    struct Case {
        const char* how;
        int signal;    // how the program ends without a sanitizer
        int exitCode;  // or its exit code
    };
    for (const Case& c : {Case{"segv", SIGSEGV, -1}, Case{"abort", SIGABRT, -1}, Case{"own-handler", 0, 42},
                          Case{"altstack", SIGSEGV, -1}}) {
        for (const char* output : {"file", "live"}) {
            SCOPED_TRACE(std::string(c.how) + " " + output);
            ScopedWorkingDirectory directory;
            ScopedRuntimeFolder runtime;
            ScopedEnvironment environment({{"QUINDRAL_OUTPUT", output}});
            ChildProcess traced({TRACED_PROGRAM_PIPE, "crash", c.how, "1000", "400", "2"}, directory.path().string());
            std::string bytes;
            EndpointReader reader;
            if (std::string(output) == "live") {
                ASSERT_TRUE(reader.connect(runtime.endpointPath()));
                // The reading ends when the crashing program's stream does, so by then everything
                // a viewer can get is in bytes.
                bytes = reader.readAll();
            }
            const ChildResult result = traced.wait();
            ASSERT_FALSE(result.timedOut);
            // The order matters: a program with its own handler must end with 42 in every build,
            // so this comes before the sanitizer case. That case covers the segfaults alone; an
            // abort must end in SIGABRT with or without a sanitizer.
            if (c.exitCode >= 0) {
                EXPECT_EQ(result.exitCode, c.exitCode) << "the program's own handler ran: " << result.err;
            } else if (kSanitizerHandlesCrashes && c.signal == SIGSEGV) {
                EXPECT_FALSE(result.exited && result.exitCode == 0);
            } else {
                EXPECT_EQ(result.signal, c.signal) << "the default action, unchanged: " << result.err;
            }
            if (std::string(output) == "file") {
                const auto traces = traceFiles(directory);
                ASSERT_EQ(traces.size(), 1u);
                bytes = readWholeFile((directory.path() / traces[0]).string());
            }
            // Steps 0 to 400 make 401: the crashing step had been entered, and its enter must be
            // in the trace too.
            EXPECT_EQ(stepsEntered(bytes), 401u) << "every step up to the crashing one";
        }
    }
}

// The same crash as in the test above, with the handler switched off. The signal must still end
// the program, but events not yet handed over are lost.
TEST(CrashHandler, SwitchedOffLeavesSignalsAlone) {
    ScopedWorkingDirectory directory;
    ScopedEnvironment environment({{"QUINDRAL_OUTPUT", "file"}, {"QUINDRAL_CRASH_HANDLER", "0"}});
    ChildProcess traced({TRACED_PROGRAM_PIPE, "crash", "segv", "1000", "400", "2"}, directory.path().string());
    const ChildResult result = traced.wait();
    ASSERT_FALSE(result.timedOut);
    if (!kSanitizerHandlesCrashes) {
        EXPECT_EQ(result.signal, SIGSEGV);
    }
    const auto traces = traceFiles(directory);
    ASSERT_EQ(traces.size(), 1u);
    // How much was handed over by then depends on timing, so any count below 400 will do, even
    // none; with the handler it is 401. stepsEntered also demands that the cut-short file still
    // decodes without an error.
    EXPECT_LT(stepsEntered(readWholeFile((directory.path() / traces[0]).string())), 400u)
        << "only the buffers handed over before the crash";
}
