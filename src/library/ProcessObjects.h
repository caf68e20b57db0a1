// The process-wide objects that exist while the library is loaded.
#ifndef QUINDRAL_LIBRARY_PROCESSOBJECTS_H
#define QUINDRAL_LIBRARY_PROCESSOBJECTS_H

#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"

class TraceBufferFlusher;

namespace Quindral {

// Builds the flusher, the flush thread object, the file storage, the pipe
// storage and the open mutex, in that order. Called once by the library entry
// when the library is loaded. (A build with an unknown flush mode fails to
// compile.)
void loadProcessObjects();
// At the end of the process, while other threads may still call in: shuts the
// flusher down (which stops the flush thread and waits for it, then gives back
// what is queued) and destroys the storages, which nothing else reaches. The
// flusher, the flush thread object and the mutexes are never destroyed: they
// stay, closed, for threads that record late. Once; nothing in a forked child.
void closeProcessObjects();
// When the library's memory goes away while the process goes on: closes as
// above, then destroys the flusher, the instance mutex if made, the open mutex
// and the flush thread object. No thread may call in any more.
void unloadProcessObjects();

// Applies the run-time settings to the process-wide output, once, before the
// process flusher first starts: the storage QUINDRAL_OUTPUT picks (unless the
// program installed one of its own), the trace file's place, the wait for a
// viewer, the crash handler. False when the output is off: then the flusher
// must never start. Under the open mutex.
bool prepareProcessOutput();

// The flusher on the storage that the build's flush mode selects.
ITraceBufferFlusher* processFlusher();
// The same, as what it is (for the crash writer).
TraceBufferFlusher& processTraceBufferFlusher();
// Serialises TraceManager::open across all managers. Never taken while a
// manager's lane or hand-over lock is held, nor inside a storage's operation;
// nests the flusher's storage lock (the flusher's start opens the storage).
Mutex& openMutex();
// Serialises the making of the process-wide manager; made on first use. Nests
// only the heap: the new manager registers with the flusher after it is
// released. Never taken in a forked child.
Mutex& instanceMutex();

}  // namespace Quindral

#endif
