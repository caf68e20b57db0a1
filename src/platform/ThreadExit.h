// Work to do on a thread when it exits: each thread may leave one value, and
// the process-wide callback runs with it on that thread as the thread ends.
#ifndef QUINDRAL_PLATFORM_THREADEXIT_H
#define QUINDRAL_PLATFORM_THREADEXIT_H

#include "NativeHandles.h"

namespace Quindral {
namespace platform {

using ThreadExitCallback = void (*)(void* value);

// Makes `value` the calling thread's exit value, replacing an earlier one:
// `callback` (the same function in every call of the process) runs with it on
// this thread when the thread exits; a null value cancels. False when the
// system has no room for the watch; nothing runs at exit then. Once the
// library's static objects are being destroyed (process exit or unload) no
// callback runs any more, so none can call into unloaded code.
bool setThreadExitValue(ThreadExitCallback callback, void* value);

}  // namespace platform
}  // namespace Quindral

#endif
