// Quindral::Thread: the base of a worker thread whose body a derived class gives.
#ifndef QUINDRAL_PLATFORM_THREAD_H
#define QUINDRAL_PLATFORM_THREAD_H

#include <cstdint>

#include "NativeHandles.h"
#include "SignalEvent.h"

namespace Quindral {

// Runs run() on a thread of its own, at the scheduling priority that the
// constructing thread had (on Linux its nice value) from the body's first
// instruction. The base neither stops nor joins the body: a derived class that
// loops gives its own way to end it, and must have ended it before the object
// is destroyed.
class Thread {
public:
    Thread();
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread and returns once it runs (not once run() has done
    // anything). Throws std::runtime_error("could not create a thread") when no
    // thread can be made. A second call on an object that has a thread does
    // nothing: one object runs at most one thread.
    void start();
    // Waits up to `milliseconds` (INFINITE: no limit) for the thread to end.
    // True at once for an object without a thread; false only on time-out.
    bool wait(unsigned int milliseconds);

protected:
    // The body, called once on the new thread; its result is the exit code.
    virtual std::uint32_t run() = 0;

private:
    static void* entry(void* self);

    native::ThreadHandle handle_;
    std::uint32_t threadId_ = 0;
    SignalEvent startedEvent_;
    // Set by the new thread after run() has returned or thrown; wait() uses it.
    SignalEvent endedEvent_;
    int priority_;
};

}  // namespace Quindral

#endif
