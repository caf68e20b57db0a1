/* A program of Microsoft's ABI (built by clang for the MSVC target and linked
 * by lld-link) that traces two nested scopes through the C interface, linked
 * against quindral.lib alone. It uses no C runtime: its own entry point, and
 * ExitProcess for the status. */
#include <quindral/CInterface.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void __cdecl start(void) {
    static bool outer_first = true, inner_first = true;
    int failures = 0;
    failures += quindral_open() != QUINDRAL_OK;
    failures += quindral_scope_enter("msvc outer", &outer_first) != QUINDRAL_OK;
    failures += quindral_scope_enter("msvc inner", &inner_first) != QUINDRAL_OK;
    failures += quindral_scope_exit("msvc inner") != QUINDRAL_OK;
    failures += quindral_scope_exit("msvc outer") != QUINDRAL_OK;
    failures += quindral_close() != QUINDRAL_OK;
    ExitProcess((unsigned)failures);
}
