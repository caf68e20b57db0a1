/*
 * Drives LiveConnection against a named pipe served from this same process and checks how it
 * connects, reads and reports failure. A FakePipeServer makes the pipe name exist from its
 * constructor on; accept() has to come before send(), and hangUp() or the destructor gives the
 * reader the end of its stream. On the reader's side connectWithin() and readToEnd() repeat single
 * attempts under a deadline, so a broken connection fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <windows.h>

#include "cli/LiveEndpoint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string uniqueEndpoint() {
    // Pipe names are shared by the whole machine: the process id separates test runs going on at
    // once, the counter the tests within one run.
    static int n = 0;
    return "quindral-reader-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++);
}

// Stands in for a traced program: serves one byte-mode pipe instance and
// writes to the reader that connects.
class FakePipeServer {
public:
    explicit FakePipeServer(const std::string& name) {
        // At most one instance is allowed, so once a reader holds it another open finds the pipe
        // busy. ServedPipeIsBusy depends on that.
        pipe_ = CreateNamedPipeA(("\\\\.\\pipe\\" + name).c_str(), PIPE_ACCESS_OUTBOUND,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64 * 1024, 0, 0, nullptr);
        EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    }
    ~FakePipeServer() { hangUp(); }
    // Waits for the reader (it may have connected already).
    void accept() {
        // A reader that connected between the pipe's creation and this call makes it return zero
        // with ERROR_PIPE_CONNECTED, which counts as success.
        if (!ConnectNamedPipe(pipe_, nullptr)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_PIPE_CONNECTED));
        }
    }
    void send(const std::string& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            // The last piece may be shorter: 307217 bytes in pieces of 4096 are 75 full writes and
            // one of 17.
            const DWORD n = DWORD(std::min(piece, bytes.size() - at));
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(pipe_, bytes.data() + at, n, &written, nullptr));
            ASSERT_EQ(written, n);
        }
    }
    // Closes without DisconnectNamedPipe, as the library does: the reader
    // still gets what was written, then the end of the stream.
    void hangUp() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
        // Forgetting the handle makes a second call harmless, as when a test hangs up and the
        // destructor follows.
        pipe_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

bool connectWithin(LiveConnection& connection, const std::string& name, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const LiveConnection::Connect attempt = connection.connect(endpointAt(name));
        if (attempt == LiveConnection::Connect::connected) return true;
        // Only notThereYet is a fair answer while waiting; any other one is recorded as a failure,
        // and the loop still tries again until the deadline.
        EXPECT_EQ(attempt, LiveConnection::Connect::notThereYet) << connection.error();
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads until the end of the stream, in pieces of `piece` bytes.
std::string readToEnd(LiveConnection& connection, std::size_t piece) {
    std::string received;
    std::string buf(piece, '\0');
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        // Reset on every pass, so that a read that comes back idle appends nothing and the loop
        // goes on.
        std::size_t got = 0;
        const LiveConnection::Read r =
            connection.read(reinterpret_cast<unsigned char*>(&buf[0]), buf.size(), 200, got);
        if (r == LiveConnection::Read::ended) return received;
        if (r == LiveConnection::Read::failed) {
            ADD_FAILURE() << connection.error();
            return received;
        }
        received.append(buf, 0, got);
    }
    ADD_FAILURE() << "no end of stream";
    return received;
}

std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // i * 7 alone repeats every 256 bytes; the i / 251 term shifts it. Byte 0 is 0 but byte 256 is
    // (1792 + 7 * 0 + 1) & 0xff = 1, so a lost or doubled block shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
    return s;
}

TEST(LiveEndpointWindows, NoPipeYetIsWorthRetrying) {
    LiveConnection connection;
    EXPECT_EQ(connection.connect(endpointAt(uniqueEndpoint())), LiveConnection::Connect::notThereYet);
}

TEST(LiveEndpointWindows, TooLongANameFails) {
    LiveConnection connection;
    // Windows limits a whole pipe name to 256 characters, so no amount of retrying could help
    // here.
    EXPECT_EQ(connection.connect(endpointAt(std::string(300, 'x'))), LiveConnection::Connect::failed);
    EXPECT_FALSE(connection.error().empty());
}

TEST(LiveEndpointWindows, ReaderFirstGetsEveryByteThenTheEnd) {
    const std::string name = uniqueEndpoint();
    const std::string bytes = pattern(300 * 1024 + 17);
    std::string received;
    std::thread reader([&] {
        LiveConnection connection;
        if (!connectWithin(connection, name, 10s)) {
            ADD_FAILURE() << "never connected";
            return;
        }
        // Smaller pieces than the pipe delivers at once.
        received = readToEnd(connection, 1000);
    });
    // Gives the reader time to meet a missing pipe first. The thread alone writes `received` until
    // join(), after which this thread may read it.
    std::this_thread::sleep_for(100ms);
    {
        // The server's scope ends before the join: its destructor closes the pipe, and without
        // that the reader would wait out its deadline.
        FakePipeServer server(name);
        server.accept();
        server.send(bytes, 4096);
    }
    reader.join();
    EXPECT_EQ(received.size(), bytes.size());
    // Compared as a bool, so a mismatch does not print two strings of 300 KiB.
    EXPECT_TRUE(received == bytes);
}

TEST(LiveEndpointWindows, ServedPipeIsBusy) {
    const std::string name = uniqueEndpoint();
    FakePipeServer server(name);
    LiveConnection first, second;
    ASSERT_TRUE(connectWithin(first, name, 10s));
    server.accept();
    EXPECT_EQ(second.connect(endpointAt(name)), LiveConnection::Connect::busy) << second.error();
    EXPECT_TRUE(first.peerPid().has_value());
}

TEST(LiveEndpointWindows, QuietProgramLeavesTheReadIdle) {
    const std::string name = uniqueEndpoint();
    FakePipeServer server(name);
    LiveConnection connection;
    ASSERT_TRUE(connectWithin(connection, name, 10s));
    server.accept();
    unsigned char buf[16];
    std::size_t got = 0;
    const auto before = Clock::now();
    EXPECT_EQ(connection.read(buf, sizeof buf, 50, got), LiveConnection::Read::idle);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(Clock::now() - before, 5s);
    server.send("abc", 3);
    server.hangUp();
    // The three bytes were written before the pipe was closed and must still arrive ahead of the
    // end.
    EXPECT_EQ(readToEnd(connection, sizeof buf), "abc");
}

}  // namespace
