// TraceFlushProcessor: the library's one output thread, which writes handed-over
// buffers in the order they arrived.
#ifndef QUINDRAL_FLUSH_TRACEFLUSHPROCESSOR_H
#define QUINDRAL_FLUSH_TRACEFLUSHPROCESSOR_H

#include <atomic>
#include <cstddef>
#include <utility>

#include "FifoQueue.h"
#include "SignalEvent.h"
#include "Thread.h"
#include "quindral/Mutex.h"

class IBufferOwner;
class TraceDataBuffer;
class TraceBufferFlusher;

class TraceFlushProcessor : public Quindral::Thread {
public:
    using HandOver = std::pair<IBufferOwner*, TraceDataBuffer*>;

    TraceFlushProcessor();
    // Does not stop the thread: stop() must have run (the flusher does it).
    ~TraceFlushProcessor() override;

    // Set by the flusher's start, before the thread starts.
    void setFlusher(TraceBufferFlusher* flusher) { flusher_ = flusher; }

    // Appends a hand-over and wakes the thread; waits only for the queue lock.
    // Valid before the thread runs: queued pairs are written once it does.
    // Once stop() has been asked, queues nothing and returns false: the caller
    // still has the buffer. Growing the queue may throw std::bad_alloc; nothing
    // is queued then.
    bool enqueue(IBufferOwner* owner, TraceDataBuffer* buffer);
    // Removes the oldest queued hand-over into `next`; false if there is none.
    bool takeNext(HandOver& next);
    // Removes up to `most` of the oldest queued hand-overs into `next`, more
    // than one only while their events come to `bytes` at most; how many.
    std::size_t takeNext(HandOver* next, std::size_t most, std::size_t bytes);
    // Asks the thread to end, waits until it has (at once if never started) and
    // releases it. Pairs still queued when the thread sees the request stay
    // queued; enqueue refuses new ones from the moment of the request.
    void stop();
    // Frees the queue's memory. After stop(), once the queue has been emptied.
    void releaseQueue();
    // Whether the thread, were it gone now (ended by the system, say), would
    // have left every lock free: it was waiting for work, or never began.
    bool heldNoLockWhenGone() const { return !draining_.load(); }
    // Whether the thread waits for work, or is about to, with nothing queued.
    bool waitsWithNothingQueued();

protected:
    std::uint32_t run() override;

private:
    // Written by the flusher before the thread starts; read by the thread only.
    TraceBufferFlusher* flusher_ = nullptr;
    // Signalled by enqueue and stop; reset only by the flush thread, right after
    // it wakes and before it drains, so no pair is left while it sleeps.
    Quindral::SignalEvent wakeEvent_;
    // Guarded by queueLock_, which nests no other lock and is never held while
    // a buffer is written. Taken inside the flusher's storage lock by takeNext.
    Quindral::Mutex queueLock_;
    Quindral::FifoQueue<HandOver> queue_ QUINDRAL_GUARDED_BY(queueLock_);
    std::atomic<bool> stopRequested_{false};
    // True from each wake-up of the thread until it waits again: only then may
    // it hold a lock.
    std::atomic<bool> draining_{false};
};

#endif
