// A DLL whose own initialisation loads and frees the finalizer plugin, so that
// the plugin's load, its finalizer's close and the tracing library's unload
// all run under the one hold of the loader lock that LoadLibrary of this DLL
// takes: the flush thread started during the load cannot begin before the
// unload.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    HMODULE plugin = LoadLibraryA("win_finalizer_plugin.dll");
    if (plugin == nullptr) return FALSE;
    return FreeLibrary(plugin);
}
