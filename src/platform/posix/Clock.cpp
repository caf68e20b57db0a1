// Clock, thread-id and CPU-time reads on Linux.
#include "Clock.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Futex.h"
#include "TestSeams.h"

namespace Quindral {
namespace platform {
namespace {

// The calling thread's kernel id, 0 until first read. Initial-exec TLS keeps
// the read a single load, also in the shared object.
__attribute__((tls_model("initial-exec"))) thread_local std::uint32_t cachedThreadId = 0;

// Only the forking thread lives on in the child, and it runs this handler: its
// cached id belongs to the parent and must be read again.
void forgetThreadIdInChild() { cachedThreadId = 0; }

struct ForkHandlerInstaller {
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild); }
};
const ForkHandlerInstaller forkHandlerInstaller;

}  // namespace

std::int64_t counterNow() {
    if (auto replacement = seams::counterNow.load(std::memory_order_relaxed)) return replacement();
    return posix::monotonicNanoseconds();
}

bool counterFrequency(std::int64_t& ticksPerSecond) {
    if (seams::frequencyUnreadable.load(std::memory_order_relaxed)) return false;
    ticksPerSecond = 1000000000;
    return true;
}

std::uint32_t tickCount() {
    if (auto replacement = seams::tickCount.load(std::memory_order_relaxed)) return replacement();
    // The coarse clock is a few nanoseconds to read and ticks every few
    // milliseconds, ample for a 1000 ms hand-over age.
    return static_cast<std::uint32_t>(posix::monotonicNanoseconds(CLOCK_MONOTONIC_COARSE) /
                                      1000000);
}

std::uint32_t currentThreadId() {
    std::uint32_t id = cachedThreadId;
    if (id == 0) {
        id = static_cast<std::uint32_t>(syscall(SYS_gettid));
        cachedThreadId = id;
    }
    return id;
}

ThreadTimes currentThreadTimes() {
    if (auto replacement = seams::threadTimes.load(std::memory_order_relaxed)) return replacement();
    rusage usage;
    ThreadTimes times;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        // Microseconds to 100 ns units.
        times.kernel = (static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000000 +
                        static_cast<std::uint64_t>(usage.ru_stime.tv_usec)) * 10;
        times.user = (static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000000 +
                      static_cast<std::uint64_t>(usage.ru_utime.tv_usec)) * 10;
    }
    return times;
}

}  // namespace platform
}  // namespace Quindral
