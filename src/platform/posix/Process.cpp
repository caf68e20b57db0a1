// Noticing that the process is a forked child, and dropping in the child what
// belongs to the parent.
#include "Process.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ParentOnlyDescriptors.h"
#include "ThreadWords.h"

namespace Quindral {
namespace platform {
namespace detail {

std::atomic<bool> forkedChild{false};

}  // namespace detail

namespace {

// Slots of the descriptors held for this process, each with the device and
// inode its descriptor had when made; slot null where free. Guarded by
// registryLock, which is also held from the prepare handler of fork to its
// parent and child handlers. It nests nothing.
struct Registered {
    int* slot;
    dev_t device;
    ino_t inode;
};
constexpr int kRegistrySlots = 64;
Registered registry[kRegistrySlots] = {};
pthread_mutex_t registryLock = PTHREAD_MUTEX_INITIALIZER;

// Whether `fd` still refers to the file it was made for: a program that closed
// it (closefrom) and opened something of its own has the same number on
// another file. fstat only: async-signal-safe.
bool sameFile(int fd, const Registered& entry) {
    struct stat status {};
    return fd >= 0 && ::fstat(fd, &status) == 0 && status.st_dev == entry.device && status.st_ino == entry.inode;
}

Registered* entryOf(const int& slot) {
    for (Registered& entry : registry) {
        if (entry.slot == &slot) return &entry;
    }
    return nullptr;
}

void lockRegistry() { pthread_mutex_lock(&registryLock); }
void unlockRegistry() { pthread_mutex_unlock(&registryLock); }

void enterForkedChild() {
    detail::forkedChild.store(true, std::memory_order_relaxed);
    // The forking thread, the child's only one, keeps none of its library
    // state: its events, like a new thread's, find no lane there and go to
    // the full recording path, which records nothing in a forked child.
    setThreadWord(ThreadWord::First, 0);
    setThreadWord(ThreadWord::Second, 0);
    // Single-threaded here, and the lock is ours since the prepare handler.
    for (Registered& entry : registry) {
        if (entry.slot == nullptr) continue;
        // Not a descriptor the program has reused since.
        if (sameFile(*entry.slot, entry)) ::close(*entry.slot);
        *entry.slot = -1;
        entry.slot = nullptr;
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
    struct stat status {};
    if (::fstat(slot, &status) != 0) return;
    for (Registered& entry : registry) {
        if (entry.slot == nullptr) {
            entry = Registered{&slot, status.st_dev, status.st_ino};
            return;
        }
    }
}

}  // namespace detail

void closeParentOnly(int& slot) {
    lockRegistry();
    bool ours = true;
    if (Registered* entry = entryOf(slot)) {
        ours = sameFile(slot, *entry);
        entry->slot = nullptr;
    }
    // Linux releases the descriptor even when close reports EINTR; never retry.
    // A number the program has taken over since is the program's to close.
    if (slot >= 0 && ours) ::close(slot);
    slot = -1;
    unlockRegistry();
}

bool stillHeld(int& slot) {
    if (slot < 0) return false;
    lockRegistry();
    const Registered* entry = entryOf(slot);
    const bool held = entry == nullptr || sameFile(slot, *entry);
    if (!held) {
        // Forgotten without a close: the number is the program's now.
        const_cast<Registered*>(entry)->slot = nullptr;
        slot = -1;
    }
    unlockRegistry();
    return held;
}

bool stillHeldFromSignalHandler(const int& slot) {
    if (slot < 0) return false;
    // No lock: the interrupted thread may hold it. Entries are plain words,
    // written only while a descriptor is made or closed.
    const Registered* entry = entryOf(slot);
    return entry == nullptr || sameFile(slot, *entry);
}

bool otherThreadsEnded() { return false; }

bool threadHasEnded(std::uint32_t) { return false; }

}  // namespace platform
}  // namespace Quindral
