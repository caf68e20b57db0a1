// The environment, the clock of day and standard error on Windows.
#include "Environment.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace Quindral {
namespace platform {

// Windows has no set-user-id programs: the environment is the user's own.
const char* secureEnvironment(const char* name) { return std::getenv(name); }

std::uint32_t processId() { return static_cast<std::uint32_t>(GetCurrentProcessId()); }

std::string localTimeStamp() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof(text), "%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

bool isDirectory(const char* path) {
    if (path == nullptr) return false;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void writeToStandardError(const char* text, std::size_t size) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(error, text, static_cast<DWORD>(size), &written, nullptr);
}

}  // namespace platform
}  // namespace Quindral
