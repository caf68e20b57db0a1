#include "cli/Platform.h"

#include <atomic>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace {

std::atomic<bool> stopRequested{false};
// Manual-reset; set with the flag so that a pause ends at once.
HANDLE stopEvent = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    stopRequested = true;
    if (stopEvent != nullptr) SetEvent(stopEvent);
    return TRUE;
}

}  // namespace

StopRequests::StopRequests() {
    stopRequested = false;
    if (stopEvent == nullptr) stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent != nullptr) ResetEvent(stopEvent);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

StopRequests::~StopRequests() { SetConsoleCtrlHandler(onConsoleControl, FALSE); }

bool StopRequests::requested() { return stopRequested; }

bool stderrIsTerminal() {
    // A console that understands the escape sequence the progress line uses.
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == INVALID_HANDLE_VALUE || err == nullptr || !GetConsoleMode(err, &mode)) return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

void pauseFor(std::chrono::milliseconds duration) {
    const DWORD ms = DWORD(duration.count());
    if (stopEvent != nullptr)
        WaitForSingleObject(stopEvent, ms);
    else
        Sleep(ms);
}

std::FILE* binaryStdout() {
    // Text mode would turn every 0x0A byte into CR LF.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return stdout;
}
