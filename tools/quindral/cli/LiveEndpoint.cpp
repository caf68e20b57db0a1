/*
 * Finds, creates and connects to the Unix sockets on which traced programs serve their live trace.
 * An endpoint is a socket path plus a lock file beside it; the lock tells a program still waiting
 * for a reader from one that already has one. A folder object makes a private directory for such
 * sockets, lists the ones that appear and clears it up when destroyed. A connection is made by
 * connect(), which checks who is serving, and is then polled and read until the stream ends or
 * fails.
 */
#include "cli/LiveEndpoint.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/Platform.h"

// The descriptor is -1 whenever there is no connection; close() and waitForAny() rely on that.
struct LiveConnection::Native {
    int fd = -1;
};

namespace {

constexpr const char* kLockSuffix = ".lock";

// A runtime folder is ours alone: a real directory (not a link), owned by
// our effective user, with no permission bits for group or others.
bool privateFolder(const std::string& path, std::string& why) {
    // lstat looks at the path itself. With stat, a symbolic link would be judged by its target and
    // the link test below could never hold.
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

// Longest socket path, without the terminating zero.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// `free` also covers a lock file that is missing or cannot be opened.
enum class LockState { free, waiting, beingRead };

// A holder empties the lock file when it takes the lock and writes one byte
// once it has accepted its reader.
LockState lockState(const std::string& lockPath) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, and O_NOFOLLOW makes it fail
    // on a symbolic link.
    const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return LockState::free;
    // The zeroed fields matter: start and length 0 cover the whole file, and an OFD query requires
    // l_pid to be 0. Asking about a write lock finds holders of either kind, and takes no lock
    // itself.
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    LockState state = LockState::free;
    struct stat st {};
    if (::fcntl(fd, F_OFD_GETLK, &query) == 0 && query.l_type != F_UNLCK)
        state = ::fstat(fd, &st) == 0 && st.st_size > 0 ? LockState::beingRead : LockState::waiting;
    ::close(fd);
    return state;
}

bool lockHeld(const std::string& lockPath) { return lockState(lockPath) != LockState::free; }

const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a socket";
}

// `absent` means that trying again later may work; `failed` means an error that is reported to the
// user.
enum class Attempt { connected, absent, failed };

