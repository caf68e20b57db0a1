// Quindral::Thread on Linux, over pthreads. The nice value is per thread here,
// so the new thread sets its own to the constructing thread's before it says it
// runs, and before any of the body executes.
#include "Thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <stdexcept>

#include "Clock.h"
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
    if (!handle_.valid) return;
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

void Thread::start() {
    if (handle_.valid) return;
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
    startedEvent_.wait(INFINITE);
}

bool Thread::wait(unsigned int milliseconds) {
    if (!handle_.valid) return true;
    return endedEvent_.wait(milliseconds);
}

}  // namespace Quindral
