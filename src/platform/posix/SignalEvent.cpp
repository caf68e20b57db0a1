// SignalEvent on Linux: a futex word, woken for all waiters on set().
#include "SignalEvent.h"

#include "Futex.h"

namespace Quindral {

SignalEvent::SignalEvent() = default;
SignalEvent::~SignalEvent() = default;

void SignalEvent::set() {
    // Sequentially consistent with the waiter's increment of `waiters`: either
    // the waiter sees the state set, or this sees the waiter and wakes it.
    handle_.state.store(1);
    if (handle_.waiters.load() != 0) posix::futexWake(&handle_.state, INT_MAX);
}

void SignalEvent::reset() { handle_.state.store(0); }

bool SignalEvent::wait(unsigned int milliseconds) {
    if (handle_.state.load() != 0) return true;
    if (milliseconds == 0) return false;

    const bool limited = milliseconds != INFINITE;
    const std::int64_t deadline =
        posix::monotonicNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000;
    handle_.waiters.fetch_add(1);
    bool signalled = true;
    while (handle_.state.load() == 0) {
        if (!limited) {
            posix::futexWait(&handle_.state, 0);
            continue;
        }
        const std::int64_t left = deadline - posix::monotonicNanoseconds();
        if (left <= 0) {
            signalled = false;
            break;
        }
        const timespec timeout{static_cast<time_t>(left / 1000000000),
                               static_cast<long>(left % 1000000000)};
        posix::futexWait(&handle_.state, 0, &timeout);
    }
    handle_.waiters.fetch_sub(1);
    return signalled;
}

}  // namespace Quindral
