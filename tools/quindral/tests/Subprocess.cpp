#include "Subprocess.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quindral::reader::test {

namespace {

// One private folder per test process, made on first use and removed with
// everything in it when the process exits, whatever the tests' outcome.
const std::string& processTempFolder() {
    // Never destroyed: the exit handler below still reads it.
    static const std::string* const folder = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quindral-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        return new std::string(pattern);
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }) == 0;
    }();
    (void)removedAtExit;
    return *folder;
}

}  // namespace

std::string tempPath(const std::string& stem) {
    static std::atomic<int> counter{0};
    return processTempFolder() + "/" + std::to_string(counter++) + "-" + stem;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

Subprocess::Subprocess(const std::vector<std::string>& args)
    : outPath_(tempPath("stdout")), errPath_(tempPath("stderr")) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

Subprocess::~Subprocess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

int Subprocess::wait(double seconds) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Subprocess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

std::string Subprocess::out() const { return readFile(outPath_); }
std::string Subprocess::err() const { return readFile(errPath_); }

RunResult runCli(const std::vector<std::string>& args) {
    std::vector<std::string> full{QUINDRAL_CLI_PATH};
    full.insert(full.end(), args.begin(), args.end());
    Subprocess p(full);
    const int status = p.wait(30);
    return {status, p.out(), p.err()};
}

}  // namespace quindral::reader::test
