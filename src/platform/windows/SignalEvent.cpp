// SignalEvent on Windows: an unnamed manual-reset kernel event.
#include "SignalEvent.h"

#include <windows.h>

namespace Quindral {

// A failed creation is not reported: set and reset then do nothing, and a wait
// fails at once and so counts as signalled, which never blocks a caller.
SignalEvent::SignalEvent() { handle_.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

SignalEvent::~SignalEvent() {
    if (handle_.handle != nullptr) CloseHandle(handle_.handle);
}

void SignalEvent::set() { SetEvent(handle_.handle); }

void SignalEvent::reset() { ResetEvent(handle_.handle); }

bool SignalEvent::wait(unsigned int milliseconds) {
    return WaitForSingleObject(handle_.handle, milliseconds) != WAIT_TIMEOUT;
}

}  // namespace Quindral
