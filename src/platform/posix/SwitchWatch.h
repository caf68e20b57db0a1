// A thread's switch watch: a perf event of the calling thread that writes a
// record at each of its context switches into a page mapped read-only, so
// that one load says whether the thread has left its core since it last
// looked. While it has not, its CPU time has grown exactly as wall time.
//
// The event is a software dummy (it counts nothing), user space only
// (exclude_kernel, allowed at perf_event_paranoid 2), of this thread only, on
// any CPU. Its descriptor is closed once mapped: the mapping keeps the event
// alive. A mapping is two pages (the control page and the smallest ring) and
// counts against the user's perf_event_mlock_kb budget; a thread's exit gives
// them back. Fork does not copy the mapping, so the child has none.
#ifndef QUINDRAL_PLATFORM_POSIX_SWITCHWATCH_H
#define QUINDRAL_PLATFORM_POSIX_SWITCHWATCH_H

#include <cstdint>

namespace Quindral {
namespace posix {

// Why a thread has no watch (kNone when it has one).
enum class SwitchWatchRefusal : std::uint8_t {
    kNone,
    kRefused,      // perf_event_open failed: paranoid >= 3, seccomp, no descriptors
    kNoBudget,     // mmap failed: past the locked-memory budget
    kThreadLimit,  // more threads watched at once than kMostWatchedThreads
};

// Threads with a watch at once, at most; the others read the CPU clock.
constexpr int kMostWatchedThreads = 1024;

// The calling thread's control page, or null (with the reason). On success the
// thread's exit unmaps it, after calling `beforeUnmap` on the thread, which
// must make the thread stop reading the page.
const void* openSwitchWatch(SwitchWatchRefusal& refusal, void (*beforeUnmap)());

// The number of bytes the kernel has written into the watch's ring: it
// changes at every context switch of the thread.
inline std::uint64_t switchWatchHead(const void* page) {
    // data_head, at offset 1024 of the control page (struct perf_event_mmap_page).
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(static_cast<const char*>(page) + 1024),
                           __ATOMIC_ACQUIRE);
}

// Threads with a watch now (for tests and the benchmark's report).
int watchedThreads();

// The forked child's one thread calls it: fork did not copy its mapping.
void forgetSwitchWatchInChild();

}  // namespace posix
}  // namespace Quindral

#endif
