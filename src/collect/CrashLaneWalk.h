// CrashLaneWalk: what the process-wide manager's lanes hold, written from a
// crash handler.
#ifndef QUINDRAL_COLLECT_CRASHLANEWALK_H
#define QUINDRAL_COLLECT_CRASHLANEWALK_H

#include "StreamPieces.h"
#include "quindral/LockAnnotations.h"

namespace Quindral {

struct CrashLaneWalk {
    // Writes a name record of every name seen so far (a viewer or file may not
    // have a name that is pending with a hand-over yet; a name defined again
    // is allowed), then one buffer record per lane with the events it holds.
    // A lane whose lock is held belongs to a thread stopped in the middle of
    // an event, the crashing thread included: it is skipped. A lane written is
    // emptied, so that its events are not written again should the program
    // survive the signal. No lock, no heap: async-signal-safe. False when
    // there is no opened process-wide manager or a write failed. Outside the
    // lock analysis: the lane list is read without its mutex, which the
    // crashed thread may hold (the list only grows, each lane linked in
    // complete).
    static bool writeBufferedEvents(ICrashWriter& writer) QUINDRAL_NO_THREAD_SAFETY_ANALYSIS;
};

}  // namespace Quindral

#endif
