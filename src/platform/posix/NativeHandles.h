// The POSIX backend's operating-system objects, held by the portable wrappers.
#ifndef QUINDRAL_PLATFORM_POSIX_NATIVEHANDLES_H
#define QUINDRAL_PLATFORM_POSIX_NATIVEHANDLES_H

#include <atomic>
#include <cstdint>

// A thread-local variable read on every recorded event: where the platform
// offers it, the initial-exec model, a single load also in a shared object.
#define QUINDRAL_FAST_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local

namespace Quindral {
namespace native {

// A manual-reset event is one futex word: 0 not signalled, 1 signalled.
struct Event {
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::uint32_t> waiters{0};
};

// A thread: the pthread_t (as an integer) and whether it exists.
struct ThreadHandle {
    unsigned long id = 0;
    bool valid = false;
};

// A file the library writes; -1 when none is held.
struct FileHandle {
    int fd = -1;
};

// The server end of the live endpoint; each descriptor -1 when absent. The
// lock file's descriptor holds the endpoint's name for the endpoint's life;
// the listening socket, bound to the socket file, exists until a reader is
// accepted, the reader's connection from then on. `socketPath` is the socket
// file's path while this endpoint has a file there; `socketDevice` and
// `socketInode` tell that file from one made by someone else.
struct PipeHandle {
    int lockFd = -1;
    int listenFd = -1;
    int connectionFd = -1;
    char socketPath[108] = {};
    unsigned long long socketDevice = 0;
    unsigned long long socketInode = 0;
};

}  // namespace native
}  // namespace Quindral

#endif
