// Crash signals on Linux: sigaction handlers that chain to what was there.
#include "CrashSignals.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace Quindral {
namespace platform {
namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// Written once, before the handlers are installed; read by them.
CrashCallback crashCallback = nullptr;
struct sigaction previousActions[kSignalCount];
std::atomic<bool> installed{false};

void onCrashSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (crashCallback != nullptr) crashCallback();
    errno = savedErrno;
    int index = 0;
    while (index < kSignalCount && kCrashSignals[index] != signal) ++index;
    if (index == kSignalCount) return;
    const struct sigaction& previous = previousActions[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler != SIG_DFL) {
        previous.sa_handler(signal);
        return;
    }
    // The default action, as if we had never been there: a fault raised by an
    // instruction comes again when the handler returns and meets the default;
    // a signal sent (kill, raise, abort) is still blocked here and is sent
    // again, to be delivered on return.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

}  // namespace

void installCrashHandler(CrashCallback onCrash) {
    if (installed.exchange(true)) return;
    crashCallback = onCrash;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action {};
        action.sa_sigaction = &onCrashSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(kCrashSignals[i], &action, &previousActions[i]);
    }
}

void crashPause() {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
}

}  // namespace platform
}  // namespace Quindral
