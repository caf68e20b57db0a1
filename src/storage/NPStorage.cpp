// NPStorage: a write gate in front of the endpoint.
#include "NPStorage.h"

#include <string>

#include "ScopedLock.h"
#include "quindral/TraceManager.h"

namespace {

constexpr char kRequestTag = 'r';
// Bytes taken from the endpoint per read, and reads per flush at most: a
// viewer that sends without pause cannot hold the flush thread, and what it
// sent beyond this waits for the next flush.
constexpr std::size_t kRequestReadBytes = 4096;
constexpr int kMaxRequestReadsPerFlush = 64;

}  // namespace

NPStorage::NPStorage() : NPStorage(nullptr) {}

NPStorage::NPStorage(const char* endpointName) : endpointName_(endpointName) {
    connectedEvent_.reset();
}

NPStorage::~NPStorage() { pipe_.close(); }

void NPStorage::write(const char* data, int size) {
    Quindral::ScopedLock lock(writeLock_);
    if (!connectedEvent_.wait(0)) return;  // not open, waiting, dropping or closed
    const std::size_t count = size > 0 ? static_cast<std::size_t>(size) : 0;
    // On failure the rest of this write and everything after it is dropped:
    // the stream the reader got ends where the failed call cut it.
    if (!pipe_.writeAll(data, count)) connectedEvent_.reset();
}

void NPStorage::writePieces(const StreamPiece* pieces, std::size_t count) {
    Quindral::ScopedLock lock(writeLock_);
    for (std::size_t i = 0; i < count; ++i) {
        if (!connectedEvent_.wait(0)) return;
        if (!pipe_.writeAll(pieces[i].data, pieces[i].size)) connectedEvent_.reset();
    }
}

void NPStorage::flush() {
    IServerCommandProcessor* processor = processor_.load(std::memory_order_acquire);
    char received[kRequestReadBytes];
    for (int read = 0; read < kMaxRequestReadsPerFlush; ++read) {
        // No writeLock_: reading may overlap a write on the endpoint, so a
        // flush never waits for a write that is stuck on a slow viewer.
        if (!connectedEvent_.wait(0)) return;
        const std::size_t count = pipe_.readSome(received, sizeof(received));
        if (count == 0) return;
        for (std::size_t i = 0; i < count; ++i) takeRequestByte(received[i], processor);
    }
}

void NPStorage::takeRequestByte(char byte, IServerCommandProcessor* processor) {
    if (requestFill_ == 0 && byte != kRequestTag) return;  // not the start of a request
    request_[requestFill_++] = byte;
    if (requestFill_ < kRequestBytes) return;
    requestFill_ = 0;
    if (processor == nullptr) return;
    char command[kRequestBytes + 1];
    for (std::size_t i = 0; i < kRequestBytes; ++i) command[i] = request_[i];
    command[kRequestBytes] = '\0';
    processor->processCommand(command);
}

void NPStorage::setCommandProcessor(IServerCommandProcessor* processor) {
    processor_.store(processor, std::memory_order_release);
}

void NPStorage::open() {
    // An open while the storage still holds its endpoint keeps that endpoint
    // and its reader, and only opens the gate again: a new creation would fail
    // anyway while our own endpoint holds the name, and replacing it would cut
    // off the reader mid-stream. If that reader has gone, the next write fails
    // and closes the gate again.
    if (!pipe_.exists()) {
        requestFill_ = 0;
        if (endpointName_ != nullptr) {
            pipe_.create(endpointName_);
        } else {
            const std::string name = Quindral::liveEndpointName();
            if (!name.empty()) pipe_.create(name.c_str());
        }
    }
    // Opened in every case: a missing endpoint or a reader that is already gone
    // makes the first write fail, which closes the gate again.
    connectedEvent_.set();
}

void NPStorage::close() { pipe_.close(); }
