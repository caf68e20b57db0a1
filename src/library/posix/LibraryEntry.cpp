// The library's load and unload hooks on ELF systems.
#include "ProcessObjects.h"

namespace {

// Runs before the library's other initialisers and, the library being a
// dependency of the traced program, before the program's own; the unload hook
// runs after them all have finished, at exit or when the library is released.
// The two cannot be told apart here, and at exit the program's other threads
// still run: the hook only closes, and destroys nothing they may reach (the
// memory of a released library goes with it).
__attribute__((constructor(101))) void onLibraryLoad() { Quindral::loadProcessObjects(); }
__attribute__((destructor(101))) void onLibraryUnload() { Quindral::closeProcessObjects(); }

}  // namespace