// Sets `fdOut` only when connected, and the caller then owns it. In the other cases `error` holds
// the errno.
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
        // Saved first, because close() may overwrite errno.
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
    // A runtime folder whose socket path would not fit is passed over, as
    // the library does.
    if (runtime != nullptr && runtime[0] == '/' &&
        std::strlen(runtime) + 1 + std::strlen(kDefaultEndpointName) <= kMaxSocketPath && privateFolder(runtime, why)) {
        folder = runtime;
    } else {
        folder = fmt::format("/tmp/quindral-{}", ::geteuid());
        // A folder that exists already is fine at this point; the check that follows decides
        // whether what is there can be used.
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

EndpointFolder::~EndpointFolder() {
    // The path is empty unless create() succeeded, so a folder that was not made here is never
    // touched.
    if (path_.empty()) return;
    // Only what the traced processes make here: socket and lock files.
    if (DIR* dir = ::opendir(path_.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            const std::string file = path_ + "/" + name;
            if (::lstat(file.c_str(), &st) != 0) continue;
            // Connecting before the unlink frees a program that still waits for its reader. Once
            // the socket file is gone, nobody could reach it.
            if (S_ISSOCK(st.st_mode)) {
                LiveConnection release;  // accepted, then gone: its writes fail at once
                release.connect(endpointAt(file));
            }
            // Other kinds of entry are left alone. The rmdir below then fails and the folder
            // stays.
            if (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) ::unlink(file.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path_.c_str());
}

bool EndpointFolder::create(std::string& error) {
    // Only the folder of the default endpoint is wanted here; the socket name is cut off again.
    EndpointAddress runtime;
    if (!defaultEndpoint(runtime, error)) return false;
    std::string parent = runtime.socket.substr(0, runtime.socket.rfind('/'));
    std::string pattern = parent + "/quindral-record-XXXXXX";
    // Room for "/<pid>" (7 digits) in a socket path; else the short fallback
    // folder, made and checked as defaultEndpoint does.
    if (pattern.size() + 1 + 7 > kMaxSocketPath) {
        parent = fmt::format("/tmp/quindral-{}", ::geteuid());
        std::string why;
        if ((::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) || !privateFolder(parent, why)) {
            // `why` is still empty if mkdir failed, so errno gives the reason; otherwise the
            // folder check has filled it in.
            error = fmt::format("cannot use the runtime folder {} for an endpoint folder: {}", parent,
                                why.empty() ? std::strerror(errno) : why);
            return false;
        }
        pattern = parent + "/record-XXXXXX";
    }
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated buffer. The
    // length stays the same, which keeps the size check above valid for the real name.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {  // mode 0700
        error = fmt::format("cannot create an endpoint folder in {}: {}", parent, std::strerror(errno));
        return false;
    }
    path_ = name.data();
    return true;
}

// Returns the sockets that were not there at the previous call. If the folder cannot be opened,
// the list is empty and what was seen before is kept.
std::vector<EndpointAddress> EndpointFolder::newEndpoints() {
    std::vector<EndpointAddress> found;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return found;
    // Only sockets still there are remembered.
    std::vector<SocketId> present;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string file = path_ + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        // The name alone is not enough, as a later process can reuse it. Inode and change time in
        // nanoseconds (2 s and 5 ns give 2000000005) let a socket made anew under an old name
        // count as new.
        SocketId id{entry->d_name, uint64_t(st.st_ino), int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
        if (std::find(seen_.begin(), seen_.end(), id) == seen_.end()) found.push_back(endpointAt(file));
        present.push_back(std::move(id));
    }
    ::closedir(dir);
    seen_ = std::move(present);
    return found;
}

// Does not say which connection is ready; read() polls its own descriptor to find out. Closed
// connections are skipped, and if none is open the wait is a plain pause, so a calling loop does
// not spin.
void LiveConnection::waitForAny(const std::vector<LiveConnection*>& connections, int waitMs) {
    std::vector<pollfd> fds;
    for (const LiveConnection* c : connections)
        if (c->native_->fd >= 0) fds.push_back(pollfd{c->native_->fd, POLLIN, 0});
    if (fds.empty()) {
        pauseFor(std::chrono::milliseconds(waitMs));
        return;
    }
    ::poll(fds.data(), nfds_t(fds.size()), waitMs);  // EINTR: a stop request, seen by the caller
}

bool LiveConnection::canWaitForAny() { return true; }

EndpointAddress endpointAt(const std::string& path) { return EndpointAddress{path, path + kLockSuffix}; }

const char* endpointKind() { return "socket file (its lock file is PATH.lock)"; }

bool endpointHeld(const EndpointAddress& address) { return lockHeld(address.lock); }

LiveConnection::LiveConnection() : native_(std::make_unique<Native>()) {}

LiveConnection::~LiveConnection() { close(); }

void LiveConnection::close() {
    if (native_->fd >= 0) ::close(native_->fd);
    native_->fd = -1;
}

// Drops any earlier connection first. The new descriptor is stored only after the last check, so
// every result but `connected` leaves the object closed.
LiveConnection::Connect LiveConnection::connect(const EndpointAddress& address) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (address.socket.empty() || address.socket.size() > kMaxSocketPath) {
        error_ = fmt::format("the endpoint path {} is {} bytes long; a socket path has at most {}", address.socket,
                             address.socket.size(), kMaxSocketPath);
        return Connect::failed;
    }
    struct stat st {};
    // A path that does not exist is let through: connecting then fails with ENOENT, which counts
    // as not there yet rather than as an error.
    if (::lstat(address.socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        error_ = fmt::format("the endpoint {} is {}, not a socket; a traced program serves a socket file there",
                             address.socket, kindOf(st.st_mode));
        return Connect::failed;
    }
    std::memcpy(addr.sun_path, address.socket.data(), address.socket.size());
    // The extra byte is the terminating zero, already present because `addr` was zeroed and the
    // path was checked to leave room for it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.socket.size() + 1);
    int fd = -1, error = 0;
    Attempt attempt = connectTo(addr, length, fd, error);
    if (attempt == Attempt::failed) {
        error_ = fmt::format("cannot connect to {}: {}", address.socket, std::strerror(error));
        return Connect::failed;
    }
    // The socket refuses in both cases, so the lock file has to tell them apart. A holder that is
    // still waiting for its reader gives `notThereYet`, and the caller can try again.
    if (attempt == Attempt::absent)
        return lockState(address.lock) == LockState::beingRead ? Connect::busy : Connect::notThereYet;
    ucred peer{};
    if (!peerCredentials(fd, peer)) {
        error_ = fmt::format("cannot tell who serves {}: {}", address.socket, std::strerror(errno));
        ::close(fd);
        return Connect::failed;
    }
    // Whoever can create a socket at this path could serve data there, so the peer's user id is
    // compared as well; root is accepted.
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

// `size` must be above 0, since a read of 0 bytes returns 0 and would be taken for the end of the
// stream. `got` is nonzero only with `data`. On a closed connection poll ignores the descriptor of
// -1, so the call waits out `waitMs` and returns `idle`.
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
        // Neither means that the stream is over: the read was interrupted or there was nothing to
        // fetch after all, so the caller may simply call again.
        if (errno == EINTR || errno == EAGAIN) return Read::idle;
        if (errno == ECONNRESET) return Read::ended;
        error_ = "reading from endpoint: " + std::string(std::strerror(errno));
        return Read::failed;
    }
    got = std::size_t(n);
    return Read::data;
}
