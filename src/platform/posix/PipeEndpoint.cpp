// PipeEndpoint on Linux: a Unix-domain stream socket file in a folder only the
// user can enter, with a lock file beside it.
//
// Who holds the name is decided by an exclusive open-file-description lock on
// "<socket path>.lock", taken without waiting and held for the endpoint's
// life; the kernel releases it when the process dies. Only the lock holder
// touches the socket file: it removes one left by a crashed holder, binds and
// listens. So nobody has to connect to find out whether a name is in use,
// which would take the one reader's place.
//
// One reader at a time: once a reader has been accepted, the socket file is
// removed and the listening socket closed, so every further connect fails at
// once; readers that had queued before are accepted and closed straight away,
// so none is left hanging. The lock stays held until close(), which tells a
// reader that a program is being traced. The lock file's length tells it
// whether that program already has its reader: empty from listen() on, one
// byte once a reader was accepted; so a program slow between taking the lock
// and listening is not mistaken for one being read. No thread of our own is
// needed.
#include "PipeEndpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ParentOnlyDescriptors.h"

namespace Quindral {

const char* const kTracePipeName = "vmq.trace.pipe.1";

namespace {

using platform::closeParentOnly;
using platform::openParentOnly;

// Size suggested to the kernel for data on its way to the reader, in bytes.
constexpr int kOutboundBufferBytes = 100000;
// Longest path the socket address takes, without the terminating zero.
constexpr std::size_t kMaxPathLength = sizeof(sockaddr_un::sun_path) - 1;
// What close() reads and throws away, at most, so that bytes the reader sent
// and nobody read do not turn its end of stream into a reset.
constexpr std::size_t kMaxDrainAtClose = 1 << 20;

// Names a private endpoint folder (see liveEndpointName).
constexpr const char kEndpointVariable[] = "QUINDRAL_ENDPOINT";
// Digits of the largest process id (2^22 on Linux) and the '/' before it.
constexpr std::size_t kProcessIdNameLength = 1 + 7;

// One line on stderr about the endpoint; nothing else of the process is touched.
void sayOnStderr(const char* text) {
    const std::size_t length = std::strlen(text);
    if (::write(STDERR_FILENO, text, length) < 0) return;  // nowhere to say it
}

// A folder for this user's runtime files: a real directory (not a symbolic
// link) owned by the effective user, which nobody else may enter or change.
bool isPrivateFolder(const char* path) {
    struct stat status {};
    return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Fills `address` with the socket file's path; its length, or 0 if the path is
// empty or does not fit.
socklen_t fileAddress(const char* path, sockaddr_un& address) {
    if (path == nullptr) return 0;
    const std::size_t length = std::strlen(path);
    if (length == 0 || length > kMaxPathLength) return 0;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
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

// Takes the next queued connection of the non-blocking listening socket into
// `slot` (blocking, close-on-exec). False when none is queued or on failure;
// an interrupted or aborted accept is tried again.
bool acceptQueued(int listenFd, int& slot) {
    for (;;) {
        if (openParentOnly(slot, [&] { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }) >= 0) {
            return true;
        }
        if (errno != EINTR && errno != ECONNABORTED) return false;
    }
}

// Closes every connection still queued on the listening socket. Called once
// the socket file is gone, when no new connection can join the queue, so this
// ends.
void closeQueued(int listenFd) {
    int queued = -1;
    while (acceptQueued(listenFd, queued)) closeParentOnly(queued);
}

// Removes the socket file this endpoint bound, unless someone has put another
// file in its place since.
void removeSocketFile(native::PipeHandle& handle) {
    if (handle.socketPath[0] == '\0') return;
    struct stat status {};
    if (::lstat(handle.socketPath, &status) == 0 && S_ISSOCK(status.st_mode) &&
        static_cast<unsigned long long>(status.st_dev) == handle.socketDevice &&
        static_cast<unsigned long long>(status.st_ino) == handle.socketInode) {
        ::unlink(handle.socketPath);
    }
    handle.socketPath[0] = '\0';
}

// The endpoint named by QUINDRAL_ENDPOINT: "<folder>/<pid>", or empty (after
// one line on stderr) when the folder is not a private one of ours or the
// socket path would not fit.
std::string endpointInNamedFolder(const char* folder) {
    char line[PATH_MAX + 200];
    const std::size_t length = std::strlen(folder);
    const char* why = nullptr;
    if (folder[0] != '/')
        why = "not an absolute path";
    else if (length + kProcessIdNameLength > kMaxPathLength)
        why = "too long for a socket path";
    else if (!isPrivateFolder(folder))
        why = "not a real directory of this user that only this user can enter";
    if (why != nullptr) {
        std::snprintf(line, sizeof(line), "quindral: %s=%.*s: %s; tracing runs without an endpoint\n",
                      kEndpointVariable, PATH_MAX, folder, why);
        sayOnStderr(line);
        return std::string();
    }
    std::snprintf(line, sizeof(line), "%s/%lu", folder, static_cast<unsigned long>(::getpid()));
    return line;
}

}  // namespace

std::string liveEndpointName() {
    // A folder of its own that a recorder made for the programs it launched.
    // Not read in a program running with more rights than its user's.
    const char* named = ::secure_getenv(kEndpointVariable);
    if (named != nullptr && named[0] != '\0') return endpointInNamedFolder(named);

    char folder[PATH_MAX];
    // The platform's place for a user's runtime files, when it is a private
    // folder whose socket path fits.
    const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' &&
        std::strlen(runtime) + 1 + std::strlen(kTracePipeName) <= kMaxPathLength && isPrivateFolder(runtime)) {
        std::strcpy(folder, runtime);
    } else {
        std::snprintf(folder, sizeof(folder), "/tmp/quindral-%lu", static_cast<unsigned long>(::geteuid()));
        ::mkdir(folder, 0700);  // may exist already; checked next either way
        if (!isPrivateFolder(folder)) return std::string();
    }
    return std::string(folder) + "/" + kTracePipeName;
}

PipeEndpoint::PipeEndpoint() = default;

PipeEndpoint::~PipeEndpoint() { close(); }

void PipeEndpoint::create(const char* name) {
    if (listen(name)) acceptReader();
}

bool PipeEndpoint::listen(const char* name) {
    if (exists()) return false;
    sockaddr_un address;
    const socklen_t addressLength = fileAddress(name, address);
    if (addressLength == 0) return false;

    char lockPath[kMaxPathLength + sizeof(".lock")];
    std::snprintf(lockPath, sizeof(lockPath), "%s.lock", name);
    if (openParentOnly(handle_.lockFd, [&] {
            return ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        }) < 0) {
        return false;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // the whole file
    struct stat lockStatus {};
    if (::fstat(handle_.lockFd, &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode) ||
        ::fcntl(handle_.lockFd, F_OFD_SETLK, &lock) != 0) {
        closeParentOnly(handle_.lockFd);  // held by another endpoint: the name is taken
        return false;
    }

    // Empty while no reader is accepted (a reader that finds the lock held
    // and the file empty waits for the socket; see acceptReader).
    if (::ftruncate(handle_.lockFd, 0) != 0) {
        closeParentOnly(handle_.lockFd);
        return false;
    }

    // The name is ours: a socket file there was left by a holder that died.
    struct stat existing {};
    if (::lstat(name, &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(name);

    // Non-blocking, so that the wait can be a poll and the queue can be drained.
    // A generous queue, so that readers arriving together do not block in
    // connect; the ones not served are closed by acceptReader().
    struct stat bound {};
    if (openParentOnly(handle_.listenFd, [] {
            return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        }) < 0 ||
        ::bind(handle_.listenFd, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        close();
        return false;
    }
    if (::lstat(name, &bound) == 0) {
        std::memcpy(handle_.socketPath, name, std::strlen(name) + 1);
        handle_.socketDevice = static_cast<unsigned long long>(bound.st_dev);
        handle_.socketInode = static_cast<unsigned long long>(bound.st_ino);
    }
    if (handle_.socketPath[0] == '\0' || ::listen(handle_.listenFd, SOMAXCONN) != 0) {
        close();
        return false;
    }
    return true;
}

void PipeEndpoint::acceptReader() { acceptReader(-1); }

bool PipeEndpoint::acceptReader(int milliseconds) {
    if (handle_.connectionFd >= 0) return true;
    if (handle_.listenFd < 0) return false;
    if (!platform::stillHeld(handle_.listenFd)) {
        // The program closed the listening socket: what has its number now
        // is the program's, not a queue of our readers.
        takenAway_ = true;
        removeSocketFile(handle_);
        return false;
    }
    const bool bounded = milliseconds >= 0;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    bool failed = false;
    for (;;) {
        if (acceptQueued(handle_.listenFd, handle_.connectionFd)) {
            if (admissible(handle_.connectionFd)) break;
            closeParentOnly(handle_.connectionFd);  // another user's reader: refuse it, keep waiting
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failed = true;
            break;
        }
        int timeout = -1;
        if (bounded) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const long long left = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
            if (left <= 0) return false;  // still admitting readers
            timeout = static_cast<int>(left);
        }
        pollfd waiting{handle_.listenFd, POLLIN, 0};
        if (::poll(&waiting, 1, timeout) < 0 && errno != EINTR) {
            failed = true;
            break;
        }
    }
    // From here on every connect fails, also after a failed wait; the name
    // stays taken until close().
    removeSocketFile(handle_);
    closeQueued(handle_.listenFd);
    closeParentOnly(handle_.listenFd);
    if (failed || handle_.connectionFd < 0) return false;
    // Marks the endpoint as being read (one byte in the lock file), so that
    // other readers are told it is busy; without the mark they only wait, and
    // the stream goes on either way.
    const bool marked = ::pwrite(handle_.lockFd, "r", 1, 0) == 1;
    (void)marked;

    const int outbound = kOutboundBufferBytes;
    ::setsockopt(handle_.connectionFd, SOL_SOCKET, SO_SNDBUF, &outbound, sizeof(outbound));  // a hint only
    return true;
}

std::size_t PipeEndpoint::writeSome(const char* data, std::size_t size) {
    if (handle_.connectionFd < 0 || size == 0) return 0;
    if (!platform::stillHeld(handle_.connectionFd)) {
        takenAway_ = true;
        return 0;
    }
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

bool PipeEndpoint::writeAllInCrash(const ByteRange* ranges, std::size_t count, int milliseconds) {
    const int fd = handle_.connectionFd;
    if (fd < 0 || !platform::stillHeldFromSignalHandler(handle_.connectionFd)) return false;
    int waited = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t written = 0;
        while (written < ranges[i].size) {
            const ssize_t sent =
                ::send(fd, ranges[i].data + written, ranges[i].size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waited < milliseconds) {
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 10);
                waited += 10;
                continue;
            }
            return false;
        }
    }
    return true;
}

std::size_t PipeEndpoint::readSome(char* buffer, std::size_t capacity) {
    if (handle_.connectionFd < 0 || capacity == 0) return 0;
    if (!platform::stillHeld(handle_.connectionFd)) {
        takenAway_ = true;
        return 0;
    }
    for (;;) {
        const ssize_t got = ::recv(handle_.connectionFd, buffer, capacity, MSG_DONTWAIT);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got < 0 && errno == EINTR) continue;
        return 0;  // nothing waiting, the reader has gone, or a failure
    }
}

void PipeEndpoint::close() {
    // A connection the program closed under us is not shut: its number may be
    // the program's own socket now (stillHeld forgets it then).
    if (handle_.connectionFd >= 0 && platform::stillHeld(handle_.connectionFd)) {
        // Shut first, so that the reader's further sends fail rather than pile
        // up; then take what it had sent, so that closing with unread bytes
        // does not turn its end of stream into a reset.
        ::shutdown(handle_.connectionFd, SHUT_RDWR);
        char discard[4096];
        std::size_t drained = 0;
        std::size_t got = 0;
        while (drained < kMaxDrainAtClose && (got = readSome(discard, sizeof(discard))) > 0) drained += got;
        closeParentOnly(handle_.connectionFd);
    }
    if (handle_.listenFd >= 0) {
        removeSocketFile(handle_);
        closeParentOnly(handle_.listenFd);
    }
    handle_.socketPath[0] = '\0';
    closeParentOnly(handle_.lockFd);  // releases the name
}

bool PipeEndpoint::exists() const { return handle_.lockFd >= 0; }

}  // namespace Quindral
