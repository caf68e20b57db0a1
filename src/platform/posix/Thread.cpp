// Quindral::Thread on Linux, over pthreads. The nice value is per thread here,
// so the new thread sets its own to the constructing thread's before it says it
// runs, and before any of the body executes.
#include "Thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <stdexcept>

#include "Clock.h"
#include "Futex.h"
#include "TestSeams.h"

namespace Quindral {
namespace {

int priorityOfCallingThread() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(platform::currentThreadId()));
    return errno == 0 ? nice : 0;
}

}  // namespace

Thread::Thread() : priority_(priorityOfCallingThread()) {}

Thread::~Thread() {
    if (!handle_.valid || released_) return;
    const pthread_t thread = static_cast<pthread_t>(handle_.id);
    // The owner must have ended the body; a thread that is still running is let
    // go rather than waited for, so that destruction never hangs.
    if (endedEvent_.wait(0)) {
        pthread_join(thread, nullptr);
    } else {
        pthread_detach(thread);
    }
}

void* Thread::entry(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    // The library runs one thread of its own, the flush thread; its name lets
    // tools tell it from the program's threads.
    pthread_setname_np(pthread_self(), "quindral-flush");
    self->threadId_ = platform::currentThreadId();
    if (priorityOfCallingThread() != self->priority_) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(self->threadId_), self->priority_);
    }
    self->startedEvent_.set();
    try {
        self->run();
    } catch (...) {
        // A body that throws ends its thread; nothing reports it.
    }
    self->endedEvent_.set();
    return nullptr;
}

bool Thread::canBeginNow() { return true; }

void Thread::pauseToPoll(unsigned int microseconds) {
    const timespec pause{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    ::nanosleep(&pause, nullptr);
}

void Thread::create(bool waitUntilRunning) {
    if (handle_.valid || released_) return;
    if (seams::threadCreationIsFailing()) {
        throw std::runtime_error("could not create a thread");
    }
    // The library's thread takes no signals: the traced program's handlers run
    // on its own threads, as they would without the library.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int error = pthread_create(&thread, nullptr, &Thread::entry, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (error != 0) throw std::runtime_error("could not create a thread");
    handle_.id = static_cast<unsigned long>(thread);
    handle_.valid = true;
    if (waitUntilRunning) startedEvent_.wait(INFINITE);
}

bool Thread::wait(unsigned int milliseconds) {
    if (!handle_.valid || released_) return true;
    return endedEvent_.wait(milliseconds);
}

Thread::WaitResult Thread::waitForEventOrEnd(SignalEvent& event, unsigned int milliseconds) {
    // Here a thread ends only by leaving its body, which sets endedEvent_. The
    // two events cannot be waited for in one call: wait for `event` in slices
    // and look at the end in between. A thread that is still running costs a
    // wake-up per slice and nothing more.
    constexpr unsigned int kSliceMs = 100;
    const bool limited = milliseconds != INFINITE;
    const std::int64_t deadline =
        posix::monotonicNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000;
    for (;;) {
        unsigned int slice = kSliceMs;
        if (limited) {
            const std::int64_t left = (deadline - posix::monotonicNanoseconds()) / 1000000;
            if (left <= 0) return event.wait(0) ? WaitResult::Signalled : WaitResult::TimedOut;
            if (left < slice) slice = static_cast<unsigned int>(left);
        }
        if (event.wait(slice)) return WaitResult::Signalled;
        if (wait(0)) return event.wait(0) ? WaitResult::Signalled : WaitResult::ThreadGone;
    }
}

void Thread::release() {
    if (!handle_.valid || released_) return;
    released_ = true;
    pthread_join(static_cast<pthread_t>(handle_.id), nullptr);
}

}  // namespace Quindral
