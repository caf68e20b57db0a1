// The process-wide objects that exist while the library is loaded.
#ifndef QUINDRAL_LIBRARY_PROCESSOBJECTS_H
#define QUINDRAL_LIBRARY_PROCESSOBJECTS_H

#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"

namespace Quindral {

// The flusher on the storage that the build's flush mode selects.
ITraceBufferFlusher* processFlusher();
// Serialises TraceManager::open across all managers. Never taken while a
// register lock is held.
Mutex& openMutex();
// Serialises the making of the process-wide manager; made on first use.
Mutex& instanceMutex();

}  // namespace Quindral

#endif
