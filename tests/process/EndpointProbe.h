// Whether the live endpoint is held, for the test programs.
#ifndef QUINDRAL_TESTS_ENDPOINTPROBE_H
#define QUINDRAL_TESTS_ENDPOINTPROBE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// True while any process holds the live endpoint of this user's runtime folder:
// its lock file is locked. Asked without taking the lock or creating the file.
inline bool endpointPresent() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder =
        runtime != nullptr ? runtime : "/tmp/quindral-" + std::to_string(::geteuid());
    const int fd = ::open((folder + "/vmq.trace.pipe.1.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

#endif
