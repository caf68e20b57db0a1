// Windows has no fork: a process never starts as a copy of another one. At
// its end, ExitProcess ends every other thread before it detaches the DLLs.
#include "Process.h"

#include <windows.h>

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail

namespace {

// ntdll's own answer to "is ExitProcess detaching the DLLs?"; looked up by
// name, since the import libraries do not declare it. Looked up when the
// library is loaded: the look-up takes the loader lock, and the question is
// asked by threads waiting for a lock, whose owner may hold the loader lock.
using ShutdownInProgress = BOOLEAN(WINAPI*)();
const ShutdownInProgress shutdownInProgress = reinterpret_cast<ShutdownInProgress>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));

}  // namespace

bool otherThreadsEnded() { return shutdownInProgress != nullptr && shutdownInProgress() != FALSE; }

bool threadHasEnded(std::uint32_t threadId) {
    // A thread's id is not given to another thread while a handle to it is open.
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, threadId);
    if (thread == nullptr) return true;  // no such thread (any thread of the process may be opened)
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}
}  // namespace platform
}  // namespace Quindral
