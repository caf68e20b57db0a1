// The name the system gives the calling thread.
#ifndef QUINDRAL_PLATFORM_THREADNAME_H
#define QUINDRAL_PLATFORM_THREADNAME_H

#include <string>

namespace Quindral {
namespace platform {

// The calling thread's name as the system knows it (Linux: the 15 characters
// of pthread_setname_np, the program's name for its main thread; Windows: the
// thread's description, where the system has one), or empty.
std::string currentThreadSystemName();

}  // namespace platform
}  // namespace Quindral

#endif
