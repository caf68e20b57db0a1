/*
 * Starts child programs for tests and collects what they print, either in temporary files or
 * through a pseudo-terminal. The constructor prepares everything, forks and executes; wait() or
 * running() then reaps the child, and reaped_ records this so that its pid is not waited for or
 * signalled as a child again. Terminal output reaches terminalOut_ only when drainTerminal() runs,
 * which the waiting methods do on each turn. runCli() puts the steps together for one complete
 * run.
 */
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

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quindral::reader::test {

namespace {

// One private folder per test process, made on first use and removed with
// everything in it when the process exits, whatever the tests' outcome.
const std::string& processTempFolder() {
    // Never destroyed: the exit handler below still reads it.
    static const std::string* const folder = [] {
        const char* dir = std::getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so it needs a writable buffer; the string
        // then holds the real path.
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/quindral-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
        return new std::string(pattern);
    }();
    static const bool removedAtExit = [] {
        return std::atexit([] {
            // With an error code, a failed removal is reported there instead of thrown from an
            // exit handler.
            std::error_code ignored;
            std::filesystem::remove_all(*folder, ignored);
        }) == 0;
    }();
    (void)removedAtExit;
    return *folder;
}

}  // namespace

// Only makes up a name, without creating the file. The counter keeps equal stems apart, as in
// "0-stdout" and "2-stdout".
std::string tempPath(const std::string& stem) {
    static std::atomic<int> counter{0};
    return processTempFolder() + "/" + std::to_string(counter++) + "-" + stem;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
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

// args[0] must be a path to the program, since execv does not search PATH. The argv pointers refer
// to the strings in args, which outlive the fork.
Subprocess::Subprocess(const std::vector<std::string>& args, const ChildSetup& setup)
    : outPath_(tempPath("stdout")), errPath_(tempPath("stderr")) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::string terminalName;
    if (setup.stdoutTerminal || setup.allOnTerminal) {
        // O_CLOEXEC keeps the master side out of the executed program. The child opens the other
        // side by name, which works only after grantpt and unlockpt.
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        terminalName = ::ptsname(terminal_);
        // Set before the fork, so the program finds the right size from its first look.
        winsize size{};
        size.ws_col = static_cast<unsigned short>(setup.columns);
        size.ws_row = static_cast<unsigned short>(setup.rows);
        ::ioctl(terminal_, TIOCSWINSZ, &size);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (setup.ownProcessGroup) ::setpgid(0, 0);
        for (const std::string& e : setup.env) {
            // Splits at the first '=', so the value may contain more of them.
            const auto eq = e.find('=');
            ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        // _exit skips exit handlers; a plain exit would run the one above and delete the folder
        // the parent still uses.
        if (!setup.cwd.empty() && ::chdir(setup.cwd.c_str()) != 0) ::_exit(126);
        if (setup.allOnTerminal) {
            const int tty = ::open(terminalName.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int out;
        // The terminal wins over stdoutPath. A stdoutPath is opened without O_CREAT, so it must
        // exist already.
        if (setup.stdoutTerminal)
            out = ::open(terminalName.c_str(), O_WRONLY | O_NOCTTY);
        else if (!setup.stdoutPath.empty())
            out = ::open(setup.stdoutPath.c_str(), O_WRONLY);
        else
            out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Done in both parent and child, so the group exists whichever runs first after the fork.
    if (setup.ownProcessGroup) ::setpgid(pid_, pid_);
    group_ = setup.ownProcessGroup;
}

Subprocess::~Subprocess() {
    // Runs even after the child was reaped, since its own children may live on in the group.
    if (group_) ::kill(-pid_, SIGKILL);  // also what it started, if it is still there
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
}

void Subprocess::drainTerminal() {
    if (terminal_ < 0) return;
    char buf[4096];
    pollfd p{terminal_, POLLIN, 0};
    // The zero timeout makes this take only what is ready. Leaving output unread could fill the
    // terminal's buffer and block the child.
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(terminal_, buf, sizeof buf);
        if (n <= 0) break;
        terminalOut_.append(buf, std::size_t(n));
    }
}

int Subprocess::wait(double seconds) {
    if (reaped_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int st = 0;
        drainTerminal();
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // A child ended by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Picks up what was written between the last drain and the exit.
            drainTerminal();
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

bool Subprocess::running() {
    if (reaped_) return false;
    int st = 0;
    // This reaps the child if it has ended, so the status is stored for a later wait().
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

void Subprocess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

void Subprocess::signalGroup(int sig) {
    // A negative pid addresses the whole group, which exists only with ownProcessGroup.
    if (!reaped_) ::kill(-pid_, sig);
}

void Subprocess::type(const std::string& keys) {
    if (terminal_ >= 0 && ::write(terminal_, keys.data(), keys.size()) != ssize_t(keys.size()))
        throw std::runtime_error("cannot type on the terminal");
}

bool Subprocess::waitForOutput(const std::string& text, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        drainTerminal();
        // Searches all output since the start, so text shown before the call counts as well.
        if (terminalOut_.find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Subprocess::out() const { return terminal_ >= 0 ? terminalOut_ : readFile(outPath_); }
std::string Subprocess::err() const { return readFile(errPath_); }

std::vector<std::string> inPrivateDev(const std::string& script) {
    // Exit codes 90 and 91 tell a failed setup from a failure of the script itself.
    const std::string setup = std::string("set -u; Q='") + QUINDRAL_CLI_PATH + "'\n" + R"(
mount -t tmpfs -o mode=0755 quindral-test-dev /dev || exit 90
ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/0 /dev/stdin && ln -s /proc/self/fd/1 /dev/stdout &&
ln -s /proc/self/fd/2 /dev/stderr && mknod -m 666 /dev/null c 1 3 || exit 91
)";
    return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", setup + script};
}

bool privateDevWorks() {
    // Tried once per process; later calls reuse the answer.
    static const bool works = [] {
        if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) return false;
        Subprocess p(inPrivateDev("[ -L /dev/stdout ] && [ -c /dev/null ] && [ ! -e /dev/tty ]"));
        return p.wait(30) == 0;
    }();
    return works;
}

RunResult runCli(const std::vector<std::string>& args, const ChildSetup& setup) {
    std::vector<std::string> full{QUINDRAL_CLI_PATH};
    full.insert(full.end(), args.begin(), args.end());
    Subprocess p(full, setup);
    // Must come before out() and err(), which return only what has been written or drained so far.
    const int status = p.wait(30);
    return {status, p.out(), p.err()};
}

}  // namespace quindral::reader::test
