// What the library needs to know about the process it runs in.
#ifndef QUINDRAL_PLATFORM_PROCESS_H
#define QUINDRAL_PLATFORM_PROCESS_H

#include <atomic>
#include <cstdint>

namespace Quindral {
namespace platform {

namespace detail {
extern std::atomic<bool> forkedChild;
}

// True in a child made by fork() without exec. The library's flush thread, its
// storages' connections and buffered bytes, and any lock another thread held at
// the fork all belong to the parent, so a child records nothing, waits for
// nothing and releases nothing of the parent's. One relaxed load.
inline bool inForkedChild() { return detail::forkedChild.load(std::memory_order_relaxed); }

// True once the process has begun to end in a way that stops its other threads
// wherever they were (on Windows, ExitProcess detaching the DLLs). A lock found
// held then belongs to a thread that will never release it. Always false on
// Linux, whose threads run on through exit handlers and static destructors.
bool otherThreadsEnded();

// True when the thread `threadId` of this process has ended. On Windows a
// thread may be ended wherever it is (TerminateThread), holding what it held;
// an id that the system has given to a new thread since passes for alive.
// Always false on Linux, where a thread ends only by its own exit.
bool threadHasEnded(std::uint32_t threadId);

}  // namespace platform
}  // namespace Quindral

#endif
