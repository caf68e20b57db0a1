// Quindral::Thread: the base of a worker thread whose body a derived class gives.
#ifndef QUINDRAL_PLATFORM_THREAD_H
#define QUINDRAL_PLATFORM_THREAD_H

#include <atomic>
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
    // thread can be made. A second call on an object that has or had a thread
    // does nothing: one object runs at most one thread.
    void start() { create(true); }
    // The same, but returns as soon as the thread is made: for callers that
    // hold locks which a thread that needs time to begin must not keep them
    // waiting on.
    void startWithoutWaiting() { create(false); }
    // False while a thread made now could not begin before the caller lets go
    // of a lock the new thread needs: on Windows the loader lock, which the
    // system holds while it initialises and detaches DLLs (their static
    // constructors and destructors included). Starting one there must wait.
    static bool canBeginNow();
    // Sleeps the calling thread for up to `microseconds`, less when a signal
    // interrupts it: for loops that poll and look again either way. The sleep
    // is not resumed after a signal, since one resumed for what the system
    // says is left (its timer slack added each time) never ends while signals
    // come more often than that slack.
    static void pauseToPoll(unsigned int microseconds);
    // Waits up to `milliseconds` (INFINITE: no limit) for the thread to end.
    // True at once for an object without a thread; false only on time-out. A
    // thread that has not begun and cannot while the caller waits (see
    // canBeginNow) is ended at once, before any of the body runs, and counts
    // as ended.
    bool wait(unsigned int milliseconds);

    enum class WaitResult { Signalled, ThreadGone, TimedOut };
    // Waits up to `milliseconds` for `event` to be signalled or for the thread
    // to be gone, whichever comes first: ended by its body or by the system (as
    // at the end of a Windows process, which ends every other thread where it
    // is), or not yet begun and unable to begin while the caller waits (see
    // canBeginNow). Signalled wins when both hold. Unlike wait(), ends nothing.
    WaitResult waitForEventOrEnd(SignalEvent& event, unsigned int milliseconds);
    // Lets the system free what it keeps for the thread (on Linux, joins it).
    // Only after wait() has returned true, and from one thread; afterwards the
    // object counts as having no thread, and start() still does nothing.
    void release();

protected:
    // The body, called once on the new thread; its result is the exit code.
    virtual std::uint32_t run() = 0;

private:
    void create(bool waitUntilRunning);
    static void* entry(void* self);

    native::ThreadHandle handle_;
    std::uint32_t threadId_ = 0;
    SignalEvent startedEvent_;
    // Set by the new thread after run() has returned or thrown; wait() uses it.
    SignalEvent endedEvent_;
    int priority_;
    // Whether the thread has begun, or been ended before it could (Windows).
    std::atomic<int> phase_{0};
    // Set by release(); touched by the owner only.
    bool released_ = false;
};

}  // namespace Quindral

#endif
