// Ways to read the calling thread's CPU times on this system, against
// getrusage(RUSAGE_THREAD), which every event read before the library took
// the thread CPU clock for its totals; and the clocks an event reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clock.h"

namespace {

// User/kernel split, microsecond resolution, as of the thread's last tick or
// context switch: the old per-event read.
void BM_ReadGetrusageThread(benchmark::State& state) {
    for (auto _ : state) {
        rusage usage;
        getrusage(RUSAGE_THREAD, &usage);
        benchmark::DoNotOptimize(usage);
    }
}
BENCHMARK(BM_ReadGetrusageThread)->Threads(1)->Threads(8)->UseRealTime();

// Nanosecond total, up to date, but no user/kernel split.
void BM_ReadClockThreadCputime(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_ReadClockThreadCputime)->Threads(1)->Threads(8)->UseRealTime();

// User/kernel split in clock ticks (10 ms) from /proc: one pread of a file kept
// open per thread, plus parsing fields 14 and 15.
void BM_ReadProcThreadStat(benchmark::State& state) {
    const int fd = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open /proc/thread-self/stat");
        return;
    }
    char text[1024];
    for (auto _ : state) {
        const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
        text[got > 0 ? got : 0] = 0;
        // Fields after the parenthesised name, which may hold spaces.
        const char* p = std::strrchr(text, ')');
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        if (p != nullptr) {
            std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime);
        }
        benchmark::DoNotOptimize(utime);
        benchmark::DoNotOptimize(stime);
    }
    ::close(fd);
}
BENCHMARK(BM_ReadProcThreadStat)->Threads(1)->Threads(8)->UseRealTime();

// Total run time in nanoseconds from the scheduler's statistics; no split.
void BM_ReadProcThreadSchedstat(benchmark::State& state) {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open /proc/thread-self/schedstat");
        return;
    }
    char text[128];
    for (auto _ : state) {
        const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
        text[got > 0 ? got : 0] = 0;
        benchmark::DoNotOptimize(std::strtoull(text, nullptr, 10));
    }
    ::close(fd);
}
BENCHMARK(BM_ReadProcThreadSchedstat)->Threads(1)->UseRealTime();

// The library's own read, whatever this build's refresh mode: the thread CPU
// clock every event, getrusage once per ms of the thread's CPU time.
void BM_ReadLibraryThreadTimes(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Quindral::platform::currentThreadTimes());
}
BENCHMARK(BM_ReadLibraryThreadTimes)->Threads(1)->Threads(8)->UseRealTime();

// The event's time stamp, and the coarse clock of the hand-over age, for scale.
void BM_ReadClockMonotonic(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_ReadClockMonotonic)->Threads(1)->UseRealTime();

void BM_ReadClockMonotonicCoarse(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_ReadClockMonotonicCoarse)->Threads(1)->UseRealTime();

}  // namespace
