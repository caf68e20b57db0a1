// Many threads recording nested scopes from a pool of call sites, as hard as
// they can, through the shared library.
//
//   stress_program THREADS PAIRS
// prints "thread INDEX TID" for each thread, then "events N" and "seconds S".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "StressPattern.h"
#include "quindral/Quindral.h"

static TraceManagerFinalizer tracing(true);

namespace {

std::string siteNames[stress::kSites];
bool firstUse[stress::kSites];

// Enters the scopes of one iteration recursively, so they nest.
void enter(const std::vector<int>& sites, std::size_t from) {
    if (from == sites.size()) return;
    TraceManagerGuard guard(siteNames[sites[from]].c_str(), firstUse[sites[from]]);
    enter(sites, from + 1);
}

void work(int thread, long pairs) {
    std::vector<int> nest;
    stress::forEachScope(thread, pairs, [&](int depth, int site) {
        if (depth == 0 && !nest.empty()) {
            enter(nest, 0);
            nest.clear();
        }
        nest.push_back(site);
    });
    enter(nest, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int threads = std::atoi(argv[1]);
    const long pairs = std::atol(argv[2]);
    for (int site = 0; site < stress::kSites; ++site) {
        siteNames[site] = stress::siteName(site);
        firstUse[site] = true;
    }
    std::vector<unsigned> ids(threads);
    std::atomic<int> ready{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            ids[t] = static_cast<unsigned>(gettid());
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            work(t, pairs);
        });
    }
    for (auto& worker : workers) worker.join();
    TraceManager::getInstance().close();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int t = 0; t < threads; ++t) std::printf("thread %d %u\n", t, ids[t]);
    std::printf("events %ld\nseconds %.3f\n", 2L * threads * pairs, seconds);
    return 0;
}
