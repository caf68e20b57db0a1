// Recording, on the library as shipped: a whole scope on the process-wide
// manager against the floor of its two events, at 1 to 16 threads; the same
// into a trace file, with the buffer memory that takes; allocations and
// buffers in steady state; and the footprint of many threads. (The library's
// own share, with the platform reads stubbed, is bench_stubbed.cpp's.)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BufferLimits.h"
#include "Clock.h"
#include "FileStorage.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

#include <x86intrin.h>

namespace {

// What the library itself reads for one event, through the same platform
// functions: the counter, and the thread's CPU times as this build reads them
// (the thread CPU clock with its amortised user/kernel split; in the fast
// mode mostly the cached values).
inline void floorOfOneEvent() {
    const std::int64_t counter = Quindral::platform::counterNow();
    benchmark::DoNotOptimize(counter);
    benchmark::DoNotOptimize(Quindral::platform::currentThreadTimes(counter));
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        floorOfOneEvent();
        floorOfOneEvent();
    }
}

// The floor a scope is measured against: its two time stamps as bare TSC
// reads, nothing converted, no CPU times.
void BM_FloorTwoTsc(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(__rdtsc());
        benchmark::DoNotOptimize(__rdtsc());
    }
}

void BM_Scope(benchmark::State& state) {
    bench::useDiscardingStorageForSingleton();
    for (auto _ : state) {
        QUINDRAL_TRACE_SCOPE("bench.scope");
    }
}

// The floors and the scope one after the other at each thread count, so that
// the load of a shared machine, which drifts, weighs on a ratio's two sides
// alike.
const bool interleavedRegistration = [] {
    for (int threads : {1, 2, 4, 8, 16}) {
        benchmark::RegisterBenchmark("BM_FloorTwoTsc", &BM_FloorTwoTsc)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("BM_Floor", &BM_Floor)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("BM_Scope", &BM_Scope)->Threads(threads)->UseRealTime();
    }
    return true;
}();

// A manager of its own writing to a trace file, so that every buffer it makes
// is counted from the start. Its threads wait at the cap on queued buffers
// (QUINDRAL_WHEN_FULL=wait), so that every event is written.
struct FileRig {
    explicit FileRig(const std::string& name)
        : baseName(bench::scratchDirectory() + "/" + name),
          storage(baseName),
          flusher(&storage, flushThread),
          buffersBefore(bench::bufferAllocations.load()),
          bufferBytesBefore(bench::bufferBytes.load()),
          manager(&flusher) {
        Quindral::ManagerLimits::set(manager, Quindral::BufferLimits{Quindral::processBufferLimits().capBytes,
                                                                    Quindral::WhenFull::Wait});
        manager.open();
    }
    ~FileRig() { manager.close(); }
    // Scope events in the trace file so far (after a close) and events it
    // tells of as lost.
    void countWritten(std::uint64_t& events, std::uint64_t& lost);
    // Gives back the disk space of what the rig's file holds so far, for a rig
    // whose events are never read back; the file keeps its size.
    void dropWrittenData() const;
    // Calls `visit` with the path of each file the storage made, which it
    // names after the base name.
    template <typename Visit>
    void forEachFile(Visit visit) const;

    std::string baseName;
    FileStorage storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher;
    std::uint64_t buffersBefore;
    std::uint64_t bufferBytesBefore;
    TraceManager manager;
    // Scopes recorded through this rig, by all its runs; the events counted
    // in its file so far, and how far into the file (by name) that count got.
    std::uint64_t scopes = 0;
    std::uint64_t writtenSoFar = 0;
    std::uint64_t lostSoFar = 0;
    std::map<std::string, std::uint64_t> countedBytes;
};

template <typename Visit>
void FileRig::forEachFile(Visit visit) const {
    const std::filesystem::path base(baseName);
    for (const auto& entry : std::filesystem::directory_iterator(base.parent_path())) {
        if (entry.path().filename().string().rfind(base.filename().string() + ".", 0) == 0) visit(entry.path());
    }
}

// Gives back the disk space of the file's first `bytes`, in whole pages; the
// file keeps its size. Where the file system cannot punch holes, it just stays.
void punchOut(const std::filesystem::path& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes & ~std::uint64_t{4095}));
    ::close(fd);
}

void FileRig::countWritten(std::uint64_t& events, std::uint64_t& lost) {
    // The storage keeps its file open from run to run. Each count reads on
    // from where the last one ended, record by record, and gives back the
    // disk space of what it has read: the runs together write tens of GB, more
    // than a scratch folder (or the memory of a tmpfs) holds.
    forEachFile([&](const std::filesystem::path& path) {
        std::uint64_t& counted = countedBytes[path.string()];
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(counted));
        std::vector<char> record;
        char head[9];
        for (;;) {
            // A name record: 'n', its id, its length and the text; a buffer
            // record: 'b', its size and the events.
            if (!in.read(head, 5)) break;
            std::uint32_t size = 0;
            if (head[0] == 'n') {
                if (!in.read(head + 5, 4)) break;
                std::memcpy(&size, head + 5, 4);
                if (!in.ignore(size)) break;
                counted += 9 + std::uint64_t{size};
                continue;
            }
            if (head[0] != 'b') break;
            std::memcpy(&size, head + 1, 4);
            record.resize(size);
            if (!in.read(record.data(), size)) break;
            counted += 5 + std::uint64_t{size};
            const auto word = [&](std::size_t at) {
                std::uint32_t value = 0;
                std::memcpy(&value, record.data() + at, 4);
                return value;
            };
            for (std::size_t e = 0; e + 32 <= size; e += 32) {
                const std::int32_t type = static_cast<std::int32_t>(word(e + 12));
                // Scope events only: a thread's name (type 2) is an event
                // of the stream too, but no scope's.
                if (type == 3) {
                    lostSoFar += word(e + 24) | std::uint64_t{word(e + 28)} << 32;
                } else if (type == 0 || type == 1) {
                    ++writtenSoFar;
                }
            }
        }
        punchOut(path, counted);
    });
    events = writtenSoFar;
    lost = lostSoFar;
}

