// Catching the program's crashes on their way out, so that the library can
// write what is still buffered, then passing each crash on unchanged.
#ifndef QUINDRAL_PLATFORM_CRASHSIGNALS_H
#define QUINDRAL_PLATFORM_CRASHSIGNALS_H

namespace Quindral {
namespace platform {

// Runs on the crashing thread, in a signal handler (POSIX) or an unhandled-
// exception filter (Windows): async-signal-safe code only, no lock, no heap.
using CrashCallback = void (*)();

// POSIX: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, installed
// with sigaction and run on the thread's alternate signal stack where it has
// one. It calls `onCrash`, then gives the signal to the handler that was there
// before it (called as that handler asked to be: with or without the signal's
// information), or, if that was the default action, restores the default and
// lets it happen, so that the exit status and the core dump are the program's
// own; an ignored signal stays ignored. A signal the program catches again
// later is passed on again each time. Windows: an unhandled-exception filter
// that calls `onCrash` and then the filter installed before it.
//
// Once per process; later calls do nothing. Not from a signal handler.
void installCrashHandler(CrashCallback onCrash);

// The bound on what a crash may spend waiting (for the flush thread to finish
// a write, for a slow viewer to take the crash's bytes), in milliseconds.
constexpr int kCrashWaitMs = 2000;

// Sleeps about a millisecond; async-signal-safe.
void crashPause();

}  // namespace platform
}  // namespace Quindral

#endif
