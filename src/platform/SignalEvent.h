// SignalEvent: a manual-reset event that one thread signals and others wait for.
#ifndef QUINDRAL_PLATFORM_SIGNALEVENT_H
#define QUINDRAL_PLATFORM_SIGNALEVENT_H

#include <cstdint>

#include "NativeHandles.h"

namespace Quindral {

// Wait without limit.
constexpr unsigned int INFINITE = 0xFFFFFFFFu;

// A manual-reset event, not signalled at construction. Once set it stays
// signalled, releasing every present and future waiter, until reset. All
// operations may be called concurrently from any threads; the object adds no
// lock of its own. Time-outs are measured on a monotonic clock.
class SignalEvent {
public:
    SignalEvent();
    ~SignalEvent();

    SignalEvent(const SignalEvent&) = delete;
    SignalEvent& operator=(const SignalEvent&) = delete;

    void set();
    void reset();
    // Waits up to `milliseconds` (INFINITE: no limit; 0: test only) for the event
    // to be signalled. False only when the time-out elapsed; a wait never
    // changes the state.
    bool wait(unsigned int milliseconds);

private:
    // A thread waits for an event and its own end at once (Thread::waitForEventOrEnd).
    friend class Thread;
    native::Event handle_;
};

}  // namespace Quindral

#endif
