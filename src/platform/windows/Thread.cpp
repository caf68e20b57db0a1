// Quindral::Thread on Windows.
//
// Ending a thread while its library may be unloaded under the loader lock:
// when a program frees the library while it goes on running, the system holds
// its loader lock while it runs the library's unload, and a thread that ends
// takes that lock too before its handle is signalled. Waiting for the handle
// there would never return. So a thread tells that it has ended through an
// event of its own, and does so only once it will run no more of the
// library's code: it queues ExitThread to itself as an asynchronous procedure
// call and then, in one system call, signals the event and waits alertably,
// which runs the queued ExitThread at once. The thread then finishes exiting in
// the system's code (after the loader lock is free), never returning into
// this library, which may be gone by then.
//
// wait() waits for that event or for the thread handle, whichever comes first:
// a thread that the system ended (TerminateThread, the end of the process)
// never signals the event, but its handle is signalled.
#include "Thread.h"

#include <stdexcept>

#include "TestSeams.h"

#include <windows.h>

namespace Quindral {

Thread::Thread() : priority_(GetThreadPriority(GetCurrentThread())) {
    handle_.ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Thread::~Thread() {
    // Closing a handle does not end the thread; the owner has ended it.
    if (handle_.thread != nullptr) CloseHandle(handle_.thread);
    if (handle_.ended != nullptr) CloseHandle(handle_.ended);
}

void* Thread::entry(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    self->startedEvent_.set();
    std::uint32_t exitCode = 0;
    try {
        exitCode = self->run();
    } catch (...) {
        // A body that throws ends its thread with exit code 0; nothing reports it.
        exitCode = 0;
    }
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(exitCode));
}

void Thread::start() {
    if (handle_.thread != nullptr) return;
    if (seams::threadCreationIsFailing() || handle_.ended == nullptr) {
        throw std::runtime_error("could not create a thread");
    }

    // A local class of a member function may call the private entry().
    struct Trampoline {
        static DWORD WINAPI main(LPVOID argument) {
            Thread* self = static_cast<Thread*>(argument);
            // Read before the end is signalled: the object may be destroyed
            // as soon as it is.
            HANDLE ended = self->handle_.ended;
            const auto exitCode =
                static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(entry(argument)));
            // ExitThread takes one 32-bit argument with the calling convention
            // of an APC routine. Its address is kernel32's, not a stub in this
            // library (the declaration is a DLL import).
            const PAPCFUNC exitThread =
                reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&ExitThread));
            if (QueueUserAPC(exitThread, GetCurrentThread(), exitCode) != 0) {
                // Waits on its own (pseudo) handle, which cannot be signalled
                // while it waits: only the queued ExitThread ends the wait.
                for (;;) SignalObjectAndWait(ended, GetCurrentThread(), INFINITE, TRUE);
            }
            // Without the call queued, end the ordinary way; the handle tells it.
            return exitCode;
        }
    };

    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &Trampoline::main, this, CREATE_SUSPENDED, &id);
    if (thread == nullptr) throw std::runtime_error("could not create a thread");
    handle_.thread = thread;
    threadId_ = id;
    // Still suspended: the thread runs all of its code at this priority.
    SetThreadPriority(thread, priority_);
    ResumeThread(thread);
    startedEvent_.wait(INFINITE);
}

bool Thread::wait(unsigned int milliseconds) {
    if (handle_.thread == nullptr) return true;
    HANDLE ends[2] = {handle_.ended, handle_.thread};
    return WaitForMultipleObjects(2, ends, FALSE, milliseconds) != WAIT_TIMEOUT;
}

}  // namespace Quindral
