// What the library reads from the process's environment at open, and where
// its few lines for the user go.
#ifndef QUINDRAL_PLATFORM_ENVIRONMENT_H
#define QUINDRAL_PLATFORM_ENVIRONMENT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Quindral {
namespace platform {

// The value of the environment variable `name`, or null when it is unset. On
// Linux null also in a program running with more rights than its user's
// (set-user-id, set-group-id: secure_getenv). The text is the environment's;
// copy it before the environment may change.
const char* secureEnvironment(const char* name);
// The process's id.
std::uint32_t processId();
// The local wall-clock time now, as YYYYMMDD-HHMMSS.
std::string localTimeStamp();
// Whether `path` names a directory (a link to one included: a folder given by
// the user is theirs to choose).
bool isDirectory(const char* path);
// Writes the bytes to the process's standard error as they are, without
// buffering; a failure is ignored. Async-signal-safe on Linux.
void writeToStandardError(const char* text, std::size_t size);

}  // namespace platform
}  // namespace Quindral

#endif
