// The library's own share of a scope: the same scope as bench_recording.cpp's,
// on the library built with its test seams, whose counter and CPU-times reads
// are replaced by functions that return constants; and what those calls cost
// by themselves. A binary of its own, so that the other benchmarks measure the
// library as shipped, without the seams' tests on every event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "BenchSupport.h"
#include "Clock.h"
#include "TestSeams.h"
#include "quindral/TraceScope.h"

namespace {

// The counter as the benchmark began: past the manager's begin, as every
// real reading is, and still (so no buffer ages during the run).
std::atomic<std::int64_t> stubbedCounter{0};
std::int64_t stubCounter() { return stubbedCounter.load(std::memory_order_relaxed); }
Quindral::platform::ThreadTimes stubThreadTimes() { return {1000, 2000}; }

// The library's own cost: the lane, the name id, the copy, the hand-over test
// and (every 10240 events) a hand-over to the flush thread, with the counter
// and the CPU times replaced by functions that return constants.
void BM_ScopeStubbedReads(benchmark::State& state) {
    bench::useDiscardingStorageForSingleton();
    if (state.thread_index() == 0) {
        stubbedCounter.store(Quindral::platform::counterNow(), std::memory_order_relaxed);
        Quindral::seams::counterNow = &stubCounter;
        Quindral::seams::threadTimes = &stubThreadTimes;
    }
    for (auto _ : state) {
        QUINDRAL_TRACE_SCOPE("bench.stubbed");
    }
    if (state.thread_index() == 0) {
        Quindral::seams::counterNow = nullptr;
        Quindral::seams::threadTimes = nullptr;
    }
}
// What the stubs themselves cost a scope: the two calls of each of its events
// through the same pointers, which the library beyond them does not spend.
void BM_StubCalls(benchmark::State& state) {
    Quindral::seams::CounterRead counter = &stubCounter;
    Quindral::seams::ThreadTimesRead times = &stubThreadTimes;
    for (auto _ : state) {
        for (int event = 0; event < 2; ++event) {
            benchmark::DoNotOptimize(counter);
            benchmark::DoNotOptimize(times);
            benchmark::DoNotOptimize(counter());
            benchmark::DoNotOptimize(times());
        }
    }
}

// One after the other at each thread count, so that the load of a shared
// machine, which drifts, weighs on the difference's two sides alike.
const bool interleavedRegistration = [] {
    for (int threads : {1, 2, 4, 8, 16}) {
        benchmark::RegisterBenchmark("BM_ScopeStubbedReads", &BM_ScopeStubbedReads)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("BM_StubCalls", &BM_StubCalls)->Threads(threads)->UseRealTime();
    }
    return true;
}();

}  // namespace
