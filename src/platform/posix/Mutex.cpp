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
    // 0 when free; otherwise the owner's kernel thread id shifted left by one,
    // with bit 0 set once another thread may sleep waiting for it. Keeping the
    // owner in the lock word means taking and releasing the lock write its
    // cache line once each, however many threads watch it.
    std::atomic<std::uint32_t> word{0};
    // Levels of ownership beyond the first; touched by the owner only, and only
    // when it locks again.
    std::uint32_t extraDepth = 0;
};

static_assert(sizeof(FutexMutex) <= 40, "the lock must fit Mutex::criticalSection_");
static_assert(alignof(FutexMutex) <= 8, "the lock must fit Mutex::criticalSection_");

constexpr std::uint32_t kSleepers = 1;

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

// The lock object is the platform's, which the lock analysis cannot see into.
void Mutex::lock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS {
    FutexMutex& m = lockOf(criticalSection_);
    // Thread ids are below 2^30 (the kernel's limit on ids), so the shift keeps them.
    const std::uint32_t mine = platform::currentThreadId() << 1;
    // The exchange comes first: a free lock is taken with one access to its
    // cache line. Only a taken lock can be this thread's own.
    std::uint32_t seen = 0;
    if (m.word.compare_exchange_strong(seen, mine, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return;
    }
    if ((seen & ~kSleepers) == mine) {
        ++m.extraDepth;
        return;
    }
    int delay = 1;
    for (int spent = 0; spent < kSpinBudget; spent += delay) {
        for (int i = 0; i < delay; ++i) posix::cpuRelax();
        if (delay < kMaxSpinDelay) delay *= 2;
        seen = m.word.load(std::memory_order_relaxed);
        if (seen == 0 && m.word.compare_exchange_weak(seen, mine, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
            return;
        }
    }
    // Sleep until the lock is released. A thread that takes it after sleeping
    // keeps the sleepers' bit set, as others may still sleep.
    for (;;) {
        seen = m.word.load(std::memory_order_relaxed);
        if (seen == 0) {
            if (m.word.compare_exchange_weak(seen, mine | kSleepers, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        if ((seen & kSleepers) == 0 &&
            !m.word.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_relaxed,
                                          std::memory_order_relaxed)) {
            continue;
        }
        posix::futexWait(&m.word, seen | kSleepers);
    }
}

void Mutex::unlock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS {
    FutexMutex& m = lockOf(criticalSection_);
    if (m.extraDepth != 0) {
        --m.extraDepth;
        return;
    }
    if (m.word.exchange(0, std::memory_order_release) & kSleepers) posix::futexWake(&m.word, 1);
}

}  // namespace Quindral
