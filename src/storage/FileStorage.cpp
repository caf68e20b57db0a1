#include "FileStorage.h"

#include <cstring>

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

FileStorage::~FileStorage() { close(); }

void FileStorage::openIfNeeded() {
    Quindral::ScopedLock lock(openLock_);
    if (opened_) return;
    opened_ = true;
    try {
        // Relative to the working directory of this moment.
        const std::string stem = baseName_ + "." + decimal(Quindral::platform::tickCount());
        using Created = Quindral::OutputFile::Created;
        Created created = file_.createNew((stem + ".trace").c_str());
        for (int suffix = 1; created == Created::nameTaken && suffix <= kMaxNameSuffix; ++suffix) {
            created = file_.createNew((stem + "." + decimal(static_cast<std::uint32_t>(suffix)) + ".trace").c_str());
        }
    } catch (...) {
        file_.close();
    }
    failed_ = !file_.isOpen();
}

void FileStorage::write(const char* data, int size) {
    openIfNeeded();
    if (size <= 0 || failed_ || !file_.isOpen()) return;  // discarding, or closed
    const auto count = static_cast<std::size_t>(size);
    if (buffered_ + count <= kBufferBytes) {
        std::memcpy(buffer_ + buffered_, data, count);
        buffered_ += count;
        return;
    }
    writeOutBuffer();
    if (count >= kBufferBytes) {
        writeThrough(data, count);
    } else if (!failed_) {
        std::memcpy(buffer_, data, count);
        buffered_ = count;
    }
}

void FileStorage::writeThrough(const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size && !failed_) {
        const std::size_t taken = file_.writeSome(data + written, size - written);
        if (taken == 0) {
            // The rest of this write and everything after it is discarded;
            // what reached the file stays there.
            failed_ = true;
            buffered_ = 0;
        }
        written += taken;
    }
}

void FileStorage::writePieces(const StreamPiece* pieces, std::size_t count) {
    openIfNeeded();
    if (failed_ || !file_.isOpen()) return;  // discarding, or closed
    writeOutBuffer();
    std::size_t next = 0;
    std::size_t skip = 0;  // bytes of pieces[next] already written
    while (next < count && !failed_) {
        if (pieces[next].size == skip) {
            ++next;
            skip = 0;
            continue;
        }
        std::size_t taken = file_.writeSomeGathered(pieces + next, count - next, skip);
        if (taken == 0) {
            // As in writeThrough: the rest is discarded for good.
            failed_ = true;
            return;
        }
        while (taken > 0) {
            const std::size_t rest = pieces[next].size - skip;
            if (taken < rest) {
                skip += taken;
                taken = 0;
            } else {
                taken -= rest;
                ++next;
                skip = 0;
            }
        }
    }
}

void FileStorage::writeOutBuffer() {
    if (buffered_ == 0 || failed_) return;
    const std::size_t count = buffered_;
    buffered_ = 0;
    writeThrough(buffer_, count);
}

void FileStorage::flush() {
    if (file_.isOpen()) writeOutBuffer();
}

void FileStorage::open() { openIfNeeded(); }

void FileStorage::close() {
    if (!file_.isOpen()) return;
    writeOutBuffer();
    buffered_ = 0;
    file_.close();
}
