// The benchmark binary's entry: a counting operator new and delete, the
// scratch directory, and a summary that compares runs of this one process.
//
// Figures from a shared, noisy machine are only trusted as ratios against a
// baseline measured by the same binary moments apart, so the summary prints
// ratios next to the raw figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "TraceDataBuffer.h"
#include "Clock.h"
#include "CpuTimesSetting.h"
#include "quindral/TraceManager.h"

namespace bench {

// Replaces the global operator new and delete with counting versions, and turns the finished
// benchmark runs into a summary of ratios. Each allocation adds to these atomics with relaxed
// order, and the benchmarks take differences between two readings. In main, SummaryReporter
// receives the runs, keeps one Result per benchmark name and thread count, and printSummary looks
// them up by name, leaving out lines whose benchmarks did not run. The counters are
// constant-initialized, which matters because operator new already runs while other static objects
// are being built.
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> bufferAllocations{0};
std::atomic<std::uint64_t> bufferBytes{0};

// Several benchmark threads may call this at once: the static's initializer runs in one of them
// while the others wait, so no thread records before the storage is set.
void useDiscardingStorageForSingleton() {
    // Never destroyed: the flush thread may write to it until the process ends.
    static DiscardingStorage* const storage = [] {
        auto* made = new DiscardingStorage();
        TraceManager::getInstance().setFlushStorage(made);
        return made;
    }();
    (void)storage;
}

const std::string& scratchDirectory() {
    static const std::string path = [] {
        // mkdtemp writes the unique suffix over the X's in place, so it needs this writable
        // string, and the string then holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "quindral-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    return path;
}

}  // namespace bench

namespace {

// Returns null when malloc fails and leaves the reaction to the caller: the throwing operator new
// raises bad_alloc, the nothrow forms pass the null on. The request is counted before malloc is
// tried, so a failed one counts too.
void* counted(std::size_t size) {
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    // A buffer is recognised by its exact byte count: a full one is 10240 slots of 32 bytes,
    // 327680 bytes. Extra bytes in the same block would end the match, and aligned allocations are
    // not checked at all, so a change to how slots are allocated must be followed here.
    if (size == kTraceBufferCapacity * sizeof(TraceEvent) || size == kTraceBufferStartCapacity * sizeof(TraceEvent)) {
        bench::bufferAllocations.fetch_add(1, std::memory_order_relaxed);
        bench::bufferBytes.fetch_add(size, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would look like a failure; operator new must give a real
    // pointer even for size zero.
    return std::malloc(size == 0 ? 1 : size);
}

void* countedAligned(std::size_t size, std::align_val_t alignment) {
    bench::allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc expects a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become 128. Memory from it may be passed to free, which lets the
    // aligned deletes share release with the plain ones.
    void* memory = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// Out of line, so that the compiler does not pair the inlined operator new's
// malloc with this free and warn of a mismatch: both sides are ours.
[[gnu::noinline]] void release(void* memory) noexcept { std::free(memory); }

}  // namespace

void* operator new(std::size_t size) {
    void* memory = counted(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
// Forwards to the single-object form, so arrays, event slots among them, pass through the same
// counting.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return countedAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return countedAligned(size, alignment); }
// Every delete form ends in the same free, because both malloc and aligned_alloc hand out memory
// that free accepts; the size and alignment arguments are not needed.
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }

namespace {

// Gives the setting as text for the summary, with the interval appended in the one mode that has
// it: 1000 microseconds gives "every:1000".
std::string cpuTimesSettingName(const Quindral::platform::CpuTimesSetting& setting) {
    using Method = Quindral::platform::CpuTimesSetting::Method;
    switch (setting.method) {
        case Method::exact: return "exact";
        case Method::syscall: return "syscall";
        case Method::every: return "every:" + std::to_string(setting.everyMicroseconds);
        case Method::off: return "off";
    }
    return "";
}

// One run's figures, with times in nanoseconds whatever unit the benchmark was registered with, so
// that any two can be divided.
struct Result {
    double nsPerIterationPerThread = 0;  // wall time one thread spends per iteration
    // CPU time one thread spends per iteration: on a machine shared with other
    // work, threads wait for a core, which wall time counts and this does not.
    double cpuNsPerIteration = 0;
    double iterationsPerSecond = 0;      // all threads together
    // Holds just the counters the benchmark set, so readers check count() before at(), which
    // throws on a missing name.
    std::map<std::string, double> counters;
};

// Keeps every run's result for the summary while the console shows them as usual.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // May be called many times during a run. A later result for the same name and thread count
    // replaces the earlier one, except that a single run never replaces a median.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run; without, the one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Drops runs that ended in SkipWithError, and aggregates such as mean and standard
            // deviation, which would otherwise overwrite the figure kept.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            const auto key = std::make_pair(run.run_name.function_name, static_cast<int>(run.threads));
            if (!median && medians_.count(key) != 0) continue;
            // Real time per iteration is the wall time divided by the
            // iterations of all threads together, in the run's time unit.
            const double adjusted =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Result result;
            // With 8 threads and 10 ns of wall time per iteration overall, each thread spends 80
            // ns on one of its own iterations, while the threads together complete 100 million per
            // second.
            result.nsPerIterationPerThread = adjusted * static_cast<double>(run.threads);
            // CPU time is summed over the threads before the division, so it is already one
            // thread's cost and is not multiplied by the thread count. The multiplier is units per
            // second: 5 in microseconds becomes 5 * 1e9 / 1e6 = 5000 ns.
            result.cpuNsPerIteration =
                run.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            result.iterationsPerSecond = adjusted > 0 ? 1e9 / adjusted : 0;
            for (const auto& counter : run.counters) result.counters[counter.first] = counter.second.value;
            results_[key] = result;
            if (median) medians_.insert(key);
        }
    }

    // Targets are printed beside the measured figures for the reader to compare; nothing here
    // changes the exit code.
    void printSummary() const {
        std::printf("\n== Summary (ratios within this run) ==\n");
        const Quindral::platform::CpuTimesSetting setting = Quindral::platform::cpuTimesSetting();
        // Nonzero only in the "every" mode, which makes it the switch for the fast mode line
        // further down.
        const long refreshUs =
            setting.method == Quindral::platform::CpuTimesSetting::Method::every ? setting.everyMicroseconds : 0;
        std::printf("CPU times: %s (this thread: %s)\n", cpuTimesSettingName(setting).c_str(),
                    Quindral::platform::cpuTimesMethodOfThisThread());
        double bestRecording = 0;
        for (int threads : {1, 2, 4, 8, 16}) {
            const Result* scope = find("BM_Scope", threads);
            const Result* floor = find("BM_Floor", threads);
            if (scope == nullptr) continue;
            // A scope records two events, its start and its end, so 10 million scopes per second
            // are 20 million events.
            const double eventsPerSecond = 2 * scope->iterationsPerSecond;
            // The highest rate over all thread counts is what the flush figures are divided by
            // later; it stays 0 if BM_Scope did not run.
            if (eventsPerSecond > bestRecording) bestRecording = eventsPerSecond;
            std::printf("scope, %2d thread(s): %8.1f ns per scope per thread, %6.2f M events/s", threads,
                        scope->nsPerIterationPerThread, eventsPerSecond / 1e6);
            if (floor != nullptr) {
                std::printf("; floor %8.1f ns; scope/floor %.3f (by CPU time %.3f)", floor->nsPerIterationPerThread,
                            scope->nsPerIterationPerThread / floor->nsPerIterationPerThread,
                            scope->cpuNsPerIteration / floor->cpuNsPerIteration);
            }
            std::printf("\n");
        }
        const Result* floor1 = find("BM_Floor", 1);
        const Result* floor8 = find("BM_Floor", 8);
        const Result* scope1 = find("BM_Scope", 1);
        const Result* scope8 = find("BM_Scope", 8);
        const Result* tsc1 = find("BM_FloorTwoTsc", 1);
        const Result* tsc8 = find("BM_FloorTwoTsc", 8);
        for (int threads : {1, 8}) {
            const Result* tsc = threads == 1 ? tsc1 : tsc8;
            const Result* scope = threads == 1 ? scope1 : scope8;
            const Result* floor = threads == 1 ? floor1 : floor8;
            if (tsc == nullptr) continue;
            std::printf("floor of two TSC reads, %d thread(s): %.1f ns (by CPU time %.1f ns)", threads,
                        tsc->nsPerIterationPerThread, tsc->cpuNsPerIteration);
            if (floor != nullptr) {
                std::printf("; the library's reads for a scope: x%.2f, by CPU time x%.2f",
                            floor->nsPerIterationPerThread / tsc->nsPerIterationPerThread,
                            floor->cpuNsPerIteration / tsc->cpuNsPerIteration);
            }
            std::printf("\n");
            if (scope == nullptr) continue;
            const bool exact = setting.method == Quindral::platform::CpuTimesSetting::Method::exact;
            // Only the exact mode has a target at 8 threads; the other modes are held to theirs at
            // one thread.
            if (!exact && threads != 1) continue;
            // Highest accepted ratio of a scope to two bare TSC reads: in exact mode 1.5 at one
            // thread and 2.0 at eight, otherwise 1.3.
            const double target = exact ? (threads == 1 ? 1.5 : 2.0) : 1.3;
            std::printf("target: %s, %d thread(s): one scope %.1f ns, x%.3f the TSC floor, by CPU time x%.3f "
                        "(at most %.1f)\n",
                        cpuTimesSettingName(setting).c_str(), threads, scope->nsPerIterationPerThread,
                        scope->nsPerIterationPerThread / tsc->nsPerIterationPerThread,
                        scope->cpuNsPerIteration / tsc->cpuNsPerIteration, target);
        }
        if (refreshUs != 0) {
            if (const Result* file8 = find("BM_ScopeToFile", 8)) {
                // A counter the run did not set prints as -1, here and below, so it cannot be
                // mistaken for a measured zero.
                std::printf("target: fast mode, 8 threads to a file: %.2f M scopes/s in all (at least 30), "
                            "%.0f events not written (none); "
                            "%.1f ns per scope per thread (easy_profiler, measured elsewhere: 145)\n",
                            file8->iterationsPerSecond / 1e6,
                            file8->counters.count("events_missing") ? file8->counters.at("events_missing") : -1,
                            file8->nsPerIterationPerThread);
            }
        }
        const Result* stubbed1 = find("BM_ScopeStubbedReads", 1);
        const Result* stubbed8 = find("BM_ScopeStubbedReads", 8);
        if (stubbed1 != nullptr && stubbed8 != nullptr) {
            // Halved because one iteration is a scope of two events.
            std::printf("target: library only (reads stubbed): %.1f ns per event at 1 thread (at most 5), "
                        "%.1f ns at 8 threads (at most 5), x%.2f; by CPU time %.1f and %.1f ns, x%.2f\n",
                        stubbed1->nsPerIterationPerThread / 2, stubbed8->nsPerIterationPerThread / 2,
                        stubbed8->nsPerIterationPerThread / stubbed1->nsPerIterationPerThread,
                        stubbed1->cpuNsPerIteration / 2, stubbed8->cpuNsPerIteration / 2,
                        stubbed8->cpuNsPerIteration / stubbed1->cpuNsPerIteration);
            const Result* calls1 = find("BM_StubCalls", 1);
            const Result* calls8 = find("BM_StubCalls", 8);
            if (calls1 != nullptr && calls8 != nullptr) {
                // CPU time is used for the subtraction, since waiting for a core would distort a
                // small difference. With 12 ns per stubbed scope and 4 ns for the calls, the stubs
                // take 2 ns per event and the library (12 - 4) / 2 = 4 ns.
                std::printf("  of which the stubs' own calls: %.1f and %.1f ns per event by CPU time; "
                            "the library beyond them %.1f and %.1f ns\n",
                            calls1->cpuNsPerIteration / 2, calls8->cpuNsPerIteration / 2,
                            (stubbed1->cpuNsPerIteration - calls1->cpuNsPerIteration) / 2,
                            (stubbed8->cpuNsPerIteration - calls8->cpuNsPerIteration) / 2);
            }
        }
        for (int threads : {1, 8, 16}) {
            if (const Result* file = find("BM_ScopeToFile", threads)) {
                std::printf("to a file, %2d thread(s): %7.2f M scopes/s in all, %8.1f ns per scope per thread, "
                            "peak buffer memory %.1f MB, %.0f events not written\n",
                            threads, file->iterationsPerSecond / 1e6, file->nsPerIterationPerThread,
                            file->counters.count("buffer_MB") ? file->counters.at("buffer_MB") : -1,
                            file->counters.count("events_missing") ? file->counters.at("events_missing") : -1);
            }
        }
        // Looked up under one thread because the benchmark starts its thousand threads itself,
        // inside a single-threaded run.
        if (const Result* footprint = find("BM_ThousandThreadsFootprint", 1)) {
            std::printf("1000 threads with a few events each: %.1f KiB of buffers per thread "
                        "(a full buffer is 320 KiB)\n",
                        footprint->counters.count("KiB_per_thread") ? footprint->counters.at("KiB_per_thread") : -1);
        }
        for (const char* name : {"BM_FlushToFile", "BM_FlushToEndpoint"}) {
            const Result* flush = find(name, 1);
            if (flush == nullptr) continue;
            // One iteration hands over one full buffer, so 100 iterations per second are 1.024
            // million events per second. The MB printed next are 10^6 bytes, while buffer_MB
            // counts units of 1024 * 1024.
            const double eventsPerSecond = flush->iterationsPerSecond * kTraceBufferCapacity;
            std::printf("%s: %7.2f M events/s, %8.1f MB/s", name, eventsPerSecond / 1e6,
                        eventsPerSecond * sizeof(TraceEvent) / 1e6);
            // Without a recording rate there is nothing to divide by.
            if (bestRecording > 0) {
                std::printf("; x%.2f the highest recording rate (target: at least 3)", eventsPerSecond / bestRecording);
            }
            std::printf("\n");
        }
        for (int threads : {1, 8}) {
            if (const Result* steady = find("BM_SteadyStateAllocations", threads)) {
                std::printf("steady state, %d thread(s): %.6f allocations per event, %.0f buffers in use\n", threads,
                            steady->counters.count("allocs_per_event") ? steady->counters.at("allocs_per_event") : -1,
                            steady->counters.count("buffers") ? steady->counters.at("buffers") : -1);
            }
        }
        for (int threads : {1, 8}) {
            const Result* library = find("BM_ReadLibraryThreadTimes", threads);
            const Result* old = find("BM_ReadGetrusageThread", threads);
            if (library == nullptr || old == nullptr) continue;
            std::printf("CPU-times read per event, %d thread(s): %.1f ns (library) vs %.1f ns (getrusage, the "
                        "old read): x%.2f\n",
                        threads, library->nsPerIterationPerThread, old->nsPerIterationPerThread,
                        library->nsPerIterationPerThread / old->nsPerIterationPerThread);
        }
        // The map's order lists the reads by name, then by thread count. rfind with position 0
        // tests the prefix alone, so a new benchmark named BM_Read... appears here without further
        // changes.
        for (const auto& entry : results_) {
            if (entry.first.first.rfind("BM_Read", 0) != 0) continue;
            // Null when getrusage was not measured at this thread count; the ratio is then left
            // out.
            const Result* base = find("BM_ReadGetrusageThread", entry.first.second);
            std::printf("%-34s %2d thread(s): %7.1f ns per read", entry.first.first.c_str(), entry.first.second,
                        entry.second.nsPerIterationPerThread);
            if (base != nullptr) std::printf(" (x%.2f getrusage)", entry.second.nsPerIterationPerThread / base->nsPerIterationPerThread);
            std::printf("\n");
        }
    }

private:
    // Uses find rather than operator[], which would insert an empty Result and cannot be called on
    // a const map. The pointer stays valid while the entry is in the map.
    const Result* find(const std::string& name, int threads) const {
        auto it = results_.find({name, threads});
        return it == results_.end() ? nullptr : &it->second;
    }

    std::map<std::pair<std::string, int>, Result> results_;
    // Keys whose stored result is a median, which single runs must not replace.
    std::set<std::pair<std::string, int>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so whatever is left is a mistake and
    // ends the program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printSummary();
    benchmark::Shutdown();
    // Everything recorded on the singleton goes to the discarding storage;
    // later hand-overs (none are expected) are completed without a storage.
    TraceManager::getInstance().close();
    // Must follow the close, which still needs the storage for what was recorded. The storage
    // object itself is never deleted.
    TraceManager::getInstance().setFlushStorage(nullptr);
    std::error_code ignored;
    // The error_code form does not throw on a file system error, so leftover files do not turn a
    // finished run into a failure. If no benchmark used the directory, this call creates it and
    // removes it again.
    std::filesystem::remove_all(bench::scratchDirectory(), ignored);
    return 0;
}
