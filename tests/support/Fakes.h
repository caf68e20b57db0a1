// Recording fakes of the library's interfaces, for tests that watch what the
// manager and the flusher do.
#ifndef QUINDRAL_TESTS_FAKES_H
#define QUINDRAL_TESTS_FAKES_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadNames.h"
#include "TraceDataBuffer.h"
#include "TraceEvent.h"
#include "quindral/IFlushStorage.h"
#include "quindral/TraceManager.h"

namespace testing_support {

// A storage that keeps every byte and counts its calls. Thread-safe.
class RecordingStorage final : public IFlushStorage {
public:
    void write(const char* data, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(data, static_cast<std::size_t>(size));
        ++writes_;
        if (!open_) ++writesWhileClosed_;
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++flushes_;
        flushedSize_ = bytes_.size();
    }
    void setCommandProcessor(IServerCommandProcessor* processor) override { processor_ = processor; }
    void open() override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        ++opens_;
        log_.push_back("open");
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        ++closes_;
        log_.push_back("close");
    }

    std::string bytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::size_t flushedSize() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushedSize_;
    }
    int writes() const { std::lock_guard<std::mutex> lock(mutex_); return writes_; }
    int flushes() const { std::lock_guard<std::mutex> lock(mutex_); return flushes_; }
    int opens() const { std::lock_guard<std::mutex> lock(mutex_); return opens_; }
    int closes() const { std::lock_guard<std::mutex> lock(mutex_); return closes_; }
    int writesWhileClosed() const { std::lock_guard<std::mutex> lock(mutex_); return writesWhileClosed_; }
    bool isOpen() const { std::lock_guard<std::mutex> lock(mutex_); return open_; }
    std::vector<std::string> log() const { std::lock_guard<std::mutex> lock(mutex_); return log_; }
    IServerCommandProcessor* processor() const { return processor_; }

private:
    mutable std::mutex mutex_;
    std::string bytes_;
    std::size_t flushedSize_ = 0;
    int writes_ = 0, flushes_ = 0, opens_ = 0, closes_ = 0, writesWhileClosed_ = 0;
    bool open_ = false;
    std::vector<std::string> log_;
    std::atomic<IServerCommandProcessor*> processor_{nullptr};
};

// A flusher that keeps what it is handed, for tests of the manager alone.
// Buffers stay with it until giveBack() returns them to their owner.
class RecordingFlusher final : public ITraceBufferFlusher {
public:
    struct HandOver {
        IBufferOwner* owner;
        TraceDataBuffer* buffer;
        std::vector<TraceEvent> events;  // a copy taken at hand-over
        std::vector<const char*> names;
    };

    RecordingFlusher() = default;
    RecordingFlusher(const RecordingFlusher&) = delete;
    RecordingFlusher& operator=(const RecordingFlusher&) = delete;
    // Buffers handed over and never given back are this flusher's to free.
    ~RecordingFlusher() {
        for (auto& handOver : handOvers) delete handOver.buffer;
    }

    std::vector<TraceEvent> threadNameEvents;
    std::vector<const char*> threadNames;

    void start() override { ++starts; }
    void flush(IBufferOwner* owner, TraceDataBuffer* buffer) override {
        if (failFlush) throw std::bad_alloc();
        std::lock_guard<std::mutex> lock(mutex);
        // Thread names, which the manager records at a thread's first event,
        // are kept apart from the scope events and names the tests compare.
        HandOver handOver{owner, buffer, {}, {}};
        for (const TraceEvent& event : std::vector<TraceEvent>(buffer->getData(), buffer->getData() + buffer->getCount())) {
            (event.type == TraceThreadName ? threadNameEvents : handOver.events).push_back(event);
        }
        for (const char* name : buffer->getNames()) {
            (name != nullptr && Quindral::isThreadNameText(name) ? threadNames : handOver.names).push_back(name);
        }
        handOvers.push_back(std::move(handOver));
    }
    void waitUntilIdle() override { ++idleWaits; }
    void setCommandProcessor(IServerCommandProcessor* processor) override { commandProcessor = processor; }
    void setFlushStorage(IFlushStorage* storage) override { flushStorage = storage; }

    // Writes nothing; empties and returns every buffer held, as the real one does.
    void giveBack() {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& handOver : handOvers) {
            if (handOver.buffer == nullptr) continue;
            handOver.buffer->getNames().clear();
            handOver.buffer->clear();
            handOver.owner->returnBuffer(handOver.buffer);
            handOver.buffer = nullptr;
        }
    }

    std::mutex mutex;
    std::vector<HandOver> handOvers;
    std::atomic<int> starts{0};
    std::atomic<int> idleWaits{0};
    std::atomic<bool> failFlush{false};
    IServerCommandProcessor* commandProcessor = nullptr;
    IFlushStorage* flushStorage = nullptr;
};

}  // namespace testing_support

#endif