void FileRig::dropWrittenData() const {
    forEachFile([](const std::filesystem::path& path) {
        std::error_code unknown;
        const std::uintmax_t size = std::filesystem::file_size(path, unknown);
        if (!unknown) punchOut(path, size);
    });
}

FileRig& fileRig() {
    static FileRig* const rig = new FileRig("steady");  // never destroyed: it may still be writing at exit
    return *rig;
}

// A trace file and a manager of its own per thread count, so that the buffer
// memory each run makes is its own. Buffers are never freed: what a manager
// has made by the end of its run is its peak.
FileRig& fileRigFor(int threads) {
    static std::mutex mutex;
    static std::map<int, FileRig*> rigs;  // never destroyed, as above
    std::lock_guard<std::mutex> lock(mutex);
    FileRig*& rig = rigs[threads];
    if (rig == nullptr) rig = new FileRig("threads" + std::to_string(threads < 0 ? -threads : threads) +
                                          (threads < 0 ? "n" : ""));
    return *rig;
}

// Whole scopes into a trace file (the scratch directory, normally tmpfs): the
// recording rate with a real flush thread behind it, and the buffer memory it
// needs while the flush thread keeps up (or not).
void BM_ScopeToFile(benchmark::State& state) {
    FileRig& rig = fileRigFor(state.threads());
    static bool first = true;
    for (auto _ : state) {
        TraceManagerGuard guard(rig.manager, "bench.file", first);
    }
    if (state.thread_index() == 0) {
        state.counters["buffer_MB"] =
            static_cast<double>(bench::bufferBytes.load() - rig.bufferBytesBefore) / (1024.0 * 1024.0);
        // Every thread ran as many iterations; the close waits until they are
        // all written.
        rig.scopes += state.iterations() * static_cast<std::uint64_t>(state.threads());
        rig.manager.close();
        std::uint64_t events = 0;
        std::uint64_t lost = 0;
        rig.countWritten(events, lost);
        state.counters["events_missing"] = static_cast<double>(2 * rig.scopes - events);
        state.counters["events_lost"] = static_cast<double>(lost);
    }
}
BENCHMARK(BM_ScopeToFile)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

// A thousand threads that each record a few scopes and then wait: the buffer
// memory they hold between them, per thread.
void BM_ThousandThreadsFootprint(benchmark::State& state) {
    constexpr int kThreads = 1000;
    // A manager of its own for each repetition: a second run on one manager
    // would find the first run's buffers in its pool.
    static int repetition = 0;
    for (auto _ : state) {
        FileRig& rig = fileRigFor(-kThreads - repetition++);
        const std::uint64_t before = bench::bufferBytes.load();
        std::atomic<int> recorded{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                static bool first = true;
                for (int i = 0; i < 3; ++i) TraceManagerGuard guard(rig.manager, "bench.footprint", first);
                ++recorded;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }
        while (recorded < kThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.counters["KiB_per_thread"] =
            static_cast<double>(bench::bufferBytes.load() - before) / 1024.0 / kThreads;
        release = true;
        for (auto& thread : threads) thread.join();
    }
}
BENCHMARK(BM_ThousandThreadsFootprint)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Allocations per event once the pool has settled, and the buffers the manager
// has made (current, in flight and pooled) while the file storage keeps up.
void BM_SteadyStateAllocations(benchmark::State& state) {
    FileRig& rig = fileRig();
    static bool first = true;
    static std::atomic<std::uint64_t> before{0};
    // Settle: every thread's lane and several full buffers of each go round
    // the pool before counting.
    for (std::uint32_t i = 0; i < 4 * kTraceBufferCapacity; ++i) {
        TraceManagerGuard guard(rig.manager, "bench.steady", first);
    }
    bool counting = false;
    for (auto _ : state) {
        // The loop starts once every thread has settled.
        if (!counting && state.thread_index() == 0) before = bench::allocations.load();
        counting = true;
        TraceManagerGuard guard(rig.manager, "bench.steady", first);
    }
    if (state.thread_index() == 0) {
        const std::uint64_t after = bench::allocations.load();
        const double events = 2.0 * static_cast<double>(state.iterations()) * state.threads();
        state.counters["allocs_per_event"] = static_cast<double>(after - before) / events;
        state.counters["buffers"] = static_cast<double>(bench::bufferAllocations.load() - rig.buffersBefore);
        rig.dropWrittenData();
    }
}
BENCHMARK(BM_SteadyStateAllocations)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
