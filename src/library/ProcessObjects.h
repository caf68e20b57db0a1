// The process-wide objects that exist while the library is loaded.
#ifndef QUINDRAL_LIBRARY_PROCESSOBJECTS_H
#define QUINDRAL_LIBRARY_PROCESSOBJECTS_H

#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"

namespace Quindral {

// Builds the flusher, the flush thread object, the file storage, the pipe
// storage and the open mutex, in that order. Throws "Invalid flush mode value"
// for a build with an unknown flush mode, before any object exists. Called once
// by the library entry when the library is loaded.
void loadProcessObjects();
// Destroys the flusher first (which stops the flush thread and waits for it),
// then the instance mutex if made, the open mutex, the pipe storage, the file
// storage and the flush thread object. Called by the library entry at unload.
void unloadProcessObjects();

// The flusher on the storage that the build's flush mode selects.
ITraceBufferFlusher* processFlusher();
// Serialises TraceManager::open across all managers. Never taken while a
// register lock is held.
Mutex& openMutex();
// Serialises the making of the process-wide manager; made on first use.
Mutex& instanceMutex();

}  // namespace Quindral

#endif
