// Quindral::Mutex on Linux: a re-entrant futex lock that spins briefly before
// it sleeps, so that short critical sections under light contention never
// enter the kernel.
#include "quindral/Mutex.h"

#include <new>

#include "Clock.h"
#include "Futex.h"

namespace Quindral {
namespace {

struct FutexMutex {
    // 0: free; 1: locked, nobody sleeping; 2: locked, sleepers may exist.
    std::atomic<std::uint32_t> word{0};
    // Kernel id of the owning thread, 0 when free. Only the owner stores its
    // own id here, so a thread that reads its own id is the owner.
    std::atomic<std::uint32_t> owner{0};
    // Levels of ownership; touched by the owner only.
    std::uint32_t depth = 0;
};

static_assert(sizeof(FutexMutex) <= 40, "the lock must fit Mutex::criticalSection_");
static_assert(alignof(FutexMutex) <= 8, "the lock must fit Mutex::criticalSection_");

// About a microsecond of spinning: longer than the library's critical sections,
// shorter than a sleep and wake-up in the kernel.
constexpr int kSpinCount = 400;

FutexMutex& lockOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<FutexMutex*>(storage));
}

}  // namespace

Mutex::Mutex() { new (criticalSection_) FutexMutex(); }

Mutex::~Mutex() { lockOf(criticalSection_).~FutexMutex(); }

void Mutex::lock() {
    FutexMutex& m = lockOf(criticalSection_);
    const std::uint32_t self = platform::currentThreadId();
    if (m.owner.load(std::memory_order_relaxed) == self) {
        ++m.depth;
        return;
    }
    std::uint32_t seen = 0;
    if (!m.word.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        bool acquired = false;
        for (int i = 0; i < kSpinCount && !acquired; ++i) {
            posix::cpuRelax();
            seen = m.word.load(std::memory_order_relaxed);
            if (seen == 0) {
                acquired = m.word.compare_exchange_weak(seen, 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed);
            }
        }
        if (!acquired) {
            // Mark the lock contended and sleep until it is released.
            seen = m.word.exchange(2, std::memory_order_acquire);
            while (seen != 0) {
                posix::futexWait(&m.word, 2);
                seen = m.word.exchange(2, std::memory_order_acquire);
            }
        }
    }
    m.owner.store(self, std::memory_order_relaxed);
    m.depth = 1;
}

void Mutex::unlock() {
    FutexMutex& m = lockOf(criticalSection_);
    if (--m.depth != 0) return;
    m.owner.store(0, std::memory_order_relaxed);
    if (m.word.exchange(0, std::memory_order_release) == 2) posix::futexWake(&m.word, 1);
}

}  // namespace Quindral
