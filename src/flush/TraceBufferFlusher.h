// TraceBufferFlusher: takes buffers from managers, has the flush thread write
// them as trace-stream records to the current storage, and gives them back.
#ifndef QUINDRAL_FLUSH_TRACEBUFFERFLUSHER_H
#define QUINDRAL_FLUSH_TRACEBUFFERFLUSHER_H

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "SignalEvent.h"
#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"

class TraceFlushProcessor;

// One hand-over: the buffer and the owner it goes back to.
using BufferHandOver = std::pair<IBufferOwner*, TraceDataBuffer*>;

// The trace stream is a concatenation of records, each opening with a one-byte
// tag; integers are unsigned 32-bit little-endian:
//   name record   'n' id length text   (length counts the text's zero byte)
//   buffer record 'b' byteCount events (byteCount = 32 x events)
// Each hand-over writes a name record per queued name, then one buffer record.
//
// Lock order: a manager's hand-over lock, then idleLock_ or the flush thread's
// queue lock (from flush). storageLock_ is taken by the flush thread and by
// threads that start the flusher or switch storages; it nests only the
// storage's own lock, and is never held while a buffer is given back.
class TraceBufferFlusher : public ITraceBufferFlusher {
public:
    // Remembers `storage` (not opened) and the flush thread it drives; neither
    // is owned and neither is touched until start.
    TraceBufferFlusher(IFlushStorage* storage, TraceFlushProcessor& flushThread);
    // Stops the flush thread, then gives what it left queued back to the owners
    // unwritten; leaves the storage as it is. Hand-overs that arrive meanwhile
    // or later are given back unwritten too, and waits for idle return.
    virtual ~TraceBufferFlusher();

    TraceBufferFlusher(const TraceBufferFlusher&) = delete;
    TraceBufferFlusher& operator=(const TraceBufferFlusher&) = delete;

    // Opens the storage and starts the flush thread. Once the thread runs,
    // further calls do nothing: one flusher drives one thread.
    void start() override;
    void flush(IBufferOwner* owner, TraceDataBuffer* buffer) override;
    void waitUntilIdle() override;
    void setCommandProcessor(IServerCommandProcessor* processor) override;
    // Closes the current storage and opens `storage` (null: none, and later
    // hand-overs are completed without writing). Serialised with writeBuffer, so
    // one hand-over never spans two storages and a closed one is never written.
    void setFlushStorage(IFlushStorage* storage) override;

    // On the flush thread only: writes one hand-over, then gives the buffer back.
    void writeBuffer(IBufferOwner* owner, TraceDataBuffer* buffer);
    // On the flush thread only: writes `count` hand-overs, in order, with one
    // storage call where the storage takes pieces and one flush, then gives
    // the buffers back.
    void writeBuffers(const BufferHandOver* handOvers, std::size_t count);

private:
    void gatherPieces(const BufferHandOver* handOvers, std::size_t count);
    void finishHandOver();

    // Guarded by storageLock_.
    IFlushStorage* storage_;
    // The pieces of the hand-overs being written and the record headers they
    // point into; kept for reuse, so that writing allocates nothing once they
    // have grown. Guarded by storageLock_.
    std::vector<StreamPiece> pieces_;
    std::vector<unsigned char> headers_;
    // Signalled exactly when no handed-over buffer is outstanding (once started).
    Quindral::SignalEvent idleEvent_;
    TraceFlushProcessor& flushThread_;
    Quindral::Mutex storageLock_;
    // Guards outstanding_, stopped_ and the matching changes of idleEvent_;
    // nests nothing.
    Quindral::Mutex idleLock_;
    std::uint64_t outstanding_ = 0;
    // Set once the flusher is being destroyed: hand-overs are dropped from then on.
    bool stopped_ = false;
    std::atomic<bool> started_{false};
};

#endif
