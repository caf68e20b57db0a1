#include "TraceFlushProcessor.h"

#include "ScopedLock.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"

using Quindral::ScopedLock;

TraceFlushProcessor::TraceFlushProcessor() = default;
TraceFlushProcessor::~TraceFlushProcessor() {
    // Pairs still queued are dropped with the queue: the buffers they point to
    // are not freed here, and go back to their owners only through the
    // flusher, which empties the queue when it shuts down.
}

bool TraceFlushProcessor::enqueue(IBufferOwner* owner, TraceDataBuffer* buffer) {
    {
        ScopedLock lock(queueLock_);
        // Nothing would write a pair queued after the stop request.
        if (stopRequested_.load()) return false;
        queue_.push(HandOver(owner, buffer));
    }
    // Woken after the lock is free: a flush thread woken onto this CPU would
    // otherwise spin for the lock its preempted waker holds (on one CPU, 15.7 %
    // of the run's samples; a set after the push never leaves a pair unseen).
    wakeEvent_.set();
    return true;
}

bool TraceFlushProcessor::takeNext(HandOver& next) {
    ScopedLock lock(queueLock_);
    if (queue_.empty()) return false;
    next = queue_.pop();
    return true;
}

std::size_t TraceFlushProcessor::takeNext(HandOver* next, std::size_t most, std::size_t bytes) {
    ScopedLock lock(queueLock_);
    std::size_t count = 0;
    std::size_t taken = 0;
    while (count < most && !queue_.empty()) {
        const std::size_t size = queue_.front().second->getDataSize();
        if (count != 0 && taken + size > bytes) break;
        taken += size;
        next[count++] = queue_.pop();
    }
    return count;
}

bool TraceFlushProcessor::waitsWithNothingQueued() {
    ScopedLock lock(queueLock_);
    return queue_.empty() && !draining_.load();
}

void TraceFlushProcessor::stop() {
    {
        ScopedLock lock(queueLock_);
        stopRequested_.store(true);
    }
    wakeEvent_.set();
    wait(Quindral::INFINITE);
    release();
}

void TraceFlushProcessor::releaseQueue() {
    ScopedLock lock(queueLock_);
    queue_ = Quindral::FifoQueue<HandOver>();
}

namespace {

// Set on flush threads for their whole life.
thread_local bool flushThread = false;

}  // namespace

bool TraceFlushProcessor::callingThreadIsAFlushThread() { return flushThread; }

std::uint32_t TraceFlushProcessor::run() {
    flushThread = true;
    for (;;) {
        draining_.store(false);
        wakeEvent_.wait(Quindral::INFINITE);
        draining_.store(true);
        wakeEvent_.reset();
        if (stopRequested_.load()) return 0;
        while (flusher_->writeNextQueued()) {
        }
    }
}
