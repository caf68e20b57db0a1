#include "TraceBufferFlusher.h"

#include <cstring>

#include "NameRegistry.h"
#include "ScopedLock.h"
#include "TraceDataBuffer.h"
#include "TraceFlushProcessor.h"

using Quindral::ScopedLock;

namespace {

constexpr char kNameTag = 'n';
constexpr char kBufferTag = 'b';

void storeLittleEndian(std::uint32_t value, unsigned char* bytes) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The library's own storages take several pieces in one call. Asked at each
// write, not at construction: the process-wide storages are made after the
// flusher that points at them.
IStreamPieceWriter* pieceWriterOf(IFlushStorage* storage) { return dynamic_cast<IStreamPieceWriter*>(storage); }

}  // namespace

TraceBufferFlusher::TraceBufferFlusher(IFlushStorage* storage, TraceFlushProcessor& flushThread)
    : storage_(storage), flushThread_(flushThread) {
    idleEvent_.set();
}

TraceBufferFlusher::~TraceBufferFlusher() {
    // At exit other threads of the program may still record, hand over and
    // close. From here on hand-overs are dropped and waits return, so that none
    // of them touches the flush thread's queue after it is gone or waits for a
    // write that will never come.
    {
        ScopedLock lock(idleLock_);
        stopped_ = true;
        idleEvent_.set();
    }
    flushThread_.stop();
    flushThread_.giveBackUnwritten();
}

void TraceBufferFlusher::start() {
    ScopedLock lock(storageLock_);
    if (started_.load()) return;
    if (storage_ != nullptr) storage_->open();
    flushThread_.setFlusher(this);
    flushThread_.start();
    started_.store(true);
}

void TraceBufferFlusher::flush(IBufferOwner* owner, TraceDataBuffer* buffer) {
    bool late = false;
    {
        ScopedLock lock(idleLock_);
        late = stopped_;
        if (!late) {
            ++outstanding_;
            idleEvent_.reset();
        }
    }
    if (late) {
        // Too late to write: give the buffer straight back, unwritten.
        buffer->getNames().clear();
        buffer->clear();
        owner->returnBuffer(buffer);
        return;
    }
    try {
        flushThread_.enqueue(owner, buffer);
    } catch (...) {
        finishHandOver();
        throw;
    }
}

void TraceBufferFlusher::waitUntilIdle() {
    if (!started_.load()) return;
    idleEvent_.wait(Quindral::INFINITE);
}

void TraceBufferFlusher::setCommandProcessor(IServerCommandProcessor* processor) {
    ScopedLock lock(storageLock_);
    if (storage_ != nullptr) storage_->setCommandProcessor(processor);
}

void TraceBufferFlusher::setFlushStorage(IFlushStorage* storage) {
    ScopedLock lock(storageLock_);
    if (storage_ != nullptr) storage_->close();
    storage_ = storage;
    if (storage_ != nullptr) storage_->open();
}

void TraceBufferFlusher::writeBuffer(IBufferOwner* owner, TraceDataBuffer* buffer) {
    const BufferHandOver handOver(owner, buffer);
    writeBuffers(&handOver, 1);
}

void TraceBufferFlusher::gatherPieces(const BufferHandOver* handOvers, std::size_t count) {
    constexpr std::size_t kNameHeader = 9;  // tag, id, length
    constexpr std::size_t kBufferHeader = 5;  // tag, byte count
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
    const auto addPiece = [this](const void* data, std::size_t size) {
        if (size != 0) pieces_.push_back(StreamPiece{static_cast<const char*>(data), size});
    };
    Quindral::NameRegistry& registry = Quindral::NameRegistry::instance();
    for (std::size_t i = 0; i < count; ++i) {
        TraceDataBuffer& buffer = *handOvers[i].second;
        for (const char* name : buffer.getNames()) {
            if (name == nullptr) continue;
            const auto length = static_cast<std::uint32_t>(std::strlen(name) + 1);
            header[0] = static_cast<unsigned char>(kNameTag);
            storeLittleEndian(registry.idFor(name), header + 1);
            storeLittleEndian(length, header + 5);
            addPiece(header, kNameHeader);
            addPiece(name, length);
            header += kNameHeader;
        }
        header[0] = static_cast<unsigned char>(kBufferTag);
        storeLittleEndian(buffer.getDataSize(), header + 1);
        addPiece(header, kBufferHeader);
        addPiece(buffer.getData(), buffer.getDataSize());
        header += kBufferHeader;
    }
}

void TraceBufferFlusher::writeBuffers(const BufferHandOver* handOvers, std::size_t count) {
    {
        ScopedLock lock(storageLock_);
        if (storage_ != nullptr) {
            gatherPieces(handOvers, count);
            if (IStreamPieceWriter* const pieceWriter = pieceWriterOf(storage_)) {
                pieceWriter->writePieces(pieces_.data(), pieces_.size());
            } else {
                for (const StreamPiece& piece : pieces_) {
                    storage_->write(piece.data, static_cast<int>(piece.size));
                }
            }
            storage_->flush();
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        TraceDataBuffer* const buffer = handOvers[i].second;
        buffer->getNames().clear();
        buffer->clear();
        handOvers[i].first->returnBuffer(buffer);
        finishHandOver();
    }
}

void TraceBufferFlusher::finishHandOver() {
    ScopedLock lock(idleLock_);
    if (--outstanding_ == 0 || stopped_) idleEvent_.set();
}
