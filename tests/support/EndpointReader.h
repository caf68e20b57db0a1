// EndpointReader: a minimal viewer for tests, connecting to the live endpoint
// by its socket file's path, reading what the library sends and sending name
// requests.
#ifndef QUINDRAL_TESTS_ENDPOINTREADER_H
#define QUINDRAL_TESTS_ENDPOINTREADER_H

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace testing_support {

// A folder made for the object's lifetime, mode 0700, removed with all it
// holds.
class PrivateFolder {
public:
    PrivateFolder() {
        char pattern[] = "/tmp/quindral-run-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A runtime folder of the test's own: XDG_RUNTIME_DIR names it for the
// object's lifetime, so the library in this process and in the programs the
// test starts serves its live endpoint there, apart from every other test and
// every other traced program on the machine.
class ScopedRuntimeFolder {
public:
    ScopedRuntimeFolder() {
        const char* previous = ::getenv("XDG_RUNTIME_DIR");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~ScopedRuntimeFolder() {
        if (hadPrevious_) {
            ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    const std::string& path() const { return folder_.path(); }
    // The live endpoint's socket file, and the lock file beside it.
    std::string endpointPath() const { return folder_.path() + "/vmq.trace.pipe.1"; }
    std::string lockPath() const { return endpointPath() + ".lock"; }

private:
    PrivateFolder folder_;
    bool hadPrevious_ = false;
    std::string previous_;
};

// An endpoint path private to this process and call, so that tests running in
// parallel never meet each other or the real endpoint.
inline std::string uniqueEndpointName() {
    static PrivateFolder folder;
    static std::atomic<int> counter{0};
    return folder.path() + "/endpoint." + std::to_string(counter++);
}

// The address of the socket file `path`; its length through `length`.
inline sockaddr_un endpointAddress(const std::string& path, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = path.size() < sizeof(address.sun_path) - 1 ? path.size()
                                                                          : sizeof(address.sun_path) - 1;
    std::memcpy(address.sun_path, path.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return address;
}

class EndpointReader {
public:
    EndpointReader() = default;
    ~EndpointReader() { disconnect(); }

    EndpointReader(const EndpointReader&) = delete;
    EndpointReader& operator=(const EndpointReader&) = delete;

    // One blocking connect. False, with the reason in lastError(), if refused.
    bool connectOnce(const std::string& name) {
        disconnect();
        socklen_t length = 0;
        const sockaddr_un address = endpointAddress(name, length);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError_ = errno;
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            lastError_ = errno;
            ::close(fd);
            return false;
        }
        fd_ = fd;
        ended_ = false;
        return true;
    }

    // Connects, retrying while the endpoint does not admit readers yet (no
    // socket file yet), until `bound` has passed.
    bool connect(const std::string& name, std::chrono::milliseconds bound = kHangBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!connectOnce(name)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Reads up to `count` bytes, stopping early at the end of the stream or
    // when `bound` passes; `pause` after each piece plays a slow reader.
    std::string read(std::size_t count, std::chrono::milliseconds bound = kHangBound,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
        return readUntil(count, bound, pause, 1 << 16);
    }

    // Reads until the end of the stream (or `bound`), taking at most `chunk`
    // bytes per call and pausing `pause` after each, to play a slow reader.
    std::string readAll(std::chrono::milliseconds bound = kHangBound,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                        std::size_t chunk = 1 << 16) {
        return readUntil(static_cast<std::size_t>(-1), bound, pause, chunk);
    }

    // Sends `bytes` (name requests, or anything else) within `bound`. 0 once
    // all went out, ETIMEDOUT if the endpoint stopped taking them, otherwise
    // the error that ended the send.
    int send(const std::string& bytes, std::chrono::milliseconds bound = kHangBound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (fd_ < 0) return EBADF;
            const ssize_t done = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done > 0) {
                sent += static_cast<std::size_t>(done);
                continue;
            }
            if (done < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, static_cast<int>(left.count()));
        }
        return 0;
    }

    // Whether the endpoint ended the stream (end of file or a reset) by the
    // last read.
    bool ended() const { return ended_; }
    bool connected() const { return fd_ >= 0; }
    int lastError() const { return lastError_; }

    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::string readUntil(std::size_t count, std::chrono::milliseconds bound,
                          std::chrono::milliseconds pause, std::size_t chunk) {
        std::string received;
        if (fd_ < 0) return received;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::string buffer(chunk, '\0');
        while (received.size() < count && !ended_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const std::size_t want = std::min(chunk, count - received.size());
            const ssize_t got = ::recv(fd_, &buffer[0], want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ended_ = true;
                lastError_ = got < 0 ? errno : 0;
                break;
            }
            received.append(buffer.data(), static_cast<std::size_t>(got));
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
        }
        return received;
    }

    int fd_ = -1;
    bool ended_ = false;
    int lastError_ = 0;
};

}  // namespace testing_support

#endif
