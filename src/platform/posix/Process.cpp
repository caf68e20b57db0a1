// Noticing that the process is a forked child.
#include "Process.h"

#include <pthread.h>

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail

namespace {

void markForkedChild() { detail::forkedChild.store(true, std::memory_order_relaxed); }

struct ForkHandlerInstaller {
    ForkHandlerInstaller() { pthread_atfork(nullptr, nullptr, &markForkedChild); }
};
const ForkHandlerInstaller forkHandlerInstaller;

}  // namespace
}  // namespace platform
}  // namespace Quindral
