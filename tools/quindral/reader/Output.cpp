#include "reader/Output.h"

namespace quindral::reader {

void Output::flush() {
    if (mode_ == Mode::Memory || buf_.empty()) return;
    if (mode_ == Mode::File) {
        if (std::fwrite(buf_.data(), 1, buf_.size(), file_) != buf_.size()) ok_ = false;
        if (std::fflush(file_) != 0) ok_ = false;
    }
    passed_ += buf_.size();
    buf_.clear();
}

}  // namespace quindral::reader
