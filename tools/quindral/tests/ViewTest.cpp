// `quindral view` as a browser meets it, over HTTP on 127.0.0.1: the page and
// the bytes only under the random path and to the Host printed; a trace is
// served as its JSON export; the handshake's end ends the command. The page
// in a real browser is checked by viewers/check_view.mjs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Subprocess.h"
#include "TestTraces.h"

namespace quindral::reader {
namespace {

using namespace test;
using namespace std::chrono_literals;

// One request; the whole reply (head and body).
std::string request(int port, const std::string& path, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no connection";
    }
    const std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size())) return "not sent";
    std::string reply;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, std::size_t(n));
    ::close(fd);
    return reply;
}

std::string body(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

struct ViewSetup {
    TempDir work;
    std::string trace = work.file("run.trace");
    ViewSetup() {
        StreamBuilder s;
        s.name(1, "main").name(2, "work");
        s.buffer({enter(10, 7, 1), enter(12, 7, 2), leave(20, 7, 2), leave(25, 7, 1)});
        writeFile(trace, s.bytes);
    }
};

// The page's address from what view printed.
bool address(Subprocess& view, int& port, std::string& base) {
    std::smatch m;
    const std::regex url("http://127\\.0\\.0\\.1:([0-9]+)(/[0-9a-f]{32}/)");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out = view.out();
        if (std::regex_search(out, m, url)) {
            port = std::stoi(m[1]);
            base = m[2];
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(View, ServesThePageAndTheExportOnlyWhereItSaid) {
    ViewSetup v;
    Subprocess view({QUINDRAL_CLI_PATH, "view", v.trace, "--no-browser", "--ui", "https://ui.example:8443/x/"},
                    inFolder(v.work.path()));
    int port = 0;
    std::string base;
    ASSERT_TRUE(address(view, port, base)) << view.out() << view.err();
    const std::string host = "127.0.0.1:" + std::to_string(port);

    const std::string page = request(port, base, host);
    EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
    EXPECT_NE(page.find("const ui = \"https://ui.example:8443/x/\", origin = \"https://ui.example:8443\""),
              std::string::npos)
        << page;
    // A trace goes over as its JSON export.
    const RunResult exported = runCli({"export", v.trace, "-o", v.work.file("run.json")});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(body(request(port, base + "trace", host)), readFile(v.work.file("run.json")));
    // Nothing without the random path, nor to another Host (a name rebound
    // to 127.0.0.1), nor another method.
    EXPECT_EQ(request(port, "/", host).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(request(port, "/trace", host).rfind("HTTP/1.1 404", 0), 0u);
    EXPECT_EQ(request(port, base + "trace", "attacker.example").rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_TRUE(view.running());
    // The page fetches "done" once the UI took the bytes: view ends.
    EXPECT_EQ(request(port, base + "done", host).rfind("HTTP/1.1 204", 0), 0u);
    EXPECT_EQ(view.wait(10), 0) << view.err();
    EXPECT_NE(view.err().find("handed run.trace.json"), std::string::npos) << view.err();
}

TEST(View, CtrlCEndsItAndBadInputIsRefused) {
    ViewSetup v;
    Subprocess view({QUINDRAL_CLI_PATH, "view", v.trace, "--no-browser"}, inFolder(v.work.path()));
    int port = 0;
    std::string base;
    ASSERT_TRUE(address(view, port, base)) << view.out() << view.err();
    view.signal(SIGINT);
    EXPECT_EQ(view.wait(10), 1);
    EXPECT_NE(view.err().find("interrupted before the trace was handed over"), std::string::npos) << view.err();

    const RunResult missing = runCli({"view", v.work.file("missing.trace"), "--no-browser"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
    writeFile(v.work.file("notes.txt"), "not a trace\n");
    const RunResult notATrace = runCli({"view", v.work.file("notes.txt"), "--no-browser"});
    EXPECT_EQ(notATrace.status, 1);
    EXPECT_NE(notATrace.err.find("is not a trace"), std::string::npos) << notATrace.err;
    EXPECT_EQ(notATrace.out, "");
    const RunResult badUi = runCli({"view", v.trace, "--no-browser", "--ui", "file:///etc/passwd"});
    EXPECT_EQ(badUi.status, 2);
    EXPECT_NE(badUi.err.find("not an http or https address"), std::string::npos) << badUi.err;
}

}  // namespace
}  // namespace quindral::reader
