#include "cli/LiveEndpoint.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::size_t maxEndpointNameLength() { return sizeof(sockaddr_un::sun_path) - 1; }

int connectToEndpoint(const std::string& name) {
    if (name.empty() || name.size() > maxEndpointNameLength()) {
        errno = ENAMETOOLONG;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    addr.sun_path[0] = '\0';
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool endpointNotThereYet(int error) {
    // Refused: no listener with that name. EAGAIN: the listener's backlog is
    // full for a moment.
    return error == ECONNREFUSED || error == ENOENT || error == EAGAIN;
}
