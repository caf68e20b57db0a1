// Quindral::Mutex on Windows: a critical section, re-entrant for its owner. An
// uncontended lock and unlock stay in user space; a contended lock spins a
// little before it sleeps on the kernel.
#include "quindral/Mutex.h"

#include <new>

#include <windows.h>

namespace Quindral {
namespace {

static_assert(sizeof(CRITICAL_SECTION) <= 40, "the lock must fit Mutex::criticalSection_");
static_assert(alignof(CRITICAL_SECTION) <= 8, "the lock must fit Mutex::criticalSection_");

// Spins before sleeping, about as long as the library's critical sections last.
constexpr DWORD kSpinCount = 400;

CRITICAL_SECTION* sectionOf(unsigned char* storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

}  // namespace

Mutex::Mutex() {
    CRITICAL_SECTION* section = new (criticalSection_) CRITICAL_SECTION;
    // Cannot fail on any system this builds for (the call allocates nothing
    // since Windows Vista).
    InitializeCriticalSectionAndSpinCount(section, kSpinCount);
}

Mutex::~Mutex() { DeleteCriticalSection(sectionOf(criticalSection_)); }

// The lock object is the platform's, which the lock analysis cannot see into.
void Mutex::lock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(sectionOf(criticalSection_)); }

void Mutex::unlock() QUINDRAL_NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(sectionOf(criticalSection_)); }

}  // namespace Quindral
