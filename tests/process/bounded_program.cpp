// Records flat out on several threads into a storage of its own that takes
// 2 ms a write, so that buffers queue up at the cap on queued buffers.
//
//   bounded_program SECONDS THREADS [TRACE]
// The storage reads the stream as it comes and counts its scope events, its
// thread-name events and the events that loss markers tell of; with TRACE it
// also keeps the stream there. Prints "scopes N" (scopes recorded), "events N"
// (scope events), "names N", "lost N" and "markers N", then "done"; then waits, at most a minute, for a file named
// "release" in the working directory before it exits, so that its peak
// memory can be read from outside.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quindral/Quindral.h"

namespace {

class SlowStorage final : public IFlushStorage {
public:
    explicit SlowStorage(const char* path) : file_(path == nullptr ? nullptr : std::fopen(path, "wbx")) {}
    ~SlowStorage() {
        if (file_ != nullptr) std::fclose(file_);
    }
    SlowStorage(const SlowStorage&) = delete;
    SlowStorage& operator=(const SlowStorage&) = delete;
    void write(const char* data, int size) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (file_ != nullptr) std::fwrite(data, 1, static_cast<std::size_t>(size), file_);
        pending_.append(data, static_cast<std::size_t>(size));
        parse();
    }
    void flush() override {
        if (file_ != nullptr) std::fflush(file_);
    }
    void open() override {}
    void close() override { flush(); }

    std::uint64_t events = 0;
    std::uint64_t threadNames = 0;
    std::uint64_t lost = 0;
    std::uint64_t markers = 0;

private:
    static std::uint32_t word(const char* at) {
        std::uint32_t value = 0;
        std::memcpy(&value, at, 4);
        return value;
    }
    // Takes the whole records at the front of what has come.
    void parse() {
        std::size_t at = 0;
        for (;;) {
            const std::size_t left = pending_.size() - at;
            if (left < 5) break;
            const char* record = pending_.data() + at;
            if (record[0] == 'n') {
                if (left < 9 || left < 9 + word(record + 5)) break;
                at += 9 + word(record + 5);
            } else if (record[0] == 'b') {
                const std::uint32_t size = word(record + 1);
                if (left < 5 + std::size_t{size}) break;
                for (std::uint32_t e = 0; e + 32 <= size; e += 32) {
                    const char* event = record + 5 + e;
                    const auto type = static_cast<std::int32_t>(word(event + 12));
                    if (type == 3) {
                        ++markers;
                        lost += word(event + 24) | std::uint64_t{word(event + 28)} << 32;
                    } else if (type == 2) {
                        ++threadNames;
                    } else {
                        ++events;
                    }
                }
                at += 5 + size;
            } else {
                std::fprintf(stderr, "bad record tag %d\n", record[0]);
                std::abort();
            }
        }
        pending_.erase(0, at);
    }

    std::FILE* file_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const double seconds = std::atof(argv[1]);
    const int threads = std::atoi(argv[2]);
    auto* storage = new SlowStorage(argc > 3 ? argv[3] : nullptr);
    TraceManager::getInstance().setFlushStorage(storage);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    std::atomic<std::uint64_t> scopes{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::uint64_t mine = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                for (int i = 0; i < 1024; ++i) {
                    QUINDRAL_TRACE_SCOPE("bounded.work");
                }
                mine += 1024;
            }
            scopes += mine;
        });
    }
    for (auto& worker : workers) worker.join();
    TraceManager::getInstance().close();
    std::printf("scopes %llu\nevents %llu\nnames %llu\nlost %llu\nmarkers %llu\ndone\n",
                static_cast<unsigned long long>(scopes.load()), static_cast<unsigned long long>(storage->events),
                static_cast<unsigned long long>(storage->threadNames), static_cast<unsigned long long>(storage->lost),
                static_cast<unsigned long long>(storage->markers));
    std::fflush(stdout);
    for (int i = 0; i < 6000 && access("release", F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is recorded from here on (nothing) is written nowhere.
    TraceManager::getInstance().setFlushStorage(nullptr);
    delete storage;
    return 0;
}
