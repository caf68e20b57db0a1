// Descriptors the library holds for the process that opened them: the trace
// file, the live endpoint's sockets and its lock file. The program may close
// them under the library (closefrom(3), a daemon's habit) and reuse their
// numbers: the registry keeps each descriptor's device and inode, so that the
// library notices before it writes, reads or closes.
#ifndef QUINDRAL_PLATFORM_POSIX_PARENTONLYDESCRIPTORS_H
#define QUINDRAL_PLATFORM_POSIX_PARENTONLYDESCRIPTORS_H

#include <cerrno>

namespace Quindral {
namespace platform {

// A child made by fork() without exec closes every registered descriptor at the
// fork, before any code of its own runs, and sets its slot to -1. Only close():
// nothing is written, flushed, shut down or unlocked, so the parent's file,
// viewer and lock stay exactly as they were. Without this a child that
// outlives its parent would keep the endpoint's name taken and the viewer's
// stream open.
//
// Making a descriptor and registering it are one step with respect to fork
// (the registry's lock is held across fork), so a descriptor is never leaked
// into a child unregistered, nor closed twice.

namespace detail {
void lockParentOnlyRegistry();
void unlockParentOnlyRegistry();
// Registers `slot`, which now holds a descriptor; called under the lock.
void registerParentOnly(int& slot);
}  // namespace detail

// Runs `make` (it returns a new descriptor or -1, and must not block for long),
// stores the result in `slot` and registers it. With the registry full the
// descriptor is kept all the same, only not closed in a child. errno is
// make's.
template <typename Make>
int openParentOnly(int& slot, Make&& make) {
    detail::lockParentOnlyRegistry();
    const int fd = make();
    const int error = errno;
    slot = fd;
    if (fd >= 0) detail::registerParentOnly(slot);
    detail::unlockParentOnlyRegistry();
    errno = error;
    return fd;
}
// Closes the slot's descriptor, if any, and forgets it; the slot becomes -1.
// A descriptor that no longer refers to the file it was made for is only
// forgotten: the program closed ours and has the number for a file of its own.
void closeParentOnly(int& slot);
// Whether the slot's descriptor still refers to the file it was made for
// (checked by device and inode). When it does not, the slot is forgotten,
// without a close, and becomes -1: nothing of the library reaches that number
// any more. One fstat and the registry's lock.
bool stillHeld(int& slot);
// The same test for a signal handler: no lock, and the slot is left as it is.
bool stillHeldFromSignalHandler(const int& slot);

}  // namespace platform
}  // namespace Quindral

#endif
