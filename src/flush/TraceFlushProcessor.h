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
    TraceFlushProcessor();
    // Does not stop the thread: stop() must have run (the flusher does it).
    ~TraceFlushProcessor() override;

    // Set by the flusher's start, before the thread starts.
    void setFlusher(TraceBufferFlusher* flusher) { flusher_ = flusher; }

    // Appends a hand-over and wakes the thread; waits only for the queue lock.
    // Valid before the thread runs: queued pairs are written once it does.
    // Growing the queue may throw std::bad_alloc; nothing is queued then.
    void enqueue(IBufferOwner* owner, TraceDataBuffer* buffer);
    // Asks the thread to end and waits until it has (at once if never started).
    // Pairs still queued when the thread sees the request are left unwritten.
    void stop();
    // After stop: gives every pair still queued back to its owner, unwritten
    // and cleared, so that each buffer stays with the manager that made it.
    void giveBackUnwritten();

protected:
    std::uint32_t run() override;

private:
    using HandOver = std::pair<IBufferOwner*, TraceDataBuffer*>;
    // At most this many hand-overs go to the storage in one write, and more
    // than one only while their events come to one full buffer's at most.
    static constexpr std::size_t kHandOversPerWrite = 16;

    // Written by the flusher before the thread starts; read by the thread only.
    TraceBufferFlusher* flusher_ = nullptr;
    // Signalled by enqueue and stop; reset only by the flush thread, right after
    // it wakes and before it drains, so no pair is left while it sleeps.
    Quindral::SignalEvent wakeEvent_;
    // Guarded by queueLock_, which nests no other lock and is never held while
    // a buffer is written.
    Quindral::FifoQueue<HandOver> queue_;
    Quindral::Mutex queueLock_;
    std::atomic<bool> stopRequested_{false};
};

#endif
