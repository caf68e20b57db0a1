// The scope guard and the program-wide finalizer.
#include "quindral/TraceScope.h"

TraceManagerGuard::TraceManagerGuard(TraceManager& manager, const char* name, bool& first)
    : name_(name), manager_(manager) {
    manager_.registerTrace(name_, TraceEnter, first);
}

TraceManagerGuard::TraceManagerGuard(const char* name, bool& first)
    : TraceManagerGuard(TraceManager::getInstance(), name, first) {}

TraceManagerGuard::~TraceManagerGuard() {
    // The exit never queues the name; the call site's flag is left alone.
    bool notFirst = false;
    try {
        manager_.registerTrace(name_, TraceExit, notFirst);
    } catch (...) {
        // A destructor may run during unwinding: an exit that cannot be
        // recorded is dropped rather than ending the program.
    }
}

TraceManagerFinalizer::TraceManagerFinalizer(bool active) {
    TraceManager::getInstance().setActiveTo(active);
    TraceManager::getInstance().open();
}

TraceManagerFinalizer::~TraceManagerFinalizer() {
    try {
        TraceManager::getInstance().close();
    } catch (...) {
        // Runs during static destruction, where an escaping exception would end
        // the process; what could not be handed over is lost.
    }
}
