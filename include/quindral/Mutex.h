// Quindral::Mutex: the re-entrant lock used for every lock in the library,
// exported so that traced programs may use it too.
#ifndef QUINDRAL_MUTEX_H
#define QUINDRAL_MUTEX_H

#include "quindral/Export.h"
#include "quindral/LockAnnotations.h"

namespace Quindral {

/// A re-entrant mutual-exclusion lock.
///
/// The owning thread may lock it again without blocking and owns it one level
/// deeper each time; other threads get it once the owner has called unlock()
/// as often as lock(). An uncontended lock() and unlock() stay in user space
/// (an atomic exchange each); a contended lock() spins briefly and then sleeps
/// in the kernel. Any thread may call lock(); only the owner may call unlock().
/// On Windows, a thread waiting for a mutex whose owner thread has ended
/// (TerminateThread, or the end of the process) takes it over, as with a
/// kernel mutex whose owner ended.
///
/// Not copyable. It must be unowned, and nobody may wait for it, when it is
/// destroyed.
class QUINDRAL_API QUINDRAL_CAPABILITY("mutex") Mutex {
public:
    Mutex();
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Blocks until the calling thread owns the mutex.
    void lock() QUINDRAL_ACQUIRE();
    /// Releases one level of ownership; the calling thread must own the mutex.
    void unlock() QUINDRAL_RELEASE();

private:
    // The platform's lock object, constructed in place by the platform code;
    // large enough for every backend (each checks that its object fits).
    alignas(8) unsigned char criticalSection_[40];
};

}  // namespace Quindral

#endif
