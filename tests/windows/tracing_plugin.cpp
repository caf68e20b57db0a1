// A DLL that a test loads with LoadLibrary: it uses the tracing library, which
// is loaded and unloaded with it.
#include "quindral/Quindral.h"

extern "C" __declspec(dllexport) void tracingPluginRecord(int pairs, bool close) {
    static bool first = true;
    for (int i = 0; i < pairs; ++i) {
        TraceManagerGuard guard("plugin scope", first);
    }
    if (close) TraceManager::getInstance().close();
}
