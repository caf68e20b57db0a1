// Clock, thread-id and CPU-time reads on Windows.
#include "Clock.h"

#include "TestSeams.h"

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

ThreadTimes currentThreadTimes(std::int64_t) {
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

}  // namespace platform
}  // namespace Quindral
