// A DLL that records a scope in its DLL_THREAD_ATTACH, on every thread made
// while it is loaded, before the thread's own function begins.
#include <windows.h>

#include "quindral/Quindral.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_ATTACH) {
        static bool first = true;
        TraceManagerGuard guard("thread attach", first);
    }
    return TRUE;
}
