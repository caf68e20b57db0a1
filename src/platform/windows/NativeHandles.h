// The Windows backend's operating-system objects, held by the portable
// wrappers. Kept free of <windows.h> so that the portable headers stay so too;
// a HANDLE is a void* here.
#ifndef QUINDRAL_PLATFORM_WINDOWS_NATIVEHANDLES_H
#define QUINDRAL_PLATFORM_WINDOWS_NATIVEHANDLES_H

// A thread-local variable read on every recorded event: where the platform
// offers it, the initial-exec model, a single load also in a shared object.
#define QUINDRAL_FAST_THREAD_LOCAL thread_local

namespace Quindral {
namespace native {

// A manual-reset kernel event; null if it could not be made.
struct Event {
    void* handle = nullptr;
};

// A worker thread: its handle (null while there is none) and the event that
// the thread signals as its very last step in library code (see Thread.cpp).
struct ThreadHandle {
    void* thread = nullptr;
    void* ended = nullptr;
};

// A file the library writes; INVALID_HANDLE_VALUE (set by the constructor)
// while none is held.
struct FileHandle {
    void* file = nullptr;
};

// The server end of the named pipe; `pipe` is INVALID_HANDLE_VALUE (set by
// the constructor) while no pipe exists. `accepted` once the wait for a reader
// has been made.
struct PipeHandle {
    void* pipe = nullptr;
    bool accepted = false;
};

}  // namespace native
}  // namespace Quindral

#endif
