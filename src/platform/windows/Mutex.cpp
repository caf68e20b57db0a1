// Quindral::Mutex on Windows: a re-entrant lock whose word names the owner
// thread. An uncontended lock and unlock stay in user space; a contended lock
// spins a little, then sleeps on the lock word (WaitOnAddress) in bounded
// waits.
//
// A thread ended wherever it was (TerminateThread, or the end of the process,
// which ends every thread but the exiting one before DLLs are detached) never
// releases what it holds. A critical section then blocks every later taker
// for ever. Here a waiter that finds the owner gone takes the lock over, as a
// kernel mutex is handed on when its owner ends: at the end of the process at
// once, otherwise once the owner has held it through a whole bounded wait and
// the system says that thread has ended. What the ended thread was doing
// under the lock is left half done; the library's holds are a few stores each.
#include "quindral/Mutex.h"

#include <atomic>
#include <initializer_list>
#include <new>

#include <windows.h>

#include "Process.h"

namespace Quindral {
namespace {

struct OwnerLock {
    // The owner's thread id; 0 when free (no thread has id 0).
    std::atomic<DWORD> owner{0};
    // Levels of ownership; touched by the owner only.
    DWORD depth = 0;
    // Threads sleeping on `owner`, so an unlock wakes one only when needed.
    std::atomic<LONG> sleepers{0};
};

static_assert(sizeof(OwnerLock) <= 40, "the lock must fit Mutex::criticalSection_");
static_assert(alignof(OwnerLock) <= 8, "the lock must fit Mutex::criticalSection_");

// Pause instructions before a waiter sleeps: about as long as the library's
// critical sections last.
constexpr int kSpins = 2000;
// Milliseconds of one sleep on the lock word; the owner's end is checked
// after each that the same owner held the lock throughout.
constexpr DWORD kWaitMs = 50;

OwnerLock& lockOf(unsigned char* storage) { return *std::launder(reinterpret_cast<OwnerLock*>(storage)); }

// WaitOnAddress and WakeByAddressSingle, from Windows 8 and Wine on; looked up
// by name so that the library loads on older systems, where waiters poll.
using WaitOnAddressFunction = BOOL(WINAPI*)(volatile void*, void*, SIZE_T, DWORD);
using WakeByAddressFunction = void(WINAPI*)(void*);
struct AddressWaits {
    WaitOnAddressFunction wait = nullptr;
    WakeByAddressFunction wake = nullptr;
};

AddressWaits findAddressWaits() {
    for (const wchar_t* module : {L"api-ms-win-core-synch-l1-2-0.dll", L"kernelbase.dll"}) {
        HMODULE handle = GetModuleHandleW(module);
        if (handle == nullptr) continue;
        AddressWaits found;
        found.wait = reinterpret_cast<WaitOnAddressFunction>(
            reinterpret_cast<void*>(GetProcAddress(handle, "WaitOnAddress")));
        found.wake = reinterpret_cast<WakeByAddressFunction>(
            reinterpret_cast<void*>(GetProcAddress(handle, "WakeByAddressSingle")));
        if (found.wait != nullptr && found.wake != nullptr) return found;
    }
    return AddressWaits{};
}

// Looked up when the library is loaded, never while waiting: the look-up
// takes the loader lock, which the owner may hold while it waits for the
// waiter (a DLL's finalizer at FreeLibrary waiting for the flush thread). A
// lock contended before then polls.
const AddressWaits addressWaits = findAddressWaits();

bool tryTake(OwnerLock& lock, DWORD seen, DWORD mine) {
    if (!lock.owner.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
        return false;
    }
    lock.depth = 1;
    return true;
}

void lockContended(OwnerLock& lock, DWORD mine) {
    // The caller's last error stays as it was.
    const DWORD lastError = GetLastError();
    bool sameOwnerThroughAWait = false;
    for (int spins = 0;; ++spins) {
        const DWORD seen = lock.owner.load(std::memory_order_relaxed);
        if (seen == 0) {
            if (tryTake(lock, 0, mine)) break;
            continue;
        }
        if (spins < kSpins) {
            YieldProcessor();
            continue;
        }
        // At the end of the process every other thread is gone already.
        if ((platform::otherThreadsEnded() || (sameOwnerThroughAWait && platform::threadHasEnded(seen))) &&
            tryTake(lock, seen, mine)) {
            break;
        }
        const AddressWaits& waits = addressWaits;
        lock.sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (waits.wait != nullptr) {
            DWORD expected = seen;
            waits.wait(&lock.owner, &expected, sizeof(expected), kWaitMs);
        } else {
            Sleep(1);
        }
        lock.sleepers.fetch_sub(1, std::memory_order_relaxed);
        // Whether the wait ran its whole time under the same owner is not
        // told apart from a wake-up by an unlock whose lock another thread
        // took: both only make the check above run once more.
        sameOwnerThroughAWait = lock.owner.load(std::memory_order_relaxed) == seen;
        spins = kSpins / 2;
    }
    SetLastError(lastError);
}

}  // namespace

Mutex::Mutex() { new (criticalSection_) OwnerLock(); }

Mutex::~Mutex() { lockOf(criticalSection_).~OwnerLock(); }

// The lock word is the analysis's blind spot, as the platform's lock objects are.
void Mutex::lock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS {
    OwnerLock& lock = lockOf(criticalSection_);
    const DWORD mine = GetCurrentThreadId();
    if (tryTake(lock, 0, mine)) return;
    if (lock.owner.load(std::memory_order_relaxed) == mine) {
        ++lock.depth;
        return;
    }
    lockContended(lock, mine);
}

void Mutex::unlock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS {
    OwnerLock& lock = lockOf(criticalSection_);
    if (--lock.depth != 0) return;
    lock.owner.store(0, std::memory_order_seq_cst);
    if (lock.sleepers.load(std::memory_order_seq_cst) != 0) {
        if (const WakeByAddressFunction wake = addressWaits.wake) wake(&lock.owner);
    }
}

}  // namespace Quindral
