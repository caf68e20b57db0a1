#include "TraceBufferFlusher.h"

#include <cstring>

#include "NameRegistry.h"
#include "Clock.h"
#include "CrashSignals.h"
#include "NativeHandles.h"
#include "ScopedLock.h"
#include "StorageCall.h"
#include "StreamRecords.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"

using Quindral::ScopedLock;
using Quindral::StorageCallScope;

namespace {

// The library's own storages take several pieces in one call. Asked at each
// write, not at construction: the process-wide storages are made after the
// flusher that points at them.
IStreamPieceWriter* pieceWriterOf(IFlushStorage* storage) { return dynamic_cast<IStreamPieceWriter*>(storage); }

// Depth of storage calls on this thread.
QUINDRAL_FAST_THREAD_LOCAL int storageCallDepth = 0;

}  // namespace

bool Quindral::insideStorageCall() { return storageCallDepth != 0; }
StorageCallScope::StorageCallScope() { ++storageCallDepth; }
StorageCallScope::~StorageCallScope() { --storageCallDepth; }

TraceBufferFlusher::TraceBufferFlusher(IFlushStorage* storage, TraceFlushProcessor& flushThread)
    : storage_(storage), flushThread_(flushThread) {
    // Its crash writer is asked for at start: the process-wide storages are
    // made after the flusher.
    idleEvent_.set();
}

void TraceBufferFlusher::setStorage(IFlushStorage* storage) {
    storage_ = storage;
    crashWriter_.store(storage == nullptr ? nullptr : dynamic_cast<ICrashWriter*>(storage));
}

void TraceBufferFlusher::beginWrite() {
    for (;;) {
        writing_.store(true);
        if (!crashHold_.load()) break;
        // A crash is writing: wait until it has finished (or the process ends).
        writing_.store(false);
        while (crashHold_.load()) Quindral::platform::crashPause();
    }
    writingThread_.store(Quindral::platform::currentThreadId());
}

void TraceBufferFlusher::endWrite() { writing_.store(false); }

bool TraceBufferFlusher::holdForCrash() {
    crashHold_.store(true);
    if (writing_.load() && writingThread_.load() == Quindral::platform::currentThreadId()) return false;
    for (int waited = 0; writing_.load(); ++waited) {
        if (waited >= Quindral::platform::kCrashWaitMs) return false;
        Quindral::platform::crashPause();
    }
    return true;
}

void TraceBufferFlusher::releaseCrashHold() { crashHold_.store(false); }

TraceBufferFlusher::~TraceBufferFlusher() { shutDown(); }

void TraceBufferFlusher::shutDown() {
    // At exit other threads of the program may still record, hand over and
    // close. From here on hand-overs are given back and waits return, so that
    // none of them waits for a write that will never come.
    {
        ScopedLock lock(idleLock_);
        if (stopped_) return;
        stopped_ = true;
        idleEvent_.set();
    }
    {
        // No thread may be made from now on, or nothing would stop it.
        ScopedLock lock(threadLock_);
        threadMade_.store(true);
    }
    flushThread_.stop();
    {
        // Waits out a write or a storage switch in progress; nothing reaches
        // the storage after this.
        ScopedLock lock(storageLock_);
        setStorage(nullptr);
        storageOpen_ = false;
        shutDown_ = true;
    }
    // The stop request made the queue refuse new pairs: this empties it.
    TraceFlushProcessor::HandOver next;
    while (flushThread_.takeNext(next)) {
        giveBack(next.first, next.second);
        finishHandOver();
    }
    flushThread_.releaseQueue();
}

void TraceBufferFlusher::start() {
    ScopedLock lock(storageLock_);
    if (started_.load() || shutDown_) return;
    // A storage that setFlushStorage opened is not opened again.
    setStorage(storage_);
    if (storage_ != nullptr && !storageOpen_) {
        const StorageCallScope call;
        storage_->open();
        storageOpen_ = true;
    }
    flushThread_.setFlusher(this);
    makeFlushThread(true);
    started_.store(true);
}

