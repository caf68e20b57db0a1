// NPStorage: serves the trace stream live to one viewer over the endpoint.
#ifndef QUINDRAL_STORAGE_NPSTORAGE_H
#define QUINDRAL_STORAGE_NPSTORAGE_H

#include "PipeEndpoint.h"
#include "SignalEvent.h"
#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"

// open() waits for a viewer; writes then go to it while the gate is open. The
// first failed write (viewer gone, endpoint missing) closes the gate and every
// later byte is dropped; only close() and open() again make a new endpoint.
// No operation throws or reports a failure.
class NPStorage final : public IFlushStorage {
public:
    NPStorage();
    ~NPStorage();

    NPStorage(const NPStorage&) = delete;
    NPStorage& operator=(const NPStorage&) = delete;

    void write(const char* data, int size) override;
    void flush() override;
    void open() override;
    void close() override;

private:
    // Signalled while writes go to the reader; closed at construction.
    Quindral::SignalEvent connectedEvent_;
    // Held for the whole of each write, its gate test and any gate reset.
    Quindral::Mutex writeLock_;
    Quindral::PipeEndpoint pipe_;
};

#endif
