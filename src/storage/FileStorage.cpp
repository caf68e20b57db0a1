#include "FileStorage.h"

#include <cstring>

#include "Clock.h"
#include "Environment.h"
#include "RuntimeSettings.h"
#include "ScopedLock.h"

FileStorage::FileStorage(std::string baseName) : baseName_(std::move(baseName)) {}

FileStorage::~FileStorage() { close(); }

void FileStorage::openIfNeeded() {
    Quindral::ScopedLock lock(openLock_);
    if (opened_) return;
    opened_ = true;
    std::string taken;
    try {
        // Relative to the working directory of this moment.
        constexpr const char* kExtension = ".trace";
        std::string stem = baseName_ + "." + Quindral::decimalText(Quindral::platform::tickCount());
        std::string extension = kExtension;
        if (!target_.empty()) {
            if (target_.back() == '/' || Quindral::platform::isDirectory(target_.c_str())) {
                stem = target_ + (target_.back() == '/' ? "" : "/") + stem;
            } else {
                const std::size_t length = std::strlen(kExtension);
                const bool traceExtension =
                    target_.size() > length && target_.compare(target_.size() - length, length, kExtension) == 0;
                stem = traceExtension ? target_.substr(0, target_.size() - length) : target_;
                extension = traceExtension ? kExtension : "";
            }
        }
        using Created = Quindral::OutputFile::Created;
        taken = stem + extension;
        Created created = file_.createNew(taken.c_str());
        for (int suffix = 1; created == Created::nameTaken && suffix <= kMaxNameSuffix; ++suffix) {
            taken = stem + "." + Quindral::decimalText(static_cast<std::uint32_t>(suffix)) + extension;
            created = file_.createNew(taken.c_str());
        }
    } catch (...) {
        file_.close();
    }
    failed_ = !file_.isOpen();
    if (announce_) {
        Quindral::tellUser(failed_ ? "could not create the trace file " + taken + ": this run is not traced"
                                   : "writing the trace to " + taken);
    }
}

void FileStorage::setTarget(std::string target, bool announce) {
    Quindral::ScopedLock lock(openLock_);
    target_ = std::move(target);
    announce_ = announce;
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
            reportTakenAway();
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
            reportTakenAway();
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

void FileStorage::reportTakenAway() {
    // Once: a failed write turns the storage to discarding for good.
    if (file_.takenAway()) {
        Quindral::tellUser("the program closed the trace file's descriptor; the trace ends here");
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

bool FileStorage::writeInCrash(const StreamPiece* pieces, std::size_t count) {
    if (!opened_ || failed_ || !file_.isOpen()) return false;
    if (buffered_ != 0) {
        const StreamPiece held{buffer_, buffered_};
        if (!file_.writeAllInCrash(&held, 1)) return false;
        buffered_ = 0;
    }
    return file_.writeAllInCrash(pieces, count);
}

void FileStorage::close() {
    if (!file_.isOpen()) return;
    writeOutBuffer();
    buffered_ = 0;
    file_.close();
}
