/*
 * Empties the buffer into the FILE or, in Discard mode, only counts it; the first failure is kept.
 */
#include "reader/Output.h"

#include <cerrno>

namespace quindral::reader {

void Output::flush() {
    if (mode_ == Mode::Memory || buf_.empty()) return;
    if (mode_ == Mode::File) {
        errno = 0;
        const bool written = std::fwrite(buf_.data(), 1, buf_.size(), file_) == buf_.size() && std::fflush(file_) == 0;
        if (!written && ok_) {
            ok_ = false;
            // EIO stands in when the failed call set no errno.
            error_ = errno != 0 ? errno : EIO;
        }
    }
    passed_ += buf_.size();
    buf_.clear();
}

}  // namespace quindral::reader
