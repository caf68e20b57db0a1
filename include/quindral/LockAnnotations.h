// Lock annotations: clang's thread-safety attributes under the library's own
// names. The library's locks are capabilities; the data each guards and the
// order they nest in are written beside them, and clang checks both
// (-Wthread-safety, and -Wthread-safety-beta for the order). Other compilers
// see nothing.
#ifndef QUINDRAL_LOCKANNOTATIONS_H
#define QUINDRAL_LOCKANNOTATIONS_H

#if defined(__clang__)
#  define QUINDRAL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#  define QUINDRAL_THREAD_ANNOTATION(x)
#endif

// On a class whose objects are locks; `kind` names them in messages.
#define QUINDRAL_CAPABILITY(kind) QUINDRAL_THREAD_ANNOTATION(capability(kind))
// On a class that holds a lock from its construction to its destruction.
#define QUINDRAL_SCOPED_CAPABILITY QUINDRAL_THREAD_ANNOTATION(scoped_lockable)
// On data: read and written only with the lock held.
#define QUINDRAL_GUARDED_BY(lock) QUINDRAL_THREAD_ANNOTATION(guarded_by(lock))
// On a lock: taken only after (before) the named locks of the same object or
// global ones, when both are held.
#define QUINDRAL_ACQUIRED_AFTER(...) QUINDRAL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QUINDRAL_ACQUIRED_BEFORE(...) QUINDRAL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On functions, in this order: the caller must hold the locks; the function
// takes them and returns holding them; it releases them; it takes them when it
// returns the value given first (true or false); the caller must not hold them.
#define QUINDRAL_REQUIRES(...) QUINDRAL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QUINDRAL_ACQUIRE(...) QUINDRAL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QUINDRAL_RELEASE(...) QUINDRAL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QUINDRAL_TRY_ACQUIRE(...) QUINDRAL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QUINDRAL_EXCLUDES(...) QUINDRAL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function that returns a reference to `lock`.
#define QUINDRAL_RETURN_CAPABILITY(lock) QUINDRAL_THREAD_ANNOTATION(lock_returned(lock))
// On the definition of a lock's own lock and unlock, which the analysis
// cannot follow.
#define QUINDRAL_NO_THREAD_SAFETY_ANALYSIS QUINDRAL_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
