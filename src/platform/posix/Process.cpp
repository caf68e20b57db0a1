// Noticing that the process is a forked child, and dropping in the child what
// belongs to the parent.
#include "Process.h"

#include <pthread.h>
#include <unistd.h>

#include "ParentOnlyDescriptors.h"

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail

namespace {

// Slots of the descriptors held for this process; null where free. Guarded by
// registryLock, which is also held from the prepare handler of fork to its
// parent and child handlers. It nests nothing.
constexpr int kRegistrySlots = 64;
int* registry[kRegistrySlots] = {};
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;

void lockRegistry() { pthread_mutex_lock(&registryLock); }
void unlockRegistry() { pthread_mutex_unlock(&registryLock); }

void enterForkedChild() {
    detail::forkedChild.store(true, std::memory_order_relaxed);
    // Single-threaded here, and the lock is ours since the prepare handler.
    for (int*& slot : registry) {
        if (slot == nullptr) continue;
        if (*slot >= 0) ::close(*slot);
        *slot = -1;
        slot = nullptr;
    }
    unlockRegistry();
}

struct ForkHandlerInstaller {
    ForkHandlerInstaller() { pthread_atfork(&lockRegistry, &unlockRegistry, &enterForkedChild); }
};
const ForkHandlerInstaller forkHandlerInstaller;

}  // namespace

namespace detail {

void lockParentOnlyRegistry() { lockRegistry(); }
void unlockParentOnlyRegistry() { unlockRegistry(); }

void registerParentOnly(int& slot) {
    for (int*& entry : registry) {
        if (entry == nullptr) {
            entry = &slot;
            return;
        }
    }
}

}  // namespace detail

void closeParentOnly(int& slot) {
    lockRegistry();
    for (int*& entry : registry) {
        if (entry == &slot) entry = nullptr;
    }
    // Linux releases the descriptor even when close reports EINTR; never retry.
    if (slot >= 0) ::close(slot);
    slot = -1;
    unlockRegistry();
}

bool otherThreadsEnded() { return false; }

bool threadHasEnded(std::uint32_t) { return false; }

}  // namespace platform
}  // namespace Quindral
