// Under load, through the shared library: many threads, nested scopes, a few
// hundred call sites, streamed live to the reader tool and written to a file.
// The trace must hold every event exactly once, balanced per thread, each
// thread's in its recording order, each buffer record one thread's, with every
// name announced before its first use.
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EndpointReader.h"
#include "StreamDecoder.h"
#include "StressPattern.h"
#include "TestSupport.h"

using testing_support::ChildProcess;
using testing_support::ChildResult;
using testing_support::readU32;
using testing_support::readWholeFile;
using testing_support::ScopedWorkingDirectory;

namespace {

// Passed to the program as its arguments and used again to compute the expected counts, so the run
// and its check cannot drift apart.
constexpr int kThreads = 16;
constexpr long kPairs = STRESS_PAIRS;

// Tallies for one thread and one name; the equality is what lets two whole maps of them be
// compared at the end.
struct Counts {
    long enters = 0;
    long exits = 0;
    bool operator==(const Counts& other) const { return enters == other.enters && exits == other.exits; }
};

// Checks a stream against what the stress program's threads did, reading the
// records in place (the stream is large).
void checkTrace(const std::string& bytes, const std::map<std::uint32_t, int>& threadOfId) {
    std::map<std::uint32_t, std::string> names;  // id -> text
    std::set<std::uint32_t> usedIds;
    std::set<std::uint32_t> threadNameIds;
    std::map<std::pair<int, std::string>, Counts> seen;  // (thread, name) -> counts
    std::map<int, std::vector<std::uint32_t>> open;      // thread -> open scopes
    std::map<int, std::int32_t> lastTime;  // thread -> time of its last event
    long events = 0;
    std::vector<std::pair<int, std::uint32_t>> pending;  // (thread, id) of events, resolved at the end
    // Counting by id keeps the loop from building a string per event; texts are looked up once per
    // key afterwards.
    std::map<std::pair<int, std::uint32_t>, Counts> byId;

    std::size_t at = 0;
    while (at < bytes.size()) {
        ASSERT_GE(bytes.size() - at, 5u) << "truncated at " << at;
        if (bytes[at] == 'n') {
            const std::uint32_t id = readU32(bytes, at + 1);
            const std::uint32_t length = readU32(bytes, at + 5);
            // The length includes the terminating zero, so even an empty name has length 1. "site
            // 007" has length 9, and its record takes 9 + 9 = 18 bytes.
            ASSERT_GT(length, 0u);
            ASSERT_LE(at + 9 + length, bytes.size());
            names.emplace(id, bytes.substr(at + 9, length - 1));
            at += 9 + length;
            continue;
        }
        ASSERT_EQ(bytes[at], 'b') << "unknown tag at " << at;
        const std::uint32_t count = readU32(bytes, at + 1);
        ASSERT_EQ(count % 32, 0u);
        ASSERT_LE(at + 5 + count, bytes.size());
        // The first event starts after the 5-byte header and holds its thread id at offset 4. An
        // empty record has no such field, and its loop never runs.
        const std::uint32_t recordThread = count == 0 ? 0 : readU32(bytes, at + 5 + 4);
        for (std::size_t e = at + 5; e < at + 5 + count; e += 32) {
            const auto time = static_cast<std::int32_t>(readU32(bytes, e));
            const std::uint32_t tid = readU32(bytes, e + 4);
            const std::uint32_t id = readU32(bytes, e + 8);
            const auto type = static_cast<std::int32_t>(readU32(bytes, e + 12));
            ASSERT_EQ(tid, recordThread) << "a buffer record holds one thread's events, at offset " << e;
            ASSERT_EQ(names.count(id), 1u) << "a name's record comes before its first use, at offset " << e;
            const auto thread = threadOfId.find(tid);
            ASSERT_NE(thread, threadOfId.end()) << "an event of an unknown thread " << tid;
            // emplace inserts only for a thread's first event, which is then compared with itself;
            // later events meet the stored time. Equal times pass.
            auto last = lastTime.emplace(thread->second, time).first;
            ASSERT_GE(time, last->second) << "a thread's time went back at offset " << e;
            last->second = time;
            // Leaves before the counts and the stack are touched, since a thread name is neither
            // an enter nor an exit. Its time and thread have been checked by now.
            if (type == 2) {
                // The thread's name (its system name, at its first event).
                threadNameIds.insert(id);
                continue;
            }
            usedIds.insert(id);
            auto& stack = open[thread->second];
            Counts& counts = byId[{thread->second, id}];
            if (type == 0) {
                ++counts.enters;
                stack.push_back(id);
            } else {
                ASSERT_EQ(type, 1);
                ++counts.exits;
                ASSERT_FALSE(stack.empty()) << "an exit with nothing open on thread " << thread->second;
                // Scopes nest, so an exit must match the innermost open enter: after enters A, B,
                // only B may close next.
                ASSERT_EQ(stack.back(), id) << "exits in the wrong order on thread " << thread->second;
                stack.pop_back();
            }
            ++events;
        }
        at += 5 + count;
    }

    // Each scope gives one enter and one exit: 1000 pairs on 16 threads make 32000 events.
    EXPECT_EQ(events, 2L * kThreads * kPairs) << "every event exactly once";
    for (const auto& [thread, stack] : open) EXPECT_TRUE(stack.empty()) << "thread " << thread;
    for (const std::uint32_t id : usedIds) EXPECT_EQ(names.count(id), 1u) << "unresolved name id " << id;
    // Needs enough pairs to reach every site. 17 and 300 share no factor, so the outermost scopes
    // of 300 iterations in a row visit all sites; 750 pairs per thread suffice. The subtraction
    // cannot wrap, as each thread name id was found in `names` before.
    EXPECT_EQ(names.size() - threadNameIds.size(), static_cast<std::size_t>(stress::kSites))
        << "each call site's name sent once";
    for (const auto& [key, counts] : byId) seen[{key.first, names[key.second]}] = counts;

    // Replays the pattern the program ran. Thread 1 at i = 1 nests two scopes, at sites 131 + 17 =
    // 148 and 155.
    std::map<std::pair<int, std::string>, Counts> expected;
    for (int t = 0; t < kThreads; ++t) {
        stress::forEachScope(t, kPairs, [&](int, int site) {
            Counts& counts = expected[{t, stress::siteName(site)}];
            ++counts.enters;
            ++counts.exits;
        });
    }
    EXPECT_TRUE(seen == expected) << "counts per thread and per name match what the threads did";
}

// Maps each system thread id to the program's index: "thread 3 4711" gives threads[4711] = 3. The
// ids are distinct because the program holds every thread until all have started.
std::map<std::uint32_t, int> threadsOf(const std::string& out) {
    std::map<std::uint32_t, int> threads;
    std::istringstream lines(out);
    std::string word;
    while (lines >> word) {
        if (word != "thread") continue;
        int index = 0;
        std::uint32_t tid = 0;
        lines >> index >> tid;
        threads[tid] = index;
    }
    return threads;
}

void report(const char* path, const ChildResult& program) {
    std::istringstream lines(program.out);
    std::string word;
    double events = 0, seconds = 0;
    while (lines >> word) {
        if (word == "events") lines >> events;
        if (word == "seconds") lines >> seconds;
    }
    std::printf("%s: %.0f events in %.3f s: %.2f million events/s\n", path, events, seconds,
                seconds > 0 ? events / seconds / 1e6 : 0.0);
}

const std::vector<std::string> kProgramArguments = {std::to_string(kThreads), std::to_string(kPairs)};

}  // namespace

