#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Subprocess.h"
#include "TestTraces.h"
#include "reader/TraceInfo.h"

namespace quindral::reader {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::string uniqueEndpoint() {
    static int n = 0;
    return "quindral-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// Stands in for a traced program: listens on an abstract socket, accepts one
// reader and streams bytes to it.
class FakeServer {
public:
    explicit FakeServer(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0)
            ADD_FAILURE() << "cannot listen on " << name << ": " << std::strerror(errno);
    }
    ~FakeServer() {
        if (client_ >= 0) ::close(client_);
        ::close(fd_);
    }
    bool accept(std::chrono::milliseconds within) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(within.count())) != 1) return false;
        client_ = ::accept(fd_, nullptr, nullptr);
        return client_ >= 0;
    }
    void send(const std::string& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(::write(client_, bytes.data() + at, n), ssize_t(n));
            std::this_thread::sleep_for(1ms);
        }
    }
    void hangUp() {
        ::close(client_);
        client_ = -1;
    }

private:
    int fd_ = -1;
    int client_ = -1;
};

std::string sampleStream() {
    StreamBuilder s;
    s.name(1, "main").name(2, "work");
    std::vector<Event> events;
    for (int i = 0; i < 2000; ++i) {
        events.push_back(enter(2 * i, 7, 1 + uint32_t(i % 2)));
        events.push_back(leave(2 * i + 1, 7, 1 + uint32_t(i % 2)));
    }
    s.buffer(events).buffer({});
    return s.bytes;
}

std::vector<std::string> recordArgs(const std::string& endpoint, const std::string& out) {
    return {QUINDRAL_CLI_PATH, "record", "--endpoint", endpoint, "-o", out, "--wait-timeout", "20"};
}

TEST(Record, SavesTheStreamWhicheverSideStartsFirst) {
    for (const bool serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server first" : "reader first");
        const std::string endpoint = uniqueEndpoint(), out = tempPath("rec.bin");
        const std::string stream = sampleStream();
        std::unique_ptr<FakeServer> server;
        if (serverFirst) server = std::make_unique<FakeServer>(endpoint);
        Subprocess rec(recordArgs(endpoint, out));
        if (!serverFirst) {
            std::this_thread::sleep_for(300ms);  // the reader is retrying by now
            server = std::make_unique<FakeServer>(endpoint);
        }
        ASSERT_TRUE(server->accept(10s));
        server->send(stream, 4093);
        server->hangUp();
        ASSERT_EQ(rec.wait(20), 0) << rec.err();
        EXPECT_EQ(readFile(out), stream);
        EXPECT_NE(rec.err().find("recorded " + std::to_string(stream.size()) + " bytes (4000 events, 2 names) to " + out),
                  std::string::npos)
            << rec.err();
        // The side file names the process at the other end of the socket:
        // this one.
        TraceInfo info;
        std::string error;
        EXPECT_EQ(loadTraceInfo(out, info, error), TraceInfoLoad::Loaded) << error;
        EXPECT_EQ(info.pid, ::getpid());
        EXPECT_NE(info.threadName(uint32_t(::getpid())), nullptr);
        ::unlink(out.c_str());
        ::unlink(traceInfoPath(out).c_str());
    }
}

TEST(Record, StopSignalFinishesTheFile) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const std::string endpoint = uniqueEndpoint(), out = tempPath("rec.bin");
        FakeServer server(endpoint);
        Subprocess rec(recordArgs(endpoint, out));
        ASSERT_TRUE(server.accept(10s));
        const std::string stream = sampleStream();
        const std::string sent = stream.substr(0, 5000);  // cut inside the buffer record
        server.send(sent, 1000);
        // Wait until the reader has everything, then stop it while the
        // connection is still open.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (readFile(out).size() < sent.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        rec.signal(sig);
        ASSERT_EQ(rec.wait(10), 0) << rec.err();
        EXPECT_EQ(readFile(out), sent);
        EXPECT_NE(rec.err().find("stopped by signal"), std::string::npos) << rec.err();
        EXPECT_NE(rec.err().find("stream ends after"), std::string::npos) << rec.err();
        ::unlink(out.c_str());
        ::unlink(traceInfoPath(out).c_str());
    }
}

TEST(Record, GivesUpWithoutAProgram) {
    struct Case {
        const char* label;
        std::vector<std::string> extra;
        bool signalWhileWaiting;
        const char* message;
    };
    const std::vector<Case> cases{
        {"wait timeout", {"--wait-timeout", "0.3"}, false, "no traced program appeared"},
        {"interrupted while waiting", {}, true, "interrupted before a traced program appeared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string out = tempPath("none.bin");
        std::vector<std::string> args{QUINDRAL_CLI_PATH, "record", "--endpoint", uniqueEndpoint(), "-o", out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Subprocess rec(args);
        if (c.signalWhileWaiting) {
            std::this_thread::sleep_for(300ms);
            rec.signal(SIGINT);
        }
        EXPECT_EQ(rec.wait(10), 1);
        EXPECT_NE(rec.err().find(c.message), std::string::npos) << rec.err();
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << "no file is left behind";
    }
}

TEST(Record, RefusedReaderFails) {
    const std::string endpoint = uniqueEndpoint(), out = tempPath("refused.bin");
    FakeServer server(endpoint);
    Subprocess rec(recordArgs(endpoint, out));
    ASSERT_TRUE(server.accept(10s));
    server.hangUp();  // what the traced program does to a reader of another user
    EXPECT_EQ(rec.wait(10), 1);
    EXPECT_NE(rec.err().find("closed the connection without sending data"), std::string::npos) << rec.err();
    EXPECT_NE(::access(traceInfoPath(out).c_str(), F_OK), 0) << "no side file without a trace";
}

TEST(Record, QuietPrintsNothing) {
    const std::string endpoint = uniqueEndpoint(), out = tempPath("quiet.bin");
    FakeServer server(endpoint);
    std::vector<std::string> args = recordArgs(endpoint, out);
    args.push_back("--quiet");
    Subprocess rec(args);
    ASSERT_TRUE(server.accept(10s));
    server.send(sampleStream(), 1 << 16);
    server.hangUp();
    ASSERT_EQ(rec.wait(10), 0);
    EXPECT_EQ(rec.err(), "");
    EXPECT_EQ(readFile(out), sampleStream());
    ::unlink(out.c_str());
    ::unlink(traceInfoPath(out).c_str());
}

}  // namespace
}  // namespace quindral::reader
