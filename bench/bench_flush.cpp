// Flush throughput: full buffers handed to the library's flusher and written by
// its flush thread to a trace file, and to the live endpoint with a reader that
// drains it. One iteration is one full buffer of 10240 events.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FileStorage.h"
#include "NPStorage.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"

namespace {

// Buffers in flight: the producer refills one while the flush thread writes
// the others, so the flush thread never waits for work.
constexpr int kBuffersInFlight = 4;

// Takes written buffers back and hands them to the producing thread.
class Recycler final : public IBufferOwner {
public:
    void returnBuffer(TraceDataBuffer* buffer) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            returned_.push_back(buffer);
        }
        ready_.notify_one();
    }
    TraceDataBuffer* take() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !returned_.empty(); });
        TraceDataBuffer* buffer = returned_.back();
        returned_.pop_back();
        return buffer;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<TraceDataBuffer*> returned_;
};

void fill(TraceDataBuffer& buffer) {
    TraceEvent event;
    event.threadId = 4242;
    event.name = 0x01010101;
    event.kernelTime = {10, 0};
    event.userTime = {20, 0};
    for (std::uint32_t i = 0; i < kTraceBufferCapacity; ++i) {
        event.time = static_cast<std::int32_t>(i);
        event.type = static_cast<std::int32_t>(i & 1);
        buffer.addEvent(event);
    }
}

// Hands full buffers to `flusher` (started, on `storage`) for the whole run.
void handOverFullBuffers(benchmark::State& state, TraceBufferFlusher& flusher) {
    Recycler recycler;
    std::vector<std::unique_ptr<TraceDataBuffer>> buffers;
    for (int i = 0; i < kBuffersInFlight; ++i) {
        buffers.push_back(std::make_unique<TraceDataBuffer>());
        recycler.returnBuffer(buffers.back().get());
    }
    for (auto _ : state) {
        TraceDataBuffer* buffer = recycler.take();
        fill(*buffer);
        flusher.flush(&recycler, buffer);
    }
    flusher.waitUntilIdle();
    state.SetItemsProcessed(state.iterations() * kTraceBufferCapacity);
    state.SetBytesProcessed(state.iterations() * kTraceBufferCapacity * sizeof(TraceEvent));
}

void BM_FlushToFile(benchmark::State& state) {
    const std::string base = bench::scratchDirectory() + "/flush";
    {
        FileStorage storage(base);
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();
        handOverFullBuffers(state, flusher);
    }
    // The file grows by the whole run: remove it at once.
    for (const auto& entry : std::filesystem::directory_iterator(bench::scratchDirectory())) {
        if (entry.path().filename().string().rfind("flush.", 0) == 0) std::filesystem::remove(entry.path());
    }
}
BENCHMARK(BM_FlushToFile)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A viewer that connects to the endpoint's socket file `name` and reads
// everything, discarding it, until the stream ends.
void drainEndpoint(const std::string& name, std::atomic<std::uint64_t>& received) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<char> chunk(1 << 20);
    for (;;) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        received.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
    }
    ::close(fd);
}

void BM_FlushToEndpoint(benchmark::State& state) {
    const std::string name = bench::scratchDirectory() + "/endpoint." + std::to_string(::getpid());
    std::atomic<std::uint64_t> received{0};
    std::thread viewer(drainEndpoint, name, std::ref(received));
    {
        NPStorage storage(name.c_str());
        TraceFlushProcessor flushThread;
        TraceBufferFlusher flusher(&storage, flushThread);
        flusher.start();  // returns once the viewer has connected
        handOverFullBuffers(state, flusher);
        storage.close();
    }
    viewer.join();
    const double expected = static_cast<double>(state.iterations()) * (kTraceBufferCapacity * sizeof(TraceEvent) + 5);
    state.counters["received_share"] = static_cast<double>(received.load()) / expected;
}
BENCHMARK(BM_FlushToEndpoint)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
