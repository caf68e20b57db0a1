// The program-wide finalizer.
#include "quindral/TraceScope.h"

// The guard's constructors and destructor are in TraceManager.cpp, where the
// event's path inlines into them.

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
