// TraceBufferFlusher: takes buffers from managers, has the flush thread write
// them as trace-stream records to the current storage, and gives them back.
#ifndef QUINDRAL_FLUSH_TRACEBUFFERFLUSHER_H
#define QUINDRAL_FLUSH_TRACEBUFFERFLUSHER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "SignalEvent.h"
#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"

class TraceFlushProcessor;

// One hand-over: the owner the buffer goes back to, and the buffer.
using BufferHandOver = std::pair<IBufferOwner*, TraceDataBuffer*>;

// The trace stream is a concatenation of records, each opening with a one-byte
// tag; integers are unsigned 32-bit little-endian:
//   name record   'n' id length text   (length counts the text's zero byte)
//   buffer record 'b' byteCount events (byteCount = 32 x events)
// Each hand-over writes a name record per queued name, then one buffer record.
//
// Lock order: a manager's hand-over lock, then idleLock_ or the flush thread's
// queue lock (from flush). storageLock_ is taken by whoever writes a hand-over
// (the flush thread, or a closing thread when the flush thread is gone) and by
// threads that start the flusher or switch storages; it nests the storage's own
// lock, the queue lock and threadLock_, and is never held while a buffer is
// given back.
//
// Whatever a storage or an owner throws on the writing thread is caught there:
// a storage whose write or flush threw is treated as one that cannot deliver
// (nothing more is written to it until a storage is installed again), and the
// buffer goes back to its owner and stops being outstanding all the same.
class TraceBufferFlusher : public ITraceBufferFlusher {
public:
    // Remembers `storage` (not opened) and the flush thread it drives; neither
    // is owned and neither is touched until start.
    TraceBufferFlusher(IFlushStorage* storage, TraceFlushProcessor& flushThread);
    // Shuts down (below); leaves the storage as it is.
    virtual ~TraceBufferFlusher();

    TraceBufferFlusher(const TraceBufferFlusher&) = delete;
    TraceBufferFlusher& operator=(const TraceBufferFlusher&) = delete;

    // Opens the storage (unless setFlushStorage has) and starts the flush
    // thread. Once the thread runs, further calls do nothing: one flusher
    // drives one thread. Called where a new thread could not begin (a DLL's
    // initialisation, under the Windows loader lock), it makes the thread
    // later: at the first hand-over or wait for idle made elsewhere.
    void start() QUINDRAL_EXCLUDES(storageLock_) override;
    void flush(IBufferOwner* owner, TraceDataBuffer* buffer) override;
    // Also returns when the flush thread is gone: ended by the system (at the
    // end of a Windows process, before DLLs' static destructors run), or not
    // made or not begun while the caller holds the loader lock. What is still
    // queued is then written by the caller itself, if the flush thread held no
    // lock when it went; otherwise it is lost.
    void waitUntilIdle() override;
    void setCommandProcessor(IServerCommandProcessor* processor) override;
    // Closes the current storage if it is open and opens `storage` (null:
    // none, and later hand-overs are completed without writing). Serialised
    // with writing, so one hand-over never spans two storages and a closed one
    // is never written. Does nothing from inside a storage call.
    void setFlushStorage(IFlushStorage* storage) QUINDRAL_EXCLUDES(storageLock_) override;
    // Before the first start: makes `replacement` the storage, if the storage
    // is still `expected` (none other was installed meanwhile). Opens nothing.
    void replaceStorageBeforeStart(IFlushStorage* expected, IFlushStorage* replacement) QUINDRAL_EXCLUDES(storageLock_);

    // Puts the flusher into its closed state for good: stops the flush thread,
    // gives what it left queued back unwritten and lets go of the storage. From
    // then on hand-overs are given back unwritten, waits for idle return at
    // once, and start and setFlushStorage do nothing. Other threads may go on
    // using the flusher meanwhile and afterwards; a second call does nothing.
    void shutDown();

    // Writes the oldest queued hand-overs, up to sixteen of them while their
    // events come to one full buffer's at most (a lane's buffer may hold only
    // a few events, and the live endpoint reads the viewer's requests at each
    // flush), with one storage call where the storage takes pieces and one
    // flush; then gives their buffers back. False when the queue was empty. On
    // the flush thread, or on a waiting thread when the flush thread is gone.
    bool writeNextQueued() QUINDRAL_EXCLUDES(storageLock_);

