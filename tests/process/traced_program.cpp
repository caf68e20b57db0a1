// A traced program for tests that run it in a process of its own.
//
//   traced_program threads N PAIRS    a finalizer, N threads of PAIRS nested scopes each
//   traced_program noclose PAIRS      records without a finalizer and exits without close
//   traced_program idle               links the library, never calls it
//   traced_program fork N PAIRS       forks while N threads record; the child
//                                     records and exits; prints the child's status
//   traced_program fork-daemon PAIRS  forks a child that outlives it by seconds
//                                     (its pid in daemon.pid), then 4 threads
//                                     record PAIRS nested scopes each
//   traced_program exit-recording     returns from main while a thread records
//   traced_program close-many N       N threads record and close at the same time
//   traced_program throwing-write     its own storage throws from write; records,
//                                     closes twice and exits with its finalizer
//   traced_program steps COUNT MS     COUNT steps of MS ms each, each a scope with
//                                     a nested scope; prints "steps done"
//   traced_program closefrom PAIRS    records and closes, then closes every
//                                     descriptor from 3 up (closefrom), opens
//                                     own.txt, writes 9 bytes of its own, records
//                                     and closes again; prints own.txt's size
//   traced_program named PAIRS        threads named three ways: QUINDRAL_THREAD_NAME
//                                     ("worker"), the system ("sysname"), and
//                                     one renamed after recording ("first" then
//                                     "renamed"); prints each one's thread id
//   traced_program crash HOW STEPS AT MS   STEPS steps of MS ms each, each a scope
//                                     "step" with a nested scope; in step AT it
//                                     crashes: HOW is segv (a write to a page
//                                     that may not be written), abort,
//                                     own-handler (a SIGSEGV handler of its own,
//                                     installed before tracing, that exits 42) or
//                                     altstack (a segv on a small alternate stack)
// Options before the mode, applied before tracing starts:
//   --cwd DIR       work in DIR
//   --fsize BYTES   limit the size of files the process writes; SIGXFSZ keeps
//                   its default action, which ends the process with a core dump
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "EndpointProbe.h"
#include <vector>

#include "quindral/Quindral.h"

// A forked child does not have the threads that own some of its heap (their
// std::thread states, for one), so a leak checker would report them at its exit.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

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

class ThrowingWriteStorage : public IFlushStorage {
public:
    void write(const char*, int) override { throw std::runtime_error("storage full"); }
    void flush() override {}
    void open() override {}
    void close() override {}
};

}  // namespace

