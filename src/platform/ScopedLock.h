// ScopedLock: holds a Quindral::Mutex for the lifetime of a scope.
#ifndef QUINDRAL_PLATFORM_SCOPEDLOCK_H
#define QUINDRAL_PLATFORM_SCOPEDLOCK_H

#include "quindral/Mutex.h"

namespace Quindral {

// Every lock in the library is taken through one of these, so it is released on
// every path out of the scope, an exception included. Made and destroyed on the
// same thread; the mutex must outlive it.
class QUINDRAL_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Mutex& mutex) QUINDRAL_ACQUIRE(mutex) : mutex_(&mutex) { mutex_->lock(); }
    ~ScopedLock() QUINDRAL_RELEASE() { mutex_->unlock(); }

    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Mutex* mutex_;
};

}  // namespace Quindral

#endif
