// The library's entry point on Windows: builds the process-wide objects when
// the library is attached to a process and tears them down when it is detached.
//
// Detaching happens in two ways, both under the system's loader lock:
// - FreeLibrary while the process goes on (reserved is null): the flush thread
//   may be running. Unloading stops it and waits until it has signalled that
//   it runs no more of this library's code (see Thread.cpp), which it can do
//   under the loader lock; it finishes exiting once the lock is free. A flush
//   thread started under the loader lock that has not yet begun is ended
//   before it runs any of it.
// - End of the process (reserved is not null): the system has already ended
//   every other thread, the flush thread included, wherever each was, possibly
//   holding one of the library's locks. Nothing is torn down then: the
//   storages have handed every byte written so far to the system (the flusher
//   flushes after each buffer), which closes the trace file and the pipe. DLLs
//   that use this library are detached before it: a finalizer of theirs that
//   closes tracing then writes what is still queued itself (see
//   TraceBufferFlusher::waitUntilIdle). The library then hands over what the
//   threads left in their buffers and writes it the same way: a program whose
//   own finalizer never ran (a thread of it called ExitProcess) keeps its tail.
//   A lock that an ended thread held is taken over (see Mutex.cpp), and a
//   buffer whose thread was ended in the middle of an event is skipped.
#include "ProcessObjects.h"
#include "ThreadWords.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            try {
                Quindral::loadProcessObjects();
            } catch (...) {
                // An exception must not leave the entry point; failing the
                // attach makes the load fail, so the library cannot be used.
                return FALSE;
            }
            // Fails in a module with static TLS; thread notifications then
            // keep arriving and are ignored below.
            DisableThreadLibraryCalls(module);
            return TRUE;
        case DLL_PROCESS_DETACH:
            if (reserved != nullptr) {  // the process ends
                Quindral::keepTailAtProcessEnd();
                return TRUE;
            }
            Quindral::unloadProcessObjects();
            Quindral::platform::releaseThreadWords();
            return TRUE;
        default:
            return TRUE;
    }
}
