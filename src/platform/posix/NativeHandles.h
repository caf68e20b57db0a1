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

// The server end of the live endpoint: the listening Unix-domain socket that
// holds the name, and the accepted reader's connection; -1 when absent. The
// listening socket stays open (shut for reading, so that connects are refused)
// for as long as the endpoint is held.
struct PipeHandle {
    int listenFd = -1;
    int connectionFd = -1;
};

}  // namespace native
}  // namespace Quindral

#endif
