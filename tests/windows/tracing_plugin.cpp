// A DLL that a test loads with LoadLibrary: it uses the tracing library, which
// is loaded and unloaded with it. Built a second time with
// PLUGIN_STATIC_FINALIZER: that one holds the static finalizer the README
// shows, which opens tracing while LoadLibrary runs the DLL's initialisation
// and closes it when the DLL is detached (at FreeLibrary, or at the end of the
// process if it is still loaded), and records one scope while it is loaded.
#include "quindral/Quindral.h"

#ifdef PLUGIN_STATIC_FINALIZER
namespace {

TraceManagerFinalizer tracing(true);

struct ScopeAtLoad {
    ScopeAtLoad() {
        static bool first = true;
        TraceManagerGuard guard("plugin load", first);
    }
} scopeAtLoad;

}  // namespace
#endif

extern "C" __declspec(dllexport) void tracingPluginRecord(int pairs, bool close) {
    static bool first = true;
    for (int i = 0; i < pairs; ++i) {
        TraceManagerGuard guard("plugin scope", first);
    }
    if (close) TraceManager::getInstance().close();
}
