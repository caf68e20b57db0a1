// The calling thread's name on Linux.
#include "ThreadName.h"

#include <pthread.h>

namespace Quindral {
namespace platform {

std::string currentThreadSystemName() {
    char name[64] = {};  // the kernel keeps 16 bytes
    if (::pthread_getname_np(::pthread_self(), name, sizeof(name)) != 0) return std::string();
    return name;
}

}  // namespace platform
}  // namespace Quindral
