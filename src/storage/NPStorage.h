// NPStorage: serves the trace stream live to one viewer over the endpoint.
#ifndef QUINDRAL_STORAGE_NPSTORAGE_H
#define QUINDRAL_STORAGE_NPSTORAGE_H

#include "PipeEndpoint.h"
#include "SignalEvent.h"
#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

// open() waits for a viewer; writes then go to it while the gate is open. The
// first failed write (viewer gone, endpoint missing) closes the gate and every
// later byte is dropped; only close() and open() again make a new endpoint.
// No operation throws or reports a failure.
//
// write() and flush() come from the flush thread; open() and close() from the
// thread that starts tracing or switches storages. close() takes no lock: the
// flusher holds its storage lock around both close() and every write, which
// keeps close() from overlapping a write in progress.
class NPStorage final : public IFlushStorage, public IStreamPieceWriter {
public:
    // The storage of the process's live endpoint, kTracePipeName.
    NPStorage();
    // A storage on another endpoint name; `endpointName` must outlive it.
    explicit NPStorage(const char* endpointName);
    ~NPStorage();

    NPStorage(const NPStorage&) = delete;
    NPStorage& operator=(const NPStorage&) = delete;

    void write(const char* data, int size) override;
    void writePieces(const StreamPiece* pieces, std::size_t count) override;
    void flush() override;
    void open() override;
    void close() override;

private:
    // Signalled while writes go to the reader; closed at construction. Set on
    // the opening thread, tested and reset on the flush thread under writeLock_.
    Quindral::SignalEvent connectedEvent_;
    // Held for the whole of each write, its gate test and any gate reset, also
    // while the endpoint blocks on a slow reader.
    Quindral::Mutex writeLock_;
    Quindral::PipeEndpoint pipe_;
    const char* endpointName_;
};

#endif
