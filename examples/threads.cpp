// A small traced program: a finalizer brackets the whole run, worker threads
// mark nested scopes, and one scope is left by an exception.
//
// With the library's default build the program waits at start until a viewer
// connects (for example `quindral record`), then streams its trace live.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quindral/Quindral.h"

// Opens tracing during static initialisation and closes it at exit, so that
// every event reaches the trace before the process ends.
static TraceManagerFinalizer tracing(true);

namespace {

// Keeps the arithmetic below from being optimised away.
volatile double sink = 0;

double integrate(int steps) {
    QUINDRAL_TRACE_SCOPE("integrate");
    double sum = 0;
    for (int i = 0; i < steps; ++i) sum += std::sin(i * 0.001) * 0.001;
    return sum;
}

void parse(int item) {
    QUINDRAL_TRACE_SCOPE("parse");
    if (item % 7 == 3) throw std::runtime_error("malformed item");
}

void handle(int item) {
    QUINDRAL_TRACE_SCOPE("handle item");
    try {
        parse(item);
    } catch (const std::runtime_error&) {
        // The exception left "parse"; its exit event was recorded all the same.
        QUINDRAL_TRACE_SCOPE("recover");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sink = sink + integrate(20000 + 1000 * (item % 5));
}

void worker(int id, int items) {
    QUINDRAL_TRACE_SCOPE("worker");
    for (int item = 0; item < items; ++item) {
        handle(id * items + item);
        if (item % 10 == 9) {
            QUINDRAL_TRACE_SCOPE("sleep");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const int items = argc > 2 ? std::atoi(argv[2]) : 200;
    QUINDRAL_TRACE_SCOPE("main");
    std::vector<std::thread> pool;
    for (int id = 0; id < threads; ++id) pool.emplace_back(worker, id, items);
    for (auto& thread : pool) thread.join();
    std::printf("traced %d threads x %d items\n", threads, items);
    return 0;
}
