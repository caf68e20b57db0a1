#include "FileStorage.h"

#include "Clock.h"
#include "ScopedLock.h"

namespace {

// Plain decimal digits, no sign, fill or grouping. Written by hand because the
// standard conversions keep a table in a process-unique symbol, which would pin
// the library in memory after dlclose.
std::string decimal(std::uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::string text;
    while (count > 0) text.push_back(digits[--count]);
    return text;
}

}  // namespace

FileStorage::FileStorage(std::string baseName) : baseName_(std::move(baseName)) {}

FileStorage::~FileStorage() {
    try {
        if (opened_) stream_.close();
    } catch (...) {
    }
}

void FileStorage::openIfNeeded() {
    Quindral::ScopedLock lock(openLock_);
    if (opened_) return;
    try {
        // Plain decimal digits of the unsigned tick count, relative to the
        // working directory of this moment.
        const std::string name =
            baseName_ + "." + decimal(Quindral::platform::tickCount()) + ".trace";
        stream_.open(name, std::ios::out | std::ios::app | std::ios::binary);
    } catch (...) {
        stream_.setstate(std::ios::badbit);
    }
    opened_ = true;
}

void FileStorage::write(const char* data, int size) {
    openIfNeeded();
    if (size <= 0) return;
    try {
        // A stream in a failed state writes nothing, so after the first failure
        // every later byte is discarded.
        stream_.write(data, size);
    } catch (...) {
    }
}

void FileStorage::writePieces(const StreamPiece* pieces, std::size_t count) {
    openIfNeeded();
    try {
        // The stream gathers the small pieces and passes each large one on to
        // the system directly.
        for (std::size_t i = 0; i < count; ++i) {
            if (pieces[i].size > 0) stream_.write(pieces[i].data, static_cast<std::streamsize>(pieces[i].size));
        }
    } catch (...) {
    }
}

void FileStorage::flush() {
    try {
        if (stream_.is_open()) stream_.flush();
    } catch (...) {
    }
}

void FileStorage::open() { openIfNeeded(); }

void FileStorage::close() {
    try {
        if (opened_ && stream_.is_open()) stream_.close();
    } catch (...) {
    }
}
