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
//
// Threads and the loader lock: a DLL's static initialisation and destruction
// (a finalizer in a DLL, say) run while the system holds the loader lock, and
// a new thread takes that lock before it runs any of its code. The flusher
// therefore makes no thread there (canBeginNow), and start() called there does
// not wait for the thread to begin. A thread made elsewhere that has not begun
// when a wait for it is made under the loader lock (FreeLibrary right after
// the thread was made) cannot begin during that wait: wait() ends it, which is
// safe because it has run none of the library's code, and waitForEventOrEnd()
// counts it as gone for the waiter.
#include "Thread.h"

#include <stdexcept>

#include "TestSeams.h"

#include <windows.h>

namespace Quindral {
namespace {

// Thread::phase_: the trampoline moves it from NotBegun to Begun before it runs
// any of the body; a waiter moves it from NotBegun to Abandoned to end a thread
// that cannot begin. Whichever exchange comes first decides.
constexpr int kNotBegun = 0;
constexpr int kBegun = 1;
constexpr int kAbandoned = 2;

// True while the calling thread holds the system's loader lock. The process
// environment block points at that lock from the same offset in every version
// of Windows (and in Wine), 0xA0 in 32-bit and 0x110 in 64-bit processes; the
// lock is a critical section, whose owner field is documented.
bool holdsLoaderLock() {
    constexpr std::size_t kLoaderLockOffset = sizeof(void*) == 8 ? 0x110 : 0xA0;
    // The thread's environment block, and in it the process's, is at a fixed
    // place of the segment the system keeps for each thread (read directly:
    // the header's NtCurrentTeb draws a false array-bounds warning).
    const char* peb = nullptr;
#if defined(__x86_64__)
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
#else
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
#endif
    const auto* lock = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + kLoaderLockOffset);
    return lock != nullptr &&
           reinterpret_cast<DWORD_PTR>(lock->OwningThread) == static_cast<DWORD_PTR>(GetCurrentThreadId());
}

}  // namespace

Thread::Thread() : priority_(GetThreadPriority(GetCurrentThread())) {
    handle_.ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Thread::~Thread() {
    // Closing a handle does not end the thread; the owner has ended it (or
    // released it, which closed the handle already).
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

bool Thread::canBeginNow() { return !holdsLoaderLock(); }

// The system's sleeps count in milliseconds, and no signal cuts them short.
void Thread::pauseToPoll(unsigned int microseconds) { Sleep((microseconds + 999) / 1000); }

void Thread::create(bool waitUntilRunning) {
    if (handle_.thread != nullptr || released_) return;
    if (seams::threadCreationIsFailing() || handle_.ended == nullptr) {
        throw std::runtime_error("could not create a thread");
    }

    // A local class of a member function may call the private entry().
    struct Trampoline {
        static DWORD WINAPI main(LPVOID argument) {
            Thread* self = static_cast<Thread*>(argument);
            int notBegun = kNotBegun;
            if (!self->phase_.compare_exchange_strong(notBegun, kBegun)) {
                // Abandoned by a waiter under the loader lock, which ends this
                // thread at once: run nothing.
                for (;;) Sleep(INFINITE);
            }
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
    // Under the loader lock the thread would begin only once it is free.
    if (waitUntilRunning && !holdsLoaderLock()) startedEvent_.wait(INFINITE);
}

bool Thread::wait(unsigned int milliseconds) {
    if (handle_.thread == nullptr) return true;
    if (holdsLoaderLock()) {
        int notBegun = kNotBegun;
        if (phase_.compare_exchange_strong(notBegun, kAbandoned)) {
            // It would begin only after the lock is free, and run this
            // library's code, which may be gone by then.
            TerminateThread(handle_.thread, 0);
        }
        if (phase_.load() == kAbandoned) {
            // Bounded: a thread the system ends needs no lock to be signalled.
            WaitForSingleObject(handle_.thread, 5000);
            return true;
        }
    }
    HANDLE ends[2] = {handle_.ended, handle_.thread};
    return WaitForMultipleObjects(2, ends, FALSE, milliseconds) != WAIT_TIMEOUT;
}

Thread::WaitResult Thread::waitForEventOrEnd(SignalEvent& event, unsigned int milliseconds) {
    if (handle_.thread == nullptr) return event.wait(milliseconds) ? WaitResult::Signalled : WaitResult::TimedOut;
    if (phase_.load() != kBegun && holdsLoaderLock()) {
        return event.wait(0) ? WaitResult::Signalled : WaitResult::ThreadGone;
    }
    HANDLE handles[3] = {event.handle_.handle, handle_.ended, handle_.thread};
    switch (WaitForMultipleObjects(3, handles, FALSE, milliseconds)) {
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        case WAIT_OBJECT_0 + 1:
        case WAIT_OBJECT_0 + 2:
            return event.wait(0) ? WaitResult::Signalled : WaitResult::ThreadGone;
        default:
            // Signalled, or a failed wait (an event that could not be made),
            // which counts as signalled, as in SignalEvent::wait.
            return WaitResult::Signalled;
    }
}

void Thread::release() {
    if (handle_.thread == nullptr || released_) return;
    released_ = true;
    CloseHandle(handle_.thread);
    handle_.thread = nullptr;
}

}  // namespace Quindral
