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
//   traced_program fork-manager ROUNDS
//                                     4 threads record on a static manager of the
//                                     program's; each of ROUNDS children calls exit
//   traced_program fork-slow-storage construct|instance|set-storage ROUNDS
//                                     the flush thread writes to a storage whose
//                                     write takes 20 ms; each child makes a manager
//                                     (or the process-wide one, or switches
//                                     storages through the C interface while a
//                                     parent thread did) and calls exit
//   traced_program close-unopened     20,000 closes of a manager that never opened,
//                                     then 20,000 quindral_close(); prints how
//                                     much each grew the resident memory
//   traced_program calls-back cpp|c open-records|write-closes|write-switches
//                                     a storage of its own (C++, or the C
//                                     callbacks) into callback.trace, whose open
//                                     records a scope, or whose write closes or
//                                     installs another storage (other.trace);
//                                     installed before tracing opens, replaced
//                                     at the end; prints the calls it counted
// The fork modes print "children hung H of ROUNDS" (a child still running after
// 20 s, against a few milliseconds of work, is killed and counted).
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

#include "quindral/CInterface.h"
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

// Forks `rounds` children in turn while the parent's threads go on; each child
// runs `inChild`, then exit(), which runs the static destructors. Prints how
// many of them were still running after 20 s.
template <typename InChild>
void forkChildren(int rounds, InChild inChild) {
    int hung = 0;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t child = fork();
        if (child == 0) {
            inChild();
            std::exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::printf("children hung %d of %d\n", hung, rounds);
}

// The process's resident memory, in KiB (VmRSS of /proc/self/status).
long residentKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// A sink into a new file of the working directory, made at its first open,
// that counts its opens and closes and calls back into the library from open
// or write as `reentry` says, through the C++ or the C interface.
struct CallingBackFile {
    const char* path;
    std::string reentry;
    bool viaC = false;
    CallingBackFile* other = nullptr;
    FILE* file = nullptr;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    // Calls back that the C interface refused with QUINDRAL_ERROR_IN_CALLBACK.
    std::atomic<int> refused{0};
    // Any other status a call back returned.
    std::atomic<int> failed{0};

    void open();
    void close() {
        ++closes;
        if (file != nullptr) std::fflush(file);
    }
    void write(const void* data, std::size_t size) {
        if (file != nullptr) std::fwrite(data, 1, size, file);
        if (reentry == "write-closes") {
            if (viaC) {
                note(quindral_close());
            } else {
                TraceManager::getInstance().close();
            }
        } else if (reentry == "write-switches") {
            install(*other);
        }
    }
    void install(CallingBackFile& storage);
    void note(int status) {
        if (status == QUINDRAL_ERROR_IN_CALLBACK) {
            ++refused;
        } else if (status != QUINDRAL_OK) {
            ++failed;
        }
    }
};

class CallingBackStorage : public IFlushStorage {
public:
    explicit CallingBackStorage(CallingBackFile& file) : file_(file) {}
    void write(const char* data, int size) override { file_.write(data, static_cast<std::size_t>(size)); }
    void flush() override {}
    void open() override { file_.open(); }
    void close() override { file_.close(); }

private:
    CallingBackFile& file_;
};

void CallingBackFile::open() {
    ++opens;
    if (file == nullptr) file = std::fopen(path, "wbx");
    if (reentry == "open-records") {
        if (viaC) {
            QUINDRAL_SCOPE_ENTER("in open");
            QUINDRAL_SCOPE_EXIT("in open");
        } else {
            static bool first = true;
            TraceManagerGuard guard("in open", first);
        }
    }
}

void CallingBackFile::install(CallingBackFile& storage) {
    if (!viaC) {
        // Never freed: the library may use it until the process ends.
        TraceManager::getInstance().setFlushStorage(new CallingBackStorage(storage));
        return;
    }
    quindral_storage callbacks{};
    callbacks.context = &storage;
    callbacks.write = [](void* context, const void* data, std::size_t size) {
        static_cast<CallingBackFile*>(context)->write(data, size);
    };
    callbacks.open = [](void* context) { static_cast<CallingBackFile*>(context)->open(); };
    callbacks.close = [](void* context) { static_cast<CallingBackFile*>(context)->close(); };
    note(quindral_set_storage(&callbacks));
}

class SlowWriteStorage : public IFlushStorage {
public:
    void write(const char*, int) override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
    void flush() override {}
    void open() override {}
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
        std::vector<pid_t> workerIds(static_cast<std::size_t>(threads), 0);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([pairs, &id = workerIds[static_cast<std::size_t>(t)]] {
                id = gettid();
                recordPairs(pairs);
            });
        }
        for (auto& worker : workers) worker.join();
        std::printf("recorded %d\nendpoint %s\n", threads * pairs * 6,
                    endpointPresent() ? "present" : "absent");
        // A joined thread stays in /proc/self/task for a moment after the join
        // returns (the kernel wakes the joiner before it releases the task),
        // longer on a loaded machine: the count waits until the workers are gone.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (const pid_t id : workerIds) {
            const std::string path = "/proc/self/task/" + std::to_string(id);
            while (access(path.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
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
            // Other threads held their lanes' and the manager's locks a moment
            // ago; none of them exists here. Recording and closing must neither block nor write.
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
    if (mode == "fork-manager") {
        // On the library's flusher; destroyed at exit, in the children too.
        static TraceManager manager;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                static bool first[2] = {true, true};
                while (!stop.load(std::memory_order_relaxed)) {
                    manager.registerTrace(kNames[0], TraceEnter, first[0]);
                    manager.registerTrace(kNames[0], TraceExit, first[1]);
                }
            });
        }
        forkChildren(rounds, [] {});
        stop = true;
        for (auto& worker : workers) worker.join();
        manager.close();
        return 0;
    }
    if (mode == "fork-slow-storage" && argc > 2) {
        static SlowWriteStorage storage;
        // Not the process-wide manager: a child may be the first to make that.
        static TraceManager writer;
        writer.setFlushStorage(&storage);
        writer.open();
        const std::string child = argv[2];
        const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
        std::atomic<bool> stop{false};
        // Each close hands an empty buffer over: the flush thread is nearly
        // always inside a write, holding the storage.
        std::thread closer([&] {
            while (!stop.load()) writer.close();
        });
        quindral_storage slow{};
        slow.write = [](void*, const void*, std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        // With "set-storage", a thread that switches storages through the C
        // interface, and so waits for the writing thread while it holds the
        // interface's own lock.
        std::thread switcher([&] {
            while (child == "set-storage" && !stop.load()) (void)quindral_set_storage(&slow);
        });
        forkChildren(rounds, [&child, &slow] {
            if (child == "instance") {
                TraceManager::getInstance();
            } else if (child == "set-storage") {
                (void)quindral_set_storage(&slow);
            } else {
                TraceManager made;
            }
        });
        stop = true;
        closer.join();
        switcher.join();
        return 0;
    }
    if (mode == "calls-back" && argc > 3) {
        static CallingBackFile other{"other.trace", ""};
        static CallingBackFile storage{"callback.trace", argv[3]};
        storage.viaC = other.viaC = std::string(argv[2]) == "c";
        storage.other = &other;
        storage.install(storage);  // before tracing opens
        if (storage.viaC) {
            storage.note(quindral_open());
        } else {
            TraceManager::getInstance().open();
        }
        std::thread(recordPairs, 2000).join();
        recordPairs(2000);
        if (storage.viaC) {
            storage.note(quindral_close());
            quindral_storage nothing{};
            storage.note(quindral_set_storage(&nothing));
        } else {
            TraceManager::getInstance().close();
            TraceManager::getInstance().setFlushStorage(nullptr);
        }
        for (CallingBackFile* file : {&storage, &other}) {
            if (file->file != nullptr) std::fclose(file->file);
        }
        std::printf("opens %d closes %d refused %d failed %d other opens %d\n", storage.opens.load(),
                    storage.closes.load(), storage.refused.load(), storage.failed.load(), other.opens.load());
        return 0;
    }
    if (mode == "close-unopened") {
        constexpr int kCloses = 20000;
        TraceManager manager;
        const long before = residentKiB();
        for (int i = 0; i < kCloses; ++i) manager.close();
        const long afterManager = residentKiB();
        for (int i = 0; i < kCloses; ++i) {
            if (quindral_close() != QUINDRAL_OK) return 1;
        }
        const long afterC = residentKiB();
        std::printf("manager grew %ld KiB\nquindral_close grew %ld KiB\n", afterManager - before,
                    afterC - afterManager);
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
