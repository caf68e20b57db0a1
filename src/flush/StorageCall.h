// Whether the calling thread is inside a call the library made into a storage
// (IFlushStorage): a storage's own code may call back into the library, and a
// few calls cannot do their work from there (see IFlushStorage.h).
#ifndef QUINDRAL_FLUSH_STORAGECALL_H
#define QUINDRAL_FLUSH_STORAGECALL_H

namespace Quindral {

// True while the calling thread runs a storage's open, close, write, flush or
// setCommandProcessor called by the library. One thread-local load.
bool insideStorageCall();

// Marks the calling thread as inside a storage call for a scope; nests.
class StorageCallScope {
public:
    StorageCallScope();
    ~StorageCallScope();
    StorageCallScope(const StorageCallScope&) = delete;
    StorageCallScope& operator=(const StorageCallScope&) = delete;
};

}  // namespace Quindral

#endif
