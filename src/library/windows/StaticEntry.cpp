// The load and unload hooks when the library is linked into a program rather
// than loaded as a DLL: they run before the program's own static initialisers
// and after its static destructors. At that exit the program's other threads,
// the flush thread among them, still run, so the unload stops and waits for
// the flush thread as usual, and only closes what those threads may still
// reach (a destroyed critical section must not be entered).
#include "ProcessObjects.h"

namespace {

__attribute__((constructor(101))) void onProgramStart() { Quindral::loadProcessObjects(); }
__attribute__((destructor(101))) void onProgramExit() { Quindral::closeProcessObjects(); }

}  // namespace
