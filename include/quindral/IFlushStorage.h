// IFlushStorage: the sink that receives the trace stream.
#ifndef QUINDRAL_IFLUSHSTORAGE_H
#define QUINDRAL_IFLUSHSTORAGE_H

#include "quindral/Export.h"

class IServerCommandProcessor;

/// A byte sink for the trace stream.
///
/// The library calls write() and flush() from its flush thread only, one call
/// at a time, and treats successive writes as one continuous byte sequence.
/// open() and close() come from the thread that starts tracing or switches
/// storages (TraceManager::setFlushStorage). None of the operations reports a
/// failure: a sink that cannot deliver drops the bytes.
///
/// open() is called once when the storage becomes current through
/// setFlushStorage() (the library's own first storage: when tracing opens),
/// and close() once when another storage (or null) replaces it. The storage
/// that is current when the process ends is not closed: by then the
/// program's static objects, the storage among them, may be gone.
///
/// Calling back into the library from inside any of these operations:
/// - recording (a guard, registerTrace), setActiveTo(), processCommand() and
///   getInstance() work as anywhere. An event recorded before tracing has
///   opened is written once it opens. Events recorded in write() go into the
///   flush thread's own buffer, handed over like any thread's.
/// - TraceManager::open(), close() and setFlushStorage() return at once and
///   do nothing: the operation is part of the opening, writing or switch that
///   they would wait for or change. (From the C interface, quindral_open(),
///   quindral_close() and quindral_set_storage() return
///   QUINDRAL_ERROR_IN_CALLBACK.)
///
/// If an operation throws:
/// - write() or flush(), on the flush thread: the library catches the
///   exception and treats the storage as one that cannot deliver. The rest of
///   that buffer's records and everything after them are dropped, until a
///   storage (this one again, or another) is installed with setFlushStorage().
///   Buffers still go back to the trace manager, and TraceManager::close()
///   still returns; the flush thread goes on.
/// - open() or close(): the exception reaches the caller of
///   TraceManager::open() or setFlushStorage() (the finalizer's constructor
///   and destructor swallow it). When close() of the old storage throws, the
///   switch does not happen; when open() of the new one throws, it is current
///   all the same.
/// - setCommandProcessor(): the exception reaches whoever made the manager.
///
/// A traced program may implement this interface and pass its storage to
/// TraceManager::setFlushStorage(); it keeps ownership of the object, which is
/// never destroyed through this interface.
class IFlushStorage {
public:
    /// Appends `size` bytes starting at `data`.
    virtual void write(const char* data, int size) = 0;
    /// Pushes out whatever the sink still buffers itself.
    virtual void flush() = 0;
    /// Offers the sink the trace manager's command processor; ignored by default.
    virtual void setCommandProcessor(IServerCommandProcessor* processor) { (void)processor; }
    /// Makes the sink ready to take data.
    virtual void open() = 0;
    /// Gives up the sink's resource.
    virtual void close() = 0;

protected:
    ~IFlushStorage() = default;
};

#endif
