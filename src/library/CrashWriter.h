// The crash handler's work: the last events of every thread written out
// before a crash ends the process.
#ifndef QUINDRAL_LIBRARY_CRASHWRITER_H
#define QUINDRAL_LIBRARY_CRASHWRITER_H

namespace Quindral {

// Installs the platform's crash handler (see CrashSignals.h) with the
// writer below. Once, when the process-wide output opens.
void installCrashWriter();

// On the crashing thread: holds the flush thread off, writes what every
// thread's lane holds to the library's own storage (file or live endpoint),
// and lets the flush thread go again. Async-signal-safe. Nothing when the
// storage is the program's own or a write of the flush thread cannot be
// waited out (the crash is in it); a second crash while one is written is
// passed on at once.
void writeBufferedEventsInCrash();

}  // namespace Quindral

#endif
