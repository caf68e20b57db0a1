// Loads and frees a DLL, for tests of load and unload on Windows.
//
//   load_driver load DLL                 LoadLibrary and FreeLibrary, calling
//                                        nothing; prints the thread counts
//   load_driver plugin PLUGIN PAIRS C    load the plugin, record PAIRS scopes
//                                        (closing tracing if C is 1), then free
//                                        it while the flush thread runs
//   load_driver keep PLUGIN PAIRS C      load the plugin, record as above and
//                                        return from main without freeing it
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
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
