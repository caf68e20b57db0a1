// Thread-exit callbacks on Windows: one fiber-local slot whose callback the
// system runs when the thread ends.
#include "ThreadExit.h"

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

}  // namespace platform
}  // namespace Quindral
