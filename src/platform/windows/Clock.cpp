// Clock, thread-id and CPU-time reads on Windows.
#include "Clock.h"

#include "CpuTimesSetting.h"
#include "TestSeams.h"
#include "ThreadTimesCache.h"

#include <cstdlib>

#include <windows.h>

namespace Quindral {
namespace platform {
namespace {

std::uint64_t hundredNanoseconds(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

}  // namespace

std::int64_t counterNow() {
    if (auto replacement = seams::counterNowReplacement()) return replacement();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);  // cannot fail on XP and later
    return now.QuadPart;
}

bool counterFrequency(std::int64_t& ticksPerSecond) {
    if (seams::frequencyIsUnreadable()) return false;
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0) return false;
    ticksPerSecond = frequency.QuadPart;
    return true;
}

std::uint32_t tickCount() {
    if (auto replacement = seams::tickCountReplacement()) return replacement();
    return GetTickCount();
}

// A read of the thread's environment block; no cache is needed.
std::uint32_t currentThreadId() { return GetCurrentThreadId(); }

namespace {

// GetThreadTimes, for every event. QueryThreadCycleTime would give exact
// cycles, but Wine answers it with FALSE, so it is not used.
ThreadTimes readThreadTimes() {
    if (auto replacement = seams::threadTimesReplacement()) return replacement();
    FILETIME creation;
    FILETIME exit;
    FILETIME kernel;
    FILETIME user;
    ThreadTimes times;
    if (GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
        times.kernel = hundredNanoseconds(kernel);
        times.user = hundredNanoseconds(user);
    }
    return times;
}

// every:N's last read of the calling thread, and its interval in counter
// ticks (0 until the thread's first event under every:N).
thread_local ThreadTimesCache threadTimesCache{};
thread_local std::int64_t everyIntervalTicks = 0;

}  // namespace

const char* cpuTimesVariable() { return std::getenv("QUINDRAL_CPU_TIMES"); }

ThreadTimes currentThreadTimes(std::int64_t counter) {
    const CpuTimesSetting setting = cpuTimesSetting();
    switch (setting.method) {
        case CpuTimesSetting::Method::off: return ThreadTimes{};
        case CpuTimesSetting::Method::every: {
            if (everyIntervalTicks == 0) {
                std::int64_t perSecond = 0;
                if (!counterFrequency(perSecond)) return readThreadTimes();
                everyIntervalTicks = std::int64_t{setting.everyMicroseconds} * (perSecond / 1000000) +
                                     std::int64_t{setting.everyMicroseconds} * (perSecond % 1000000) / 1000000;
                if (everyIntervalTicks <= 0) everyIntervalTicks = 1;
            }
            return refreshThreadTimes(threadTimesCache, counter, everyIntervalTicks, &readThreadTimes);
        }
        case CpuTimesSetting::Method::exact:
        case CpuTimesSetting::Method::syscall: break;
    }
    return readThreadTimes();
}

const char* cpuTimesMethodOfThisThread() {
    switch (cpuTimesSetting().method) {
        case CpuTimesSetting::Method::off: return "none, zeros";
        case CpuTimesSetting::Method::every: return "a read at most every N us, the last values in between";
        case CpuTimesSetting::Method::exact:
        case CpuTimesSetting::Method::syscall: break;
    }
    return "GetThreadTimes for every event";
}

}  // namespace platform
}  // namespace Quindral
