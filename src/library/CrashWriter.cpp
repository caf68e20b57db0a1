/*
 * Lets one crash at a time hold off the flusher's writes, passes the storage's crash writer to the
 * lane walk, then releases the hold.
 */
#include "CrashWriter.h"

#include <atomic>

#include "CrashLaneWalk.h"
#include "CrashSignals.h"
#include "ProcessObjects.h"
#include "RuntimeSettings.h"
#include "TraceBufferFlusher.h"

namespace Quindral {

void installCrashWriter() { platform::installCrashHandler(&writeBufferedEventsInCrash); }

void writeBufferedEventsInCrash() {
    static std::atomic<bool> writing{false};
    // A nested crash leaves here, before it could release the hold the first one still relies on.
    if (writing.exchange(true)) return;
    TraceBufferFlusher& flusher = processTraceBufferFlusher();
    if (flusher.holdForCrash()) {
        ICrashWriter* const writer = flusher.crashWriter();
        if (writer != nullptr && CrashLaneWalk::writeBufferedEvents(*writer)) {
            tellUserFromSignalHandler("quindral: crashed; the events every thread still held are written\n");
        }
    } else {
        tellUserFromSignalHandler("quindral: crashed while the trace was being written; its last events are lost\n");
    }
    // Runs after a failed hold too.
    flusher.releaseCrashHold();
    // Cleared last, so no later crash takes a hold that this call then releases.
    writing.store(false);
}

}  // namespace Quindral
