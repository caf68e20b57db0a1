// Loads and unloads a library with dlopen, for tests of load and unload.
//
//   load_driver load LIBRARY            dlopen and dlclose, calling nothing;
//                                       prints the thread count before and after
//   load_driver plugin PLUGIN PAIRS     dlopen the plugin, record PAIRS scopes and
//                                       close, wait until the flush thread is idle,
//                                       then dlclose
//   load_driver reload LIBRARY ROUNDS   ROUNDS times: dlopen the library, record
//                                       100 scopes of two names through its C
//                                       interface with the program's own static
//                                       first-use flags, close, dlclose
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "EndpointProbe.h"

// The process-wide trace manager is never destroyed and deliberately outlives
// dlclose; under a leak checker its memory would be reported once the library
// that pointed at it is gone.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(tasks);
    }
    return count;
}

// The thread count once it is `most` or fewer, or after 5 s. A joined thread
// stays in /proc/self/task for a moment after the join returns (the kernel
// wakes the joiner before it releases the task), longer on a loaded machine.
int threadCountOnceAtMost(int most) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int count = threadCount();
    while (count > most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = threadCount();
    }
    return count;
}

// As the C interface's macro does: one static flag per call site, which
// outlives every load of the library.
int reload(const char* path, int rounds) {
    using ScopeEnter = int (*)(const char*, bool*);
    using ScopeExit = int (*)(const char*);
    using Close = int (*)();
    for (int round = 0; round < rounds; ++round) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return 3;
        const auto enter = reinterpret_cast<ScopeEnter>(dlsym(library, "quindral_scope_enter"));
        const auto exit = reinterpret_cast<ScopeExit>(dlsym(library, "quindral_scope_exit"));
        const auto close = reinterpret_cast<Close>(dlsym(library, "quindral_close"));
        if (enter == nullptr || exit == nullptr || close == nullptr) return 4;
        for (int i = 0; i < 100; ++i) {
            static bool outerFirst = true;
            enter("reloaded outer", &outerFirst);
            static bool innerFirst = true;
            enter("reloaded inner", &innerFirst);
            exit("reloaded inner");
            exit("reloaded outer");
        }
        close();
        if (dlclose(library) != 0) return 5;
    }
    std::printf("reloaded %d\n", rounds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (mode == "reload") return reload(argv[2], argc > 3 ? std::atoi(argv[3]) : 3);
    const int before = threadCount();
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 3;
    }
    int during = threadCount();
    const bool endpointWhileLoaded = endpointPresent();
    if (mode == "plugin") {
        using Record = void (*)(int, bool);
        auto record = reinterpret_cast<Record>(dlsym(library, "tracingPluginRecord"));
        if (record == nullptr) return 4;
        record(argc > 3 ? std::atoi(argv[3]) : 100, true);
        during = threadCount();
        // The flush thread now waits for work; unloading must wake and end it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (dlclose(library) != 0) return 5;
    // Unloading ends the flush thread, if one ran.
    const int after = threadCountOnceAtMost(mode == "plugin" ? during - 1 : before);
    std::printf("threads %d %d %d\nendpoint %s\n", before, during, after,
                endpointWhileLoaded ? "present" : "absent");
    return 0;
}
