// NPStorage: serves the trace stream live to one viewer over the endpoint.
#ifndef QUINDRAL_STORAGE_NPSTORAGE_H
#define QUINDRAL_STORAGE_NPSTORAGE_H

#include <atomic>
#include <cstddef>
#include <string>

#include "PipeEndpoint.h"
#include "SignalEvent.h"
#include "StreamPieces.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

class IServerCommandProcessor;

// open() waits for a viewer; writes then go to it while the gate is open. The
// first failed write (viewer gone, endpoint missing) closes the gate and every
// later byte is dropped; only close() and open() again make a new endpoint.
// No operation throws or reports a failure.
//
// Name requests: where the endpoint carries bytes inbound (Linux), each
// flush() takes, without waiting, what the viewer has sent since, and passes
// every complete request, 'r' and a 4-byte name id, to the command processor;
// any other byte is discarded. Memory stays bounded (one partial request is
// kept between flushes) and so does the time one flush spends on it.
//
// write() and flush() come from the flush thread; open() and close() from the
// thread that starts tracing or switches storages. close() takes no lock: the
// flusher holds its storage lock around both close() and every write and
// flush, which keeps close() from overlapping a write in progress. The command
// processor is called without writeLock_, under the flusher's storage lock;
// it takes its manager's hand-over lock.
class NPStorage final : public IFlushStorage, public IStreamPieceWriter, public ICrashWriter {
public:
    // The storage of the process's live endpoint, liveEndpointName() at open.
    NPStorage();
    // A storage on another endpoint name; `endpointName` must outlive it.
    explicit NPStorage(const char* endpointName);
    ~NPStorage();

    NPStorage(const NPStorage&) = delete;
    NPStorage& operator=(const NPStorage&) = delete;

    void write(const char* data, int size) override;
    void writePieces(const StreamPiece* pieces, std::size_t count) override;
    // Serves the viewer's name requests; nothing is buffered here.
    void flush() override;
    void setCommandProcessor(IServerCommandProcessor* processor) override;
    void open() override;
    void close() override;
    // To the viewer, if one is connected, waiting for it a bounded time.
    bool writeInCrash(const StreamPiece* pieces, std::size_t count) override;

    // How long open() waits for a viewer, in seconds: kWaitForever (the
    // default), 0 (no wait: a viewer that connects later gets the stream from
    // then on, every name seen so far first), or a bound, after which the
    // endpoint is given up and the stream dropped. Each wait, its end without
    // a viewer, and an endpoint held by another program are told to the user
    // in one line. Before open().
    void setWaitSeconds(int seconds);

    // A request: the tag and the name id, little-endian.
    static constexpr std::size_t kRequestBytes = 5;

private:
    void takeRequestByte(char byte, IServerCommandProcessor* processor);
    void waitForViewer(const std::string& name);
    // On demand: takes a viewer that has connected since, and sends it the
    // names seen so far. False while none has. Under writeLock_.
    bool viewerArrived();
    void sendKnownNames();
    // Closes the gate after a failed write; says so if the program took the
    // endpoint's descriptor away. Under writeLock_.
    void stopWriting();

    // Signalled while writes go to the reader; closed at construction. Set on
    // the opening thread, tested and reset on the flush thread under writeLock_.
    Quindral::SignalEvent connectedEvent_;
    // Held for the whole of each write, its gate test and any gate reset, also
    // while the endpoint blocks on a slow reader. Reading requests takes no
    // lock: it may overlap a write.
    Quindral::Mutex writeLock_;
    Quindral::PipeEndpoint pipe_;
    // Null: the process's live endpoint.
    const char* endpointName_;
    std::atomic<IServerCommandProcessor*> processor_{nullptr};
    // The request being received; flush thread only.
    char request_[kRequestBytes] = {};
    std::size_t requestFill_ = 0;
    // Set before open(); see setWaitSeconds.
    int waitSeconds_ = -1;
    // On demand, until a viewer connects: writes are dropped, the gate stays
    // open. Set by open(), cleared under writeLock_.
    bool awaitingViewer_ = false;
};

#endif
