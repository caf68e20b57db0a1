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
    // is allowed), then one buffer record per lane with the events its owner
    // has published and no hand-over or copy has taken yet (an event being
    // recorded at the crash, by the crashing thread too, is not), with its
    // loss marker first if one is pending. A lane whose lock is held (a
    // collector's copy or its owner's hand-over, stopped) is skipped. What is
    // written counts as taken, so that it is not written again should the
    // program survive the signal. No lock, no heap: async-signal-safe. False when
    // there is no opened process-wide manager or a write failed. Outside the
    // lock analysis: the lane list is read without its mutex, which the
    // crashed thread may hold (the list only grows, each lane linked in
    // complete).
    static bool writeBufferedEvents(ICrashWriter& writer) QUINDRAL_NO_THREAD_SAFETY_ANALYSIS;
};

}  // namespace Quindral

#endif
