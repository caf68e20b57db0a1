// Loads and frees a DLL, for tests of load and unload on Windows.
//
//   load_driver load DLL                 LoadLibrary and FreeLibrary, calling
//                                        nothing; prints the thread counts
//   load_driver plugin PLUGIN PAIRS C    load the plugin, record PAIRS scopes
//                                        (closing tracing if C is 1), then free
//                                        it while the flush thread runs
//   load_driver keep PLUGIN PAIRS C      load the plugin, record as above and
//                                        return from main without freeing it
//   load_driver reload LIBRARY ROUNDS PAIRS
//                                        ROUNDS times: load the library, record
//                                        PAIRS scopes of two names through its C
//                                        interface with the program's own static
//                                        first-use flags, close, free it
//
// Prints "freed" once FreeLibrary has returned.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>
#include <tlhelp32.h>

namespace {

int threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}


using ScopeEnter = int (*)(const char*, bool*);
using ScopeExit = int (*)(const char*);
using Close = int (*)();

template <typename Function>
Function entryOf(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

// As the C interface's macro does: one static flag per call site, which
// outlives every load of the library.
void recordScopes(ScopeEnter enter, ScopeExit exit, int pairs) {
    for (int i = 0; i < pairs; ++i) {
        static bool outerFirst = true;
        enter("reloaded outer", &outerFirst);
        static bool innerFirst = true;
        enter("reloaded inner", &innerFirst);
        exit("reloaded inner");
        exit("reloaded outer");
    }
}

int reload(const char* path, int rounds, int pairs) {
    for (int round = 0; round < rounds; ++round) {
        HMODULE library = LoadLibraryA(path);
        if (library == nullptr) return 3;
        const auto enter = entryOf<ScopeEnter>(library, "quindral_scope_enter");
        const auto exit = entryOf<ScopeExit>(library, "quindral_scope_exit");
        const auto close = entryOf<Close>(library, "quindral_close");
        if (enter == nullptr || exit == nullptr || close == nullptr) return 4;
        recordScopes(enter, exit, pairs);
        close();
        if (!FreeLibrary(library)) return 5;
        // Each load's trace file is named by the tick count: the next one gets
        // a name of its own.
        Sleep(20);
    }
    std::printf("reloaded %d\n", rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (mode == "reload") return reload(argv[2], argc > 3 ? std::atoi(argv[3]) : 3, argc > 4 ? std::atoi(argv[4]) : 100);
    const int before = threadCount();
    HMODULE library = LoadLibraryA(argv[2]);
    if (library == nullptr) {
        std::printf("load failed\n");
        return 3;
    }
    int during = threadCount();
    if (mode == "plugin" || mode == "keep") {
        using Record = void (*)(int, bool);
        auto record = reinterpret_cast<Record>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "tracingPluginRecord")));
        if (record == nullptr) return 4;
        record(argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 && std::string(argv[4]) == "1");
        during = threadCount();
        if (mode == "keep") {
            std::printf("recorded\n");
            std::fflush(stdout);
            return 0;  // the unload runs at the end of the process
        }
        // The flush thread now waits for work (or still writes); freeing the
        // library must end it and return.
        Sleep(20);
    }
    if (!FreeLibrary(library)) return 5;
    std::printf("freed\nthreads %d %d %d\n", before, during, threadCount());
    return 0;
}
