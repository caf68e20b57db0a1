#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quindral::reader {

// Byte sink that exporters append to through buffer(). Text goes to a FILE in
// pieces of about a megabyte, stays in memory (tests), or is counted and
// dropped (benchmarks, fuzzing).
class Output {
public:
    enum class Mode { File, Memory, Discard };

    explicit Output(std::FILE* file) : mode_(Mode::File), file_(file) { buf_.reserve(kFlushAt + 4096); }
    explicit Output(Mode mode) : mode_(mode) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { flush(); }

    std::string& buffer() { return buf_; }
    void append(std::string_view s) { buf_.append(s.data(), s.size()); }
    // Call between items; hands the text on once enough has piled up.
    void maybeFlush() {
        if (mode_ != Mode::Memory && buf_.size() >= kFlushAt) flush();
    }
    void flush();
    bool ok() const { return ok_; }
    // The errno of the first failed write or flush; 0 while ok().
    int error() const { return error_; }
    uint64_t bytesOut() const { return passed_ + buf_.size(); }
    // Memory mode: everything appended so far.
    const std::string& contents() const { return buf_; }

private:
    static constexpr std::size_t kFlushAt = 1 << 20;
    Mode mode_;
    std::FILE* file_ = nullptr;
    std::string buf_;
    uint64_t passed_ = 0;
    bool ok_ = true;
    int error_ = 0;
};

}  // namespace quindral::reader
