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

void storeLittleEndian(std::uint32_t value, unsigned char (&bytes)[4]) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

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

void TraceBufferFlusher::write(const void* data, std::uint32_t size) {
    storage_->write(static_cast<const char*>(data), static_cast<int>(size));
}

void TraceBufferFlusher::writeBuffer(IBufferOwner* owner, TraceDataBuffer* buffer) {
    std::vector<const char*>& names = buffer->getNames();
    {
        ScopedLock lock(storageLock_);
        if (storage_ != nullptr) {
            Quindral::NameRegistry& registry = Quindral::NameRegistry::instance();
            for (const char* name : names) {
                if (name == nullptr) continue;
                const auto length = static_cast<std::uint32_t>(std::strlen(name) + 1);
                unsigned char id[4];
                unsigned char lengthBytes[4];
                storeLittleEndian(registry.idFor(name), id);
                storeLittleEndian(length, lengthBytes);
                write(&kNameTag, 1);
                write(id, 4);
                write(lengthBytes, 4);
                write(name, length);
            }
            unsigned char byteCount[4];
            storeLittleEndian(buffer->getDataSize(), byteCount);
            write(&kBufferTag, 1);
            write(byteCount, 4);
            write(buffer->getData(), buffer->getDataSize());
            storage_->flush();
        }
    }
    names.clear();
    buffer->clear();
    owner->returnBuffer(buffer);
    finishHandOver();
}

void TraceBufferFlusher::finishHandOver() {
    ScopedLock lock(idleLock_);
    if (--outstanding_ == 0 || stopped_) idleEvent_.set();
}
