// Crashes on Windows: an unhandled-exception filter chained to the previous.
#include "CrashSignals.h"

#include <windows.h>

#include <atomic>

namespace Quindral {
namespace platform {
namespace {

CrashCallback crashCallback = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;
std::atomic<bool> installed{false};

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* exception) {
    if (crashCallback != nullptr) crashCallback();
    return previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void installCrashHandler(CrashCallback onCrash) {
    if (installed.exchange(true)) return;
    crashCallback = onCrash;
    previousFilter = SetUnhandledExceptionFilter(&onUnhandledException);
}

void crashPause() { Sleep(1); }

}  // namespace platform
}  // namespace Quindral
