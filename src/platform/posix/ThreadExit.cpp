// Thread-exit callbacks on POSIX: one thread-specific key whose destructor
// runs the callback.
#include "ThreadExit.h"

#include <pthread.h>

#include <atomic>

namespace Quindral {
namespace platform {
namespace {

std::atomic<ThreadExitCallback> exitCallback{nullptr};

void runExitCallback(void* value) {
    if (ThreadExitCallback callback = exitCallback.load(std::memory_order_acquire)) callback(value);
}

// The key lives as long as the library's static objects. Deleting it at their
// destruction means no thread that exits later calls into a library that
// dlclose has unmapped.
struct ExitKey {
    ExitKey() { valid = pthread_key_create(&key, &runExitCallback) == 0; }
    ~ExitKey() {
        if (valid) pthread_key_delete(key);
        valid = false;
    }
    pthread_key_t key{};
    bool valid = false;
};

ExitKey& exitKey() {
    static ExitKey made;
    return made;
}

}  // namespace

bool setThreadExitValue(ThreadExitCallback callback, void* value) {
    ExitKey& key = exitKey();
    if (!key.valid) return false;
    exitCallback.store(callback, std::memory_order_release);
    return pthread_setspecific(key.key, value) == 0;
}

}  // namespace platform
}  // namespace Quindral
