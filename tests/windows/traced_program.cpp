// A traced program linked to quindral.dll.
//
//   traced_program threads N PAIRS    a finalizer, N threads of PAIRS nested scopes each
//   traced_program exit-recording     returns from main while a thread records
//   traced_program throwing-storage   a storage of the program's own whose open
//                                     throws, through the library, back to main
//   traced_program throwing-write     a storage of the program's own whose write
//                                     throws on the flush thread; closes twice
//   traced_program attach N PAIRS [ROUNDS]
//                                     loads a DLL that records a scope in each
//                                     thread's DLL_THREAD_ATTACH, then as threads
//                                     (ROUNDS times, with each round's time)
//   traced_program exit-process N PAIRS
//                                     a finalizer; N threads record and stay, and
//                                     one of them, once all have, calls ExitProcess
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quindral/Quindral.h"

#include <windows.h>

namespace {

const char* const kNames[] = {"outer", "middle", "inner"};

void recordPairs(int pairs) {
    static bool first[3] = {true, true, true};
    for (int i = 0; i < pairs; ++i) {
        TraceManagerGuard outer(kNames[0], first[0]);
        TraceManagerGuard middle(kNames[1], first[1]);
        TraceManagerGuard inner(kNames[2], first[2]);
    }
}

class ThrowingStorage : public IFlushStorage {
public:
    void write(const char*, int) override {}
    void flush() override {}
    void open() override { throw std::runtime_error("storage refused"); }
    void close() override {}
};

class ThrowingWriteStorage : public IFlushStorage {
public:
    void write(const char*, int) override { throw std::runtime_error("storage full"); }
    void flush() override {}
    void open() override {}
    void close() override {}
};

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
        std::printf("recorded %d\n", threads * pairs * 6);
        return 0;
    }
    if (mode == "attach") {
        static TraceManagerFinalizer tracing(true);
        recordPairs(1);  // tracing is open, its flush thread made, before the DLL loads
        if (LoadLibraryA("win_attach_plugin.dll") == nullptr) return 3;
        const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
        const int pairs = argc > 3 ? std::atoi(argv[3]) : 1000;
        const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
        for (int round = 0; round < rounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            std::vector<std::thread> workers;
            for (int t = 0; t < threads; ++t) workers.emplace_back(recordPairs, pairs);
            for (auto& worker : workers) worker.join();
            if (rounds > 1) {
                std::fprintf(stderr, "round %d: %.2f s\n", round,
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        }
        std::printf("recorded %d\n", 6 + rounds * threads * (pairs * 6 + 2));
        return 0;
    }
    if (mode == "exit-process") {
        static TraceManagerFinalizer tracing(true);
        const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
        const int pairs = argc > 3 ? std::atoi(argv[3]) : 1000;
        static std::atomic<int> done{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([threads, pairs, t] {
                recordPairs(pairs);
                ++done;
                // Every thread keeps the tail of its events in its buffer.
                if (t != 0) {
                    for (;;) Sleep(1000);
                }
                while (done.load() < threads) std::this_thread::yield();
                // Time for the flush thread to write the full buffers handed
                // over and wait for work again (ample even on a loaded machine).
                Sleep(500);
                std::printf("recorded %d\n", threads * pairs * 6);
                std::fflush(stdout);
                ExitProcess(0);
            });
        }
        for (auto& worker : workers) worker.join();
        return 1;  // never reached
    }
    if (mode == "exit-recording") {
        static TraceManagerFinalizer tracing(true);
        static std::atomic<bool> started{false};
        std::thread([] {
            static bool first = true;
            for (;;) {
                TraceManagerGuard guard("still recording", first);
                started = true;
            }
        }).detach();
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        std::printf("returning\n");
        return 0;
    }
    if (mode == "throwing-storage") {
        static ThrowingStorage storage;
        try {
            TraceManager::getInstance().setFlushStorage(&storage);
        } catch (const std::runtime_error& error) {
            std::printf("caught %s\n", error.what());
        }
        TraceManager::getInstance().setFlushStorage(nullptr);
        return 0;
    }
    if (mode == "throwing-write") {
        static TraceManagerFinalizer tracing(true);
        static ThrowingWriteStorage storage;
        TraceManager::getInstance().setFlushStorage(&storage);
        std::thread(recordPairs, 4000).join();
        TraceManager::getInstance().close();
        recordPairs(4000);
        TraceManager::getInstance().close();
        std::printf("closed twice\n");
        return 0;  // and the finalizer closes once more
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
