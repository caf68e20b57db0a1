// The library's process-wide objects: built when the library is loaded, in a
// fixed order, and torn down when it is unloaded, the flusher first so that the
// flush thread has ended before anything it uses goes away.
//
// The objects live in static storage of this file and are built and destroyed
// explicitly by loadProcessObjects and unloadProcessObjects, which the
// platform's library entry calls, so neither order depends on how the linker
// arranges static initialisation across files.
//
// At the end of the process other threads may still record, hand over, open
// and close. closeProcessObjects therefore destroys nothing that such a thread
// can reach: the flusher is shut down (hand-overs given back, waits returning)
// and stays, with the flush thread object and the mutexes; only the storages,
// which nothing reaches but the shut-down flusher, are destroyed.
#include "ProcessObjects.h"

#include <atomic>
#include <new>

#include "FileStorage.h"
#include "CrashWriter.h"
#include "Environment.h"
#include "NPStorage.h"
#include "Process.h"
#include "RuntimeSettings.h"
#include "TraceBufferFlusher.h"
#include "TraceFlushProcessor.h"

#ifndef QUINDRAL_FLUSH_MODE
#define QUINDRAL_FLUSH_MODE 1
#endif

namespace Quindral {
namespace {

// Which storage the trace goes to, fixed when the library is built.
constexpr int FileFlushMode = 0;
constexpr int PipeFlushMode = 1;
constexpr int FlushMode = QUINDRAL_FLUSH_MODE;
static_assert(FlushMode == FileFlushMode || FlushMode == PipeFlushMode,
              "Invalid flush mode value: QUINDRAL_FLUSH_MODE must be 0 (trace file) or 1 (live endpoint)");

constexpr const char* kTraceFileBaseName = "Quindral.out";

// Room for one object, built and destroyed by hand.
template <typename T>
class Slot {
public:
    T* get() { return std::launder(reinterpret_cast<T*>(bytes_)); }
    void* place() { return bytes_; }

private:
    alignas(T) unsigned char bytes_[sizeof(T)];
};

Slot<TraceBufferFlusher> flusherSlot;      // 1
Slot<TraceFlushProcessor> flushThreadSlot;  // 2
Slot<FileStorage> fileStorageSlot;          // 3
Slot<NPStorage> pipeStorageSlot;            // 4
Slot<Mutex> openMutexSlot;                  // 5
Slot<Mutex> instanceMutexSlot;              // on first use
std::atomic<bool> instanceMutexMade{false};
// Set by loadProcessObjects; cleared by closeProcessObjects (closed) and
// unloadProcessObjects (destroyed). Touched only by the library entry.
bool loaded = false;
bool closed = false;

IFlushStorage* selectedStorage() {
    if (FlushMode == FileFlushMode) return fileStorageSlot.get();
    return pipeStorageSlot.get();
}

}  // namespace

void loadProcessObjects() {
    // The flusher only records where its storage and flush thread will be; it
    // touches neither until it starts, after loading.
    new (flusherSlot.place()) TraceBufferFlusher(selectedStorage(), *flushThreadSlot.get());
    new (flushThreadSlot.place()) TraceFlushProcessor();
    new (fileStorageSlot.place()) FileStorage(kTraceFileBaseName);
    new (pipeStorageSlot.place()) NPStorage();
    new (openMutexSlot.place()) Mutex();
    loaded = true;
}

bool prepareProcessOutput() {
    // Decided once for the process; the open mutex serialises the callers.
    static int prepared = -1;
    if (prepared >= 0) return prepared != 0;
    const RuntimeSettings& settings = processRuntimeSettings();
    IFlushStorage* storage = selectedStorage();
    if (settings.output == OutputChoice::live) storage = pipeStorageSlot.get();
    if (settings.output == OutputChoice::file) storage = fileStorageSlot.get();
    if (settings.output == OutputChoice::off) {
        prepared = 0;
        return false;
    }
    const bool chosen = settings.output != OutputChoice::builtIn || !settings.file.empty();
    if (!settings.file.empty()) {
        fileStorageSlot.get()->setTarget(
            expandFilePattern(settings.file, platform::processId(), platform::localTimeStamp()), true);
    } else if (chosen) {
        fileStorageSlot.get()->setTarget(std::string(), true);
    }
    pipeStorageSlot.get()->setWaitSeconds(settings.waitSeconds);
    if (settings.crashHandler) installCrashWriter();
    // A storage of the program's own, installed before the first open, stays.
    flusherSlot.get()->replaceStorageBeforeStart(selectedStorage(), storage);
    prepared = 1;
    return true;
}

void closeProcessObjects() {
    if (!loaded || closed) return;
    // A forked child inherited copies of the parent's objects: its flush thread
    // does not exist here, and closing the storages would flush the parent's
    // buffered bytes a second time or disconnect the parent's viewer. The
    // process is ending; leave them to it.
    if (platform::inForkedChild()) return;
    closed = true;
    // Stops the flush thread and waits for it: from here on no library thread
    // runs, and the flusher reaches no storage.
    flusherSlot.get()->shutDown();
    pipeStorageSlot.get()->~NPStorage();
    fileStorageSlot.get()->~FileStorage();
}

void unloadProcessObjects() {
    if (!loaded) return;
    closeProcessObjects();
    if (!closed) return;  // a forked child
    loaded = false;
    flusherSlot.get()->~TraceBufferFlusher();
    if (instanceMutexMade.load()) instanceMutexSlot.get()->~Mutex();
    openMutexSlot.get()->~Mutex();
    flushThreadSlot.get()->~TraceFlushProcessor();
}

ITraceBufferFlusher* processFlusher() { return flusherSlot.get(); }

TraceBufferFlusher& processTraceBufferFlusher() { return *flusherSlot.get(); }

Mutex& openMutex() { return *openMutexSlot.get(); }

Mutex& instanceMutex() {
    // Thread-safe initialisation makes it exactly once.
    static Mutex* const mutex = [] {
        Mutex* made = new (instanceMutexSlot.place()) Mutex();
        instanceMutexMade.store(true);
        return made;
    }();
    return *mutex;
}

}  // namespace Quindral