    static constexpr std::size_t kHandOversPerWrite = 16;
    // Milliseconds between two looks, while waiting for idle, at whether the
    // flush thread waits with nothing queued, or has written every buffer
    // queued before the wait.
    static constexpr unsigned int kIdleLookMs = 200;

    // For a crash, from a signal handler: keeps the writing thread from
    // starting another write and waits, at most kCrashWaitMs, for the write in
    // progress. False when a write stays in progress (the crash is on the
    // writing thread, or its storage is stuck): then nothing may be added to
    // the storage. Either way releaseCrashHold() must follow.
    bool holdForCrash();
    void releaseCrashHold();
    // The current storage's crash writer: null for a storage of the program's
    // own, one that threw, or none.
    ICrashWriter* crashWriter() const { return crashWriter_.load(); }

private:
    void setStorage(IFlushStorage* storage) QUINDRAL_REQUIRES(storageLock_);
    void beginWrite();
    void endWrite();
    void writeRecords(const BufferHandOver* handOvers, std::size_t count) QUINDRAL_REQUIRES(storageLock_);
    void gatherPieces(const BufferHandOver* handOvers, std::size_t count) QUINDRAL_REQUIRES(storageLock_);
    void giveBack(IBufferOwner* owner, TraceDataBuffer* buffer) QUINDRAL_EXCLUDES(storageLock_);
    void finishHandOver() QUINDRAL_EXCLUDES(idleLock_);
    void writeQueuedInPlaceOfTheFlushThread() QUINDRAL_EXCLUDES(storageLock_, idleLock_);
    bool makeFlushThread(bool waitUntilRunning) QUINDRAL_EXCLUDES(threadLock_);

    Quindral::Mutex storageLock_;
    IFlushStorage* storage_ QUINDRAL_GUARDED_BY(storageLock_);
    // Whether storage_ has been opened (by setFlushStorage or start) since it
    // became current: each storage is opened once and, when replaced, closed
    // once.
    bool storageOpen_ QUINDRAL_GUARDED_BY(storageLock_) = false;
    // The pieces of the hand-overs being written and the record headers they
    // point into; kept for reuse, so that writing allocates nothing once they
    // have grown.
    std::vector<StreamPiece> pieces_ QUINDRAL_GUARDED_BY(storageLock_);
    std::vector<unsigned char> headers_ QUINDRAL_GUARDED_BY(storageLock_);
    // Mirrors for a crash, which can take no lock: the current storage's crash
    // writer (written under storageLock_); whether a write is in progress and
    // by which thread; whether a crash holds writing off.
    std::atomic<ICrashWriter*> crashWriter_{nullptr};
    std::atomic<bool> writing_{false};
    std::atomic<std::uint32_t> writingThread_{0};
    std::atomic<bool> crashHold_{false};
    // The command processor last offered.
    IServerCommandProcessor* processor_ QUINDRAL_GUARDED_BY(storageLock_) = nullptr;
    // Set when the current storage threw from write or flush; cleared when a
    // storage is installed.
    bool storageFailed_ QUINDRAL_GUARDED_BY(storageLock_) = false;
    // Set by shutDown.
    bool shutDown_ QUINDRAL_GUARDED_BY(storageLock_) = false;
    // Signalled exactly when no handed-over buffer is outstanding (once started).
    Quindral::SignalEvent idleEvent_;
    TraceFlushProcessor& flushThread_;
    // Guards outstanding_, the two tallies, stopped_ and the matching changes
    // of idleEvent_; nests nothing.
    Quindral::Mutex idleLock_;
    std::uint64_t outstanding_ QUINDRAL_GUARDED_BY(idleLock_) = 0;
    // Hand-overs taken and finished since the start. Buffers are written and
    // finished in the order they were queued, so once `finished_` reaches
    // what `handedOver_` was when a wait began, every buffer queued before it
    // has been written, even while recorders keep the queue from emptying.
    std::uint64_t handedOver_ QUINDRAL_GUARDED_BY(idleLock_) = 0;
    std::uint64_t finished_ QUINDRAL_GUARDED_BY(idleLock_) = 0;
    // Set once the flusher shuts down: hand-overs are given back from then on.
    bool stopped_ QUINDRAL_GUARDED_BY(idleLock_) = false;
    std::atomic<bool> started_{false};
    // Set once the flush thread has been made; threadLock_ serialises making
    // it and nests nothing but the thread's creation.
    std::atomic<bool> threadMade_{false};
    Quindral::Mutex threadLock_ QUINDRAL_ACQUIRED_AFTER(storageLock_);
};

#endif