int main(int argc, char** argv) {
    while (argc > 2 && argv[1][0] == '-') {
        const std::string option = argv[1];
        if (option == "--cwd") {
            if (chdir(argv[2]) != 0) return 3;
        } else if (option == "--fsize") {
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = std::strtoul(argv[2], nullptr, 10);
            setrlimit(RLIMIT_FSIZE, &limit);
        } else {
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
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
        // The library's flush thread counts, if it runs.
        int tasks = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
        std::printf("threads %d\n", tasks);
        return 0;
    }
    if (mode == "named") {
        static TraceManagerFinalizer tracing(true);
        const int pairs = argc > 2 ? std::atoi(argv[2]) : 100;
        const auto run = [pairs](const char* label, auto&& before, auto&& after) {
            before();
            recordPairs(pairs);
            after();
            recordPairs(pairs);
            std::printf("%s %ld\n", label, static_cast<long>(gettid()));
        };
        const auto nothing = [] {};
        std::thread(run, "worker", [] { QUINDRAL_THREAD_NAME("worker"); }, nothing).join();
        std::thread(run, "sysname", [] { pthread_setname_np(pthread_self(), "sysname"); }, nothing).join();
        std::thread(run, "renamed", [] { QUINDRAL_THREAD_NAME("first"); }, [] {
            // A name of the program's making, gone after the call.
            std::string name = "renamed";
            QUINDRAL_THREAD_NAME(name.c_str());
            name.assign("xxxxxxx");
        }).join();
        std::fflush(stdout);
        return 0;
    }
    if (mode == "crash") {
        const std::string how = argc > 2 ? argv[2] : "segv";
        const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
        const int at = argc > 4 ? std::atoi(argv[4]) : 400;
        const int ms = argc > 5 ? std::atoi(argv[5]) : 2;
        if (how == "own-handler") {
            struct sigaction own {};
            own.sa_handler = [](int) { _exit(42); };
            sigaction(SIGSEGV, &own, nullptr);
        }
        static std::vector<char> alternate(32 * 1024);
        if (how == "altstack") {
            stack_t stack{};
            stack.ss_sp = alternate.data();
            stack.ss_size = alternate.size();
            sigaltstack(&stack, nullptr);
        }
        TraceManager::getInstance().open();
        static bool first = true;
        for (int step = 0; step < count; ++step) {
            TraceManagerGuard guard("step", first);
            recordPairs(1);
            if (step == at) {
                std::fflush(stdout);
                if (how == "abort") std::abort();
                // A real fault, which no sanitizer's check stops first: a
                // write to a page that may not be written.
                void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                *static_cast<volatile int*>(page) = step;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        return 0;
    }
    if (mode == "steps") {
        static TraceManagerFinalizer tracing(true);
        const int count = argc > 2 ? std::atoi(argv[2]) : 100;
        const int ms = argc > 3 ? std::atoi(argv[3]) : 10;
        static bool first = true;
        for (int step = 0; step < count; ++step) {
            TraceManagerGuard guard("step", first);
            recordPairs(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        std::printf("steps done\n");
        return 0;
    }
    if (mode == "closefrom") {
        static TraceManagerFinalizer tracing(true);
        const int pairs = argc > 2 ? std::atoi(argv[2]) : 1000;
        recordPairs(pairs);
        TraceManager::getInstance().close();
        // A daemon's start: every descriptor it did not open itself goes.
        closefrom(3);
        const int own = open("own.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (own < 0 || write(own, "own data\n", 9) != 9) return 4;
        recordPairs(pairs);
        TraceManager::getInstance().close();
        recordPairs(pairs);
        TraceManager::getInstance().close();
        struct stat status {};
        fstat(own, &status);
        std::printf("own %lld\n", static_cast<long long>(status.st_size));
        ::close(own);
        return 0;
    }
    if (mode == "noclose") {
        recordPairs(argc > 2 ? std::atoi(argv[2]) : 10);
        return 0;
    }
    if (mode == "idle") return 0;
    if (mode == "fork") {
        static TraceManagerFinalizer tracing(true);
        const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
        const int pairs = argc > 3 ? std::atoi(argv[3]) : 20000;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) workers.emplace_back(recordPairs, pairs);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t child = fork();
        if (child == 0) {
            // Other threads held the register lock a moment ago; none of them
            // exists here. Recording and closing must neither block nor write.
            recordPairs(100);
            TraceManager::getInstance().close();
            std::exit(0);  // runs the finalizer's close and the library's unload
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                std::printf("child hung\n");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& worker : workers) worker.join();
        std::printf("child %s %d\nrecorded %d\n", WIFEXITED(status) ? "exited" : "killed",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), threads * pairs * 6);
        return 0;
    }
    if (mode == "fork-daemon") {
        static TraceManagerFinalizer tracing(true);
        const int pairs = argc > 2 ? std::atoi(argv[2]) : 20000;
        recordPairs(1000);
        const pid_t child = fork();
        if (child == 0) {
            // A daemon child: records nothing, then lives on after its parent.
            recordPairs(100);
            for (int second = 0; second < 30; ++second) sleep(1);
            _exit(0);
        }
        if (FILE* pid = std::fopen("daemon.pid.new", "w")) {
            std::fprintf(pid, "%d\n", static_cast<int>(child));
            std::fclose(pid);
            std::rename("daemon.pid.new", "daemon.pid");
        }
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) workers.emplace_back(recordPairs, pairs);
        for (auto& worker : workers) worker.join();
        return 0;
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
        return 0;
    }
    if (mode == "close-many") {
        static TraceManagerFinalizer tracing(true);
        const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([] {
                for (int round = 0; round < 50; ++round) {
                    recordPairs(20);
                    TraceManager::getInstance().close();
                }
            });
        }
        for (auto& worker : workers) worker.join();
        std::printf("recorded %d\n", threads * 50 * 20 * 6);
        return 0;
    }
    if (mode == "throwing-write") {
        static TraceManagerFinalizer tracing(true);
        static ThrowingWriteStorage storage;
        TraceManager::getInstance().setFlushStorage(&storage);
        std::thread(recordPairs, 20000).join();
        TraceManager::getInstance().close();
        recordPairs(20000);
        TraceManager::getInstance().close();
        std::printf("closed twice\n");
        return 0;  // and the finalizer closes once more
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
