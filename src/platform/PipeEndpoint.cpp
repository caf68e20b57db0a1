// What the pipe endpoint does the same on every platform.
#include "PipeEndpoint.h"

namespace Quindral {

bool PipeEndpoint::writeAll(const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        // A call that takes nothing counts as a failure, like one that fails.
        const std::size_t taken = writeSome(data + written, size - written);
        if (taken == 0) return false;
        written += taken;
    }
    return true;
}

}  // namespace Quindral
