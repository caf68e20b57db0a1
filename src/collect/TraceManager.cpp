// The trace manager: recording, hand-over, the buffer pool and name requests.
#include "quindral/TraceManager.h"

#include <cstring>

#include "Clock.h"
#include "FifoQueue.h"
#include "NameRegistry.h"
#include "PerformanceCounter.h"
#include "Process.h"
#include "ProcessObjects.h"
#include "ScopedLock.h"
#include "TestSeams.h"
#include "TraceDataBuffer.h"

using Quindral::ScopedLock;

namespace {

// Milliseconds a buffer may wait for hand-over, counted from the last one.
constexpr std::uint32_t kFlushIntervalMs = 1000;

// Tick count of the last hand-over by any manager; 0 until the first event.
std::atomic<std::uint32_t> lastFlushTick{0};

// The tick count, in milliseconds, at the moment the performance counter read
// `counter`: the clock of the hand-over age, derived from the reading every
// event takes anyway instead of a clock read of its own. Wraps after 2^32 ms.
std::uint32_t tickCountAt(std::int64_t counter) {
    if (auto replacement = Quindral::seams::tickCount.load(std::memory_order_relaxed)) {
        return replacement();
    }
    static const double millisecondsPerTick = 1000.0 / static_cast<double>(getPerformanceFrequency());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<double>(counter) * millisecondsPerTick));
}

std::uint32_t tickCountNow() { return tickCountAt(readPerformanceCounter()); }

}  // namespace

std::atomic<TraceManager*> TraceManager::theInstance_{nullptr};

IServerCommandProcessor::~IServerCommandProcessor() = default;

TraceManager& TraceManager::getInstance() {
    TraceManager* instance = theInstance_.load(std::memory_order_acquire);
    if (instance != nullptr) return *instance;
    ScopedLock lock(Quindral::instanceMutex());
    instance = theInstance_.load(std::memory_order_relaxed);
    if (instance == nullptr) {
        // Never deleted: traced threads may record until the process ends.
        instance = new TraceManager();
        instance->beginTick_ = readPerformanceCounter();
        theInstance_.store(instance, std::memory_order_release);
    }
    return *instance;
}

TraceManager::TraceManager() : flusher_(Quindral::processFlusher()) {
    flusher_->setCommandProcessor(this);
    resetBuffer();
}

TraceManager::TraceManager(ITraceBufferFlusher* flusher) : flusher_(flusher) { resetBuffer(); }

TraceManager::~TraceManager() {
    // Only a manager made by a caller is ever destroyed (the process-wide one
    // lives until the process ends). It must not be destroyed while its flusher
    // still holds one of its buffers, so the pool and the current buffer are all
    // it has: free them.
    while (!Quindral::fifoEmpty(freeBuffers_, freeFront_)) delete Quindral::fifoPop(freeBuffers_, freeFront_);
    delete currentBuffer_;
}

void TraceManager::registerTrace(const char* name, TraceEventTypes type, bool& first) {
    if (!active_.load(std::memory_order_acquire) || Quindral::platform::inForkedChild()) return;
    if (!opened_.load(std::memory_order_acquire)) open();
    if (lastFlushTick.load(std::memory_order_relaxed) == 0) {
        std::uint32_t unset = 0;
        lastFlushTick.compare_exchange_strong(unset, tickCountNow(),
                                              std::memory_order_relaxed);
    }
    // Everything, the time stamp included, is read before the lock, so the lock
    // covers no system call and no clock read. Threads may take the lock in
    // another order than they read the clock: a reading older than the last one
    // recorded is raised to it, so one manager's records still never go back in
    // time, and each stamp lies between the call and the moment it was recorded.
    ThreadSample sample = ThreadSample::ofCallingThread(name);
    // The tick of the age test needs no lock either. It may be older than the
    // last hand-over by the time the lock is held: an age that looks due is
    // confirmed under the lock with a fresh tick.
    const std::uint32_t tickBeforeLock = tickCountAt(sample.counter);

    ScopedLock lock(registerMutex_);
    if (sample.counter < lastCounter_) {
        sample.counter = lastCounter_;
        sample.time = lastTime_;
    }
    lastCounter_ = sample.counter;
    lastTime_ = sample.time;
    if (currentBuffer_ == nullptr) resetBuffer();
    const TraceEvent event(sample, type);
    recordInCurrentBuffer(event);
    if (first) {
        currentBuffer_->addName(name);
        first = false;
    }
    const std::uint32_t lastTick = lastFlushTick.load(std::memory_order_relaxed);
    if (currentCount_ >= kTraceBufferCapacity ||
        (tickBeforeLock - lastTick > kFlushIntervalMs &&
         tickCountNow() - lastTick > kFlushIntervalMs)) {
        handOver();
    }
}

