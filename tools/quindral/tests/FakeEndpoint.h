#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quindral::reader::test {

// Stands in for a traced program's live endpoint the way the library serves
// it: an exclusive lock on PATH.lock for the endpoint's life (the lock file
// empty until a reader is accepted, then one byte), a socket file at PATH
// until the one reader is accepted, then only the lock. With `listenNow`
// false it only takes the lock, like a program slow to reach listen();
// listen() then goes on.
class FakeEndpoint {
public:
    explicit FakeEndpoint(const std::string& path, bool listenNow = true) : path_(path) {
        lock_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (lock_ < 0 || ::fcntl(lock_, F_OFD_SETLK, &whole) != 0) {
            error_ = "cannot lock " + path + ".lock: " + std::strerror(errno);
            return;
        }
        if (::ftruncate(lock_, 0) != 0) error_ = "cannot empty " + path + ".lock";
        if (listenNow) listen();
    }
    void listen() {
        ::unlink(path_.c_str());
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 8) != 0)
            error_ = "cannot listen on " + path_ + ": " + std::strerror(errno);
    }
    ~FakeEndpoint() { close(); }
    FakeEndpoint(const FakeEndpoint&) = delete;
    FakeEndpoint& operator=(const FakeEndpoint&) = delete;

    const std::string& error() const { return error_; }

    // Accepts one reader, then takes the socket file away and keeps the lock.
    bool accept(std::chrono::milliseconds within) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) != 1) return false;
        client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listen_);
        listen_ = -1;
        ::unlink(path_.c_str());
        if (client_ >= 0 && ::pwrite(lock_, "r", 1, 0) != 1) error_ = "cannot mark " + path_ + ".lock";
        return client_ >= 0;
    }
    bool send(const std::string& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            if (::send(client_, bytes.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Ends the endpoint: the reader sees the end of the stream, the lock goes.
    void close() {
        if (client_ >= 0) ::close(client_);
        if (listen_ >= 0) {
            ::close(listen_);
            ::unlink(path_.c_str());
        }
        if (lock_ >= 0) ::close(lock_);
        client_ = listen_ = lock_ = -1;
    }

private:
    std::string path_;
    std::string error_;
    int lock_ = -1, listen_ = -1, client_ = -1;
};

}  // namespace quindral::reader::test