bool TraceBufferFlusher::makeFlushThread(bool waitUntilRunning) {
    if (threadMade_.load()) return true;
    // Made there, it could not begin before the caller returned: a wait for
    // it, there or by a thread the caller waits for, would never end.
    if (!Quindral::Thread::canBeginNow()) return false;
    ScopedLock lock(threadLock_);
    if (!threadMade_.load()) {
        if (waitUntilRunning) {
            flushThread_.start();
        } else {
            flushThread_.startWithoutWaiting();
        }
        threadMade_.store(true);
    }
    return true;
}

void TraceBufferFlusher::flush(IBufferOwner* owner, TraceDataBuffer* buffer) {
    bool late = false;
    {
        ScopedLock lock(idleLock_);
        late = stopped_;
        if (!late) {
            ++outstanding_;
            ++handedOver_;
            idleEvent_.reset();
        }
    }
    if (late) {
        // Too late to write: give the buffer straight back, unwritten.
        giveBack(owner, buffer);
        return;
    }
    bool queued = false;
    try {
        queued = flushThread_.enqueue(owner, buffer);
    } catch (...) {
        finishHandOver();
        throw;
    }
    if (!queued) {
        // The flusher shut down between the test above and the enqueue.
        giveBack(owner, buffer);
        finishHandOver();
        return;
    }
    if (!threadMade_.load(std::memory_order_relaxed) && started_.load()) {
        // Started where no thread could be made. The caller may hold its
        // lane's or the manager's hand-over lock, which a DLL's initialisation
        // on another thread may be waiting for: make the thread, but do not
        // wait for it to begin.
        try {
            makeFlushThread(false);
        } catch (...) {
            // No thread to be had now: the next hand-over or wait tries again.
        }
    }
}

void TraceBufferFlusher::waitUntilIdle() {
    if (!started_.load()) return;
    bool made = false;
    try {
        made = makeFlushThread(true);
    } catch (...) {
        // No thread can be made: as if it were gone.
    }
    if (!made) {
        writeQueuedInPlaceOfTheFlushThread();
        return;
    }
    std::uint64_t handedOverBefore = 0;
    {
        ScopedLock lock(idleLock_);
        handedOverBefore = handedOver_;
    }
    const auto writtenSinceTheCall = [&] {
        ScopedLock lock(idleLock_);
        return finished_ >= handedOverBefore;
    };
    for (;;) {
        switch (flushThread_.waitForEventOrEnd(idleEvent_, kIdleLookMs)) {
            case Quindral::Thread::WaitResult::Signalled:
                return;
            case Quindral::Thread::WaitResult::ThreadGone:
                writeQueuedInPlaceOfTheFlushThread();
                return;
            case Quindral::Thread::WaitResult::TimedOut:
                // A hand-over counted but never queued (its thread was ended
                // by TerminateThread in between) keeps the count from zero.
                // Every hand-over that the caller waits for was queued before
                // the call (a close takes each lane's lock after its holder),
                // so an empty queue and a flush thread waiting for work mean
                // all of them have been written.
                if (flushThread_.waitsWithNothingQueued()) return;
                // Recorders that hand over as fast as the flush thread writes
                // keep it from ever being idle.
                if (writtenSinceTheCall()) return;
                break;
        }
    }
}

void TraceBufferFlusher::writeQueuedInPlaceOfTheFlushThread() {
    {
        // A flush thread that ended because the flusher shut down leaves the
        // queue to shutDown, which gives it back.
        ScopedLock lock(idleLock_);
        if (stopped_) return;
    }
    // A thread the system ended while it wrote may have left any lock held,
    // the storage's and the heap's among them: taking one could block for
    // ever. What it had not written is lost then.
    if (!flushThread_.heldNoLockWhenGone()) return;
    while (writeNextQueued()) {
    }
}

void TraceBufferFlusher::setCommandProcessor(IServerCommandProcessor* processor) {
    ScopedLock lock(storageLock_);
    processor_ = processor;
    if (storage_ == nullptr) return;
    const StorageCallScope call;
    storage_->setCommandProcessor(processor);
}

void TraceBufferFlusher::setFlushStorage(IFlushStorage* storage) {
    // From inside a storage call the switch would land in the middle of a
    // write, or of the switch that made the call.
    if (Quindral::insideStorageCall()) return;
    ScopedLock lock(storageLock_);
    if (shutDown_) return;
    const StorageCallScope call;
    if (storage_ != nullptr && storageOpen_) storage_->close();
    setStorage(storage);
    storageOpen_ = false;
    storageFailed_ = false;
    if (storage_ != nullptr) {
        storage_->open();
        storageOpen_ = true;
    }
}

