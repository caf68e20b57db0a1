#include "cli/LiveEndpoint.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct LiveConnection::Native {
    int fd = -1;
};

const char* endpointKind() { return "abstract Unix socket"; }

std::size_t maxEndpointNameLength() { return sizeof(sockaddr_un::sun_path) - 1; }

namespace {

// The traced program serves the default endpoint as a socket file in the
// user's runtime folder: $XDG_RUNTIME_DIR, else /tmp/quindral-<euid>.
std::string defaultEndpointPath() {
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime != nullptr && runtime[0] == '/'
                                   ? std::string(runtime)
                                   : "/tmp/quindral-" + std::to_string(::geteuid());
    return folder + "/" + kDefaultEndpointName;
}

}  // namespace

LiveConnection::LiveConnection() : native_(std::make_unique<Native>()) {}

LiveConnection::~LiveConnection() {
    if (native_->fd >= 0) ::close(native_->fd);
}

LiveConnection::Connect LiveConnection::connect(const std::string& name) {
    if (name.empty() || name.size() > maxEndpointNameLength()) {
        error_ = std::strerror(ENAMETOOLONG);
        return Connect::failed;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    const std::string path = name == kDefaultEndpointName ? defaultEndpointPath() : std::string();
    if (!path.empty() && path.size() <= maxEndpointNameLength()) {
        std::memcpy(addr.sun_path, path.data(), path.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    } else {
        addr.sun_path[0] = '\0';
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return Connect::failed;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int saved = errno;
        ::close(fd);
        // Refused: no listener with that name. EAGAIN: the listener's backlog
        // is full for a moment.
        if (saved == ECONNREFUSED || saved == ENOENT || saved == EAGAIN) return Connect::notThereYet;
        error_ = std::strerror(saved);
        return Connect::failed;
    }
    native_->fd = fd;
    return Connect::connected;
}

long LiveConnection::peerProcessId() const {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (native_->fd < 0 || ::getsockopt(native_->fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return -1;
    return peer.pid > 0 ? long(peer.pid) : -1;
}

LiveConnection::Read LiveConnection::read(unsigned char* buf, std::size_t size, int waitMs, std::size_t& got) {
    got = 0;
    // A stop signal interrupts poll (EINTR), which returns idle at once.
    pollfd pfd{native_->fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0 && errno != EINTR) {
        error_ = "waiting for data: " + std::string(std::strerror(errno));
        return Read::failed;
    }
    if (ready <= 0) return Read::idle;
    const ssize_t n = ::read(native_->fd, buf, size);
    if (n == 0) return Read::ended;  // the traced program closed the stream
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) return Read::idle;
        if (errno == ECONNRESET) return Read::ended;
        error_ = "reading from endpoint: " + std::string(std::strerror(errno));
        return Read::failed;
    }
    got = std::size_t(n);
    return Read::data;
}
