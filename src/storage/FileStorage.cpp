#include "FileStorage.h"

#include "Clock.h"
#include "ScopedLock.h"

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
            baseName_ + "." + std::to_string(Quindral::platform::tickCount()) + ".trace";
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
