#include "cli/LiveEndpoint.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

struct LiveConnection::Native {
    int fd = -1;
};

namespace {

constexpr const char* kLockSuffix = ".lock";

// A runtime folder is ours alone: a real directory (not a link), owned by
// our effective user, with no permission bits for group or others.
bool privateFolder(const std::string& path, std::string& why) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode))
        why = "it is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        why = "it is not a directory";
    else if (st.st_uid != ::geteuid())
        why = fmt::format("it belongs to user {}, not to user {}", st.st_uid, ::geteuid());
    else if ((st.st_mode & 077) != 0)
        why = fmt::format("other users have access to it (mode {:04o})", st.st_mode & 07777);
    else
        return true;
    return false;
}

// The connection's peer, as the kernel recorded it when the server listened.
bool peerCredentials(int fd, ucred& credentials) {
    socklen_t length = sizeof(credentials);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && length == sizeof(credentials);
}

bool lockHeld(const std::string& lockPath) {
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

enum class Attempt { connected, absent, failed };

Attempt connectTo(const sockaddr_un& addr, socklen_t length, int& fdOut, int& error) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return Attempt::failed;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        error = errno;
        ::close(fd);
        // Refused: nobody listens (a stale file, or a served program's
        // closed queue). EAGAIN: the listener's queue is full for a moment.
        if (error == ECONNREFUSED || error == ENOENT || error == EAGAIN) return Attempt::absent;
        return Attempt::failed;
    }
    fdOut = fd;
    return Attempt::connected;
}

}  // namespace

bool defaultEndpoint(EndpointAddress& address, std::string& error) {
    std::string folder;
    std::string why;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && privateFolder(runtime, why)) {
        folder = runtime;
    } else {
        folder = fmt::format("/tmp/quindral-{}", ::geteuid());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = fmt::format("cannot create the runtime folder {}: {}", folder, std::strerror(errno));
            return false;
        }
        if (!privateFolder(folder, why)) {
            error = fmt::format("cannot use the runtime folder {}: {} (set XDG_RUNTIME_DIR to a private folder)",
                                folder, why);
            return false;
        }
    }
    address = endpointAt(folder + "/" + kDefaultEndpointName);
    return true;
}

EndpointAddress endpointAt(const std::string& path) { return EndpointAddress{path, path + kLockSuffix}; }

const char* endpointKind() { return "socket file (its lock file is PATH.lock)"; }

bool endpointHeld(const EndpointAddress& address) { return lockHeld(address.lock); }

LiveConnection::LiveConnection() : native_(std::make_unique<Native>()) {}

LiveConnection::~LiveConnection() { close(); }

void LiveConnection::close() {
    if (native_->fd >= 0) ::close(native_->fd);
    native_->fd = -1;
}

LiveConnection::Connect LiveConnection::connect(const EndpointAddress& address) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.socket.empty() || address.socket.size() >= sizeof(addr.sun_path)) {
        error_ = fmt::format("{}: {} (at most {} bytes)", address.socket, std::strerror(ENAMETOOLONG),
                             sizeof(addr.sun_path) - 1);
        return Connect::failed;
    }
    std::memcpy(addr.sun_path, address.socket.data(), address.socket.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.socket.size() + 1);
    int fd = -1, error = 0;
    Attempt attempt = connectTo(addr, length, fd, error);
    if (attempt == Attempt::failed) {
        error_ = fmt::format("cannot connect to {}: {}", address.socket, std::strerror(error));
        return Connect::failed;
    }
    if (attempt == Attempt::absent) return lockHeld(address.lock) ? Connect::busy : Connect::notThereYet;
    ucred peer{};
    if (!peerCredentials(fd, peer)) {
        error_ = fmt::format("cannot tell who serves {}: {}", address.socket, std::strerror(errno));
        ::close(fd);
        return Connect::failed;
    }
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        error_ = fmt::format("refusing the endpoint {}: it is served by user {} (process {}), not by user {} or root",
                             address.socket, peer.uid, peer.pid, ::geteuid());
        ::close(fd);
        return Connect::failed;
    }
    native_->fd = fd;
    peerPid_ = peer.pid;
    return Connect::connected;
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
