// Thread-exit callbacks on Windows: one fiber-local slot whose callback the
// system runs when the thread ends; and the threads' words of library state.
#include "ThreadExit.h"
#include "ThreadWords.h"

#include <windows.h>

#include <atomic>

namespace Quindral {
namespace platform {
namespace {

std::atomic<ThreadExitCallback> exitCallback{nullptr};
// Cleared before the slot is freed: FlsFree itself runs the callback for the
// values still set, and those threads live on.
std::atomic<bool> slotOpen{true};

void WINAPI runExitCallback(void* value) {
    if (!slotOpen.load(std::memory_order_acquire)) return;
    if (ThreadExitCallback callback = exitCallback.load(std::memory_order_acquire)) callback(value);
}

struct ExitSlot {
    ExitSlot() : index(FlsAlloc(&runExitCallback)) {}
    ~ExitSlot() {
        slotOpen.store(false, std::memory_order_release);
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    DWORD index;
};

ExitSlot& exitSlot() {
    static ExitSlot made;
    return made;
}

}  // namespace

bool setThreadExitValue(ThreadExitCallback callback, void* value) {
    ExitSlot& slot = exitSlot();
    if (slot.index == FLS_OUT_OF_INDEXES) return false;
    exitCallback.store(callback, std::memory_order_release);
    return FlsSetValue(slot.index, value) != 0;
}

namespace {

// The system's thread-local slots of the two words, allocated at first use
// (TLS_OUT_OF_INDEXES: not yet).
std::atomic<DWORD> wordSlots[2] = {TLS_OUT_OF_INDEXES, TLS_OUT_OF_INDEXES};
// Where the system has no free slot: thread_local variables, right but for
// the stages of a thread's life named in ThreadWords.h.
thread_local std::uintptr_t fallbackWords[2] = {0, 0};

DWORD wordSlot(ThreadWord which) {
    std::atomic<DWORD>& slot = wordSlots[static_cast<int>(which)];
    const DWORD index = slot.load(std::memory_order_acquire);
    if (index != TLS_OUT_OF_INDEXES) return index;
    const DWORD made = TlsAlloc();
    if (made == TLS_OUT_OF_INDEXES) return made;
    DWORD expected = TLS_OUT_OF_INDEXES;
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    TlsFree(made);  // another thread's came first
    return expected;
}

}  // namespace

std::uintptr_t threadWord(ThreadWord which) {
    const DWORD index = wordSlot(which);
    if (index == TLS_OUT_OF_INDEXES) return fallbackWords[static_cast<int>(which)];
    // TlsGetValue clears the thread's last error; the caller's must stay.
    const DWORD lastError = GetLastError();
    const auto value = reinterpret_cast<std::uintptr_t>(TlsGetValue(index));
    SetLastError(lastError);
    return value;
}

void setThreadWord(ThreadWord which, std::uintptr_t value) {
    const DWORD index = wordSlot(which);
    if (index == TLS_OUT_OF_INDEXES) {
        fallbackWords[static_cast<int>(which)] = value;
        return;
    }
    TlsSetValue(index, reinterpret_cast<void*>(value));
}

void releaseThreadWords() {
    for (std::atomic<DWORD>& slot : wordSlots) {
        const DWORD index = slot.exchange(TLS_OUT_OF_INDEXES);
        if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    }
}

}  // namespace platform
}  // namespace Quindral
