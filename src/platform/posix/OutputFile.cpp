// OutputFile on Linux: a descriptor opened with O_CREAT | O_EXCL, which fails
// on any existing name, a symbolic link included, and never follows one.
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "ParentOnlyDescriptors.h"

namespace Quindral {
namespace {

// How many bytes a write at the file's end may take before it would cross the
// file size limit: writing at or past the limit raises SIGXFSZ, which ends a
// program that keeps the default disposition, while a write that reaches the
// limit exactly is only cut short. `size` when there is no limit.
std::size_t roomBelowSizeLimit(int fd, std::size_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return size;
    struct stat status {};
    // Appending, so the write lands at the current end of the file.
    if (::fstat(fd, &status) != 0) return 0;
    const auto end = static_cast<rlim_t>(status.st_size);
    if (end >= limit.rlim_cur) return 0;
    const rlim_t room = limit.rlim_cur - end;
    return room < size ? static_cast<std::size_t>(room) : size;
}

}  // namespace

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() { close(); }

OutputFile::Created OutputFile::createNew(const char* name) {
    if (isOpen() || name == nullptr) return Created::failed;
    int error = 0;
    const int fd = platform::openParentOnly(handle_.fd, [&] {
        const int made = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
        error = errno;
        return made;
    });
    if (fd >= 0) return Created::yes;
    return error == EEXIST ? Created::nameTaken : Created::failed;
}

bool OutputFile::stillOurs() {
    if (platform::stillHeld(handle_.fd)) return true;
    takenAway_ = true;
    return false;
}

std::size_t OutputFile::writeSome(const char* data, std::size_t size) {
    if (handle_.fd < 0 || size == 0 || !stillOurs()) return 0;
    const std::size_t allowed = roomBelowSizeLimit(handle_.fd, size < SSIZE_MAX ? size : SSIZE_MAX);
    if (allowed == 0) return 0;
    for (;;) {
        const ssize_t written = ::write(handle_.fd, data, allowed);
        if (written > 0) return static_cast<std::size_t>(written);
        if (written < 0 && errno == EINTR) continue;
        return 0;
    }
}

std::size_t OutputFile::writeSomeGathered(const ByteRange* ranges, std::size_t count, std::size_t skipInFirst) {
    if (handle_.fd < 0 || count == 0 || !stillOurs()) return 0;
    // A few dozen ranges per call: sixteen hand-overs' records fit.
    constexpr std::size_t kMaxVectors = 64;
    iovec vectors[kMaxVectors];
    std::size_t used = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count && used < kMaxVectors && total < SSIZE_MAX / 2; ++i) {
        const std::size_t skip = i == 0 ? skipInFirst : 0;
        if (ranges[i].size <= skip) continue;
        vectors[used].iov_base = const_cast<char*>(ranges[i].data + skip);
        vectors[used].iov_len = ranges[i].size - skip;
        total += vectors[used].iov_len;
        ++used;
    }
    if (used == 0) return 0;
    // Near the file size limit the plain write takes what fits.
    if (roomBelowSizeLimit(handle_.fd, total) < total) {
        return writeSome(static_cast<const char*>(vectors[0].iov_base), vectors[0].iov_len);
    }
    for (;;) {
        const ssize_t written = ::writev(handle_.fd, vectors, static_cast<int>(used));
        if (written > 0) return static_cast<std::size_t>(written);
        if (written < 0 && errno == EINTR) continue;
        return 0;
    }
}

bool OutputFile::writeAllInCrash(const ByteRange* ranges, std::size_t count) {
    const int fd = handle_.fd;
    if (fd < 0 || !platform::stillHeldFromSignalHandler(handle_.fd)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t written = 0;
        while (written < ranges[i].size) {
            // The file size limit: as in writeSome, never raise SIGXFSZ.
            const std::size_t allowed = roomBelowSizeLimit(fd, ranges[i].size - written);
            if (allowed == 0) return false;
            const ssize_t done = ::write(fd, ranges[i].data + written, allowed);
            if (done > 0) {
                written += static_cast<std::size_t>(done);
            } else if (done < 0 && errno == EINTR) {
                continue;
            } else {
                return false;
            }
        }
    }
    return true;
}

void OutputFile::close() { platform::closeParentOnly(handle_.fd); }

bool OutputFile::isOpen() const { return handle_.fd >= 0; }

}  // namespace Quindral
