// A traced program for tests that run it in a process of its own.
//
//   traced_program threads N PAIRS    a finalizer, N threads of PAIRS nested scopes each
//   traced_program noclose PAIRS      records without a finalizer and exits without close
//   traced_program idle               links the library, never calls it
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quindral/Quindral.h"

namespace {

// Whether the live endpoint's name is held by any process right now.
bool endpointPresent() {
    FILE* sockets = std::fopen("/proc/net/unix", "r");
    if (sockets == nullptr) return false;
    char line[512];
    bool present = false;
    while (std::fgets(line, sizeof line, sockets) != nullptr) {
        if (std::strstr(line, "@vmq.trace.pipe.1") != nullptr) present = true;
    }
    std::fclose(sockets);
    return present;
}

const char* const kNames[] = {"outer", "middle", "inner"};

void recordPairs(int pairs) {
    static bool first[3] = {true, true, true};
    for (int i = 0; i < pairs; ++i) {
        TraceManagerGuard outer(kNames[0], first[0]);
        TraceManagerGuard middle(kNames[1], first[1]);
        TraceManagerGuard inner(kNames[2], first[2]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "threads";
    if (mode == "threads") {
        static TraceManagerFinalizer tracing(true);
        const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
        const int pairs = argc > 3 ? std::atoi(argv[3]) : 1000;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(recordPairs, pairs);
        for (auto& worker : workers) worker.join();
        std::printf("recorded %d\nendpoint %s\n", threads * pairs * 6,
                    endpointPresent() ? "present" : "absent");
        return 0;
    }
    if (mode == "noclose") {
        recordPairs(argc > 2 ? std::atoi(argv[2]) : 10);
        return 0;
    }
    if (mode == "idle") return 0;
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