void TraceManager::recordInCurrentBuffer(const TraceEvent& event) {
    if (currentCount_ < currentSlotCount_) {
        currentSlots_[currentCount_++] = event;
        return;
    }
    // Past the capacity (a buffer that could not be handed over): let the
    // buffer grow, then take up its new slots.
    currentBuffer_->setCount(currentCount_);
    currentBuffer_->addEvent(event);
    takeUpCurrentBuffer();
}

void TraceManager::takeUpCurrentBuffer() {
    currentSlots_ = currentBuffer_->slots();
    currentCount_ = currentBuffer_->getCount();
    currentSlotCount_ = static_cast<std::uint32_t>(currentBuffer_->slotCount());
}

void TraceManager::handOver() {
    // Read first: should it throw, nothing has changed.
    const std::uint32_t tick = tickCountNow();
    currentBuffer_->setCount(currentCount_);
    // A throwing flush leaves the buffer current; it is handed over again at the
    // next event.
    flusher_->flush(this, currentBuffer_);
    // The buffer is the flusher's now: should no new one be had, the next event
    // tries again rather than writing into it.
    currentBuffer_ = nullptr;
    resetBuffer();
    lastFlushTick.store(tick, std::memory_order_relaxed);
}

void TraceManager::resetBuffer() {
    ScopedLock lock(poolMutex_);
    if (!Quindral::fifoEmpty(freeBuffers_, freeFront_)) {
        currentBuffer_ = Quindral::fifoPop(freeBuffers_, freeFront_);
    } else {
        currentBuffer_ = new TraceDataBuffer();
    }
    takeUpCurrentBuffer();
}

void TraceManager::returnBuffer(TraceDataBuffer* buffer) {
    ScopedLock lock(poolMutex_);
    Quindral::fifoPush(freeBuffers_, freeFront_, buffer);
}

void TraceManager::open() {
    if (!active_.load(std::memory_order_acquire) || Quindral::platform::inForkedChild()) return;
    ScopedLock lock(Quindral::openMutex());
    if (!opened_.load(std::memory_order_relaxed)) {
        flusher_->start();
        opened_.store(true, std::memory_order_release);
    }
}

void TraceManager::close() {
    // A forked child has no flush thread to wait for.
    if (Quindral::platform::inForkedChild()) return;
    {
        ScopedLock lock(registerMutex_);
        if (currentBuffer_ != nullptr) handOver();
    }
    flusher_->waitUntilIdle();
}

void TraceManager::setActiveTo(bool active) { active_.store(active, std::memory_order_release); }

std::int64_t TraceManager::getBeginTick() const { return beginTick_; }

void TraceManager::setFlushStorage(IFlushStorage* storage) {
    if (Quindral::platform::inForkedChild()) return;
    if (flusher_ != nullptr) flusher_->setFlushStorage(storage);
}

void TraceManager::processCommand(const char* command) {
    if (command == nullptr || command[0] != 'r' || Quindral::platform::inForkedChild()) return;
    // The id follows the tag, little-endian, at no particular alignment. Where
    // no name id has a zero byte (see NameRegistry), a zero byte there is the
    // terminator of a command too short to hold an id: stop before reading past it.
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(command[1 + i]);
        if (byte == 0 && Quindral::NameRegistry::kIdsHaveNoZeroByte) return;
        id |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    // Only ids of names seen before: the writer reads the text through the name.
    const char* name = Quindral::NameRegistry::instance().nameFor(id);
    if (name == nullptr) return;
    ScopedLock lock(registerMutex_);
    if (currentBuffer_ == nullptr) resetBuffer();
    currentBuffer_->addName(name);
}
