// EndpointReader: a minimal viewer for tests, connecting to the live endpoint
// by its abstract socket name and reading what the library sends.
#ifndef QUINDRAL_TESTS_ENDPOINTREADER_H
#define QUINDRAL_TESTS_ENDPOINTREADER_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "TestSupport.h"

namespace testing_support {

// A name private to this process and call, so that tests running in parallel
// never meet each other or the real endpoint.
inline std::string uniqueEndpointName() {
    static std::atomic<int> counter{0};
    return "quindral.test." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// The abstract-namespace address of `name`; its length through `length`.
inline sockaddr_un endpointAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = name.size() < sizeof(address.sun_path) - 1 ? name.size()
                                                                          : sizeof(address.sun_path) - 1;
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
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

    // Connects, retrying while the endpoint does not admit readers yet (the
    // name is not bound), until `bound` has passed.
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
