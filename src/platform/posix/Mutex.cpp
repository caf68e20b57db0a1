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

// Spinning, in pause instructions: a few microseconds here, longer than the
// library's critical sections even when several threads queue for one, and
// shorter than a sleep and wake-up in the kernel.
constexpr int kSpinBudget = 2000;
// Longest pause between two looks at the lock word. Waiters that look less
// often leave the owner's cache line alone while it works; the cap keeps a
// released lock from lying idle for long.
constexpr int kMaxSpinDelay = 32;

FutexMutex& lockOf(unsigned char* storage) {
    return *std::launder(reinterpret_cast<FutexMutex*>(storage));
}

}  // namespace

Mutex::Mutex() { new (criticalSection_) FutexMutex(); }

Mutex::~Mutex() { lockOf(criticalSection_).~FutexMutex(); }

void Mutex::lock() {
    FutexMutex& m = lockOf(criticalSection_);
    const std::uint32_t self = platform::currentThreadId();
    // The exchange comes first: a free lock is taken with one access to its
    // cache line. Only a taken lock can be this thread's own.
    std::uint32_t seen = 0;
    if (!m.word.compare_exchange_strong(seen, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        if (m.owner.load(std::memory_order_relaxed) == self) {
            ++m.depth;
            return;
        }
        bool acquired = false;
        int delay = 1;
        for (int spent = 0; spent < kSpinBudget && !acquired; spent += delay) {
            for (int i = 0; i < delay; ++i) posix::cpuRelax();
            if (delay < kMaxSpinDelay) delay *= 2;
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
