#include "TraceFlushProcessor.h"

#include "ScopedLock.h"
#include "TraceBufferFlusher.h"
#include "TraceDataBuffer.h"

using Quindral::ScopedLock;

namespace {

// The event bytes of one full buffer: what one write may carry in all.
constexpr std::size_t kBytesPerWrite = kTraceBufferCapacity * sizeof(TraceEvent);

}  // namespace

TraceFlushProcessor::TraceFlushProcessor() = default;
TraceFlushProcessor::~TraceFlushProcessor() {
    // Pairs still queued are discarded; their buffers are neither freed nor
    // given back.
}

void TraceFlushProcessor::enqueue(IBufferOwner* owner, TraceDataBuffer* buffer) {
    ScopedLock lock(queueLock_);
    // A late hand-over at exit, after the thread has been asked to stop, is
    // dropped: nothing would write it, and the queue may already be gone.
    if (stopRequested_.load()) return;
    queue_.push(HandOver(owner, buffer));
    wakeEvent_.set();
}

void TraceFlushProcessor::stop() {
    {
        ScopedLock lock(queueLock_);
        stopRequested_.store(true);
    }
    wakeEvent_.set();
    wait(Quindral::INFINITE);
}

void TraceFlushProcessor::giveBackUnwritten() {
    for (;;) {
        HandOver next;
        {
            ScopedLock lock(queueLock_);
            if (queue_.empty()) return;
            next = queue_.pop();
        }
        // Outside the queue lock: the owner takes its pool lock.
        next.second->getNames().clear();
        next.second->clear();
        next.first->returnBuffer(next.second);
    }
}

std::uint32_t TraceFlushProcessor::run() {
    for (;;) {
        wakeEvent_.wait(Quindral::INFINITE);
        wakeEvent_.reset();
        if (stopRequested_.load()) return 0;
        for (;;) {
            // Several hand-overs at once, one storage call and one flush for
            // all, as long as they hold no more than one full buffer's events:
            // a lane's buffer may hold only a few events, and the live
            // endpoint reads the viewer's requests at each flush.
            HandOver batch[kHandOversPerWrite];
            std::size_t count = 0;
            {
                ScopedLock lock(queueLock_);
                std::size_t bytes = 0;
                while (count < kHandOversPerWrite && !queue_.empty()) {
                    const std::size_t size = queue_.front().second->getDataSize();
                    if (count != 0 && bytes + size > kBytesPerWrite) break;
                    bytes += size;
                    batch[count++] = queue_.pop();
                }
            }
            if (count == 0) break;
            flusher_->writeBuffers(batch, count);
        }
    }
}
