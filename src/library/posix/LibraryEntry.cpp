// The library's load and unload hooks on ELF systems.
#include "ProcessObjects.h"

namespace {

// Runs before the library's other initialisers and, the library being a
// dependency of the traced program, before the program's own; the unload hook
// runs after them all have finished, at exit or when the library is released.
// An exception from loading ends the process: the library cannot be used.
__attribute__((constructor(101))) void onLibraryLoad() { Quindral::loadProcessObjects(); }
__attribute__((destructor(101))) void onLibraryUnload() { Quindral::unloadProcessObjects(); }

}  // namespace
