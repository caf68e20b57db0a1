// Windows has no fork: a process never starts as a copy of another one. At
// its end, ExitProcess ends every other thread before it detaches the DLLs.
#include "Process.h"

#include <windows.h>

#include <cstdlib>

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail

bool otherThreadsEnded() {
    // ntdll's own answer to "is ExitProcess detaching the DLLs?"; looked up by
    // name, since the import libraries do not declare it.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto query = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query != nullptr && query() != FALSE;
}
// Windows has no set-user-id programs.
const char* environmentValue(const char* name) { return std::getenv(name); }

}  // namespace platform
}  // namespace Quindral
