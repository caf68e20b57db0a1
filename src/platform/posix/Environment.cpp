// The environment, the clock of day and standard error on Linux.
#include "Environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace Quindral {
namespace platform {

// Null for an unset name, and also when the process runs with raised privileges such as
// set-user-ID.
const char* secureEnvironment(const char* name) { return ::secure_getenv(name); }

std::uint32_t processId() { return static_cast<std::uint32_t>(::getpid()); }

std::string localTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32];
    // Both outcomes give 15 characters, for example 20240131-235959, so callers see one shape.
    if (::localtime_r(&now, &local) == nullptr || std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local) == 0) {
        return "00000000-000000";
    }
    return text;
}

bool isDirectory(const char* path) {
    struct stat status {};
    // stat follows symbolic links, so a link to a directory counts; a failed stat gives false.
    return path != nullptr && ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

void writeToStandardError(const char* text, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t done = ::write(STDERR_FILENO, text + written, size - written);
        if (done > 0) {
            // A write may be partial: after 4 of 10 bytes, the next starts at text + 4 with 6
            // left.
            written += static_cast<std::size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            continue;
        } else {
            // Any other error, or a zero result, drops the rest instead of looping forever.
            return;
        }
    }
}

}  // namespace platform
}  // namespace Quindral