TEST(Stress, LiveToTheReaderTool) {
    ScopedWorkingDirectory directory;
    // Must come before both children, which inherit XDG_RUNTIME_DIR when forked. Being declared
    // earlier, it also outlives them.
    testing_support::ScopedRuntimeFolder runtime;  // the program and the tool meet there alone
    ChildProcess recorder({READER_TOOL, "record", "-o", "live.trace", "--wait-timeout", "60", "--quiet"},
                          directory.path().string());
    // The child runs this by execv after changing directory, so it must be a full path; PATH is
    // not searched.
    std::vector<std::string> argv = {STRESS_PROGRAM_PIPE};
    argv.insert(argv.end(), kProgramArguments.begin(), kProgramArguments.end());
    ChildProcess program(argv, directory.path().string());
    const ChildResult programResult = program.wait(std::chrono::minutes(10));
    // Waiting for both before any assertion reaps both, and the trace is read only once its writer
    // has ended.
    const ChildResult recorderResult = recorder.wait(std::chrono::minutes(1));
    ASSERT_FALSE(programResult.timedOut);
    ASSERT_EQ(programResult.exitCode, 0) << programResult.err;
    ASSERT_FALSE(recorderResult.timedOut);
    ASSERT_EQ(recorderResult.exitCode, 0) << recorderResult.err;
    report("live", programResult);
    checkTrace(readWholeFile((directory.path() / "live.trace").string()), threadsOf(programResult.out));
}

TEST(Stress, ToATraceFile) {
    ScopedWorkingDirectory directory;
    std::vector<std::string> argv = {STRESS_PROGRAM_FILE};
    argv.insert(argv.end(), kProgramArguments.begin(), kProgramArguments.end());
    ChildProcess program(argv, directory.path().string());
    const ChildResult result = program.wait(std::chrono::minutes(10));
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    report("file", result);
    std::string trace;
    for (const auto& name : directory.files()) {
        // rfind with position 0 tests for a prefix.
        if (name.rfind("Quindral.out.", 0) == 0) trace = name;
    }
    ASSERT_FALSE(trace.empty());
    checkTrace(readWholeFile(trace), threadsOf(result.out));
}
