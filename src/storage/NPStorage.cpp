// NPStorage: a write gate in front of the endpoint.
#include "NPStorage.h"

#include <cstddef>

#include "ScopedLock.h"

NPStorage::NPStorage() : NPStorage(Quindral::kTracePipeName) {}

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

// Nothing is buffered here; every write went straight to the endpoint.
void NPStorage::flush() {}

void NPStorage::open() {
    // An open while the storage still holds its endpoint keeps that endpoint
    // and its reader, and only opens the gate again: a new creation would fail
    // anyway while our own endpoint holds the name, and replacing it would cut
    // off the reader mid-stream. If that reader has gone, the next write fails
    // and closes the gate again.
    if (!pipe_.exists()) pipe_.create(endpointName_);
    // Opened in every case: a missing endpoint or a reader that is already gone
    // makes the first write fail, which closes the gate again.
    connectedEvent_.set();
}

void NPStorage::close() { pipe_.close(); }