void TraceBufferFlusher::replaceStorageBeforeStart(IFlushStorage* expected, IFlushStorage* replacement) {
    ScopedLock lock(storageLock_);
    if (started_.load() || shutDown_ || storage_ != expected) return;
    setStorage(replacement);
    if (storage_ == nullptr || processor_ == nullptr) return;
    const StorageCallScope call;
    storage_->setCommandProcessor(processor_);
}

bool TraceBufferFlusher::writeNextQueued() {
    BufferHandOver batch[kHandOversPerWrite];
    std::size_t count = 0;
    {
        // Taken and written under one hold, so that hand-overs reach the
        // storage in the order they were queued, whoever writes them.
        ScopedLock lock(storageLock_);
        count = flushThread_.takeNext(batch, kHandOversPerWrite, kTraceBufferCapacity * sizeof(TraceEvent));
        if (count == 0) return false;
        if (storage_ != nullptr && !storageFailed_) {
            beginWrite();
            try {
                writeRecords(batch, count);
            } catch (...) {
                // A storage that throws cannot deliver: what it has of these
                // hand-overs may be partial, so it gets nothing more until a
                // storage is installed again.
                storageFailed_ = true;
                crashWriter_.store(nullptr);
            }
            endWrite();
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        giveBack(batch[i].first, batch[i].second);
        finishHandOver();
    }
    return true;
}

void TraceBufferFlusher::gatherPieces(const BufferHandOver* handOvers, std::size_t count) {
    constexpr std::size_t kNameHeader = Quindral::kNameRecordHeaderBytes;
    constexpr std::size_t kBufferHeader = Quindral::kBufferRecordHeaderBytes;
    std::size_t headerBytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const char* name : handOvers[i].second->getNames()) {
            if (name != nullptr) headerBytes += kNameHeader;
        }
        headerBytes += kBufferHeader;
    }
    // Sized before any piece points into it.
    headers_.resize(headerBytes);
    pieces_.clear();
    unsigned char* header = headers_.data();
    // An empty piece (the events of an empty buffer) adds nothing to the stream.
    const auto addPiece = [](std::vector<StreamPiece>& pieces, const void* data, std::size_t size) {
        if (size != 0) pieces.push_back(StreamPiece{static_cast<const char*>(data), size});
    };
    Quindral::NameRegistry& registry = Quindral::NameRegistry::instance();
    for (std::size_t i = 0; i < count; ++i) {
        TraceDataBuffer& buffer = *handOvers[i].second;
        for (const char* name : buffer.getNames()) {
            if (name == nullptr) continue;
            const auto length = static_cast<std::uint32_t>(std::strlen(name) + 1);
            Quindral::encodeNameRecordHeader(registry.idFor(name), length, header);
            addPiece(pieces_, header, kNameHeader);
            addPiece(pieces_, name, length);
            header += kNameHeader;
        }
        Quindral::encodeBufferRecordHeader(buffer.getDataSize(), header);
        addPiece(pieces_, header, kBufferHeader);
        addPiece(pieces_, buffer.getData(), buffer.getDataSize());
        header += kBufferHeader;
    }
}

void TraceBufferFlusher::writeRecords(const BufferHandOver* handOvers, std::size_t count) {
    gatherPieces(handOvers, count);
    const StorageCallScope call;
    if (IStreamPieceWriter* const pieceWriter = pieceWriterOf(storage_)) {
        pieceWriter->writePieces(pieces_.data(), pieces_.size());
    } else {
        for (const StreamPiece& piece : pieces_) storage_->write(piece.data, static_cast<int>(piece.size));
    }
    storage_->flush();
}

void TraceBufferFlusher::giveBack(IBufferOwner* owner, TraceDataBuffer* buffer) {
    buffer->getNames().clear();
    buffer->clear();
    try {
        owner->returnBuffer(buffer);
    } catch (...) {
        // The owner could not take it back (its pool could not grow): the
        // buffer is left unused, and the hand-over is complete all the same.
    }
}

void TraceBufferFlusher::finishHandOver() {
    ScopedLock lock(idleLock_);
    ++finished_;
    if (--outstanding_ == 0 || stopped_) idleEvent_.set();
}
