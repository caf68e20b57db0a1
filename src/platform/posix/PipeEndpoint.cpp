// PipeEndpoint on Linux: a Unix-domain stream socket in the abstract namespace.
//
// The name is bound by the listening socket for as long as the endpoint is
// held, so a second bind of it, from any process, fails at once with
// EADDRINUSE, and the kernel drops the name when the last descriptor of the
// socket closes, also when the process dies.
//
// One reader at a time: once a reader has been accepted, the listening socket
// is shut for reading. The name stays bound, but the kernel then refuses every
// further connect at once with ECONNREFUSED, and wakes and refuses a connect
// that was blocked on a full queue as soon as the queue moves. Readers that had
// queued before the shutdown are accepted and closed straight away, so none is
// left hanging. No thread of our own is needed.
#include "PipeEndpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace Quindral {

const char* const kTracePipeName = "vmq.trace.pipe.1";

namespace {

// Size suggested to the kernel for data on its way to the reader, in bytes.
constexpr int kOutboundBufferBytes = 100000;

// Fills `address` with `name` in the abstract namespace (a leading NUL, then the
// name's bytes without terminator) and returns the address length, or 0 if the
// name is empty or does not fit.
socklen_t abstractAddress(const char* name, sockaddr_un& address) {
    if (name == nullptr) return 0;
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > sizeof(address.sun_path) - 1) return 0;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

void closeDescriptor(int fd) {
    // Linux releases the descriptor even when close reports EINTR; never retry.
    ::close(fd);
}

// A reader is admitted if it runs as our effective user or as root. The
// credentials are those the peer had when it connected.
bool admissible(int connectionFd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(connectionFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return false;
    }
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

// Waits, without time-out, for the next queued connection on the non-blocking
// listening socket. Returns its descriptor (blocking, close-on-exec), or -1 on
// a failure other than an interruption.
int acceptNext(int listenFd) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd waiting{listenFd, POLLIN, 0};
        while (::poll(&waiting, 1, -1) < 0) {
            if (errno != EINTR) return -1;
        }
    }
}

// Closes every connection still queued on the listening socket. Called after
// the socket has been shut for reading, when no new connection can join the
// queue, so this ends.
void closeQueued(int listenFd) {
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            closeDescriptor(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
    }
}

}  // namespace

PipeEndpoint::PipeEndpoint() = default;

PipeEndpoint::~PipeEndpoint() { close(); }

void PipeEndpoint::create(const char* name) {
    if (listen(name)) acceptReader();
}

bool PipeEndpoint::listen(const char* name) {
    if (exists()) return false;
    sockaddr_un address;
    const socklen_t addressLength = abstractAddress(name, address);
    if (addressLength == 0) return false;

    // Non-blocking, so that the wait can be a poll and the queue can be drained.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // A generous queue, so that readers arriving together do not block in
    // connect; the ones not served are closed by acceptReader().
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        closeDescriptor(fd);
        return false;
    }
    handle_.listenFd = fd;
    return true;
}

void PipeEndpoint::acceptReader() {
    if (handle_.listenFd < 0 || handle_.connectionFd >= 0) return;
    int reader = -1;
    for (;;) {
        reader = acceptNext(handle_.listenFd);
        if (reader < 0 || admissible(reader)) break;
        closeDescriptor(reader);  // another user's reader: refuse it, keep waiting
    }
    // From here on every connect is refused, also after a failed wait; the name
    // stays taken until close().
    ::shutdown(handle_.listenFd, SHUT_RD);
    closeQueued(handle_.listenFd);
    if (reader < 0) return;

    const int outbound = kOutboundBufferBytes;
    ::setsockopt(reader, SOL_SOCKET, SO_SNDBUF, &outbound, sizeof(outbound));  // a hint only
    handle_.connectionFd = reader;
}

std::size_t PipeEndpoint::writeSome(const char* data, std::size_t size) {
    if (handle_.connectionFd < 0 || size == 0) return 0;
    const std::size_t chunk = size < static_cast<std::size_t>(SSIZE_MAX) ? size : SSIZE_MAX;
    for (;;) {
        // MSG_NOSIGNAL: a reader that has gone makes this fail with EPIPE rather
        // than raise SIGPIPE, which would end a traced program that has no
        // handler for it.
        const ssize_t sent = ::send(handle_.connectionFd, data, chunk, MSG_NOSIGNAL);
        if (sent > 0) return static_cast<std::size_t>(sent);
        if (sent < 0 && errno == EINTR) continue;  // interrupted before any byte went out
        return 0;
    }
}

void PipeEndpoint::close() {
    if (handle_.connectionFd >= 0) {
        ::shutdown(handle_.connectionFd, SHUT_RDWR);
        closeDescriptor(handle_.connectionFd);
        handle_.connectionFd = -1;
    }
    if (handle_.listenFd >= 0) {
        closeDescriptor(handle_.listenFd);  // releases the name
        handle_.listenFd = -1;
    }
}

bool PipeEndpoint::exists() const { return handle_.listenFd >= 0; }

}  // namespace Quindral
