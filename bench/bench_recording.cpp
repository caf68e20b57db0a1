// Recording: a whole scope on the process-wide manager against the floor of its
// two events, at 1 to 16 threads; the library's own share with the platform
// reads stubbed; and allocations and buffers in steady state.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "FileStorage.h"
#include "TestSeams.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"
#include "quindral/TraceScope.h"

namespace {

// What one event cannot do without: a monotonic clock read and a thread CPU
// clock read, the reads the library makes (its getrusage for the user/kernel
// split, once per ms of a thread's CPU time, is left out).
inline void floorOfOneEvent() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
    timespec cpu;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    benchmark::DoNotOptimize(cpu);
}

void BM_Floor(benchmark::State& state) {
    for (auto _ : state) {
        floorOfOneEvent();
        floorOfOneEvent();
    }
}
BENCHMARK(BM_Floor)->ThreadRange(1, 16)->UseRealTime();

void BM_Scope(benchmark::State& state) {
    bench::useDiscardingStorageForSingleton();
    for (auto _ : state) {
        QUINDRAL_TRACE_SCOPE("bench.scope");
    }
}
BENCHMARK(BM_Scope)->ThreadRange(1, 16)->UseRealTime();

std::int64_t stubCounter() { return 123456789; }
std::uint32_t stubTickCount() { return 1000; }
Quindral::platform::ThreadTimes stubThreadTimes() { return {1000, 2000}; }

// The library's own cost: the lock, the name id, the copy, the hand-over test
// and (every 10240 events) a hand-over to the flush thread, with the counter,
// the tick count and the CPU times replaced by functions that return constants.
void BM_ScopeStubbedReads(benchmark::State& state) {
    bench::useDiscardingStorageForSingleton();
    if (state.thread_index() == 0) {
        // A hand-over under the stub restarts the buffer's age at the stub's
        // tick, where it then stays: no hand-over by age during the run.
        Quindral::seams::tickCount = &stubTickCount;
        TraceManager::getInstance().close();
        Quindral::seams::counterNow = &stubCounter;
        Quindral::seams::threadTimes = &stubThreadTimes;
    }
    for (auto _ : state) {
        QUINDRAL_TRACE_SCOPE("bench.stubbed");
    }
    if (state.thread_index() == 0) {
        Quindral::seams::counterNow = nullptr;
        Quindral::seams::threadTimes = nullptr;
        Quindral::seams::tickCount = nullptr;
    }
}
BENCHMARK(BM_ScopeStubbedReads)->ThreadRange(1, 16)->UseRealTime();

// A manager of its own writing to a trace file, so that every buffer it makes
// is counted from the start.
struct FileRig {
    FileRig()
        : storage(bench::scratchDirectory() + "/steady"),
          flusher(&storage, flushThread),
          buffersBefore(bench::bufferAllocations.load()),
          manager(&flusher) {
        manager.open();
    }
    ~FileRig() { manager.close(); }
    FileStorage storage;
    TraceFlushProcessor flushThread;
    TraceBufferFlusher flusher;
    std::uint64_t buffersBefore;
    TraceManager manager;
};

FileRig& fileRig() {
    static FileRig* const rig = new FileRig();  // never destroyed: it may still be writing at exit
    return *rig;
}

// Allocations per event once the pool has settled, and the buffers the manager
// has made (current, in flight and pooled) while the file storage keeps up.
void BM_SteadyStateAllocations(benchmark::State& state) {
    FileRig& rig = fileRig();
    static bool first = true;
    if (state.thread_index() == 0) {
        // Settle: several full buffers go round the pool before counting.
        for (std::uint32_t i = 0; i < 4 * kTraceBufferCapacity; ++i) {
            TraceManagerGuard guard(rig.manager, "bench.steady", first);
        }
    }
    const std::uint64_t before = bench::allocations.load();
    for (auto _ : state) {
        TraceManagerGuard guard(rig.manager, "bench.steady", first);
    }
    if (state.thread_index() == 0) {
        const std::uint64_t after = bench::allocations.load();
        const double events = 2.0 * static_cast<double>(state.iterations()) * state.threads();
        state.counters["allocs_per_event"] = static_cast<double>(after - before) / events;
        state.counters["buffers"] = static_cast<double>(bench::bufferAllocations.load() - rig.buffersBefore);
    }
}
BENCHMARK(BM_SteadyStateAllocations)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
