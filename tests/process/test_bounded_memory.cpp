// Bounded memory as a user meets it: a real program of the fast build records
// flat out on four threads for ten seconds into a storage that takes 2 ms a
// write. Its peak memory, read from outside, stays under the cap on queued
// buffers plus 64 MB; with the default policy it reports its losses, so that
// the stream accounts for every scope; with QUINDRAL_WHEN_FULL=wait nothing
// is lost.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#ifdef READER_TOOL
#include <nlohmann/json.hpp>
#endif

#include "ChildProcess.h"
#include "TestSupport.h"

using testing_support::ChildProcess;
using testing_support::ChildResult;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine say nothing of the library's,
// and its recording may be slow enough for the storage to keep up.
constexpr bool kFullSpeed = false;
#else
constexpr bool kFullSpeed = true;
#endif

// A folder of the test's own that, unlike ScopedWorkingDirectory, leaves the
// working directory alone: two runs go on at once.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quindral-bounded-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct BoundedRun {
    ChildResult result;
    std::map<std::string, unsigned long long> counts;
    long peakKiB = -1;
};

// Runs the program with `environment` (NAME=value words); finish() waits until
// it has reported, reads its peak resident memory, then lets it exit. Started
// from one thread; finished from any.
class BoundedProgram {
public:
    BoundedProgram(const std::vector<std::string>& environment, const std::string& seconds,
                   const std::filesystem::path& trace = {})
        : child_(command(environment, seconds, trace), directory_.path().string()) {}

    BoundedRun finish() {
        BoundedRun run;
        const auto reported = [&] {
            for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
                if (entry.path().extension() != ".out") continue;
                std::ifstream in(entry.path());
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (text.find("done\n") != std::string::npos) return true;
            }
            return !child_.running();
        };
        // Ten seconds of recording and the close's writing of up to a cap's
        // worth at the storage's pace, with slack for a loaded machine.
        EXPECT_TRUE(testing_support::eventually(reported, std::chrono::seconds(120)));
        std::ifstream status("/proc/" + std::to_string(child_.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) run.peakKiB = std::stol(line.substr(6));
        }
        std::ofstream(directory_.path() / "release").put('\n');
        run.result = child_.wait(std::chrono::seconds(60));
        std::istringstream out(run.result.out);
        std::string key;
        unsigned long long value = 0;
        while (out >> key) {
            if (key == "done") break;
            if (out >> value) run.counts[key] = value;
        }
        return run;
    }

private:
    static std::vector<std::string> command(const std::vector<std::string>& environment, const std::string& seconds,
                                            const std::filesystem::path& trace) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.insert(argv.end(), {BOUNDED_PROGRAM, seconds, "4"});
        if (!trace.empty()) argv.push_back(trace.string());
        return argv;
    }

    PrivateFolder directory_;
    ChildProcess child_;
};

}  // namespace

TEST(BoundedMemory, DropStaysUnderTheCapAndWaitLosesNothing) {
    // Both at once: twenty seconds of a suite's time would be ten.
    BoundedProgram dropping({}, "10");
    BoundedProgram waiting({"QUINDRAL_WHEN_FULL=wait"}, "10");
    BoundedRun dropped;
    std::thread finishing([&] { dropped = dropping.finish(); });
    BoundedRun waited = waiting.finish();
    finishing.join();
    for (const BoundedRun* run : {&dropped, &waited}) {
        ASSERT_TRUE(run->result.exited && run->result.exitCode == 0) << run->result.err;
        ASSERT_GT(run->counts.at("scopes"), 0u);
        EXPECT_EQ(run->result.err, "") << "nothing on stderr";
        if (kFullSpeed) {
            // The default cap is 64 MiB.
            EXPECT_GT(run->peakKiB, 0);
            EXPECT_LT(run->peakKiB, (64 + 64) * 1024) << "peak resident memory, KiB";
        }
    }
    // Every scope is in the stream or told of as lost.
    EXPECT_EQ(dropped.counts.at("events") + dropped.counts.at("lost"), 2 * dropped.counts.at("scopes"));
    if (kFullSpeed) {
        EXPECT_GT(dropped.counts.at("lost"), 0u) << "the storage is far slower than recording";
        EXPECT_GT(dropped.counts.at("markers"), 0u);
    }
    EXPECT_EQ(waited.counts.at("lost"), 0u);
    EXPECT_EQ(waited.counts.at("markers"), 0u);
    EXPECT_EQ(waited.counts.at("events"), 2 * waited.counts.at("scopes"));
}

#ifdef READER_TOOL
// The reader's statistics of a real trace with losses, a short run under a
// small cap: the events it holds and those it says were lost are every scope.
TEST(BoundedMemory, TheReaderReportsTheLossesOfARealTrace) {
    PrivateFolder here;
    const std::filesystem::path trace = here.path() / "lossy.trace";
    const BoundedRun run = BoundedProgram({"QUINDRAL_BUFFER_MB=2"}, "0.3", trace).finish();
    ASSERT_TRUE(run.result.exited && run.result.exitCode == 0) << run.result.err;
    ChildProcess stats({READER_TOOL, "stats", trace.string(), "--format", "json"}, here.path().string());
    const ChildResult result = stats.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto summary = nlohmann::json::parse(result.out).at("summary");
    const unsigned long long lost = summary.at("events_lost");
    const unsigned long long markers = summary.at("loss_markers");
    if (kFullSpeed) {
        EXPECT_GT(lost, 0u);
    }
    EXPECT_EQ(lost, run.counts.at("lost"));
    // Each thread's name event is an event of the trace, not a scope's.
    EXPECT_EQ(summary.at("events").get<unsigned long long>() - markers - run.counts.at("names") + lost,
              2 * run.counts.at("scopes"));
}
#endif
